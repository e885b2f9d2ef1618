#pragma once
// A private X server (Xvfb) for tests that need the keyboard focus or the window manager's view of
// their windows to themselves: a test running at the same time on a shared display would take the
// focus away. It sets DISPLAY for the whole process, so it is started before the toolkit.

#include <string>
#include <sys/types.h>

namespace kivo::test {

class OwnDisplay {
public:
    // Starts Xvfb on a free display number and points DISPLAY at it; ready() tells whether it did.
    OwnDisplay();
    // Ends the server and reaps it.
    ~OwnDisplay();
    OwnDisplay(const OwnDisplay&) = delete;
    OwnDisplay& operator=(const OwnDisplay&) = delete;

    [[nodiscard]] bool ready() const { return !m_name.empty(); }
    // The display name, ":N".
    [[nodiscard]] const std::string& name() const { return m_name; }

private:
    pid_t m_pid = -1;
    std::string m_name;
};

} // namespace kivo::test
