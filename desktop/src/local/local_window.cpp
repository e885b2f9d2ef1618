#include "local/local_window.hpp"

#include "configuration/module.hpp"
#include "launcher/launcher_window.hpp"
#include "local/close_guards.hpp"
#include "local/standalone.hpp"
#include "platform/close_handling.hpp"
#include "platform/policies.hpp"
#include "platform/popups.hpp"
#include "platform/window_builder.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"

namespace kivo {

namespace {

constexpr const char* NO_LOCAL_MODE = "Cette application n’embarque pas le mode sans compte.";
constexpr const char* INVALID_PAGE = "Page invalide.";
constexpr webshell::LogicalSize LOCAL_MIN_SIZE{860, 640};

} // namespace

std::expected<void, std::string> open_local_window(webshell::App& app, std::optional<std::string_view> path) {
    // 1. The local mode is installed.
    if (!standalone_root(app)) {
        return std::unexpected(std::string(NO_LOCAL_MODE));
    }
    // 2 to 4. The page, as an address of the local pages; its path must be an editor page, its
    // query does not count. A page text that does not begin with a path ("@host/...",
    // ".example/...") would name another host: that is no local page either.
    std::string page = path ? std::string(*path) : "/duziza/local/" + std::string(FLAVOR.id) + "/";
    auto address = url::parse(std::string(LOCAL_ADDRESS_PREFIX) + page);
    if (!address || !is_local_url(*address) || !is_local_page(address->pathname())) {
        return std::unexpected(std::string(INVALID_PAGE));
    }

    // 5. An existing "local" is navigated when a page is given and brought forward. A page that
    // holds unsaved work is asked first, as a close asks it: its agreement navigates the window.
    if (auto local = app.window(LOCAL_LABEL)) {
        if (path) {
            const auto target = web_view_address(*address);
            if (!ask_before_navigating(app, *local, target)) {
                if (auto done = local->navigate(target); !done) {
                    return done;
                }
            }
        }
        (void)local->unminimize();
        if (auto done = local->show(); !done) {
            return done;
        }
        return local->set_focus();
    }

    // 6. A new "local".
    auto state = app.state<AppState>();
    if (state == nullptr) {
        return std::unexpected(std::string("Réglages indisponibles."));
    }
    auto settings = settings_snapshot(*state);
    auto options = platform_window_builder(app, LOCAL_LABEL, *address, address->origin());
    options.title = std::string(FLAVOR.product_name);
    options.inner_size = webshell::LogicalSize{settings.window.width, settings.window.height};
    options.min_inner_size = LOCAL_MIN_SIZE;
    options.maximized = settings.window.maximized;
    auto created = app.create_window(std::move(options));
    if (!created) {
        return std::unexpected(created.error());
    }
    auto window = *created;
    (void)window->set_zoom(settings.window.zoom);
    watch_guarded_close(app, window);
    window->on_window_event([&app](const webshell::WindowEvent& event) { exit_if_last_window(app, event); });
    if (auto launcher = app.window(LAUNCHER_LABEL)) {
        (void)launcher->hide();
    }
    return {};
}

} // namespace kivo
