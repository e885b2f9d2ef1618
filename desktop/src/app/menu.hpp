#pragma once
// The application menu: five submenus built once when the application is assembled, and the
// actions of its items. Main thread unless said otherwise.

#include "webshell/app.hpp"
#include "webshell/menu.hpp"

#include <memory>
#include <string>

namespace kivo {

// The application menu, or the shell's error.
[[nodiscard]] std::expected<webshell::Menu, std::string> build_app_menu(webshell::App& app);

// The listener of the menu's items, called on the main thread with the id of the chosen item.
void handle_menu_event(webshell::App& app, const std::string& item_id);

// The zoom action: relative adds the step to the stored zoom (rounded to a tenth), absolute
// resets it to 1.0; the result is held in [0.5, 2.0], saved, and applied to the page windows.
void apply_zoom(webshell::App& app, bool relative, double step);

// The window "main" when it exists (the lookup's result), else "local", else none.
[[nodiscard]] std::shared_ptr<webshell::Window> platform_or_local_window(std::shared_ptr<webshell::Window> main,
                                                                         webshell::App& app);

// Reloads the window's page; nothing without a window.
void reload_page(const std::shared_ptr<webshell::Window>& window);

// The message of the default-apps action: what was opened, or, when no settings page of the
// desktop could be opened, how to choose the program by hand.
[[nodiscard]] std::string default_app_message(bool settings_opened);

// Shows the default-apps message in a system message box and returns when it is closed. Body of a
// thread of its own.
void show_default_app_message(const std::string& message);

} // namespace kivo
