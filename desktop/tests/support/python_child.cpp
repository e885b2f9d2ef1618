/*
 * Spawns python3 with two pipes mapped onto its standard input and output, and keeps only the
 * parent's ends. The destructor closes both ends, sends SIGTERM and reaps the child, retrying
 * waitpid after interrupts.
 */
#include "support/python_child.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kivo::test {

PythonChild::PythonChild(const std::filesystem::path& script, const std::string& argument) {
    int to_child[2];
    int from_child[2];
    // O_CLOEXEC keeps every pipe end out of the child except the two that dup2 copies onto its
    // standard input and output.
    if (::pipe2(to_child, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
        ::close(to_child[0]);
        ::close(to_child[1]);
        throw std::runtime_error("pipe failed");
    }
    const std::string script_text = script.string();
    std::vector<char*> argv{const_cast<char*>("python3"), const_cast<char*>(script_text.c_str()),
                            const_cast<char*>(argument.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    const int spawned = ::posix_spawnp(&m_pid, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    m_to_child = to_child[1];
    m_from_child = from_child[0];
    if (spawned != 0) {
        m_pid = -1;
        ::close(m_to_child);
        ::close(m_from_child);
        // posix_spawnp returns the error number instead of setting errno, hence strerror(spawned).
        throw std::runtime_error(std::string("cannot start python3: ") + std::strerror(spawned));
    }
}

PythonChild::~PythonChild() {
    ::close(m_to_child);
    ::close(m_from_child);
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

std::string PythonChild::read_line() {
    std::string line;
    char c = 0;
    for (;;) {
        // Reading one byte at a time takes nothing past the line feed from the pipe; a read error
        // ends the line as end of file does.
        const ssize_t got = ::read(m_from_child, &c, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0 || c == '\n') {
            return line;
        }
        line.push_back(c);
    }
}

} // namespace kivo::test
