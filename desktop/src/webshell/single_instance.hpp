#pragma once
// The single-instance component: one running copy per user. The running copy listens on a Unix
// socket named from the application identifier; a later start that reaches it sends its
// arguments and working directory and exits with code 0 before any window exists.
//
// A new start hands over first of all, before the shell starts its display, its web engine or any
// process, and never waits on the running copy longer than a fixed time: a copy that is stopped or
// stuck makes it fail in time, and leaves that copy its socket. The running copy acknowledges a
// hand-over only once its main loop has taken it, so a copy whose main loop hangs (stopped or
// busy) is reported as not taking the start; and it acts on a hand-over only once the new start has
// confirmed that it read the acknowledgement, so a start that reported failure is never carried
// out later.
//
// The socket lies in $XDG_RUNTIME_DIR when it is a folder of the user that no one else may write
// into (a link to one counts: the folder it names at start), or else in a private folder (mode
// 0700, owned by the user) under /tmp; a folder of any path length serves. Only peers of the same
// user are heard, and a hand-over goes to a copy of the same user only.

#include "webshell/app.hpp"
#include "webshell/components.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <thread>

namespace kivo::webshell {

// Called on the main thread of the running copy for every later start.
using SecondInstanceHandler =
    std::function<void(App& app, std::vector<std::string> arguments, std::string working_directory)>;

// The socket path for an identifier; created folders are the fallback's private folder only.
[[nodiscard]] std::expected<std::filesystem::path, std::string> single_instance_socket_path(
    const std::string& identifier);

enum class HandOver {
    // The running copy acknowledged the arguments and this start confirmed: they will reach its
    // handler.
    Delivered,
    // Nobody listens at the path (no socket file, or one that refuses connections): a new copy
    // may take it.
    NoneListening,
    // A copy was reached but did not acknowledge (it dropped the message, stopped reading or never
    // answered): the arguments are lost, and the socket is still that copy's.
    Failed,
};

// The message a new start sends: its arguments and working directory as JSON texts, any of them
// that is not valid UTF-8 as the empty text, on one line ended by a line feed.
[[nodiscard]] std::string hand_over_message(const std::vector<std::string>& arguments,
                                            const std::string& working_directory);

// The arguments and working directory of a complete hand-over message, or none when it is not one.
[[nodiscard]] std::optional<std::pair<std::vector<std::string>, std::string>> parse_hand_over(
    std::string_view message);

// Sends a hand-over to a running copy listening at the path and confirms it once the copy has
// acknowledged it, waiting for the copy until the deadline at most (ten seconds from now when none
// is given).
[[nodiscard]] HandOver hand_over_to_running_copy(const std::filesystem::path& socket,
                                                 const std::vector<std::string>& arguments,
                                                 const std::string& working_directory);
[[nodiscard]] HandOver hand_over_to_running_copy(const std::filesystem::path& socket,
                                                 const std::vector<std::string>& arguments,
                                                 const std::string& working_directory,
                                                 std::chrono::steady_clock::time_point deadline);

class SingleInstance final : public Component {
public:
    explicit SingleInstance(SecondInstanceHandler handler);
    ~SingleInstance() override;

    [[nodiscard]] const char* name() const override { return "single-instance"; }
    // Hands over and ends the process when another copy runs; otherwise takes the socket.
    [[nodiscard]] std::expected<void, std::string> prepare(App& app) override;
    // Starts serving later starts (taking the socket first when prepare has not run).
    [[nodiscard]] std::expected<void, std::string> initialize(App& app) override;
    // Stops serving: a later start is no longer taken by a copy that is ending. The socket stays
    // until the exit, so that such a start waits for this copy to end rather than run beside it.
    void on_ending() override;
    void on_exit() override;

private:
    void serve(App& app);

    SecondInstanceHandler m_handler;
    std::filesystem::path m_socket_path;
    int m_listener = -1;
    // Written by the main thread before the serving thread starts, then read by it.
    int m_wake[2] = {-1, -1};
    // The main loop's word that it took a hand-over: the peer's number, written by the main
    // thread and read by the serving thread.
    int m_taken[2] = {-1, -1};
    std::thread m_thread;
};

} // namespace kivo::webshell
