// Custom URL schemes. A request is answered through a responder that any thread may call once;
// the answer is posted to the main loop, where WebKit is told. A responder dropped unanswered
// answers 500, so no request is left pending.

#include "webshell/gtk/gtk_window.hpp"

#include <libsoup/soup.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace kivo::webshell::gtk {

namespace {

// A new open file of the same file, read from its start.
int reopen_from_start(int fd) {
    std::string own = "/proc/self/fd/" + std::to_string(fd);
    int reopened = ::open(own.c_str(), O_RDONLY | O_CLOEXEC);
    if (reopened < 0) {
        reopened = ::dup(fd);
        if (reopened >= 0 && ::lseek(reopened, 0, SEEK_SET) != 0) {
            ::close(reopened);
            return -1;
        }
    }
    return reopened;
}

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
        app.post([request = std::move(request), response = std::move(response)]() mutable {
            GInputStream* stream = nullptr;
            gint64 length = 0;
            // A file body is read by WebKit from the file itself, through an open file of its own
            // that starts at the beginning, whatever else reads the response's descriptor.
            int fd = response.body_file ? reopen_from_start(response.body_file->fd()) : -1;
            if (fd >= 0) {
                stream = file_body_stream(fd, response.body_file->size());
                length = static_cast<gint64>(response.body_file->size());
            } else {
                if (response.body_file) {
                    response = {500, {{"Content-Type", "text/plain; charset=utf-8"}}, "Erreur interne."};
                }
                // The body's bytes are handed over without a copy: the GBytes owns the text.
                auto* owned = new std::string(std::move(response.body));
                auto* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                                         [](gpointer text) { delete static_cast<std::string*>(text); },
                                                         owned);
                length = static_cast<gint64>(owned->size());
                stream = g_memory_input_stream_new_from_bytes(bytes);
                g_bytes_unref(bytes);
            }
            auto* answer = webkit_uri_scheme_response_new(stream, length);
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
    // Bodies are handed to the handler as a stream while they arrive.
    bool stream_bodies = false;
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

// A body streamed to the handler: the main loop reads it asynchronously, as above, one chunk at a
// time, into a short queue that the handler's thread empties. Reading pauses while the queue is
// full, so at most a few chunks of the body are held here whatever its size.
class StreamedBody final : public std::enable_shared_from_this<StreamedBody> {
public:
    StreamedBody(GtkApp& app, ObjectRef<GInputStream> stream, std::optional<std::size_t> max_body) :
        m_app(app), m_stream(std::move(stream)), m_cancellable(ObjectRef<GCancellable>::adopt(g_cancellable_new())),
        m_max_body(max_body) {}

    // The GLib objects are released on the main thread, whichever thread drops the body last.
    ~StreamedBody() {
        m_app.post([stream = std::move(m_stream), cancellable = std::move(m_cancellable)]() {});
    }

    StreamedBody(const StreamedBody&) = delete;
    StreamedBody& operator=(const StreamedBody&) = delete;

    // Main thread.
    void read_more() {
        std::size_t wanted = CHUNK;
        {
            std::lock_guard lock(m_mutex);
            if (m_ended || m_abandoned) {
                return;
            }
            if (m_chunks.size() >= QUEUE_CHUNKS) {
                m_paused = true;
                return;
            }
            if (m_max_body) {
                wanted = std::min(wanted, *m_max_body + 1 - m_delivered);
            }
        }
        m_buffer.resize(wanted);
        g_input_stream_read_async(m_stream.get(), m_buffer.data(), m_buffer.size(), G_PRIORITY_DEFAULT,
                                  m_cancellable.get(), on_read, new std::shared_ptr<StreamedBody>(shared_from_this()));
    }

    // The handler's thread.
    std::expected<std::string, std::string> next() {
        std::unique_lock lock(m_mutex);
        m_arrived.wait(lock, [&] { return !m_chunks.empty() || m_ended; });
        if (m_chunks.empty()) {
            if (m_error) {
                return std::unexpected(*m_error);
            }
            return std::string();
        }
        std::string chunk = std::move(m_chunks.front());
        m_chunks.pop_front();
        if (m_paused) {
            m_paused = false;
            m_app.post([self = shared_from_this()]() { self->read_more(); });
        }
        return chunk;
    }

    // Any thread: the handler no longer wants the rest.
    void abandon() {
        {
            std::lock_guard lock(m_mutex);
            m_abandoned = true;
            m_chunks.clear();
        }
        g_cancellable_cancel(m_cancellable.get());
    }

private:
    static constexpr std::size_t CHUNK = 1024 * 1024;
    static constexpr std::size_t QUEUE_CHUNKS = 4;

    static void on_read(GObject* source, GAsyncResult* result, gpointer data) noexcept {
        std::unique_ptr<std::shared_ptr<StreamedBody>> holder(static_cast<std::shared_ptr<StreamedBody>*>(data));
        StreamedBody& self = **holder;
        GError* error = nullptr;
        gssize got = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
        bool more = false;
        {
            std::lock_guard lock(self.m_mutex);
            if (self.m_abandoned) {
                if (error != nullptr) {
                    g_error_free(error);
                }
                return;
            }
            if (got < 0) {
                self.m_error = error != nullptr ? error->message : "unreadable body";
                self.m_ended = true;
            } else if (got == 0) {
                self.m_ended = true;
            } else {
                self.m_buffer.resize(static_cast<std::size_t>(got));
                self.m_delivered += static_cast<std::size_t>(got);
                self.m_chunks.push_back(std::move(self.m_buffer));
                self.m_buffer = std::string();
                // The rest is not read: the handler refuses the body on its first max_body + 1 bytes.
                self.m_ended = self.m_max_body && self.m_delivered > *self.m_max_body;
                more = !self.m_ended;
            }
        }
        if (error != nullptr) {
            g_error_free(error);
        }
        self.m_arrived.notify_all();
        if (more) {
            self.read_more();
        }
    }

    GtkApp& m_app;
    ObjectRef<GInputStream> m_stream;
    ObjectRef<GCancellable> m_cancellable;
    const std::optional<std::size_t> m_max_body;
    // The chunk being read; main thread only.
    std::string m_buffer;

    std::mutex m_mutex; // guards the fields below
    std::condition_variable m_arrived;
    std::deque<std::string> m_chunks;
    std::size_t m_delivered = 0;
    bool m_ended = false;
    bool m_paused = false;
    bool m_abandoned = false;
    std::optional<std::string> m_error;
};

// What the handler holds: dropping it stops the reading.
class BodyStreamHandle final : public SchemeBodyStream {
public:
    explicit BodyStreamHandle(std::shared_ptr<StreamedBody> body) : m_body(std::move(body)) {}
    ~BodyStreamHandle() override { m_body->abandon(); }
    BodyStreamHandle(const BodyStreamHandle&) = delete;
    BodyStreamHandle& operator=(const BodyStreamHandle&) = delete;
    std::expected<std::string, std::string> next() override { return m_body->next(); }

private:
    std::shared_ptr<StreamedBody> m_body;
};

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
        if (entry->stream_bodies) {
            auto body = std::make_shared<StreamedBody>(*entry->app, ObjectRef<GInputStream>::adopt(stream),
                                                       entry->max_body);
            body->read_more();
            plain.body_stream = std::make_shared<BodyStreamHandle>(std::move(body));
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
                     std::optional<std::size_t> max_body, bool stream_bodies) {
    auto* entry = new SchemeEntry{&app, std::move(handler), max_body, stream_bodies};
    webkit_web_context_register_uri_scheme(context, name.c_str(), handle_request, entry,
                                           [](gpointer data) { delete static_cast<SchemeEntry*>(data); });
    // The shell's schemes are its own pages: secure contexts, like https.
    auto* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
}

} // namespace kivo::webshell::gtk
