// Page policies: navigation and new-window requests, page loads and titles. The navigation hook
// owns NAVIGATION_ACTION decisions, except those of download links (gtk_downloads.cpp), the
// new-window hook owns NEW_WINDOW_ACTION decisions and the `create` signal (window.open never
// reaches decide-policy); a page response the web view cannot show becomes a download, other
// RESPONSE decisions keep WebKit's default (it downloads attachments).
//
// The web view asks about the navigations of the frames inside a page too, and does not say
// whether a navigation is the page's own. The hook's refusals are meant for the page: a frame
// (a video, a map, a page of the platform outside its routes, a srcdoc or data frame) loads in
// its frame and opens nothing. The page's navigation guard (a web process extension,
// extension/navigation_guard.cpp, out of the page's reach) tells the shell where the page itself
// is about to go, before the web view asks: that decision is the page's own, and a refusal is
// answered "ignore" there, with its effect, so nothing happens to the page (answering "use" would
// start a load, which stops the page's requests under way).
//
// A refusal the guard did not announce may be a frame's. It is held, with its effect, by address,
// and answered only once the guard holds the address too: the guard cancels the page's own
// document request for it before it leaves and tells the shell, which runs the effect; a frame's
// request goes on.
//
// No page navigates before the guard of its web process has answered that it runs; without it the
// program ends. When a hold goes unanswered (the page's web process ended), a refusal of an
// http(s) address of another origin than the page is let through and caught when the web view
// reports the page's own load there (load start, redirect, main response or failure); other
// refusals are decided at once with their effect. The response check also stays as the last net
// for redirects. While refusals are held, the page-load hook waits for the new page's commit, so
// that a refused load leaves the page's state alone. A frame's load ends its hold when its
// response arrives; a new page ends them all.

#include "webshell/gtk/gtk_window.hpp"

#include "os/diagnostics.hpp"
#include "url/redact.hpp"
#include "url/url.hpp"
#include "webshell/gtk/extension/protocol.hpp"

#include <algorithm>
#include <memory>
#include <string_view>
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

// Without the guard: whether a refusal is let through until the web view tells whether a frame
// or the page itself goes there: an http(s) address of another origin than the page shown, except
// the local host's http form, which names no server.
bool held_until_known(WebKitWebView* view, const std::string& address) {
    auto requested = url::parse(address);
    if (!requested || (requested->scheme() != "http" && requested->scheme() != "https") ||
        (requested->scheme() == "http" && requested->hostname() == "kivo-local.localhost")) {
        return false;
    }
    const char* current = webkit_web_view_get_uri(view);
    auto page = url::parse(current != nullptr ? current : "");
    return !page || !(page->origin() == requested->origin());
}

// Whether the window shows a page of the local scheme.
bool shows_local_page(WebKitWebView* view) {
    const char* current = webkit_web_view_get_uri(view);
    return current != nullptr && g_str_has_prefix(current, "kivo-local:");
}

// The diagnostic line of a navigation refused to the page itself.
void report_refusal(const GtkShellWindow& self, std::string_view address) {
    if (os::diagnostics_enabled()) {
        os::diagnostic("navigation refused in window " + self.label() + ": " + url::redact(address));
    }
}

enum class StopLoad { Yes, AlreadyCancelled };

// The page itself goes to a held address: the load stops and the refusal's effect runs.
// Answers whether it did.
bool refuse_held_page_load(GtkShellWindow& self, WebKitWebView* view, const char* uri,
                           StopLoad stop = StopLoad::Yes) {
    auto& held = self.held_refusals();
    auto found = held.find(uri != nullptr ? uri : "");
    if (found == held.end()) {
        return false;
    }
    auto effect = std::move(found->second);
    held.erase(found);
    report_refusal(self, uri);
    self.load_start_deferred() = false;
    if (stop == StopLoad::Yes) {
        webkit_web_view_stop_loading(view);
    }
    run_effect(effect);
    return true;
}

