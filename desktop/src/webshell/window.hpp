#pragma once
// A window of the shell, with its web view. Every window the application creates shows a web
// view, so one handle carries both the window and the page operations.
//
// Main thread only. A handle outlives its window: once the window is destroyed, every operation
// answers the sentence "La fenêtre n’existe plus.".

#include "webshell/types.hpp"

#include <expected>
#include <memory>
#include <string>

namespace kivo::webshell {

inline constexpr const char* WINDOW_GONE = "La fenêtre n’existe plus.";

class Window {
public:
    virtual ~Window() = default;

    [[nodiscard]] virtual const std::string& label() const = 0;
    [[nodiscard]] virtual bool exists() const = 0;

    [[nodiscard]] virtual std::expected<void, std::string> show() = 0;
    [[nodiscard]] virtual std::expected<void, std::string> hide() = 0;
    [[nodiscard]] virtual std::expected<void, std::string> set_focus() = 0;
    [[nodiscard]] virtual std::expected<void, std::string> unminimize() = 0;
    [[nodiscard]] virtual std::expected<void, std::string> set_title(const std::string& title) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> destroy() = 0;
    // Asks the window to close as the user would: handlers see a close request and may prevent it.
    [[nodiscard]] virtual std::expected<void, std::string> close() = 0;

    [[nodiscard]] virtual std::expected<std::string, std::string> title() const = 0;
    [[nodiscard]] virtual std::expected<bool, std::string> is_visible() const = 0;
    [[nodiscard]] virtual std::expected<bool, std::string> is_focused() const = 0;
    [[nodiscard]] virtual std::expected<bool, std::string> is_maximized() const = 0;
    [[nodiscard]] virtual std::expected<bool, std::string> is_minimized() const = 0;
    [[nodiscard]] virtual std::expected<bool, std::string> is_fullscreen() const = 0;
    [[nodiscard]] virtual std::expected<PhysicalSize, std::string> inner_size() const = 0;
    [[nodiscard]] virtual std::expected<PhysicalSize, std::string> outer_size() const = 0;
    [[nodiscard]] virtual std::expected<PhysicalPosition, std::string> outer_position() const = 0;
    [[nodiscard]] virtual std::expected<double, std::string> scale_factor() const = 0;

    // Page operations.
    [[nodiscard]] virtual std::expected<std::string, std::string> url() const = 0;
    [[nodiscard]] virtual std::expected<void, std::string> navigate(const std::string& url) = 0;
    // Navigates as `navigate` does, the page having agreed to be left: the engine's own question
    // before a page that wants to keep its visitor is left is answered "leave" for this
    // navigation, so the user is not asked twice.
    [[nodiscard]] virtual std::expected<void, std::string> leave_for(const std::string& url) = 0;
    // Runs the script in the top frame of the page; the result is not waited for. Fails when no
    // page can run it (its web process ended and no page was loaded since).
    [[nodiscard]] virtual std::expected<void, std::string> eval(const std::string& script) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> set_zoom(double factor) = 0;

    [[nodiscard]] virtual std::expected<void, std::string> set_badge_count(std::optional<std::int64_t> count) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> request_user_attention(std::optional<AttentionKind> kind) = 0;

    // Handlers of this window's events, called in the order they were added.
    virtual void on_window_event(WindowEventHandler handler) = 0;

    // Asks the user a question in a dialog of this window; `answer` runs once, on the main thread,
    // with whether the user chose the question's `accept` button, unless the question is
    // dismissed first. The returned function dismisses the question without an answer (it does
    // nothing once the question was answered or its window is gone). A window that is gone asks
    // nothing and never answers.
    virtual std::function<void()> ask(Question question, std::function<void(bool accepted)> answer) = 0;
};

// What a new web view window is built from.
struct WindowOptions {
    std::string label;
    // The first address.
    std::string url;
    std::string title;
    std::optional<LogicalSize> inner_size;
    std::optional<LogicalSize> min_inner_size;
    bool visible = true;
    bool centered = false;
    bool maximized = false;
    // Run in the top frame of every document before the page's own scripts.
    std::string initialization_script;
    PageHooks hooks;
};

} // namespace kivo::webshell
