#include "platform/close_handling.hpp"

#include "launcher/launcher_window.hpp"
#include "local/close_guards.hpp"
#include "local/local_window.hpp"
#include "local/tokens.hpp"
#include "platform/platform_window.hpp"
#include "platform/popups.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"

#include <cmath>

namespace kivo {

void handle_main_window_event(webshell::App& app, webshell::Window& main, const webshell::WindowEvent& event) {
    if (event.kind != webshell::WindowEventKind::CloseRequested) {
        return;
    }
    const bool maximized = main.is_maximized().value_or(false);
    double scale = main.scale_factor().value_or(1.0);
    // A factor no display has counts as unreadable: it would turn the size into nonsense.
    if (!std::isfinite(scale) || scale <= 0) {
        scale = 1.0;
    }
    auto size = main.inner_size();

    if (auto state = app.state<AppState>()) {
        std::lock_guard lock(state->settings_mutex);
        auto& window = state->settings.window;
        window.maximized = maximized;
        // While maximized, the size of the normal window saved before stays.
        if (size && !maximized) {
            window.width = static_cast<double>(size->width) / scale;
            window.height = static_cast<double>(size->height) / scale;
        }
        // The window that kept the active server is going: a server registered meanwhile, or the
        // next one after a removal of the server it showed, takes its place.
        settle_active_server(state->settings);
        (void)save_settings(state->data_dir, state->settings);
    }
    show_launcher(app, false);
}

void handle_guarded_window_event(webshell::App& app, webshell::Window& window, const std::string& label,
                                 const webshell::WindowEvent& event) {
    auto files = app.state<Files>();
    if (files == nullptr) {
        return;
    }
    if (event.kind == webshell::WindowEventKind::CloseRequested) {
        if (!is_close_guarded(*files, label)) {
            return;
        }
        // The page decides: it ends with the file service's "fermer" or "annuler", which now
        // answer this close, not a navigation asked before.
        (void)take_asked_navigation(*files, label);
        if (window.eval(std::string(CLOSE_REQUEST_SCRIPT))) {
            event.prevent_close();
            (void)window.set_focus();
            // A page that never answers must not keep its window for ever.
            watch_close_question(app, label);
        }
    } else if (event.kind == webshell::WindowEventKind::PageUnresponsive) {
        close_question_unresponsive(app, label);
    } else if (event.kind == webshell::WindowEventKind::PageStopped) {
        // A page that stopped holds nothing any more and can answer nothing: its window closes
        // without asking, and a close-all sequence waiting for its answer goes on without it.
        set_close_guard(*files, label, false);
        (void)take_asked_navigation(*files, label);
        close_all_window_gone(app, *files, label);
    } else if (event.kind == webshell::WindowEventKind::Destroyed) {
        set_close_guard(*files, label, false);
        (void)take_asked_navigation(*files, label);
        end_close_question(app, *files, label);
        // Whatever took the window away (its page agreed, or stopped and the user closed it), a
        // close-all sequence waiting for it goes on.
        close_all_window_gone(app, *files, label);
    }
}

void exit_if_last_window(webshell::App& app, const webshell::WindowEvent& event) {
    if (event.kind != webshell::WindowEventKind::Destroyed) {
        return;
    }
    // A restart after an update closes the documents first: the sequence ends the program itself.
    if (auto files = app.state<Files>(); files && files->restart_when_closed.load()) {
        return;
    }
    for (const auto& window : app.windows()) {
        const auto& label = window->label();
        // The window being destroyed no longer exists.
        if (window->exists() &&
            (label == PLATFORM_LABEL || label == LOCAL_LABEL || label.starts_with(POPUP_LABEL_PREFIX))) {
            return;
        }
    }
    if (auto launcher = app.window(LAUNCHER_LABEL)) {
        if (launcher->is_visible().value_or(false)) {
            return;
        }
    }
    app.exit(0);
}

} // namespace kivo
