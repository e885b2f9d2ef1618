#pragma once
// Bringing the launcher window ("settings") back.

#include "webshell/app.hpp"

namespace kivo {

inline constexpr const char* LAUNCHER_LABEL = "settings";

// Unminimizes, shows and focuses the launcher, then tells its page to open its server settings
// (open_settings) or to refresh its state. Does nothing when the launcher no longer exists; every
// failure is ignored. Main thread.
void show_launcher(webshell::App& app, bool open_settings);

} // namespace kivo
