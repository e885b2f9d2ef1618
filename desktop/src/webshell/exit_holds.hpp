#pragma once
// Work in flight that ending the process lets finish first: a save being written must land whole,
// or be undone, before the process goes. Any thread.

#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace kivo::webshell {

class ExitHolds {
public:
    // The hold lasts as long as the returned value. `abandon` is called once when the end gives up
    // waiting while the hold lasts; once the end no longer waits, it is called at once, here.
    [[nodiscard]] std::shared_ptr<void> hold(std::function<void()> abandon);

    [[nodiscard]] bool empty() const;

    // Called whenever a hold ends, from the thread that ends it.
    void on_release(std::function<void()> wake);

    // The end stops waiting: the abandon of every hold still held runs here, and later holds are
    // abandoned as they are taken.
    void give_up();

private:
    // Shared with the holds, which may outlive this object.
    struct State {
        // Guards every member below.
        std::mutex mutex;
        std::map<std::uint64_t, std::function<void()>> held;
        std::uint64_t next = 0;
        bool given_up = false;
        std::function<void()> wake;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

} // namespace kivo::webshell