// A refused navigation waiting for the page's guard to hold its address.
struct PendingHold {
    GtkApp* app;
    ObjectRef<WebKitPolicyDecision> decision;
    std::string address;
};

void hold_answered(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    std::unique_ptr<PendingHold> pending(static_cast<PendingHold*>(data));
    auto* view = WEBKIT_WEB_VIEW(source);
    auto* decision = pending->decision.get();
    try {
        GError* error = nullptr;
        if (auto* reply = webkit_web_view_send_message_to_page_finish(view, result, &error)) {
            g_object_unref(reply);
        }
        auto* window = pending->app->window_of_view(view);
        if (error == nullptr) {
            // The guard holds the address: the page's own request for it never leaves, a frame's
            // goes on.
            webkit_policy_decision_use(decision);
            return;
        }
        g_error_free(error);
        if (window != nullptr && held_until_known(view, pending->address)) {
            webkit_policy_decision_use(decision);
            return;
        }
        webkit_policy_decision_ignore(decision);
        if (window != nullptr) {
            (void)refuse_held_page_load(*window, view, pending->address.c_str(), StopLoad::AlreadyCancelled);
        }
    } catch (...) {
        webkit_policy_decision_ignore(decision);
    }
}

// Holds a refusal until the page's guard holds its address too; the decision is answered then.
void hold_refusal(GtkShellWindow& self, WebKitWebView* view, WebKitPolicyDecision* decision,
                  const std::string& address, std::function<void()> effect) {
    self.held_refusals()[address] = std::move(effect);
    auto* pending = new PendingHold{&self.shell(), ObjectRef<WebKitPolicyDecision>::take(decision), address};
    webkit_web_view_send_message_to_page(
        view, webkit_user_message_new(guard::HOLD, g_variant_new_string(address.c_str())), nullptr,
        hold_answered, pending);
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

enum class Whose { Page, Unknown };

// A page that announces navigations the web view never asks about (it cancels them, or starts
// another) cannot make the list grow without bound.
constexpr std::size_t MAX_ANNOUNCED = 16;

// An address that no frame can show: of a scheme the web view cannot load, without a host (mailto,
// tel). The Navigation API does not announce the page's own navigations there.
bool shown_nowhere(const std::string& uri) {
    auto address = url::parse(uri);
    if (!address || address->host_value()) {
        return false;
    }
    const auto scheme = address->scheme();
    return scheme != "about" && scheme != "data" && scheme != "blob" && scheme != "file";
}

// Whether the page's guard announced this navigation as the page's own: by its address, or, for an
// address no frame can show that the user's gesture led to, by the user's click in the page itself.
// The decision spends the announcement, and those before it: the page has moved past them.
Whose whose_navigation(GtkShellWindow& self, WebKitNavigationAction* action) {
    const auto uri = request_uri(action);
    auto& announced = self.announced_navigations();
    auto found = std::find(announced.begin(), announced.end(), uri);
    if (found == announced.end() && webkit_navigation_action_is_user_gesture(action) && shown_nowhere(uri)) {
        found = std::find(announced.begin(), announced.end(), std::string());
    }
    if (found == announced.end()) {
        return Whose::Unknown;
    }
    announced.erase(announced.begin(), std::next(found));
    return Whose::Page;
}

void decide_navigation(GtkShellWindow& self, WebKitWebView* view, WebKitPolicyDecision* decision,
                       Whose whose) {
    auto* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    auto uri = request_uri(action);
    // A download link's navigation is a download, whatever the table says of the address.
    switch (decide_download_click(self, decision, uri)) {
    case DownloadClick::Download:
        return;
    case DownloadClick::PagesLink:
        whose = Whose::Page;
        break;
    case DownloadClick::None:
        break;
    }
    const auto& hook = self.hooks().navigation;
    if (!hook) {
        webkit_policy_decision_use(decision);
        return;
    }
    auto verdict = hook(uri);
    if (verdict.decision == NavigationDecision::Allow) {
        webkit_policy_decision_use(decision);
    } else if (whose == Whose::Page) {
        webkit_policy_decision_ignore(decision);
        report_refusal(self, uri);
        run_effect(verdict.effect);
    } else if (shows_local_page(view) && g_str_has_prefix(uri.c_str(), "data:")) {
        // A local page loads no frame of another origin, and a data frame sends no request
        // the guard could stop; as the page's own address a data address has no effect.
        webkit_policy_decision_ignore(decision);
        report_refusal(self, uri);
    } else {
        hold_refusal(self, view, decision, uri, std::move(verdict.effect));
    }
}

// The guard runs in the view's web process: the navigations that waited for it go on.
void guard_confirmed(GtkShellWindow& self, WebKitWebView* view) {
    auto& check = self.guard_check();
    check.confirmed = true;
    for (auto& decision : std::exchange(check.waiting, {})) {
        try {
            decide_navigation(self, view, decision.get(), Whose::Unknown);
        } catch (...) {
            webkit_policy_decision_ignore(decision.get());
        }
    }
}

// The page's answer to whether its guard runs.
void guard_answered(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    auto* app = static_cast<GtkApp*>(data);
    auto* view = WEBKIT_WEB_VIEW(source);
    GError* error = nullptr;
    if (auto* reply = webkit_web_view_send_message_to_page_finish(view, result, &error)) {
        g_object_unref(reply);
    }
    const bool missing = error != nullptr && g_error_matches(error, WEBKIT_USER_MESSAGE_ERROR,
                                                             WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE);
    const bool answered = error == nullptr;
    if (error != nullptr) {
        g_error_free(error);
    }
    auto* window = app->window_of_view(view);
    if (window != nullptr) {
        window->guard_check().asked = false;
        if (answered) {
            guard_confirmed(*window, view);
        } else {
            // No guard, or the page's web process ended before it answered: the page's
            // navigations go nowhere.
            for (auto& decision : std::exchange(window->guard_check().waiting, {})) {
                webkit_policy_decision_ignore(decision.get());
            }
        }
    }
    if (missing) {
        app->navigation_guard_missing();
    }
}

// No page runs without its guard: until the guard of the view's web process has answered, the
// view's navigations wait, and the page is asked once.
void wait_for_guard(GtkShellWindow& self, WebKitWebView* view, WebKitPolicyDecision* decision) {
    auto& check = self.guard_check();
    check.waiting.push_back(ObjectRef<WebKitPolicyDecision>::take(decision));
    if (!std::exchange(check.asked, true)) {
        webkit_web_view_send_message_to_page(view, webkit_user_message_new(guard::READY, nullptr), nullptr,
                                             guard_answered, &self.shell());
    }
}

// The guard of a new page says it runs, where the page itself is about to go, or that it cancelled
// the page's own request for a held address.
gboolean page_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) noexcept {
    auto* self = static_cast<GtkShellWindow*>(data);
    try {
        const std::string_view name = webkit_user_message_get_name(message);
        if (name == guard::READY) {
            guard_confirmed(*self, view);
            return TRUE;
        }
        auto* parameters = webkit_user_message_get_parameters(message);
        const bool has_address =
            parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING);
        if (name == guard::PAGE_NAVIGATES) {
            if (has_address) {
                auto& announced = self->announced_navigations();
                if (announced.size() >= MAX_ANNOUNCED) {
                    announced.pop_front();
                }
                announced.emplace_back(g_variant_get_string(parameters, nullptr));
            }
            return TRUE;
        }
        if (name != guard::REFUSED) {
            return FALSE;
        }
        if (has_address) {
            (void)refuse_held_page_load(*self, view, g_variant_get_string(parameters, nullptr),
                                        StopLoad::AlreadyCancelled);
        }
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}

