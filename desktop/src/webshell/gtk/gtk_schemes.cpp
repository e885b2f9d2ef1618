// Custom URL schemes. A request is answered through a responder that any thread may call once;
// the answer is posted to the main loop, where WebKit is told. A responder dropped unanswered
// answers 500, so no request is left pending.

#include "webshell/gtk/gtk_window.hpp"

#include <libsoup/soup.h>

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

struct SchemeEntry {
    GtkApp* app;
    SchemeHandler handler;
};

std::string read_body(WebKitURISchemeRequest* request) {
    std::string body;
    auto* stream = webkit_uri_scheme_request_get_http_body(request);
    if (stream == nullptr) {
        return body;
    }
    char buffer[64 * 1024];
    for (;;) {
        gssize read = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
        if (read <= 0) {
            break;
        }
        body.append(buffer, static_cast<std::size_t>(read));
    }
    g_object_unref(stream);
    return body;
}

void handle_request(WebKitURISchemeRequest* request, gpointer data) noexcept {
    auto* entry = static_cast<SchemeEntry*>(data);
    auto responder = std::make_shared<GtkSchemeResponder>(*entry->app, request);
    try {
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
        plain.body = read_body(request);
        if (auto* window = entry->app->window_of_view(webkit_uri_scheme_request_get_web_view(request))) {
            plain.window_label = window->label();
        }
        entry->handler(*entry->app, plain, responder);
    } catch (...) {
        responder->respond({500, {{"Content-Type", "text/plain; charset=utf-8"}}, "Erreur interne."});
    }
}

} // namespace

void register_scheme(GtkApp& app, WebKitWebContext* context, const std::string& name, SchemeHandler handler) {
    auto* entry = new SchemeEntry{&app, std::move(handler)};
    webkit_web_context_register_uri_scheme(context, name.c_str(), handle_request, entry,
                                           [](gpointer data) { delete static_cast<SchemeEntry*>(data); });
    // The shell's schemes are its own pages: secure contexts, like https.
    auto* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
}

} // namespace kivo::webshell::gtk
