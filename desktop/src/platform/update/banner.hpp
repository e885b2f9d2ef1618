#pragma once
// The update banner: a message shown in the focused (else the first visible) page, with an
// optional accept button that sends the page to the installation route.

#include <optional>
#include <string>

#include "webshell/app.hpp"

namespace kivo {

inline constexpr const char* UPDATE_INSTALL_ROUTE = "/__kivo_update__/install";

struct UpdateBanner {
    std::string title;
    std::string text;
    // The label of the accept button; none for a banner that only informs.
    std::optional<std::string> accept;
    std::string route = UPDATE_INSTALL_ROUTE;
};

// The banner as compact JSON: {"title", "text", "accept" (string or null), "route"}.
[[nodiscard]] std::string banner_json(const UpdateBanner& banner);

// The script that shows the banner in a page.
[[nodiscard]] std::string banner_script(const UpdateBanner& banner);

// Shows the banner in the focused web view window, else in the first visible one; with neither
// the banner is lost. Any thread: the window questions and the script go through the main thread.
void show_update_banner(webshell::App& app, const std::string& title, const std::string& text,
                        const std::optional<std::string>& accept = std::nullopt);

} // namespace kivo
