#pragma once
// What closing a page window does: "main" remembers its geometry and brings the launcher back,
// guarded windows let their page answer, and the local window or a popup ends the application
// when it was the last one on screen. Handlers run on the main thread, where the shell delivers window events.

#include "webshell/app.hpp"

#include <memory>
#include <string>

namespace kivo {

// On a close request of "main": saves maximized state and logical size and settles the active
// server (settle_active_server), then shows the launcher.
void handle_main_window_event(webshell::App& app, webshell::Window& main, const webshell::WindowEvent& event);

// On a close request of a guarded window: asks its page; on destruction: drops its guard, and a
// close-all sequence that waited for its page goes on.
void handle_guarded_window_event(webshell::App& app, webshell::Window& window, const std::string& label,
                                 const webshell::WindowEvent& event);

// On the destruction of "local" or of a popup: ends the application when no page window ("main",
// "local", a popup) and no visible launcher is left. The launcher that "local" hid counts as not
// on screen, so the program never goes on running with no window the user can see.
void exit_if_last_window(webshell::App& app, const webshell::WindowEvent& event);

} // namespace kivo
