// Page policies: navigation and new-window requests, page loads and titles. The navigation hook
// owns NAVIGATION_ACTION decisions, except those of download links (gtk_downloads.cpp), the
// new-window hook owns NEW_WINDOW_ACTION decisions and the `create` signal (window.open never
// reaches decide-policy); a page response the web view cannot show becomes a download, other
// RESPONSE decisions keep WebKit's default (it downloads attachments).
//
// The web view asks about the navigations of the frames inside a page too, and does not say
// whether a navigation is the page's own. The hook's refusals are meant for the page: a frame
// from another site (a video, a map) loads freely. So a refusal of an http(s) address of another
// origin than the current page is let through and held, with its effect, by address. The web
// view reports loads only for the page itself: when one starts (or is redirected) at a held
// address, it is stopped there and the effect runs, before anything of the other site shows;
// the page's main response and a failed load are the later chances to catch it. While
// refusals are held, the page-load hook waits for the new page's commit, so that a refused load
// leaves the page's state alone. A frame's load ends its hold when its response arrives; a new
// page ends them all. Other refusals (other schemes, the page's own origin, whose reserved
// routes must never reach the server) are decided at once, with their effect.

#include "webshell/gtk/gtk_window.hpp"

#include "url/url.hpp"

#include <utility>

namespace kivo::webshell::gtk {

namespace {

std::string request_uri(WebKitNavigationAction* action) {
    auto* request = webkit_navigation_action_get_request(action);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    return uri != nullptr ? uri : "";
}

void run_effect(const std::function<void()>& effect) noexcept {
    try {
        if (effect) {
            effect();
        }
    } catch (...) {
    }
}

// Whether a refusal waits to learn if a frame or the page itself goes there: an http(s) address
// of another origin than the page shown.
bool held_until_known(WebKitWebView* view, const std::string& address) {
    auto requested = url::parse(address);
    if (!requested || (requested->scheme() != "http" && requested->scheme() != "https")) {
        return false;
    }
    const char* current = webkit_web_view_get_uri(view);
    auto page = url::parse(current != nullptr ? current : "");
    return !page || !(page->origin() == requested->origin());
}

// The page itself goes to a held address: the load stops and the refusal's effect runs.
// Answers whether it did.
bool refuse_held_page_load(GtkShellWindow& self, WebKitWebView* view, const char* uri) {
    auto& held = self.held_refusals();
    auto found = held.find(uri != nullptr ? uri : "");
    if (found == held.end()) {
        return false;
    }
    auto effect = std::move(found->second);
    held.erase(found);
    self.load_start_deferred() = false;
    webkit_web_view_stop_loading(view);
    run_effect(effect);
    return true;
}

gboolean decide_response(GtkShellWindow& self, WebKitWebView* view, WebKitResponsePolicyDecision* decision) {
    auto& held = self.held_refusals();
    if (held.empty()) {
        return FALSE;
    }
    auto* request = webkit_response_policy_decision_get_request(decision);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri == nullptr || !held.contains(uri)) {
        return FALSE;
    }
    if (webkit_response_policy_decision_is_main_frame_main_resource(decision)) {
        // Normally stopped when its load started; this is the last point before it shows.
        webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
        (void)refuse_held_page_load(self, view, uri);
        return TRUE;
    }
    // A frame: it loads, and nothing else happens.
    held.erase(uri);
    return FALSE;
}

gboolean decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer data) noexcept {
    auto* self = static_cast<GtkShellWindow*>(data);
    try {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            auto uri = request_uri(action);
            // A download link's navigation is a download, whatever the table says of the address.
            if (decide_download_click(*self, decision, uri)) {
                return TRUE;
            }
            const auto& hook = self->hooks().navigation;
            if (!hook) {
                return FALSE;
            }
            auto verdict = hook(uri);
            if (verdict.decision == NavigationDecision::Allow) {
                webkit_policy_decision_use(decision);
            } else if (held_until_known(view, uri)) {
                self->held_refusals()[uri] = std::move(verdict.effect);
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
                run_effect(verdict.effect);
            }
            return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            return decide_response(*self, view, response) || decide_download_response(response) ? TRUE : FALSE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            auto uri = request_uri(action);
            // The web view's own new window is always refused; the hook acts instead.
            webkit_policy_decision_ignore(decision);
            if (const auto& hook = self->hooks().new_window) {
                hook(uri);
            }
            return TRUE;
        }
    } catch (...) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

