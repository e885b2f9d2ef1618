// Load failures of a window's own page: instead of the engine's English error text, the page the
// window's load-failure hook gives for the cause (no network, server unreachable, certificate
// refused), shown at the failing address so that reloading it tries that address again.
// Connected after the page policies, whose handler sees a failure first.

#include "webshell/gtk/gtk_window.hpp"

namespace kivo::webshell::gtk {

namespace {

// Failures that are not the server's: a load the page or the shell stopped, a navigation that
// became a download, an address the engine does not handle.
bool not_a_server_failure(const GError* error) {
    return error == nullptr || g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
           g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL) ||
           g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST) ||
           error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_PLUGIN_ERROR ||
           error->domain == WEBKIT_DOWNLOAD_ERROR;
}

bool is_web_address(const char* uri) {
    return uri != nullptr && (g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "http://"));
}

bool show_failure_page(GtkShellWindow& self, WebKitWebView* view, const char* failing_uri, LoadFailure failure) {
    const auto& hook = self.hooks().load_failed;
    if (!hook) {
        return false;
    }
    const auto page = hook(failure);
    if (page.empty()) {
        return false;
    }
    webkit_web_view_load_alternate_html(view, page.c_str(), failing_uri, failing_uri);
    return true;
}

gboolean load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) noexcept {
    auto* self = static_cast<GtkShellWindow*>(data);
    try {
        if (!is_web_address(failing_uri) || not_a_server_failure(error)) {
            return FALSE;
        }
        LoadFailure failure = LoadFailure::Unreachable;
        if (error->domain == G_TLS_ERROR) {
            failure = LoadFailure::Certificate;
        } else if (!g_network_monitor_get_network_available(g_network_monitor_get_default())) {
            failure = LoadFailure::NoNetwork;
        }
        return show_failure_page(*self, view, failing_uri, failure) ? TRUE : FALSE;
    } catch (...) {
        return FALSE;
    }
}

gboolean tls_failed(WebKitWebView* view, gchar* failing_uri, GTlsCertificate*, GTlsCertificateFlags,
                    gpointer data) noexcept {
    auto* self = static_cast<GtkShellWindow*>(data);
    try {
        return show_failure_page(*self, view, failing_uri, LoadFailure::Certificate) ? TRUE : FALSE;
    } catch (...) {
        return FALSE;
    }
}

} // namespace

void connect_load_error_signals(GtkShellWindow& window, std::vector<SignalConnection>& connections) {
    auto* view = window.view();
    connections.emplace_back(view, g_signal_connect(view, "load-failed", G_CALLBACK(load_failed), &window));
    connections.emplace_back(view, g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(tls_failed),
                                                    &window));
}

} // namespace kivo::webshell::gtk