gboolean decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer data) noexcept {
    auto* self = static_cast<GtkShellWindow*>(data);
    try {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const auto whose = whose_navigation(*self, action);
            if (self->guard_check().confirmed) {
                decide_navigation(*self, view, decision, whose);
            } else {
                wait_for_guard(*self, view, decision);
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
        if (event == WEBKIT_LOAD_STARTED) {
            self->load_failed() = false;
        }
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
            if (os::diagnostics_enabled()) {
                os::diagnostic("page committed in window " + self->label());
            }
            // A new page: what the previous page's frames were held for, and where the previous
            // page was going, are no longer of use.
            self->held_refusals().clear();
            self->announced_navigations().clear();
            if (std::exchange(self->load_start_deferred(), false)) {
                if (const auto& hook = self->hooks().page_load_started) {
                    const char* uri = webkit_web_view_get_uri(view);
                    hook(uri != nullptr ? uri : "");
                }
            }
        } else if (event == WEBKIT_LOAD_FINISHED) {
            // A load that failed (refused, stopped, or an error) ends here too, and loaded nothing;
            // the page the window then shows in its place is no page loaded either.
            if (std::exchange(self->load_failed(), false) ||
                std::exchange(self->substitute_loading(), false)) {
                return;
            }
            const char* uri = webkit_web_view_get_uri(view);
            if (uri != nullptr && *uri != '\0' && os::diagnostics_enabled()) {
                os::diagnostic("page loaded in window " + self->label() + ": " + url::redact(uri));
            }
        }
    } catch (...) {
    }
}

