// Custom URL schemes. A request is answered through a responder that any thread may call once;
// the answer is posted to the main loop, where WebKit is told. A responder dropped unanswered
// answers 500, so no request is left pending.

#include "webshell/gtk/gtk_window.hpp"

#include <libsoup/soup.h>

#include <algorithm>

namespace kivo::webshell::gtk {

namespace {

class GtkSchemeResponder final : public SchemeResponder {
public:
    GtkSchemeResponder(GtkApp& app, WebKitURISchemeRequest* request) :
        m_app(app), m_request(ObjectRef<WebKitURISchemeRequest>::take(request)) {}

    ~GtkSchemeResponder() override {
        if (!m_answered.exchange(true)) {
            finish(m_app, m_request, {500, {{"Content-Type", "text/plain; charset=utf-8"}}, "Erreur interne."});
        }
    }

    void respond(SchemeResponse response) override {
        if (m_answered.exchange(true)) {
            return;
        }
        finish(m_app, m_request, std::move(response));
    }

private:
    static void finish(GtkApp& app, ObjectRef<WebKitURISchemeRequest> request, SchemeResponse response) {
        app.post([request = std::move(request), response = std::move(response)]() {
            auto* bytes = g_bytes_new(response.body.data(), response.body.size());
            auto* stream = g_memory_input_stream_new_from_bytes(bytes);
            g_bytes_unref(bytes);
            auto* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
            g_object_unref(stream);
            webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
            auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
            for (const auto& [name, value] : response.headers) {
                soup_message_headers_append(headers, name.c_str(), value.c_str());
            }
            if (auto type = response.header("Content-Type")) {
                webkit_uri_scheme_response_set_content_type(answer, type->c_str());
            }
            webkit_uri_scheme_response_set_http_headers(answer, headers);
            webkit_uri_scheme_request_finish_with_response(request.get(), answer);
            g_object_unref(answer);
        });
    }

    GtkApp& m_app;
    ObjectRef<WebKitURISchemeRequest> m_request;
    std::atomic<bool> m_answered{false};
};

// The address of the page a web view shows, kept on the view at each commit of its main frame.
// webkit_web_view_get_uri() already names a page that is only being loaded, while the previous
// page still runs.
constexpr const char* COMMITTED_PAGE_KEY = "kivo-committed-page";

void page_committed(WebKitWebView* view, WebKitLoadEvent event, gpointer) noexcept {
    if (event != WEBKIT_LOAD_COMMITTED) {
        return;
    }
    const char* uri = webkit_web_view_get_uri(view);
    g_object_set_data_full(G_OBJECT(view), COMMITTED_PAGE_KEY, g_strdup(uri != nullptr ? uri : ""), g_free);
}

struct SchemeEntry {
    GtkApp* app;
    SchemeHandler handler;
    // Bodies are read up to one byte past this many bytes.
    std::optional<std::size_t> max_body;
};

// The request as the application sees it, without its body.
SchemeRequest plain_request(GtkApp& app, WebKitURISchemeRequest* request) {
    SchemeRequest plain;
    plain.url = webkit_uri_scheme_request_get_uri(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    plain.method = method != nullptr ? method : "GET";
    if (auto* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        SoupMessageHeadersIter iter;
        soup_message_headers_iter_init(&iter, headers);
        const char* name = nullptr;
        const char* value = nullptr;
        while (soup_message_headers_iter_next(&iter, &name, &value)) {
            plain.headers.emplace_back(name, value);
        }
    }
    auto* view = webkit_uri_scheme_request_get_web_view(request);
    if (auto* window = app.window_of_view(view)) {
        plain.window_label = window->label();
        const auto* page = static_cast<const char*>(g_object_get_data(G_OBJECT(view), COMMITTED_PAGE_KEY));
        if (page != nullptr) {
            plain.page_url = page;
        }
    }
    return plain;
}

void dispatch(SchemeEntry& entry, SchemeRequest plain, const std::shared_ptr<GtkSchemeResponder>& responder) {
    try {
        entry.handler(*entry.app, std::move(plain), responder);
    } catch (...) {
        responder->respond({500, {{"Content-Type", "text/plain; charset=utf-8"}}, "Erreur interne."});
    }
}

// A request body is fed by the network process: it is read asynchronously, chunk by chunk, and
// the handler runs when it is complete. Reading it synchronously on the main thread would wait
// for data that only the main loop can bring.
struct BodyRead {
    SchemeEntry* entry;
    SchemeRequest plain;
    std::shared_ptr<GtkSchemeResponder> responder;
    ObjectRef<GInputStream> stream;
};

constexpr gsize BODY_CHUNK = 256 * 1024;

void read_next_chunk(BodyRead* read);

void chunk_read(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    std::unique_ptr<BodyRead> read(static_cast<BodyRead*>(data));
    GError* error = nullptr;
    GBytesPtr bytes(g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error));
    if (error != nullptr) {
        g_error_free(error);
        read->responder->respond({400, {{"Content-Type", "text/plain; charset=utf-8"}}, "Requête illisible."});
        return;
    }
    gsize size = 0;
    const auto* chunk = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    if (size == 0) {
        dispatch(*read->entry, std::move(read->plain), read->responder);
        return;
    }
    try {
        read->plain.body.append(chunk, size);
    } catch (...) {
        read->responder->respond({500, {{"Content-Type", "text/plain; charset=utf-8"}}, "Erreur interne."});
        return;
    }
    if (read->entry->max_body && read->plain.body.size() > *read->entry->max_body) {
        // The rest is not read: the handler refuses the request on its first max_body + 1 bytes.
        dispatch(*read->entry, std::move(read->plain), read->responder);
        return;
    }
    read_next_chunk(read.release());
}

void read_next_chunk(BodyRead* read) {
    gsize wanted = BODY_CHUNK;
    if (read->entry->max_body) {
        wanted = std::min<gsize>(wanted, *read->entry->max_body + 1 - read->plain.body.size());
    }
    g_input_stream_read_bytes_async(read->stream.get(), wanted, G_PRIORITY_DEFAULT, nullptr, chunk_read, read);
}

void handle_request(WebKitURISchemeRequest* request, gpointer data) noexcept {
    auto* entry = static_cast<SchemeEntry*>(data);
    auto responder = std::make_shared<GtkSchemeResponder>(*entry->app, request);
    try {
        auto plain = plain_request(*entry->app, request);
        auto* stream = webkit_uri_scheme_request_get_http_body(request);
        if (stream == nullptr) {
            dispatch(*entry, std::move(plain), responder);
            return;
        }
        auto* read = new BodyRead{entry, std::move(plain), responder, ObjectRef<GInputStream>::adopt(stream)};
        read_next_chunk(read);
    } catch (...) {
        responder->respond({500, {{"Content-Type", "text/plain; charset=utf-8"}}, "Erreur interne."});
    }
}

} // namespace

void track_committed_page(GtkShellWindow& window, std::vector<SignalConnection>& connections) {
    auto* view = window.view();
    connections.emplace_back(view,
                             g_signal_connect(view, "load-changed", G_CALLBACK(page_committed), nullptr));
}

void register_scheme(GtkApp& app, WebKitWebContext* context, const std::string& name, SchemeHandler handler,
                     std::optional<std::size_t> max_body) {
    auto* entry = new SchemeEntry{&app, std::move(handler), max_body};
    webkit_web_context_register_uri_scheme(context, name.c_str(), handle_request, entry,
                                           [](gpointer data) { delete static_cast<SchemeEntry*>(data); });
    // The shell's schemes are its own pages: secure contexts, like https.
    auto* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
}

} // namespace kivo::webshell::gtk
