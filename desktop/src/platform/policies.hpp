#pragma once
// Where the pages of the page windows may go: the navigation and new-window hooks and the
// predicates they decide with. Paths are URL paths as the URL parser gives them (percent-encoding
// kept, dot segments resolved), without query or fragment, compared byte for byte.

#include "platform/window_builder.hpp"

#include <string_view>

namespace kivo {

// The reserved route of the update banner's button.
inline constexpr std::string_view UPDATE_INSTALL_ROUTE = "/__kivo_update__/install";

// The scheme is "kivo-local", or it is "http" with the host exactly "kivo-local.localhost" (any port).
[[nodiscard]] bool is_local_url(const url::URL& address);
// The path is one of the local editor pages (home, new, open, document).
[[nodiscard]] bool is_local_page(std::string_view path);
// The path is a cloud page: under "/cloud/", or exactly "/collaboration/cloud" or "/collaboration/cloud/".
[[nodiscard]] bool is_cloud_path(std::string_view path);
// The path is "/" or under one of the platform's application prefixes.
[[nodiscard]] bool is_app_path(std::string_view path);

// The navigation hook: whether the web view may go to the address and, when it may not, what to
// do instead (show the launcher, start the update, hand the address over). It only decides: the
// window shell runs the effect for a top-level navigation. Main thread.
[[nodiscard]] webshell::NavigationVerdict handle_navigation(const PolicyContext& context, std::string_view address);

// The new-window hook: the web view's own window is always refused; this opens a popup window,
// hands the address over or shows the launcher instead. Returns at once. Main thread.
void handle_new_window(const PolicyContext& context, std::string_view address);

} // namespace kivo
