/*
 * Starts Xvfb with a pipe placed at descriptor 3, reads the display number it reports there up to
 * a line feed, and exports it as DISPLAY. Any failure leaves the name empty, so ready() is false.
 * The destructor stops and reaps the server whenever it was spawned, whether or not it reported.
 */
#include "support/own_display.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kivo::test {

OwnDisplay::OwnDisplay() {
    int pipe_fds[2];
    // O_CLOEXEC keeps these ends out of other children, and the dup2 onto descriptor 3 gives Xvfb
    // a copy without the flag.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return;
    }
    // Xvfb writes the display number it took to this descriptor once it accepts clients.
    constexpr int REPORT_FD = 3;
    const std::string report = std::to_string(REPORT_FD);
    std::vector<char*> argv{const_cast<char*>("Xvfb"),   const_cast<char*>("-displayfd"),
                            const_cast<char*>(report.c_str()), const_cast<char*>("-screen"),
                            const_cast<char*>("0"),      const_cast<char*>("1280x1024x24"),
                            const_cast<char*>("-nolisten"), const_cast<char*>("tcp"),
                            nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], REPORT_FD);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = ::posix_spawnp(&m_pid, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        m_pid = -1;
        ::close(pipe_fds[0]);
        return;
    }
    std::string number;
    pollfd wait{pipe_fds[0], POLLIN, 0};
    // Each poll waits up to 20 seconds for the next byte; a time-out, an error or end of file
    // stops the loop with the digits read so far.
    while (::poll(&wait, 1, 20000) > 0) {
        char c = 0;
        if (::read(pipe_fds[0], &c, 1) != 1 || c == '\n') {
            break;
        }
        number.push_back(c);
    }
    ::close(pipe_fds[0]);
    if (!number.empty()) {
        m_name = ":" + number;
        ::setenv("DISPLAY", m_name.c_str(), 1);
    }
}

OwnDisplay::~OwnDisplay() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

} // namespace kivo::test
