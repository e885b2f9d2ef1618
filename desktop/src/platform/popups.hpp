#pragma once
// Popup windows "popup-N", which the pages open on their own pages, and the guarded close handler
// that popups and the local window carry.

#include "platform/window_builder.hpp"

#include <expected>
#include <memory>
#include <string>

namespace kivo {

inline constexpr std::string_view POPUP_LABEL_PREFIX = "popup-";

// Creates one popup window at the address, whose hooks count the opener's platform origin as their
// own. Runs on a worker of the async runtime (window operations go to the main thread); the task
// that runs it drops the result.
[[nodiscard]] std::expected<void, std::string> open_popup_window(webshell::App& app, const url::URL& address,
                                                                 url::Origin platform_origin);

// Starts open_popup_window as a task on the async runtime and returns at once. Any thread.
void spawn_popup_window(const PolicyContext& context, const url::URL& address);

// Attaches handle_guarded_window_event to the window, with the window's label taken now. Main thread.
void watch_guarded_close(webshell::App& app, const std::shared_ptr<webshell::Window>& window);

} // namespace kivo
