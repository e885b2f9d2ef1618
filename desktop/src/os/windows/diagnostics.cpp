// The program's diagnostic messages as the debug output of the process.

#include "os/diagnostics.hpp"
#include "os/windows/win32.hpp"

#include <string>

namespace kivo::os {

void send_diagnostics_to_stderr() {
    // A windowed program has no standard error: the messages go to the debug output instead.
}

bool diagnostics_enabled() {
    // The debug output costs little when nobody reads it, and a viewer may listen without being a
    // debugger, so the messages are always written.
    return true;
}

void diagnostic(std::string_view message) {
    const std::wstring line = windows::to_utf16(std::string(LOG_DOMAIN) + ": " + std::string(message) + "\n");
    OutputDebugStringW(line.c_str());
}

} // namespace kivo::os
