/*
 * Parses an accelerator written as modifiers and a key joined by "+", such as "CmdOrCtrl+Shift+H",
 * into an Accelerator. Any unknown modifier, or text with no key, yields no result.
 */
#include "webshell/menu.hpp"

namespace kivo::webshell {

std::optional<Accelerator> parse_accelerator(std::string_view text) {
    Accelerator accelerator;
    while (!text.empty()) {
        // The key itself may be "+" or "-"; a part ends at the next "+" after its first character.
        auto end = text.find('+', 1);
        auto part = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // The last part is the key. "Ctrl++" splits into "Ctrl", then "+", so its key is "+".
        if (text.empty()) {
            accelerator.key = std::string(part);
            break;
        }
        if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" || part == "Control") {
            accelerator.control = true;
        } else if (part == "Shift") {
            accelerator.shift = true;
        } else if (part == "Alt" || part == "Option") {
            accelerator.alt = true;
        } else {
            return std::nullopt;
        }
    }
    if (accelerator.key.empty()) {
        return std::nullopt;
    }
    return accelerator;
}

} // namespace kivo::webshell
