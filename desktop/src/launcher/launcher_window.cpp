#include "launcher/launcher_window.hpp"

namespace kivo {

void show_launcher(webshell::App& app, bool open_settings) {
    auto launcher = app.window(LAUNCHER_LABEL);
    if (launcher == nullptr) {
        return;
    }
    // Each step is tried even when the one before failed.
    (void)launcher->unminimize();
    (void)launcher->show();
    (void)launcher->set_focus();
    (void)launcher->eval(open_settings ? "window.showServerSettings&&window.showServerSettings()"
                                       : "window.refreshDesktopState&&window.refreshDesktopState()");
}

} // namespace kivo
