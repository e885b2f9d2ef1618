// Downloads: WebKit reports them on the web context. The window's download hook sees the start
// with the proposed destination and the name the server or the page gives (and may replace the
// destination), and the end with its outcome, also when the window closed meanwhile.
//
// A download link (`<a download>`) reaches decide-policy as a navigation first, like any link,
// and the web view says nothing of its download attribute there. A page script tells the shell
// about such clicks just before the web view asks (both travel the same ordered channel from the
// web process), and the navigation they start becomes a download at once: the navigation table
// judges navigations, not downloads. A page can only announce what it may download itself: the
// announcement counts for a data: address or one of the page's own origin (blob: addresses
// included), as the web view honours the attribute only there.

#include "webshell/gtk/gtk_window.hpp"

#include "url/url.hpp"

#include <glib/gstdio.h>

namespace kivo::webshell::gtk {

namespace {

constexpr const char* CLICK_HANDLER_NAME = "kivoDownloadClick";
// How long an announced click waits for its navigation.
constexpr gint64 CLICK_LIFETIME_US = 10 * G_USEC_PER_SEC;

// Announces clicks of download links: those of the user and of the page's scripts (click() and
// dispatchEvent, also on links that are not in the document). Every frame gets it.
//
// A download link's navigation becomes a download only once the shell has decided it; a second
// navigation of the same frame before that cancels the first one in the web process. The shell
// answers an announcement once it has decided the navigation it announced, so a frame knows which
// of its download navigations are still undecided; a download link clicked meanwhile (export code
// that saves several files in one turn) goes through a hidden frame of its own, removed once the
// shell decided its navigation, and the page's first download is not cancelled.
constexpr const char* CLICK_SCRIPT = R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.kivoDownloadClick;
  if (!handler) { return; }
  var post = handler.postMessage.bind(handler);
  var click = HTMLElement.prototype.click;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var RELAYED = 'data-kivo-relais';
  // Known to this script alone: it vouches that a relayed click is the top-level document's.
  var PAGE_KEY = '@PAGE_KEY@';
  // This frame's download navigations that the shell has not decided yet.
  var undecided = 0;
  function link(node) {
    return (node instanceof HTMLAnchorElement || node instanceof HTMLAreaElement) ? node : null;
  }
  function isDownloadLink(node) {
    return !!node && node.hasAttribute('download') && !node.hasAttribute(RELAYED);
  }
  // Tells the shell about the click; `decided` runs once the shell has decided its navigation, or
  // when no answer came in time (the page cancelled the click, or the link was not followed).
  // `forPage`: the node stands in for a link of the top-level document, whose navigation it is.
  function announce(node, decided, forPage) {
    var settled = false;
    var settle = function () { if (!settled) { settled = true; decided(); } };
    try {
      post({href: node.href, name: node.getAttribute('download'), page: forPage ? PAGE_KEY : ''}).then(settle, settle);
    } catch (e) {}
    setTimeout(settle, 15000);
  }
  function relay(node) {
    var frame = document.createElement('iframe');
    frame.hidden = true;
    frame.setAttribute('aria-hidden', 'true');
    (document.body || document.documentElement).appendChild(frame);
    var frameDocument = frame.contentDocument;
    var copy = frameDocument.createElement('a');
    copy.href = node.href;
    copy.setAttribute('download', node.getAttribute('download'));
    copy.setAttribute(RELAYED, '');
    (frameDocument.body || frameDocument.documentElement).appendChild(copy);
    announce(copy, function () { frame.remove(); }, window === window.top);
    click.call(copy);
  }
  // The first download link clicked while none is undecided navigates as usual.
  function follow(node) {
    undecided++;
    announce(node, function () { undecided--; });
  }
  function pathLink(event) {
    var path = event.composedPath();
    for (var i = 0; i < path.length; i++) {
      if (link(path[i])) { return path[i]; }
    }
    return null;
  }
  function clicked(node, listener) {
    if (!isDownloadLink(node)) { return; }
    if (undecided === 0) {
      follow(node);
      return;
    }
    // Another one is taken over once the page's own listeners let its click go on.
    var takeOver = function (event) {
      if (pathLink(event) === node && !event.defaultPrevented) {
        event.preventDefault();
        relay(node);
      }
    };
    listener.addEventListener('click', takeOver, {once: true});
    setTimeout(function () { listener.removeEventListener('click', takeOver); }, 0);
  }
  window.addEventListener('click', function (event) {
    clicked(pathLink(event), window);
  }, true);
  HTMLElement.prototype.click = function () {
    if (!this.isConnected) { clicked(link(this), this); }
    return click.apply(this, arguments);
  };
  EventTarget.prototype.dispatchEvent = function (event) {
    if (event && event.type === 'click' && !(this instanceof Node && this.isConnected)) {
      clicked(link(this), this);
    }
    return dispatch.apply(this, arguments);
  };
})();
)JS";

