// The end of a page's web process (a crash, the system's memory limit, or killed). The window
// stays; its page area says in French that the page stopped, with a button that loads the page
// again. Until a page is loaded again no script can run in the window, so the window's handlers
// learn of the end through a window event, and its script evaluations fail.

#include "webshell/gtk/gtk_window.hpp"

#include <utility>

namespace kivo::webshell::gtk {

namespace {

std::string stopped_page_html(WebKitWebProcessTerminationReason reason) {
    const std::string cause = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                  ? "<p>Elle utilisait plus de mémoire que le système ne lui en accordait.</p>"
                                  : "";
    return R"html(<!doctype html><html lang="fr"><head><meta charset="utf-8"><title>La page s’est arrêtée</title>
<style>
body{font:15px/1.5 system-ui,sans-serif;color:#1f2328;background:#f6f7f9;margin:0;display:flex;
align-items:center;justify-content:center;min-height:100vh}
main{max-width:32em;padding:2em;text-align:center}
h1{font-size:1.4em;margin:0 0 .5em}
button{font:inherit;padding:.5em 1.2em;border-radius:6px;border:1px solid #0b5cad;background:#0b66c2;color:#fff;cursor:pointer}
</style></head><body><main>
<h1>La page s’est arrêtée</h1>
<p>Le contenu de cette fenêtre a cessé de fonctionner.</p>)html" +
           cause + R"html(
<p>Les modifications qui n’avaient pas été enregistrées sont perdues.</p>
<button id="recharger" type="button" autofocus onclick="location.reload()">Recharger la page</button>
</main></body></html>)html";
}

void web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) noexcept {
    auto* self = static_cast<GtkShellWindow*>(data);
    try {
        self->page_stopped() = true;
        // The next web process of the page is asked for its guard again.
        self->guard_check().confirmed = false;
        self->stopped_page_loading() = true;
        // Shown at the address of the page that stopped, so that reloading loads that page again.
        const char* uri = webkit_web_view_get_uri(view);
        const auto html = stopped_page_html(reason);
        const char* address = uri != nullptr ? uri : "about:blank";
        self->substitute_loading() = true;
        webkit_web_view_load_alternate_html(view, html.c_str(), address, address);
        self->dispatch_event(WindowEvent(WindowEventKind::PageStopped));
    } catch (...) {
        // Nothing may unwind into GTK.
    }
}

void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
    auto* self = static_cast<GtkShellWindow*>(data);
    if (event != WEBKIT_LOAD_STARTED) {
        return;
    }
    // The first load after the end is the page telling it; any later one is a page again.
    if (!std::exchange(self->stopped_page_loading(), false)) {
        self->page_stopped() = false;
    }
}

} // namespace

void connect_page_stopped(GtkShellWindow& window, std::vector<SignalConnection>& connections) {
    auto* view = window.view();
    connections.emplace_back(
        view, g_signal_connect(view, "web-process-terminated", G_CALLBACK(web_process_terminated), &window));
    connections.emplace_back(view, g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), &window));
}

} // namespace kivo::webshell::gtk
