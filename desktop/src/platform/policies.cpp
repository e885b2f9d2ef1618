/*
 * Decides where each address a page window asks for may go: it stays in the window, opens in a
 * popup, or is refused and replaced by another action. Both hooks parse the address and class it
 * as local, same origin as the window's platform, or foreign. They then test its path against the
 * update route, the settings and login routes, the cloud pages and the application prefixes.
 * handle_navigation only returns a verdict, whose effect the shell runs. handle_new_window
 * performs its effect itself.
 */
#include "platform/policies.hpp"

#include "launcher/launcher_window.hpp"
#include "local/local_scheme.hpp"
#include "platform/cloud_handoff.hpp"
#include "platform/popups.hpp"
#include "platform/update/install.hpp"

#include <array>

namespace kivo {

namespace {

// The platform's own pages: what stays in its windows.
constexpr std::array<std::string_view, 15> APP_PATH_PREFIXES{
    "/duziza/",
    "/collaboration/cloud/api/",
    "/collaboration/cloud/file/",
    "/cloud/",
    "/prompt/",
    "/agenda/",
    "/sceaux/",
    "/v/",
    "/login/",
    "/logout/",
    "/session-locked/",
    "/invitation/accept/",
    "/inscription/",
    "/static/",
    "/media/",
};

constexpr std::string_view LOGIN_PREFIX = "/login/";

} // namespace

bool is_local_url(const url::URL& address) {
    return address.scheme() == LOCAL_SCHEME || (address.scheme() == "http" && address.hostname() == "kivo-local.localhost");
}

bool is_local_page(std::string_view path) {
    auto route = parse_local_route(path);
    // Other local routes parse successfully but are still not pages.
    return route && (route->is<LocalRoute::Home>() || route->is<LocalRoute::New>() || route->is<LocalRoute::Open>() ||
                     route->is<LocalRoute::Document>());
}

bool is_cloud_path(std::string_view path) {
    // Only exact matches count under "/collaboration/cloud", so "/collaboration/cloud/api/x" is
    // not a cloud path and is allowed through the application prefixes instead.
    return path.starts_with("/cloud/") || path == "/collaboration/cloud" || path == "/collaboration/cloud/";
}

bool is_app_path(std::string_view path) {
    if (path == "/") {
        return true;
    }
    // Every prefix ends with "/", so "/static" and "/staticx" both miss "/static/" and are not
    // application paths.
    for (auto prefix : APP_PATH_PREFIXES) {
        if (path.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

webshell::NavigationVerdict handle_navigation(const PolicyContext& context, std::string_view address) {
    using webshell::NavigationDecision;
    const NavigationDecision refuse = NavigationDecision::Refuse;
    auto requested = url::parse(address);
    if (!requested) {
        // NOTE: the web view only asks for addresses it could parse; one this parser refuses
        // goes nowhere.
        return refuse;
    }
    auto* app = context.app;
    const auto path = requested->pathname();
    const bool local = is_local_url(*requested);
    const bool same_origin = requested->origin() == context.platform_origin;
    // The address is copied into the effect because the effect may run after this call returns.
    auto hand_over = [target = std::string(address)] { open_external(target); };

    // 1. The update banner's button.
    if (path == UPDATE_INSTALL_ROUTE && (local || same_origin)) {
        // Only local or same-origin addresses reach the installer; a foreign page linking to this
        // path falls through and is handed over.
        return {refuse, [app] { spawn_update_install(*app); }};
    }
    // 2 and 3. The local pages, in every window.
    if (local) {
        if (path == SERVER_SETTINGS_ROUTE || path.starts_with(LOGIN_PREFIX)) {
            return {refuse, [app] { show_launcher(*app, true); }};
        }
        // Any other local path is refused with no effect unless it is one of the editor pages.
        return is_local_page(path) ? NavigationDecision::Allow : refuse;
    }
    // 4 to 6. Other origins.
    if (!same_origin) {
        // about:blank is the only about: address allowed; the others are refused without being
        // handed over.
        if (requested->scheme() == "about") {
            return requested->href() == "about:blank" ? NavigationDecision::Allow : refuse;
        }
        if (requested->scheme() == "data") {
            return refuse;
        }
        return {refuse, hand_over};
    }
    // 7 to 10. The window's own origin.
    if (path == SERVER_SETTINGS_ROUTE) {
        return {refuse, [app] { show_launcher(*app, true); }};
    }
    // "/cloud/" is also an application prefix, so this test must come before is_app_path or cloud
    // pages would stay in the window.
    if (is_cloud_path(path)) {
        return {refuse, [target = std::string(address)] { start_cloud_handoff(target); }};
    }
    if (is_app_path(path)) {
        return NavigationDecision::Allow;
    }
    // A same-origin path outside the prefixes, such as "/admin/", leaves for the external opener.
    return {refuse, hand_over};
}

// Unlike navigation, an address the parser refuses is still handed over rather than dropped.
void handle_new_window(const PolicyContext& context, std::string_view address) {
    auto requested = url::parse(address);
    if (!requested) {
        open_external(address);
        return;
    }
    auto& app = *context.app;
    const auto path = requested->pathname();
    if (is_local_url(*requested)) {
        if (is_local_page(path)) {
            spawn_popup_window(context, *requested);
        } else if (path.starts_with(LOGIN_PREFIX)) {
            show_launcher(app, true);
        }
        // A local address that is neither a page nor under /login/ is silently ignored.
        return;
    }
    // The settings and update routes get no special case here: neither is an application path, so
    // a same-origin request for one is handed over.
    if (requested->origin() == context.platform_origin) {
        if (is_cloud_path(path)) {
            start_cloud_handoff(address);
            return;
        }
        if (is_app_path(path)) {
            spawn_popup_window(context, *requested);
            return;
        }
    }
    open_external(address);
}

} // namespace kivo
