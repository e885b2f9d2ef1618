#pragma once
// A Python test peer run as a child process, driven through pipes to its standard input and
// output. The servers of the tests (HTTPS, update feed) are started this way.

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace kivo::test {

class PythonChild {
public:
    // Starts `python3 SCRIPT ARGUMENT`; throws when the process cannot be started.
    PythonChild(const std::filesystem::path& script, const std::string& argument);
    // Ends the child with SIGTERM (held connections may keep it waiting otherwise) and reaps it.
    ~PythonChild();
    PythonChild(const PythonChild&) = delete;
    PythonChild& operator=(const PythonChild&) = delete;

    // The write end of the child's standard input.
    [[nodiscard]] int input() const { return m_to_child; }
    // The read end of the child's standard output.
    [[nodiscard]] int output() const { return m_from_child; }
    // Reads one line of the child's output, without its line feed; empty at the end of output.
    [[nodiscard]] std::string read_line();

private:
    pid_t m_pid = -1;
    int m_to_child = -1;
    int m_from_child = -1;
};

} // namespace kivo::test