// "scheme://host[:port]" of an address, blob: addresses by the address they hold.
std::optional<std::string> site_of(std::string_view address) {
    auto parsed = url::parse(address);
    if (parsed && parsed->scheme() == "blob") {
        parsed = url::parse(parsed->pathname());
    }
    if (!parsed || !parsed->host_value()) {
        return std::nullopt;
    }
    return parsed->scheme() + "://" + parsed->host();
}

// Whether the page shown may name a download of this address with a download link.
bool page_may_download(WebKitWebView* view, const std::string& uri) {
    if (uri.starts_with("data:")) {
        return true;
    }
    const char* page = webkit_web_view_get_uri(view);
    auto page_site = site_of(page != nullptr ? page : "");
    return page_site && page_site == site_of(uri);
}

// A new page is shown: the downloads of the earlier one tell it nothing.
void page_committed(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
    if (event == WEBKIT_LOAD_COMMITTED) {
        ++static_cast<GtkShellWindow*>(data)->download_clicks().pages;
    }
}

gboolean click_announced(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                         gpointer data) noexcept {
    auto* window = static_cast<GtkShellWindow*>(data);
    // Answered when the click is forgotten: once its navigation is decided, or at once.
    auto answer = std::make_shared<ClickReply>(reply, jsc_value_get_context(message));
    try {
        if (jsc_value_is_object(message)) {
            auto href = message_string(message, "href");
            if (!href.empty()) {
                auto& announced = window->download_clicks().announced;
                const auto now = g_get_monotonic_time();
                std::erase_if(announced, [now](const auto& entry) { return now - entry.second.at > CLICK_LIFETIME_US; });
                const auto& key = window->download_clicks().page_key;
                announced[href] = {message_string(message, "name"), now, std::move(answer),
                                   !key.empty() && message_string(message, "page") == key};
            }
        }
    } catch (...) {
    }
    return TRUE;
}

struct DownloadState {
    DownloadState(GtkApp& app, WebKitWebView* view, std::uint64_t page, std::string url, PageHooks hooks) :
        app(app), page(page), url(std::move(url)), hooks(std::move(hooks)) {
        g_weak_ref_init(&this->view, view);
    }
    ~DownloadState() { g_weak_ref_clear(&view); }
    DownloadState(const DownloadState&) = delete;
    DownloadState& operator=(const DownloadState&) = delete;

    GtkApp& app;
    // The web view whose page started the download, and the number of that page in it.
    GWeakRef view;
    std::uint64_t page;
    std::string url;
    // The window's hooks as they were when the download started: its end is reported even when
    // the window is gone by then.
    PageHooks hooks;
    // The name the page's download link gave, if the download came from one.
    std::optional<std::string> page_name;
    // The destination the hook reserved with an empty file.
    std::string reserved;
    bool ended = false;
};

// Whether the page that started the download is still shown in its window.
bool starting_page_shown(DownloadState& state) {
    auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&state.view));
    if (view == nullptr) {
        return false;
    }
    auto* window = state.app.window_of_view(view);
    g_object_unref(view);
    return window != nullptr && window->download_clicks().pages == state.page;
}

std::string download_url(WebKitDownload* download) {
    auto* request = webkit_download_get_request(download);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    return uri != nullptr ? uri : "";
}

void report_end(DownloadState& state, WebKitDownload* download, bool success) {
    if (state.ended) {
        return;
    }
    state.ended = true;
    if (!success && !state.reserved.empty()) {
        // Nothing stays under the name: neither the empty file that held it nor a part written.
        (void)g_unlink(state.reserved.c_str());
    }
    if (!state.hooks.download_finished) {
        return;
    }
    DownloadFinished event;
    event.url = state.url;
    event.success = success;
    event.page_gone = !starting_page_shown(state);
    if (const char* destination = webkit_download_get_destination(download)) {
        GCharPtr path(g_filename_from_uri(destination, nullptr, nullptr));
        event.path = path ? std::string(path.get()) : std::string(destination);
    }
    state.hooks.download_finished(event);
}

// The name the server (Content-Disposition) or the page (download attribute) gave, as WebKit
// suggests it; empty when neither did (WebKit's own fallback, from the address, is not one).
std::string given_name(WebKitDownload* download, const DownloadState& state, const char* suggested) {
    auto* response = webkit_download_get_response(download);
    const char* server_name = response != nullptr ? webkit_uri_response_get_suggested_filename(response) : nullptr;
    const bool named = (server_name != nullptr && *server_name != '\0') || (state.page_name && !state.page_name->empty());
    if (!named) {
        return {};
    }
    if (suggested != nullptr && *suggested != '\0') {
        return suggested;
    }
    return server_name != nullptr && *server_name != '\0' ? std::string(server_name) : *state.page_name;
}