// The page's own load failed: a held refusal still has its effect, and the page stays as it was,
// without an error page. Any other failure is said.
gboolean load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error,
                     gpointer data) noexcept {
    auto* self = static_cast<GtkShellWindow*>(data);
    // Already said when the certificate was refused.
    const bool said = std::exchange(self->load_failed(), true);
    try {
        if (failing_uri != nullptr && g_str_has_prefix(failing_uri, guard::REFUSED_ADDRESS)) {
            // The guard cancelled the page's own request; its effect runs on the guard's word.
            return TRUE;
        }
        if (refuse_held_page_load(*self, view, failing_uri)) {
            return TRUE;
        }
        if (!said) {
            report_load_failure(*self, failing_uri, error != nullptr ? error->message : "unknown error");
        }
        return FALSE;
    } catch (...) {
        return FALSE;
    }
}

// The server's certificate was refused: the load failed (the load-failure page takes it from here).
gboolean tls_failed(WebKitWebView*, gchar* failing_uri, GTlsCertificate*, GTlsCertificateFlags errors,
                    gpointer data) noexcept {
    auto* self = static_cast<GtkShellWindow*>(data);
    self->load_failed() = true;
    try {
        g_autofree char* flags = g_flags_to_string(G_TYPE_TLS_CERTIFICATE_FLAGS, errors);
        report_load_failure(*self, failing_uri,
                            std::string("certificate refused: ") + (flags != nullptr ? flags : ""));
    } catch (...) {
    }
    return FALSE;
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

void report_load_failure(const GtkShellWindow& window, const char* failing_uri, std::string_view reason) {
    if (os::diagnostics_enabled()) {
        os::diagnostic("page load failed in window " + window.label() + ": " +
                       url::redact(failing_uri != nullptr ? failing_uri : "") + " (" + std::string(reason) +
                       ")");
    }
}

void connect_policy_signals(GtkShellWindow& window, std::vector<SignalConnection>& connections) {
    auto* view = window.view();
    connections.emplace_back(view, g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), &window));
    connections.emplace_back(view, g_signal_connect(view, "create", G_CALLBACK(create_web_view), &window));
    connections.emplace_back(view, g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), &window));
    connections.emplace_back(view, g_signal_connect(view, "load-failed", G_CALLBACK(load_failed), &window));
    connections.emplace_back(
        view, g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(tls_failed), &window));
    connections.emplace_back(view, g_signal_connect(view, "notify::title", G_CALLBACK(title_changed), &window));
    connections.emplace_back(view,
                             g_signal_connect(view, "user-message-received", G_CALLBACK(page_message), &window));
}

} // namespace kivo::webshell::gtk
