/*
 * Opens numbered popup windows and wires up their close handling. spawn_popup_window starts
 * open_popup_window as a task on the async runtime. That task takes a number and the zoom from the
 * shared AppState, then creates the window through run_on_main. Each popup gets the guarded close
 * handler and a handler that exits the app when it is the last window.
 */
#include "platform/popups.hpp"

#include "configuration/module.hpp"
#include "platform/close_handling.hpp"
#include "runtime/async_runtime.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"

namespace kivo {

namespace {

constexpr webshell::LogicalSize POPUP_SIZE{1200, 800};
constexpr webshell::LogicalSize POPUP_MIN_SIZE{640, 480};

} // namespace

std::expected<void, std::string> open_popup_window(webshell::App& app, const url::URL& address,
                                                   url::Origin platform_origin) {
    auto state = app.state<AppState>();
    if (state == nullptr) {
        return std::unexpected(std::string("Réglages indisponibles."));
    }
    // The number is taken before anything can fail: numbers are never reused.
    auto number = state->popup_counter.fetch_add(1) + 1;
    auto label = std::string(POPUP_LABEL_PREFIX) + std::to_string(number);
    auto zoom = settings_snapshot(*state).window.zoom;

    return app.run_on_main([&]() -> std::expected<void, std::string> {
        auto options = platform_window_builder(app, label, address, platform_origin);
        options.title = std::string(FLAVOR.product_name);
        options.inner_size = POPUP_SIZE;
        options.min_inner_size = POPUP_MIN_SIZE;
        auto created = app.create_window(std::move(options));
        if (!created) {
            return std::unexpected(created.error());
        }
        (void)(*created)->set_zoom(zoom);
        watch_guarded_close(app, *created);
        (*created)->on_window_event([&app](const webshell::WindowEvent& event) { exit_if_last_window(app, event); });
        return {};
    });
}

void spawn_popup_window(const PolicyContext& context, const url::URL& address) {
    // The app pointer, address and origin are copied into the task so it does not depend on the
    // context after this returns.
    async_runtime::spawn([app = context.app, address, origin = context.platform_origin] {
        (void)open_popup_window(*app, address, origin);
    });
}

void watch_guarded_close(webshell::App& app, const std::shared_ptr<webshell::Window>& window) {
    auto label = window->label();
    // The handler is owned by the window, so the window outlives every call of it.
    webshell::Window* watched = window.get();
    // The label is captured once, at attach time, and passed to every later call of the handler.
    window->on_window_event([&app, watched, label](const webshell::WindowEvent& event) {
        handle_guarded_window_event(app, *watched, label, event);
    });
}

} // namespace kivo