gboolean decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) noexcept {
    auto* state = static_cast<DownloadState*>(data);
    try {
        if (!state->hooks.download_started) {
            return FALSE;
        }
        DownloadStarted event{state->url, "", given_name(download, *state, suggested)};
        if (!state->hooks.download_started(event)) {
            webkit_download_cancel(download);
            return TRUE;
        }
        if (event.destination.empty()) {
            return FALSE;
        }
        GCharPtr uri(g_filename_to_uri(event.destination.c_str(), nullptr, nullptr));
        if (uri) {
            if (event.reserved) {
                // The empty file that holds the name is the hook's own.
                webkit_download_set_allow_overwrite(download, TRUE);
                state->reserved = event.destination;
            }
            webkit_download_set_destination(download, uri.get());
            return TRUE;
        }
    } catch (...) {
    }
    return FALSE;
}

void finished(WebKitDownload* download, gpointer data) noexcept {
    try {
        report_end(*static_cast<DownloadState*>(data), download, true);
    } catch (...) {
    }
}

void failed(WebKitDownload* download, GError*, gpointer data) noexcept {
    try {
        report_end(*static_cast<DownloadState*>(data), download, false);
    } catch (...) {
    }
}

void download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) noexcept {
    auto* app = static_cast<GtkApp*>(data);
    try {
        auto* view = webkit_download_get_web_view(download);
        auto* window = app->window_of_view(view);
        if (window == nullptr) {
            return;
        }
        auto* state =
            new DownloadState(*app, view, window->download_clicks().pages, download_url(download), window->hooks());
        auto& names = window->download_clicks().names;
        if (auto found = names.find(state->url); found != names.end()) {
            state->page_name = std::move(found->second);
            names.erase(found);
        }
        // The state lives as long as the download object.
        g_object_set_data_full(G_OBJECT(download), "kivo-download", state,
                               [](gpointer p) { delete static_cast<DownloadState*>(p); });
        g_signal_connect(download, "decide-destination", G_CALLBACK(decide_destination), state);
        // "failed" comes before "finished" for a failed download: the first report wins.
        g_signal_connect(download, "failed", G_CALLBACK(failed), state);
        g_signal_connect(download, "finished", G_CALLBACK(finished), state);
    } catch (...) {
    }
}

} // namespace

SignalConnection connect_downloads(GtkApp& app, WebKitWebContext* context) {
    return {context, g_signal_connect(context, "download-started", G_CALLBACK(download_started), &app)};
}

void connect_download_clicks(GtkShellWindow& window, WebKitUserContentManager* manager,
                             std::vector<SignalConnection>& connections) {
    connections.emplace_back(window.view(), g_signal_connect(window.view(), "load-changed",
                                                             G_CALLBACK(page_committed), &window));
    // The frames' own scripts (another site's included) may post to the handler too, but cannot
    // read the key.
    GCharPtr key(g_uuid_string_random());
    window.download_clicks().page_key = key.get();
    std::string source = CLICK_SCRIPT;
    const std::string_view placeholder = "@PAGE_KEY@";
    source.replace(source.find(placeholder), placeholder.size(), window.download_clicks().page_key);
    auto* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, CLICK_HANDLER_NAME, nullptr);
    GCharPtr signal(g_strconcat("script-message-with-reply-received::", CLICK_HANDLER_NAME, nullptr));
    connections.emplace_back(manager, g_signal_connect(manager, signal.get(), G_CALLBACK(click_announced), &window));
}

DownloadClick decide_download_click(GtkShellWindow& window, WebKitPolicyDecision* decision, const std::string& uri) {
    auto& clicks = window.download_clicks();
    auto found = clicks.announced.find(uri);
    if (found == clicks.announced.end()) {
        return DownloadClick::None;
    }
    auto click = std::move(found->second);
    clicks.announced.erase(found);
    if (g_get_monotonic_time() - click.at > CLICK_LIFETIME_US) {
        return DownloadClick::None;
    }
    if (!page_may_download(window.view(), uri)) {
        return click.for_page ? DownloadClick::PagesLink : DownloadClick::None;
    }
    clicks.names[uri] = std::move(click.name);
    webkit_policy_decision_download(decision);
    return DownloadClick::Download;
}

bool decide_download_response(WebKitResponsePolicyDecision* decision) {
    // Frames keep the web view's own choice (it downloads attachments, shows nothing else).
    if (!webkit_response_policy_decision_is_main_frame_main_resource(decision) ||
        webkit_response_policy_decision_is_mime_type_supported(decision)) {
        return false;
    }
    webkit_policy_decision_download(WEBKIT_POLICY_DECISION(decision));
    return true;
}

} // namespace kivo::webshell::gtk
