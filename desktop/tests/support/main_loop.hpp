#pragma once
// Running the default GLib main context from a test's own thread, as the program's loop would.

#include <glib.h>

#include <chrono>
#include <thread>

namespace kivo::test {

// Dispatches the pending events of the default main context, with short pauses between rounds,
// until `done()` holds or the time is up; answers done().
template <typename Done>
bool pump_main_loop(Done done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return done();
        }
        while (g_main_context_iteration(nullptr, FALSE) && std::chrono::steady_clock::now() < deadline) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace kivo::test
