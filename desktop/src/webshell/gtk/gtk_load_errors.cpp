// Load failures of a window's own page: instead of the engine's English error text, the page the
// window's load-failure hook gives for the cause (no network, server unreachable, certificate
// refused), shown at the failing address so that reloading it tries that address again.
// Connected after the page policies, whose handler sees a failure first.

#include "webshell/gtk/gtk_window.hpp"

#include "url/url.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace kivo::webshell::gtk {

namespace {

// Failures that are not the server's: a load the page or the shell stopped, a navigation that
// became a download, an address the engine does not handle. (A port the engine refuses is the
// server's address.)
bool not_a_server_failure(const GError* error) {
    if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_USE_RESTRICTED_PORT)) {
        return false;
    }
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
    self.substitute_loading() = true;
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
        if (error->domain == WEBKIT_POLICY_ERROR) {
            failure = LoadFailure::BlockedPort;
        } else if (error->domain == G_TLS_ERROR) {
            failure = LoadFailure::Certificate;
        } else if (!g_network_monitor_get_network_available(g_network_monitor_get_default())) {
            failure = LoadFailure::NoNetwork;
        }
        return show_failure_page(*self, view, failing_uri, failure) ? TRUE : FALSE;
    } catch (...) {
        return FALSE;
    }
}

// Where the page's current load started.
constexpr const char* LOAD_STARTED_AT = "kivo-load-started-at";

// The ports of other protocols that the engine never connects to: the Fetch standard's bad ports
// (https://fetch.spec.whatwg.org/#bad-port).
constexpr std::array<unsigned long, 82> BAD_PORTS{
    1,    7,    9,    11,   13,   15,   17,   19,   20,   21,   22,   23,   25,   37,   42,   43,   53,
    69,   77,   79,   87,   95,   101,  102,  103,  104,  109,  110,  111,  113,  115,  117,  119,  123,
    135,  137,  139,  143,  161,  179,  389,  427,  465,  512,  513,  514,  515,  526,  530,  531,  532,
    540,  548,  554,  556,  563,  587,  601,  636,  989,  990,  993,  995,  1719, 1720, 1723, 2049, 3659,
    4045, 4190, 5060, 5061, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6679, 6697, 10080};

bool at_bad_port(const std::string& address) {
    auto parsed = url::parse(address);
    if (!parsed || parsed->port().empty()) {
        return false;
    }
    const auto port = std::stoul(parsed->port());
    return std::ranges::find(BAD_PORTS, port) != BAD_PORTS.end();
}

// A load of a page at a bad port reports no failure: the engine commits an empty page instead.
void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) noexcept {
    auto* self = static_cast<GtkShellWindow*>(data);
    try {
        const char* uri = webkit_web_view_get_uri(view);
        if (event == WEBKIT_LOAD_STARTED) {
            g_object_set_data_full(G_OBJECT(view), LOAD_STARTED_AT, g_strdup(uri), g_free);
            return;
        }
        if (event != WEBKIT_LOAD_COMMITTED || g_strcmp0(uri, "about:blank") != 0) {
            return;
        }
        const auto* started_at = static_cast<const char*>(g_object_get_data(G_OBJECT(view), LOAD_STARTED_AT));
        const std::string started = started_at != nullptr ? started_at : "";
        if (!is_web_address(started.c_str()) || !at_bad_port(started)) {
            return;
        }
        self->load_failed() = true;
        report_load_failure(*self, started.c_str(), "port refused by the web engine");
        (void)show_failure_page(*self, view, started.c_str(), LoadFailure::BlockedPort);
    } catch (...) {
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
    connections.emplace_back(view, g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), &window));
    connections.emplace_back(view, g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(tls_failed),
                                                    &window));
}

} // namespace kivo::webshell::gtk
