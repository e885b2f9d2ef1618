#pragma once
// Components registered with the application builder. The shell initialises them in
// registration order while it builds the application, before any window exists, and runs their
// exit hooks on the way out.

#include <expected>
#include <string>

namespace kivo::webshell {

class App;

class Component {
public:
    virtual ~Component() = default;
    [[nodiscard]] virtual const char* name() const = 0;
    // Main thread, first of all in the build step, before the shell starts its display, its web
    // engine or any process: a component that may end the start does it here. An error ends the
    // start.
    [[nodiscard]] virtual std::expected<void, std::string> prepare(App&) { return {}; }
    // Main thread, during the build step. An error ends the start.
    [[nodiscard]] virtual std::expected<void, std::string> initialize(App& app) = 0;
    // Main thread, when the application begins to end and is about to let its work in flight
    // finish, which may take seconds: a component takes no new work from here on.
    virtual void on_ending() {}
    // Main thread, when the application exits.
    virtual void on_exit() {}
};

} // namespace kivo::webshell
