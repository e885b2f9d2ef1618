// What the application learns of a page beyond its loads: the commit of a new document, which
// means the page before it has really left, and its web process no longer answering the engine.

#include "webshell/gtk/gtk_window.hpp"

namespace kivo::webshell::gtk {

namespace {

void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) noexcept {
    auto* self = static_cast<GtkShellWindow*>(data);
    try {
        if (event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_FINISHED) {
            return;
        }
        // The navigation the page agreed to has either replaced it or ended without doing so: a
        // later question of the page is asked again.
        self->leave_agreed() = false;
        if (event == WEBKIT_LOAD_COMMITTED) {
            if (const auto& hook = self->hooks().page_committed) {
                const char* uri = webkit_web_view_get_uri(view);
                hook(uri != nullptr ? uri : "");
            }
        }
    } catch (...) {
        // Nothing may unwind into GTK.
    }
}

void responsiveness_changed(WebKitWebView* view, GParamSpec*, gpointer data) noexcept {
    auto* self = static_cast<GtkShellWindow*>(data);
    try {
        if (!webkit_web_view_get_is_web_process_responsive(view)) {
            self->dispatch_event(WindowEvent(WindowEventKind::PageUnresponsive));
        }
    } catch (...) {
    }
}

} // namespace

void connect_page_watch(GtkShellWindow& window, std::vector<SignalConnection>& connections) {
    auto* view = window.view();
    connections.emplace_back(view, g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), &window));
    connections.emplace_back(view, g_signal_connect(view, "notify::is-web-process-responsive",
                                                    G_CALLBACK(responsiveness_changed), &window));
}

} // namespace kivo::webshell::gtk
