#pragma once
// The application menu as plain data: submenus of custom items (id, text, accelerator),
// predefined items whose text, shortcut and action are the shell's own, and separators.

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kivo::webshell {

enum class PredefinedItem {
    About,
    Hide,
    HideOthers,
    Undo,
    Redo,
    Cut,
    Copy,
    Paste,
    SelectAll,
    Fullscreen,
    Minimize,
    Maximize,
    CloseWindow,
};

struct CustomItem {
    std::string id;
    std::string text;
    // In the "CmdOrCtrl+Shift+H" notation.
    std::optional<std::string> accelerator;
    bool enabled = true;
};

struct Separator {};

using MenuItem = std::variant<CustomItem, PredefinedItem, Separator>;

struct Submenu {
    std::string title;
    std::vector<MenuItem> items;
};

struct Menu {
    std::vector<Submenu> submenus;
};

// Parsed accelerator: the key and its modifiers. "CmdOrCtrl" means Control on this system.
struct Accelerator {
    bool control = false;
    bool shift = false;
    bool alt = false;
    // The key as written after the last "+": a letter, a digit, or one of "," "=" "-".
    std::string key;
};

[[nodiscard]] std::optional<Accelerator> parse_accelerator(std::string_view text);

} // namespace kivo::webshell
