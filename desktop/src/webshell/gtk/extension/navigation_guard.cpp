// The shell's web process extension: WebKit loads it into every web process of the shell's web
// context. It sees each request of a page just before it leaves, and knows what the shell cannot
// know in decide-policy: whether a request is the page's own document or a frame's.
//
// - Where the page itself is going: the top-level document's Navigation API announces each of its
//   navigations (a link, a form, a script's location change, an address that sends no request),
//   and a click on a mail or telephone link shows the user following it, before the web view
//   asks the shell, which can then refuse the page's own navigation at the decision and leave the
//   page as it is, its requests under way included. The listeners live in a script world of the
//   guard's own, where the page cannot reach them or change what they read.
// - A navigation the shell refuses without knowing whose it is may still be a frame's, which
//   loads. The shell holds the address here before it lets the navigation go on; the page's own
//   document request for a held address is cancelled, and the shell is told, so no request
//   reaches the refused address and its effect runs at once. A frame's request goes on.
// - The local host's http form names no server: no request for it ever leaves.
// - A page of the local scheme loads no frame of another origin: the local scheme trusts the web
//   view that asks, whatever its frame.
// - When WebKit loads it, it shortens the process's font look-ups (font_families.hpp).
//
// Runs on the web process's main thread. Every callback is noexcept.

#include "webshell/gtk/extension/font_families.hpp"
#include "webshell/gtk/extension/protocol.hpp"

#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>

namespace {

using namespace kivo::webshell::gtk;

constexpr std::string_view LOCAL_SCHEME = "kivo-local";
constexpr std::string_view LOCAL_HTTP_HOST = "kivo-local.localhost";
// Held addresses not yet met; a page that asks for many refused navigations that never send a
// request (WebKit blocks some of them itself) cannot grow this without bound.
constexpr std::size_t MAX_HELD = 256;

struct PageGuard {
    std::deque<std::string> held;

    bool take(const std::string& address) {
        auto found = std::find(held.begin(), held.end(), address);
        if (found == held.end()) {
            return false;
        }
        held.erase(found);
        return true;
    }
};

std::string_view scheme_of(std::string_view address) {
    auto colon = address.find(':');
    return colon == std::string_view::npos ? std::string_view{} : address.substr(0, colon);
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The host of an address with an authority, as written (WebKit gives canonical addresses).
std::string host_of(const char* address) {
    g_autoptr(GUri) uri = g_uri_parse(address, G_URI_FLAGS_NONE, nullptr);
    const char* host = uri != nullptr ? g_uri_get_host(uri) : nullptr;
    return host != nullptr ? host : "";
}

bool is_local_http_form(const char* address) {
    if (!equal_ignoring_case(scheme_of(address), "http")) {
        return false;
    }
    std::string host = host_of(address);
    // A final dot names the same host to the resolver.
    if (!host.empty() && host.back() == '.') {
        host.pop_back();
    }
    return equal_ignoring_case(host, LOCAL_HTTP_HOST);
}

bool is_local_scheme(const char* address) {
    return address != nullptr && equal_ignoring_case(scheme_of(address), LOCAL_SCHEME);
}

// Whether a frame at this address has the local pages' origin: the local scheme itself, a blob
// made by a local page, or a document that takes its parent's origin.
bool has_local_origin(const char* address) {
    std::string_view text(address);
    if (text == "about:blank" || text == "about:srcdoc") {
        return true;
    }
    if (equal_ignoring_case(scheme_of(text), "blob")) {
        return is_local_scheme(address + 5) && host_of(address + 5) == "localhost";
    }
    return is_local_scheme(address) && host_of(address) == "localhost";
}

const char* header(WebKitURIRequest* request, const char* name) {
    auto* headers = webkit_uri_request_get_http_headers(request);
    return headers != nullptr ? soup_message_headers_get_one(headers, name) : nullptr;
}

PageGuard& guard_of(WebKitWebPage* page) {
    return *static_cast<PageGuard*>(g_object_get_data(G_OBJECT(page), "kivo-guard"));
}

void tell_refused(WebKitWebPage* page, const char* address) {
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(guard::REFUSED, g_variant_new_string(address)),
                                         nullptr, nullptr, nullptr);
}

// Returns TRUE to drop the request; a request sent to REFUSED_ADDRESS fails without leaving.
gboolean send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected,
                      gpointer) noexcept {
    try {
        const char* address = webkit_uri_request_get_uri(request);
        if (address == nullptr) {
            return FALSE;
        }
        const char* page_address = webkit_web_page_get_uri(page);
        // The page's own document: fetch metadata says so for the schemes that carry it; the
        // others (data, about, custom schemes) are the page's when they are the address the page
        // is going to, which WebKit sets before the request (and after it, for a redirect).
        const char* destination = header(request, "Sec-Fetch-Dest");
        const char* page_goes_to = redirected != nullptr ? webkit_uri_response_get_uri(redirected) : address;
        const bool own_document =
            destination != nullptr ? std::strcmp(destination, "document") == 0
                                   : page_address != nullptr && page_goes_to != nullptr &&
                                         std::strcmp(page_address, page_goes_to) == 0;
        const bool frame = !own_document && destination != nullptr &&
                           (std::strcmp(destination, "iframe") == 0 || std::strcmp(destination, "frame") == 0);
        auto& guard = guard_of(page);
        // A held address is a navigation, of the page or of a frame.
        const bool held = guard.take(address);

        if ((held || is_local_http_form(address)) && own_document) {
            tell_refused(page, address);
            webkit_uri_request_set_uri(request, guard::REFUSED_ADDRESS);
            return FALSE;
        }
        if (is_local_http_form(address)) {
            return TRUE;
        }
        if ((frame || held) && !own_document && is_local_scheme(page_address) && !has_local_origin(address)) {
            // The frame's load fails in place and sends nothing. (A data frame needs no request:
            // the shell refuses those in decide-policy.)
            webkit_uri_request_set_uri(request, guard::REFUSED_ADDRESS);
            return FALSE;
        }
    } catch (...) {
    }
    return FALSE;
}

