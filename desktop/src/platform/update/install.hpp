#pragma once
// Installing the update that the last check kept, once the user accepted its banner.

#include <functional>

#include "webshell/app.hpp"

namespace kivo {

// Starts install_pending_update on the async runtime and returns at once. Main thread (the
// navigation policies that refuse the installation route).
void spawn_update_install(webshell::App& app);

// Takes the pending update, downloads, verifies and installs it, then restarts the application
// through the close-all sequence of quitting (a page that cancels it keeps the program running
// and the update applies at the next start); on failure says so in a banner and leaves the
// running version in place. Returns once the download has started; on_done, when given, is
// called when the installation has ended.
void install_pending_update(webshell::App& app, std::function<void()> on_done = {});

} // namespace kivo
