// Page policies: navigation and new-window requests, page loads and titles. The navigation hook
// owns NAVIGATION_ACTION decisions, the new-window hook owns NEW_WINDOW_ACTION decisions and the
// `create` signal (window.open never reaches decide-policy); RESPONSE decisions keep WebKit's
// default, which starts a download for what it cannot show.

#include "webshell/gtk/gtk_window.hpp"

namespace kivo::webshell::gtk {

namespace {

std::string request_uri(WebKitNavigationAction* action) {
    auto* request = webkit_navigation_action_get_request(action);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    return uri != nullptr ? uri : "";
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer data) noexcept {
    auto* self = static_cast<GtkShellWindow*>(data);
    try {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            const auto& hook = self->hooks().navigation;
            if (!hook) {
                return FALSE;
            }
            auto* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            if (hook(request_uri(action)) == NavigationDecision::Allow) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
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
        if (event == WEBKIT_LOAD_STARTED) {
            if (const auto& hook = self->hooks().page_load_started) {
                const char* uri = webkit_web_view_get_uri(view);
                hook(uri != nullptr ? uri : "");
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
    connections.emplace_back(view, g_signal_connect(view, "notify::title", G_CALLBACK(title_changed), &window));
}

} // namespace kivo::webshell::gtk