GtkWidget* create_web_view(WebKitWebView*, WebKitNavigationAction* action, gpointer data) noexcept {
    auto* self = static_cast<GtkShellWindow*>(data);
    try {
        if (const auto& hook = self->hooks().new_window) {
            hook(request_uri(action));
        }
    } catch (...) {
    }
    // NULL refuses the new view: window.open() returns null to the page.
    return nullptr;
}

void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) noexcept {
    auto* self = static_cast<GtkShellWindow*>(data);
    try {
        if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED) {
            // The page's own load, at the address it is going to. (A load to another site may
            // first report the page it leaves.)
            const char* uri = webkit_web_view_get_uri(view);
            if (refuse_held_page_load(*self, view, uri) || event == WEBKIT_LOAD_REDIRECTED) {
                return;
            }
            if (!self->held_refusals().empty()) {
                // It may still be refused: the page keeps its state until the new one commits.
                self->load_start_deferred() = true;
            } else if (const auto& hook = self->hooks().page_load_started) {
                hook(uri != nullptr ? uri : "");
            }
        } else if (event == WEBKIT_LOAD_COMMITTED) {
            // A new page: what the previous page's frames were held for is no longer of use.
            self->held_refusals().clear();
            if (std::exchange(self->load_start_deferred(), false)) {
                if (const auto& hook = self->hooks().page_load_started) {
                    const char* uri = webkit_web_view_get_uri(view);
                    hook(uri != nullptr ? uri : "");
                }
            }
        } else if (event == WEBKIT_LOAD_FINISHED) {
            // A test-only line: end-to-end tests and benchmarks wait for it. The program never
            // sets the variable itself.
            if (g_getenv("KIVO_TEST_REPORT_LOADS") != nullptr) {
                const char* uri = webkit_web_view_get_uri(view);
                g_print("kivo-test: loaded %s %s\n", self->label().c_str(), uri != nullptr ? uri : "");
            }
        }
    } catch (...) {
    }
}

// The page's own load failed before its response: a held refusal still has its effect, and the
// page stays as it was, without an error page.
gboolean load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError*, gpointer data) noexcept {
    auto* self = static_cast<GtkShellWindow*>(data);
    try {
        return refuse_held_page_load(*self, view, failing_uri) ? TRUE : FALSE;
    } catch (...) {
        return FALSE;
    }
}

void title_changed(WebKitWebView* view, GParamSpec*, gpointer data) noexcept {
    auto* self = static_cast<GtkShellWindow*>(data);
    try {
        if (const auto& hook = self->hooks().title_changed) {
            const char* title = webkit_web_view_get_title(view);
            hook(title != nullptr ? title : "");
        }
    } catch (...) {
    }
}

} // namespace

void connect_policy_signals(GtkShellWindow& window, std::vector<SignalConnection>& connections) {
    auto* view = window.view();
    connections.emplace_back(view, g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), &window));
    connections.emplace_back(view, g_signal_connect(view, "create", G_CALLBACK(create_web_view), &window));
    connections.emplace_back(view, g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), &window));
    connections.emplace_back(view, g_signal_connect(view, "load-failed", G_CALLBACK(load_failed), &window));
    connections.emplace_back(view, g_signal_connect(view, "notify::title", G_CALLBACK(title_changed), &window));
}

} // namespace kivo::webshell::gtk
