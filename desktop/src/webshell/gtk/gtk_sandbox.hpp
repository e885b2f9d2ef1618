#pragma once
// WebKit's web process sandbox (bubblewrap): whether this system can set it up.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

namespace kivo::webshell::gtk {

// The value of an environment variable, or null when it is not set.
using VariableLookup = std::function<const char*(const char* name)>;

// Why WebKit would start its web processes without its sandbox although the program asks for it,
// or nothing. WebKit leaves the sandbox out, without a word, where it takes itself to run inside
// Flatpak (the marker file at the root of the file system) or Snap (the three variables Snap
// sets), and when its variable for turning the sandbox off is set. The program is shipped in
// neither and never shows pages unconfined: such a start is refused as on a system without the
// sandbox. The part of the French sentence that says why.
[[nodiscard]] std::optional<std::string> sandbox_declined(const char* flatpak_marker, const VariableLookup& variable);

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
