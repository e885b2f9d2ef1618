#include "attention.hpp"

#include "module.hpp"
#include "webshell/notification.hpp"

#include <charconv>

namespace kivo {

namespace {

constexpr std::string_view CALL_MARKER = "\xF0\x9F\x93\x9E"; // U+1F4DE
constexpr std::string_view CALLER_SEPARATOR = " \xC2\xB7 ";  // " · "
constexpr std::size_t CALLER_MAX_CHARS = 80;

// Decodes the scalar value at the start of well-formed UTF-8; answers its length in bytes (1 for
// a byte that starts no valid sequence, which is then no white space).
std::size_t decode(std::string_view text, char32_t& code_point) {
    const auto b0 = static_cast<unsigned char>(text[0]);
    auto cont = [&](std::size_t i) {
        return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    };
    if (b0 < 0x80) {
        code_point = b0;
        return 1;
    }
    if ((b0 & 0xE0) == 0xC0 && cont(1)) {
        code_point = ((b0 & 0x1F) << 6) | (static_cast<unsigned char>(text[1]) & 0x3F);
        return 2;
    }
    if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) {
        code_point = ((b0 & 0x0F) << 12) | ((static_cast<unsigned char>(text[1]) & 0x3F) << 6) |
                     (static_cast<unsigned char>(text[2]) & 0x3F);
        return 3;
    }
    if ((b0 & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
        code_point = ((b0 & 0x07) << 18) | ((static_cast<unsigned char>(text[1]) & 0x3F) << 12) |
                     ((static_cast<unsigned char>(text[2]) & 0x3F) << 6) |
                     (static_cast<unsigned char>(text[3]) & 0x3F);
        return 4;
    }
    code_point = 0xFFFD;
    return 1;
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_start(std::string_view text) {
    while (!text.empty()) {
        char32_t c = 0;
        const auto length = decode(text, c);
        if (!is_white_space(c)) {
            break;
        }
        text.remove_prefix(length);
    }
    return text;
}

std::string_view trim_end(std::string_view text) {
    // Finds the end of the last character that is not white space.
    std::size_t keep = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        char32_t c = 0;
        const auto length = decode(text.substr(at), c);
        at += length;
        if (!is_white_space(c)) {
            keep = at;
        }
    }
    return text.substr(0, keep);
}

std::string first_chars(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < count && at < text.size(); ++n) {
        char32_t c = 0;
        at += decode(text.substr(at), c);
    }
    return std::string(text.substr(0, at));
}

std::int64_t read_count(std::string_view text) {
    if (!text.starts_with('(')) {
        return 0;
    }
    const auto close = text.find(')');
    if (close == std::string_view::npos) {
        return 0;
    }
    std::string_view inner = text.substr(1, close - 1);
    while (inner.ends_with('+')) {
        inner.remove_suffix(1);
    }
    bool negative = false;
    if (!inner.empty() && (inner.front() == '+' || inner.front() == '-')) {
        negative = inner.front() == '-';
        inner.remove_prefix(1);
    }
    if (inner.empty()) {
        return 0;
    }
    for (const char c : inner) {
        if (c < '0' || c > '9') {
            return 0;
        }
    }
    // Reads the digits with the sign so that the lowest value of the type is in range too.
    std::string digits = negative ? "-" + std::string(inner) : std::string(inner);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return 0;
    }
    return value;
}

} // namespace

TitleReading read_title(std::string_view title) {
    TitleReading reading;
    std::string_view text = trim_start(title);
    if (text.starts_with(CALL_MARKER)) {
        reading.call = true;
        while (text.starts_with(CALL_MARKER)) {
            text.remove_prefix(CALL_MARKER.size());
        }
        text = trim_start(text);
        if (const auto separator = text.find(CALLER_SEPARATOR); separator != std::string_view::npos) {
            const std::string_view before = text.substr(0, separator);
            if (!before.starts_with('(')) {
                reading.caller = first_chars(before, CALLER_MAX_CHARS);
                text = trim_start(text.substr(separator + CALLER_SEPARATOR.size()));
            }
        }
    }
    reading.unread = read_count(text);
    return reading;
}

std::string window_title_for(std::string_view title) {
    const std::string_view product = FLAVOR.product_name;
    const std::string_view trimmed = trim_end(trim_start(title));
    if (trimmed.empty()) {
        return std::string(product);
    }
    if (trimmed.find(product) != std::string_view::npos) {
        return std::string(trimmed);
    }
    return std::string(trimmed) + " \xE2\x80\x94 " + std::string(product);
}

void show_notification(webshell::App& app, const std::string& title, const std::string& body) {
    for (const auto& component : app.components()) {
        if (auto* notification = dynamic_cast<webshell::Notification*>(component.get())) {
            (void)notification->notify(title, body);
            return;
        }
    }
}

void handle_title_changed(webshell::App& app, webshell::Window& window, const std::string& title) {
    const TitleReading reading = read_title(title);

    std::int64_t previous_unread = 0;
    bool previous_call = false;
    if (auto attention = app.state<Attention>()) {
        previous_unread = attention->unread.exchange(reading.unread);
        previous_call = attention->call.exchange(reading.call);
    }

    (void)window.set_badge_count(reading.unread >= 1 ? std::optional<std::int64_t>(reading.unread) : std::nullopt);

    const auto focused = window.is_focused();
    if (focused && !*focused) {
        if (reading.call && !previous_call) {
            (void)window.request_user_attention(webshell::AttentionKind::Critical);
            const std::string who = reading.caller ? *reading.caller : "Un appel ou une réunion Tolmi Meet vous attend.";
            show_notification(app, "KIVO \xE2\x80\x94 Appel entrant", who + "\nOuvrez KIVO pour rejoindre ou refuser.");
        } else if (reading.unread > previous_unread) {
            (void)window.request_user_attention(webshell::AttentionKind::Informational);
            // Computed without overflow: the difference of two 64-bit counts may not fit.
            const auto rise = static_cast<unsigned long long>(reading.unread) -
                              static_cast<unsigned long long>(previous_unread);
            show_notification(app, "KIVO",
                              std::to_string(rise) + " nouvel(s) élément(s) : messages Tolmi Meet ou notifications (" +
                                  std::to_string(reading.unread) + " non lu(s) au total).");
        }
    }

    (void)window.set_title(window_title_for(title));
}

} // namespace kivo
