#pragma once
// Start-up setup: the data folder, the shared states, the settings and the launcher window.

#include "webshell/app.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kivo {

inline constexpr const char* LAUNCHER_ADDRESS = "kivo-app://localhost/index.html";

// The setup hook: runs once on the main thread when the event loop is ready. An error ends the
// start.
[[nodiscard]] std::expected<void, std::string> setup_application(webshell::App& app);

// What setup takes from the process: its arguments (program path first), the body of the
// delayed update-check thread and the folder it was started from (relative document paths are
// taken from there).
struct SetupInputs {
    std::vector<std::string> arguments;
    std::function<void(webshell::App&)> update_check;
    std::string working_directory;
};

// The inputs of this process.
[[nodiscard]] SetupInputs process_setup_inputs();

// Setup with the given inputs; setup_application runs it with process_setup_inputs().
[[nodiscard]] std::expected<void, std::string> setup_application_with(webshell::App& app, SetupInputs inputs);

// The per-user data folder: the application-data folder joined with the application identifier.
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_data_dir(const webshell::App& app);

// Builds the launcher window "settings" on the embedded page.
[[nodiscard]] std::expected<void, std::string> create_launcher_window(webshell::App& app);

// The close handler of the launcher window: while "main" or "local" exists a close request only
// hides the launcher.
void handle_launcher_window_event(webshell::App& app, const webshell::WindowEvent& event);

} // namespace kivo
