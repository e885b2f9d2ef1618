#pragma once
// Work in flight that ending the process lets finish first: a save being written must land whole,
// or be undone, before the process goes. Any thread.

#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kivo::webshell {

// Gives up a piece of work that holds the end; answers, in a sentence for the user, what was lost
// with it, or none when nothing was.
using ExitAbandon = std::function<std::optional<std::string>()>;

class ExitHolds {
public:
    // The hold lasts as long as the returned value. `abandon` is called once when the end gives up
    // waiting while the hold lasts; once the end has begun, it is called at once, here, and the
    // work does not begin.
    [[nodiscard]] std::shared_ptr<void> hold(ExitAbandon abandon);

    [[nodiscard]] bool empty() const;

    // Called whenever a hold ends, from the thread that ends it.
    void on_release(std::function<void()> wake);

    // The end begins: from here on every new hold is abandoned as it is taken, so the end never
    // misses work that began after it looked. Answers whether holds taken before still last.
    [[nodiscard]] bool begin_end();

    // The end stops waiting: the abandon of every hold still held runs here, and later holds are
    // abandoned as they are taken.
    void give_up();

    // What the abandons said was lost, each sentence once.
    [[nodiscard]] std::vector<std::string> take_losses();

private:
    // Shared with the holds, which may outlive this object.
    struct State {
        // Guards every member below.
        std::mutex mutex;
        std::map<std::uint64_t, ExitAbandon> held;
        std::uint64_t next = 0;
        bool ending = false;
        std::function<void()> wake;
        std::vector<std::string> losses;
    };
    // Runs an abandon outside the lock and keeps what it says was lost.
    void run_abandon(const ExitAbandon& abandon);

    std::shared_ptr<State> m_state = std::make_shared<State>();
};

} // namespace kivo::webshell
