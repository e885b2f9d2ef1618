/*
 * Wraps a message in a script that calls one KIVOAlerts function of a page, then runs that script
 * in a window.
 */
#include "platform/page_alert.hpp"

#include "state/state_file.hpp"

namespace kivo {

std::string json_string_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    state_file::append_json_string(out, text);
    return out;
}

std::string alert_script(std::string_view kind, std::string_view message) {
    // The typeof guard makes the script do nothing on pages that lack KIVOAlerts or that function;
    // kind is pasted unquoted.
    std::string script = "window.KIVOAlerts&&typeof KIVOAlerts.";
    script += kind;
    script += "==='function'&&KIVOAlerts.";
    script += kind;
    script += "(";
    script += json_string_literal(message);
    script += ");";
    return script;
}

void page_alert(webshell::Window& window, std::string_view kind, std::string_view message) {
    (void)window.eval(alert_script(kind, message));
}

} // namespace kivo
