#pragma once
// Short messages shown inside a page by the page's own alert object, KIVOAlerts.

#include <string>
#include <string_view>

#include "webshell/window.hpp"

namespace kivo {

// The message as a JSON string literal, quotes included, with the minimal escaping of RFC 8259
// (control characters as short escapes or \u00xx, everything else unchanged in UTF-8).
[[nodiscard]] std::string json_string_literal(std::string_view text);

// The script that calls KIVOAlerts[kind](message) when the page has such a function. The kind is
// one of the fixed words "info", "success", "error".
[[nodiscard]] std::string alert_script(std::string_view kind, std::string_view message);

// Runs the alert script in the page of the window; every failure is ignored. Main thread.
void page_alert(webshell::Window& window, std::string_view kind, std::string_view message);

} // namespace kivo
