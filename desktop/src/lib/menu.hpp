#pragma once
// The application menu: five submenus built once when the application is assembled.

#include "webshell/app.hpp"
#include "webshell/menu.hpp"

namespace kivo {

// The application menu, or the shell's error.
[[nodiscard]] std::expected<webshell::Menu, std::string> build_app_menu(webshell::App& app);

// The listener of the menu's items, called on the main thread with the id of the chosen item.
void handle_menu_event(webshell::App& app, const std::string& item_id);

} // namespace kivo
