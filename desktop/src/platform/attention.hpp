#pragma once
// What the page titles tell: the unread count and whether a call is coming in, and the title hook
// that turns each new page title into a badge, an attention request, a desktop notification and
// the native window title.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "webshell/app.hpp"

namespace kivo {

// Held by the shell as managed state for the life of the application. Only the title hook reads
// and writes it, each field with one atomic exchange.
struct Attention {
    // The unread count read from the last title.
    std::atomic<std::int64_t> unread{0};
    // Whether the last title carried the call marker.
    std::atomic<bool> call{false};
};

// What one page title says.
struct TitleReading {
    bool call = false;
    // Only with the call marker: the text before " · ", at most 80 characters.
    std::optional<std::string> caller;
    // 0 when the title carries no readable count.
    std::int64_t unread = 0;
};

// Reads the call marker, the caller and the unread count from a page title.
[[nodiscard]] TitleReading read_title(std::string_view title);

// The native window title for a page title: trimmed, with the product name added unless it is
// already there.
[[nodiscard]] std::string window_title_for(std::string_view title);

// The title hook of every platform, local and popup window. Main thread.
void handle_title_changed(webshell::App& app, webshell::Window& window, const std::string& title);

// Shows a desktop notification (title and body, as plain text) through the notification
// component; a failure is ignored. Any thread.
void show_notification(webshell::App& app, const std::string& title, const std::string& body);

} // namespace kivo
