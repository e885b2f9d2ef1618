#pragma once
// What every page window of the platform and of the local mode shares ("main", "local", the
// "popup-" windows): how the first address reaches the web view, the injected page script and the
// five page hooks. The launcher window is not built here.

#include "url/origin.hpp"
#include "url/url.hpp"
#include "webshell/app.hpp"

#include <string>
#include <string_view>

namespace kivo {

// What the navigation and new-window hooks of a window carry: the application, and the origin the
// window counts as its own. Plain value; any thread may copy it.
struct PolicyContext {
    // The application lives as long as the process.
    webshell::App* app = nullptr;
    url::Origin platform_origin;
};

// The reserved route of the injected link: shows the launcher with its server settings.
inline constexpr std::string_view SERVER_SETTINGS_ROUTE = "/__kivo_desktop_server_settings__";

// The page script shared with the launcher files (platform-toolbar.js), compiled in.
[[nodiscard]] std::string_view platform_toolbar_script();

// The initialization script of every page window: the frozen KIVODesktopShell object, a line feed,
// then the page script.
[[nodiscard]] std::string injected_page_script();

// The address the web view is given for an address: the local scheme's own form
// (kivo-local://localhost/...) for an address of the local pages in either form, else the address
// unchanged.
[[nodiscard]] std::string web_view_address(const url::URL& address);

// The window options of a page window, unfinished: label, first address, the injected script and
// the five page hooks. The caller adds title, sizes and the maximized flag and creates the window.
// Nothing is created here. Any thread (the hooks run on the main thread).
[[nodiscard]] webshell::WindowOptions platform_window_builder(webshell::App& app, std::string label,
                                                              const url::URL& first_address,
                                                              url::Origin platform_origin);

} // namespace kivo
