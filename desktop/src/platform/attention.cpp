/*
 * Turns each page title into attention signals for its window. read_title pulls a call marker, an
 * optional caller name and a parenthesised unread count from the title. handle_title_changed swaps
 * that reading into the shared Attention state and sets the badge. Only when the window is known
 * to be unfocused does it request attention and post a notification, either for a call that has
 * just started or for a rising count. window_title_for then derives the native title.
 */
#include "platform/attention.hpp"

#include "configuration/module.hpp"
#include "text/characters.hpp"
#include "text/utf8.hpp"
#include "webshell/notification.hpp"

#include <charconv>

namespace kivo {

namespace {

constexpr std::string_view CALL_MARKER = "\xF0\x9F\x93\x9E"; // U+1F4DE
constexpr std::string_view CALLER_SEPARATOR = " \xC2\xB7 ";  // " · "
constexpr std::size_t CALLER_MAX_CHARS = 80;

// Takes a count only from a title that opens with "(": trailing '+' signs go, one leading sign is
// allowed, and any other character, an empty body or an out-of-range number yields 0. For example,
// "(12+) Inbox" reads 12, "(-3)" reads -3 and "(x)" reads 0.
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
    // A value past the 64-bit range makes from_chars report an error, so the count falls back to 0
    // rather than being clipped.
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return 0;
    }
    return value;
}

} // namespace

TitleReading read_title(std::string_view title) {
    TitleReading reading;
    std::string rest = text::trim_leading_white_space(title);
    if (rest.starts_with(CALL_MARKER)) {
        reading.call = true;
        std::string_view after_markers = rest;
        // Repeated markers count as a single call.
        while (after_markers.starts_with(CALL_MARKER)) {
            after_markers.remove_prefix(CALL_MARKER.size());
        }
        rest = text::trim_leading_white_space(after_markers);
        if (const auto separator = rest.find(CALLER_SEPARATOR); separator != std::string::npos) {
            const std::string_view before = std::string_view(rest).substr(0, separator);
            // A text before the separator that opens with "(" is the count, not a caller, and
            // stays in rest so it can still be read. After the marker, "Ana · (2) Chat" gives
            // caller "Ana" and unread 2, while "(2) · Chat" gives no caller and unread 2.
            if (!before.starts_with('(')) {
                reading.caller = text::first_code_points(before, CALLER_MAX_CHARS);
                rest = text::trim_leading_white_space(std::string_view(rest).substr(separator + CALLER_SEPARATOR.size()));
            }
        }
    }
    reading.unread = read_count(rest);
    return reading;
}

std::string window_title_for(std::string_view title) {
    const std::string_view product = FLAVOR.product_name;
    const std::string trimmed = text::trim_white_space(title);
    if (trimmed.empty()) {
        return std::string(product);
    }
    // The product name anywhere in the title stops a second copy from being appended.
    if (trimmed.find(product) != std::string_view::npos) {
        return trimmed;
    }
    return trimmed + " \xE2\x80\x94 " + std::string(product);
}

void show_notification(webshell::App& app, const std::string& title, const std::string& body) {
    for (const auto& component : app.components()) {
        // Only the first notification component is used, and nothing is shown when there is none.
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
    // With no Attention state, the previous values stay 0 and false, so every call title and every
    // positive count alerts again.
    if (auto attention = app.state<Attention>()) {
        previous_unread = attention->unread.exchange(reading.unread);
        previous_call = attention->call.exchange(reading.call);
    }

    (void)window.set_badge_count(reading.unread >= 1 ? std::optional<std::int64_t>(reading.unread) : std::nullopt);

    const auto focused = window.is_focused();
    // An unknown focus state alerts nothing; only a window reported as unfocused does.
    if (focused && !*focused) {
        // A call that has just started wins over a rising count. A call already seen, or a count
        // that holds or falls, gives no alert.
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
