#pragma once
// The launcher page's eleven commands, their guard, their replies and the launcher window's
// navigation filter.
//
// Inline commands run on the main thread inside dispatch_command; the three probing commands
// (check_active, probe_server, save_server) run whole as tasks on the async runtime and answer
// when their probe ends.

#include "launcher/probe.hpp"
#include "state/settings.hpp"
#include "webshell/app.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kivo {

inline constexpr const char* GUARD_WINDOW_UNAVAILABLE = "Fenêtre locale indisponible.";
inline constexpr const char* GUARD_REFUSED = "Commande réservée aux réglages locaux.";
inline constexpr const char* UNKNOWN_SERVER = "Serveur inconnu sur ce poste.";
inline constexpr const char* UNKNOWN_DESTINATION = "Destination inconnue.";
inline constexpr const char* SIGNUP_UNAVAILABLE = "Inscription non proposée par cette application.";
inline constexpr const char* CLOSE_PLATFORM_FIRST = "Fermez d’abord la fenêtre de la plateforme pour changer de serveur.";

// What the launcher page is told about the launcher.
struct DesktopState {
    // The active server's address text as stored; empty for none.
    std::string active;
    bool auto_open = true;
    // In registry order (the most recently registered first).
    std::vector<ServerProfile> servers;
    // The shell's own version towards pages.
    std::string version;
    // The running system's name.
    std::string os;
    // A window "main" exists.
    bool platform_open = false;
    // The standalone pages are installed.
    bool local_available = false;
    // A window "local" exists.
    bool local_open = false;

    friend bool operator==(const DesktopState&, const DesktopState&) = default;
};

// The reply of save_server.
struct SaveServerReply {
    ProbeResult diagnostic;
    DesktopState state;
    // The registered server is the active one. A server registered while the platform window
    // shows another one waits in the settings (Settings::pending_active): the window keeps its
    // server, and the new one becomes active once that window has closed, or at the next start.
    // Written last, so that readers of the first two keys are served.
    bool activated = false;
};

// The reply of module_info.
struct ModuleInfo {
    std::string name;
    // The route of the page "home".
    std::string start;
    // [key, label] of the pages this build shows, in table order.
    std::vector<std::pair<std::string, std::string>> pages;
    // PUBLIC_SERVER as stored, or none when it is blank.
    std::optional<std::string> open_server;
};

// Test-only managed state: the certificate authority that the launcher commands' probes trust
// instead of the compiled-in anchors. The program never manages one.
struct LauncherProbeTrust {
    std::string pem;
};

// The shell's handler of the program's own commands. Answers whether the name is one of the
// eleven; a known command is answered through the responder, at once or later (from a worker).
// Main thread.
[[nodiscard]] bool dispatch_command(webshell::App& app, const webshell::CommandRequest& request,
                                    std::shared_ptr<webshell::CommandResponder> responder);

// The guard of every command: the caller must be the launcher window ("settings") showing a page
// of the shell's asset origin. The label and the address are those the shell took from the
// calling web view. Any thread.
[[nodiscard]] std::expected<void, std::string> require_settings_window(const std::string& window_label,
                                                                       const std::string& page_url);

// The state of the launcher from a copy of the settings and the windows that exist. Any thread
// (the window lookup runs on the main thread).
[[nodiscard]] DesktopState desktop_state_snapshot(webshell::App& app, const Settings& settings);

// Compact JSON writers of the three replies; they fail only on text that is not UTF-8.
[[nodiscard]] std::expected<void, std::string> serialize_desktop_state(const DesktopState& state,
                                                                       std::string& buffer);
[[nodiscard]] std::expected<void, std::string> serialize_save_server_reply(const SaveServerReply& reply,
                                                                           std::string& buffer);
[[nodiscard]] std::expected<void, std::string> serialize_module_info(const ModuleInfo& info, std::string& buffer);

// The answer of a command whose result is a DesktopState or a failure sentence.
[[nodiscard]] webshell::CommandResult command_state_response(const std::expected<DesktopState, std::string>& state);

// The ModuleInfo of this build.
[[nodiscard]] ModuleInfo module_info();

// The navigation policy of the launcher window: true lets it go to the address. The update
// banner's install path starts the installation of the pending update and is refused. Main thread.
[[nodiscard]] bool filter_launcher_navigation(webshell::App& app, const std::string& url);

} // namespace kivo