gboolean message_received(WebKitWebPage* page, WebKitUserMessage* message, gpointer) noexcept {
    try {
        if (std::strcmp(webkit_user_message_get_name(message), guard::READY) == 0) {
            webkit_user_message_send_reply(message, webkit_user_message_new(guard::READY, nullptr));
            return TRUE;
        }
        if (std::strcmp(webkit_user_message_get_name(message), guard::HOLD) != 0) {
            return FALSE;
        }
        auto* parameters = webkit_user_message_get_parameters(message);
        if (parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) {
            auto& guard = guard_of(page);
            if (guard.held.size() >= MAX_HELD) {
                guard.held.pop_front();
            }
            guard.held.emplace_back(g_variant_get_string(parameters, nullptr));
        }
        // The answer tells the shell that the hold is in place: only then does it let the
        // navigation go on.
        webkit_user_message_send_reply(message, webkit_user_message_new(guard::HOLD, nullptr));
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}

// The guard's script world, and the extension its pages are looked up in.
WebKitScriptWorld* guard_world = nullptr;
WebKitWebExtension* guard_extension = nullptr;

// What the guard's world runs in each top-level document, given the function that tells the
// shell: the page's own navigations as its Navigation API announces them (those of the fetch
// schemes), the links of other schemes (mail, telephone) that the user follows in the page, which
// the Navigation API does not announce, and, as an empty address, any other click of the user in
// the page itself (a button whose script goes to a mail address). Clicks inside frames do not
// reach the top-level document.
constexpr const char* ANNOUNCE_SCRIPT = R"js((function (announce) {
  'use strict';
  if (typeof navigation === 'object' && navigation !== null) {
    navigation.addEventListener('navigate', function (event) { announce(event.destination.url); });
  }
  addEventListener('click', function (event) {
    var target = event.target;
    var link = target instanceof Element ? target.closest('a[href], area[href]') : null;
    if (link !== null && !/^(https?|about|data|blob|file|javascript):/i.test(link.href)) {
      var frame = link.target;
      if (frame === '' || frame === '_self' || frame === '_top' || frame === '_parent') {
        announce(link.href);
        return;
      }
    }
    if (event.isTrusted) announce('');
  }, true);
}))js";

// Tells the shell where the page itself is about to go. `data` holds the page's identifier.
void page_navigates(const char* address, gpointer data) noexcept {
    try {
        auto* page = webkit_web_extension_get_page(guard_extension, *static_cast<guint64*>(data));
        if (page == nullptr || address == nullptr) {
            return;
        }
        webkit_web_page_send_message_to_view(
            page, webkit_user_message_new(guard::PAGE_NAVIGATES, g_variant_new_string(address)), nullptr,
            nullptr, nullptr);
    } catch (...) {
    }
}

// Each new document of a page's top-level frame gets the guard's listeners, in the guard's world,
// before any of the page's scripts runs.
void window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                           gpointer) noexcept {
    try {
        if (!webkit_frame_is_main_frame(frame)) {
            return;
        }
        g_autoptr(JSCContext) context = webkit_frame_get_js_context_for_script_world(frame, world);
        g_autoptr(JSCValue) install = jsc_context_evaluate(context, ANNOUNCE_SCRIPT, -1);
        if (install == nullptr || !jsc_value_is_function(install)) {
            return;
        }
        auto* page_id = g_new(guint64, 1);
        *page_id = webkit_web_page_get_id(page);
        g_autoptr(JSCValue) announce = jsc_value_new_function(context, nullptr, G_CALLBACK(page_navigates),
                                                              page_id, g_free, G_TYPE_NONE, 1, G_TYPE_STRING);
        g_autoptr(JSCValue) installed =
            jsc_value_function_call(install, JSC_TYPE_VALUE, announce, G_TYPE_NONE);
    } catch (...) {
    }
}

void page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) noexcept {
    try {
        g_object_set_data_full(G_OBJECT(page), "kivo-guard", new PageGuard,
                               [](gpointer data) { delete static_cast<PageGuard*>(data); });
        g_signal_connect(page, "send-request", G_CALLBACK(send_request), nullptr);
        g_signal_connect(page, "user-message-received", G_CALLBACK(message_received), nullptr);
        // Said before the page's first navigation, so that the shell need not ask.
        webkit_web_page_send_message_to_view(page, webkit_user_message_new(guard::READY, nullptr), nullptr, nullptr,
                                             nullptr);
    } catch (...) {
    }
}

} // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    // Before the first page asks for a font.
    kivo::webshell::gtk::fonts::drop_absent_families();
    guard_extension = extension;
    guard_world = webkit_script_world_new_with_name("kivo-navigation-guard");
    g_signal_connect(guard_world, "window-object-cleared", G_CALLBACK(window_object_cleared), nullptr);
    g_signal_connect(extension, "page-created", G_CALLBACK(page_created), nullptr);
}
