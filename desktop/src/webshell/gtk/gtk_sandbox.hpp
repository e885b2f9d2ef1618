#pragma once
// WebKit's web process sandbox (bubblewrap): whether this system can set it up.

#include <expected>
#include <string>
#include <sys/types.h>

namespace kivo::webshell::gtk {

// A trial run of the sandbox tool with the isolation WebKit asks of it for its web processes,
// started early so that it overlaps the rest of the build step. A system where it cannot run
// (the tool missing, unprivileged user namespaces turned off) would otherwise leave every page
// blank, with no word of why.
class SandboxCheck {
public:
    SandboxCheck();
    ~SandboxCheck();
    SandboxCheck(const SandboxCheck&) = delete;
    SandboxCheck& operator=(const SandboxCheck&) = delete;

    // Waits for the trial run; the French sentence for the user when the sandbox cannot be set up.
    [[nodiscard]] std::expected<void, std::string> result();

private:
    pid_t m_child = -1;
    std::string m_start_error;
};

} // namespace kivo::webshell::gtk
