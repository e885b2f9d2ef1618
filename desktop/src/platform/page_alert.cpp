#include "platform/page_alert.hpp"

namespace kivo {

std::string json_string_literal(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out.push_back(HEX[byte >> 4]);
                out.push_back(HEX[byte & 0x0f]);
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
    return out;
}

std::string alert_script(std::string_view kind, std::string_view message) {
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
