#include "local/file_service.hpp"

#include "local/close_guards.hpp"
#include "local/local_scheme.hpp"
#include "text/characters.hpp"
#include "text/utf8.hpp"
#include "url/form_urlencoded.hpp"
#include "url/percent_encoding.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <unistd.h>
#include <locale.h>
#include <wctype.h>

namespace kivo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view METHOD_REFUSED = "Méthode refusée.";
constexpr std::string_view ORIGIN_REFUSED = "Origine refusée.";
constexpr std::string_view TOO_LARGE = "Fichier trop volumineux (300 Mo au plus).";
constexpr std::string_view SERVICE_UNAVAILABLE = "Service de fichiers indisponible.";
constexpr std::string_view UNKNOWN_SERVICE = "Service inconnu.";
constexpr std::string_view UNKNOWN_FILE = "Fichier inconnu : rouvrez-le depuis l'ordinateur.";
constexpr std::string_view UNREADABLE = "Fichier illisible : ";
constexpr std::string_view UNKNOWN_PLACE = "Emplacement inconnu : utilisez « Enregistrer sous… ».";
constexpr std::string_view GONE_BEFORE = "Le fichier n'est plus accessible (";
constexpr std::string_view GONE_AFTER = ") : utilisez « Enregistrer sous… ».";
constexpr std::string_view WRITE_IMPOSSIBLE = "Écriture impossible à cet emplacement : ";
constexpr std::string_view BODY_UNREADABLE = "Requête illisible : le contenu n'a pas été reçu en entier.";
constexpr std::string_view BODY_NOT_READ_BACK = "Erreur interne : le contenu à enregistrer n’a pas pu être relu : ";

constexpr std::size_t SUGGESTED_NAME_LIMIT = 160;
constexpr std::size_t MAX_EXTENSIONS = 24;

// Whether a save left an existing document as it was, for a reason of the document's own.
bool is_save_refusal(const std::error_code& error) {
    return error.category() == make_error_code(SaveRefusal::ReadOnly).category();
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// The last component of a path as it was written: trailing separators do not count, and ".."
// names no file.
std::string last_component(const fs::path& path) {
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    std::string name = fs::path(text).filename().string();
    if (name == ".." || name == "/") {
        return {};
    }
    return name;
}

// Upper case of a UTF-8 text, code point by code point, with the C.UTF-8 locale's mappings.
std::string upper_case(std::string_view word) {
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::string out;
    for (std::size_t i = 0; i < word.size();) {
        const text::Decoded decoded = text::decode_at(word, i);
        i += decoded.length;
        char32_t cp = decoded.code_point;
        if (cp == U'ß') {
            out += "SS";
            continue;
        }
        if (utf8 != static_cast<locale_t>(nullptr)) {
            cp = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8));
        } else if (cp >= 'a' && cp <= 'z') {
            cp = cp - 'a' + 'A';
        }
        text::append_utf8(out, cp);
    }
    return out;
}

// The extension of a name: the text after its last ".", when that "." is not the first character.
std::optional<std::string> name_extension(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return std::nullopt;
    }
    return std::string(name.substr(dot + 1));
}

std::optional<std::string> header_value(const webshell::SchemeRequest& request, std::string_view name) {
    for (const auto& [key, value] : request.headers) {
        if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
            return value;
        }
    }
    return std::nullopt;
}

webshell::SchemeResponse ok_response() {
    return json_response(200, nlohmann::json{{"ok", true}});
}

webshell::SchemeResponse empty_response() {
    return {204, {}, {}};
}

webshell::SchemeResponse file_reply(const fs::path& path, std::string_view token, DocumentForReply document) {
    webshell::SchemeResponse response{200,
                                      {{"Content-Type", "application/octet-stream"},
                                       {"Cache-Control", "no-store"},
                                       {"X-KIVO-Nom", encoded_file_name(path)},
                                       {"X-KIVO-Jeton", std::string(token)}},
                                      std::move(document.bytes)};
    response.body_file = std::move(document.file);
    return response;
}

// Opens a document within the size limit, as "ouvrir" and "lire" answer it.
std::expected<DocumentForReply, webshell::SchemeResponse> read_for_reply(const fs::path& path) {
    auto document = open_document(path, MAX_DOCUMENT_BYTES);
    if (!document) {
        if (document.error() == std::errc::file_too_large) {
            return std::unexpected(file_error_response(413, TOO_LARGE));
        }
        return std::unexpected(file_error_response(404, std::string(UNREADABLE) + io_error_text(document.error())));
    }
    return std::move(*document);
}

// How reading a request body ended.
enum class BodyEnd { Complete, TooLarge, Unreadable, SinkFailed };

struct BodyOutcome {
    BodyEnd end = BodyEnd::Complete;
    // The sink's error, for SinkFailed.
    std::error_code error;
};

using BodySink = std::function<std::error_code(std::string_view chunk)>;

// Hands the request's body to the sink chunk by chunk, from the shell's stream while it arrives or
// from the bytes the shell collected, and stops as soon as it holds more than the size limit.
// `read` counts the bytes taken from the stream, so that a body taken in two parts is held to the
// limit as a whole. The stream can be read once.
BodyOutcome feed_body(const webshell::SchemeRequest& request, const BodySink& sink, std::uint64_t& read) {
    if (!request.body_stream) {
        if (request.body.size() > MAX_DOCUMENT_BYTES) {
            return {BodyEnd::TooLarge, {}};
        }
        if (auto error = sink(request.body)) {
            return {BodyEnd::SinkFailed, error};
        }
        return {};
    }
    for (;;) {
        auto chunk = request.body_stream->next();
        if (!chunk) {
            return {BodyEnd::Unreadable, {}};
        }
        if (chunk->empty()) {
            return {};
        }
        read += chunk->size();
        if (read > MAX_DOCUMENT_BYTES) {
            return {BodyEnd::TooLarge, {}};
        }
        if (auto error = sink(*chunk)) {
            return {BodyEnd::SinkFailed, error};
        }
    }
}

BodyOutcome feed_body(const webshell::SchemeRequest& request, const BodySink& sink) {
    std::uint64_t read = 0;
    return feed_body(request, sink, read);
}

// Reads the body to its end, or one byte past the limit, keeping nothing. `read` counts what was
// taken from the stream before.
BodyOutcome drain_body(const webshell::SchemeRequest& request, std::uint64_t& read) {
    return feed_body(request, [](std::string_view) { return std::error_code(); }, read);
}

BodyOutcome drain_body(const webshell::SchemeRequest& request) {
    std::uint64_t read = 0;
    return drain_body(request, read);
}

// How a body that a failed save took part of ends: a save that stopped at the place it writes
// to (a full disk) leaves the rest in the stream, read here so that a body above the limit is
// refused for its size whatever the disk holds.
BodyOutcome rest_of_body(const webshell::SchemeRequest& request, const BodyOutcome& fed, std::uint64_t& read) {
    if (fed.end != BodyEnd::SinkFailed || !request.body_stream) {
        return fed;
    }
    auto rest = drain_body(request, read);
    return rest.end == BodyEnd::Complete ? fed : rest;
}

// The answer to a body that could not be taken whole, or none.
std::optional<webshell::SchemeResponse> body_refusal(const BodyOutcome& outcome) {
    if (outcome.end == BodyEnd::TooLarge) {
        return file_error_response(413, TOO_LARGE);
    }
    if (outcome.end == BodyEnd::Unreadable) {
        return file_error_response(400, BODY_UNREADABLE);
    }
    return std::nullopt;
}


// One request as the services see it.
struct ServiceCall {
    const webshell::SchemeRequest& request;
    webshell::App& app;
    const std::string& label;
    Files& files;
};

webshell::SchemeResponse open_service(const ServiceCall& call) {
    webshell::OpenDialogOptions options;
    options.title = "Ouvrir";
    auto extensions = parse_extension_list(query_param(call.request, "ext"));
    if (!extensions.empty()) {
        add_documents_filter(options, extensions);
    }
    auto chosen = webshell::choose_file_to_open(call.app, std::move(options));
    if (!chosen) {
        return empty_response();
    }
    auto bytes = read_for_reply(*chosen);
    if (!bytes) {
        return std::move(bytes.error());
    }
    auto token = register_file(call.files, *chosen);
    return file_reply(*chosen, token, std::move(*bytes));
}

webshell::SchemeResponse read_service(const ServiceCall& call) {
    auto token = query_param(call.request, "jeton");
    auto path = lookup_token(call.files, token);
    if (!path) {
        return file_error_response(404, UNKNOWN_FILE);
    }
    auto bytes = read_for_reply(*path);
    if (!bytes) {
        return std::move(bytes.error());
    }
    return file_reply(*path, token, std::move(*bytes));
}

// A save that the end of the program lets land, or abandons when it takes too long.
struct HeldSave {
    std::shared_ptr<SaveCutoff> cutoff;
    std::shared_ptr<void> hold;
};

HeldSave hold_save(webshell::App& app, const fs::path& document) {
    auto cutoff = std::make_shared<SaveCutoff>();
    auto name = text::utf8_scrub(last_component(document));
    auto hold = app.hold_exit([cutoff, name = std::move(name)]() -> std::optional<std::string> {
        if (!cutoff->abandon()) {
            return std::nullopt;
        }
        return "L’enregistrement de « " + name +
               " » n’a pas pu se terminer avant la fermeture : les dernières modifications de ce document "
               "ne sont pas enregistrées.";
    });
    return {std::move(cutoff), std::move(hold)};
}

webshell::SchemeResponse write_service(const ServiceCall& call) {
    auto token = query_param(call.request, "jeton");
    auto path = lookup_token(call.files, token);
    if (!path) {
        if (auto refused = body_refusal(drain_body(call.request))) {
            return std::move(*refused);
        }
        return file_error_response(404, UNKNOWN_PLACE);
    }
    // The body goes straight into the save's temporary file as it arrives.
    auto save = hold_save(call.app, *path);
    std::optional<BodyOutcome> fed;
    std::uint64_t read = 0;
    auto written = write_atomically(
        *path,
        [&](int fd) {
            fed = feed_body(call.request, [fd](std::string_view chunk) { return write_bytes(fd, chunk); }, read);
            if (fed->end == BodyEnd::SinkFailed) {
                return fed->error;
            }
            return fed->end == BodyEnd::Complete ? std::error_code()
                                                 : std::make_error_code(std::errc::operation_canceled);
        },
        save.cutoff.get());
    if (!written) {
        // A save that failed before taking the body, or part way, still answers a body above the
        // limit as such.
        if (auto refused = body_refusal(fed ? rest_of_body(call.request, *fed, read) : drain_body(call.request))) {
            return std::move(*refused);
        }
        return file_error_response(410,
                                   std::string(GONE_BEFORE) + io_error_text(written.error()) + std::string(GONE_AFTER));
    }
    return json_response(200, file_info_json(*path, token));
}

// A request body read ahead before the save dialog, so that a body above the limit, or cut short,
// is refused without asking. It goes into a file without a name in the temporary folder. What that
// folder cannot take (it is full, or no file can be made there) stays in the request's stream and
// is read after the dialog, straight into the save: the dialog is shown whatever the temporary
// folder holds.
class SpooledBody {
public:
    explicit SpooledBody(const webshell::SchemeRequest& request) : m_request(request) {}
    ~SpooledBody() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    SpooledBody(const SpooledBody&) = delete;
    SpooledBody& operator=(const SpooledBody&) = delete;

    // Reads ahead; the refusal to answer when the body cannot be taken whole.
    std::optional<webshell::SchemeResponse> take(webshell::App& app) {
        if (!m_request.body_stream) {
            // Bytes the shell collected already: they are written from where they are.
            return m_request.body.size() > MAX_DOCUMENT_BYTES ? std::optional(file_error_response(413, TOO_LARGE))
                                                              : std::nullopt;
        }
        fs::path folder = app.folder(webshell::Folder::Temporary).value_or(std::string());
        std::error_code ignored;
        if (folder.empty() || !fs::is_directory(folder, ignored)) {
            folder = fs::temp_directory_path(ignored);
        }
        if (auto fd = anonymous_file(folder)) {
            m_fd = *fd;
        } else {
            return std::nullopt;
        }
        auto outcome = feed_body(
            m_request,
            [&](std::string_view chunk) {
                if (auto error = write_bytes(m_fd, chunk)) {
                    // The temporary folder takes no more: this chunk and the rest wait for the dialog.
                    (void)::ftruncate(m_fd, static_cast<off_t>(m_kept));
                    m_waiting.assign(chunk);
                    return error;
                }
                m_kept += chunk.size();
                return std::error_code();
            },
            m_read);
        m_complete = outcome.end == BodyEnd::Complete;
        return body_refusal(outcome);
    }

    // Writes the whole body into a save's temporary file: what was read ahead, then the rest.
    std::error_code write_to(int fd) {
        if (!m_request.body_stream) {
            return write_bytes(fd, m_request.body);
        }
        std::vector<char> buffer(1 << 20);
        for (std::uint64_t offset = 0; offset < m_kept;) {
            const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), m_kept - offset));
            const ssize_t got = ::pread(m_fd, buffer.data(), wanted, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                m_unread = got < 0 ? std::error_code(errno, std::system_category())
                                   : std::make_error_code(std::errc::io_error);
                return *m_unread;
            }
            if (auto error = write_bytes(fd, std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
                return error;
            }
            offset += static_cast<std::uint64_t>(got);
        }
        if (auto error = write_bytes(fd, m_waiting)) {
            return error;
        }
        if (m_complete) {
            return {};
        }
        auto outcome = feed_body(m_request, [fd](std::string_view chunk) { return write_bytes(fd, chunk); }, m_read);
        m_fed_after_dialog = true;
        if (outcome.end == BodyEnd::SinkFailed) {
            m_refusal = body_refusal(rest_of_body(m_request, outcome, m_read));
            return outcome.error;
        }
        m_refusal = body_refusal(outcome);
        return m_refusal ? std::make_error_code(std::errc::operation_canceled) : std::error_code();
    }

    // After a failed save, the answer that the body itself calls for: it is above the limit
    // (read to its end when the save stopped first), or what was read ahead could not be read
    // back. None when the chosen place failed.
    std::optional<webshell::SchemeResponse> failure() {
        if (m_refusal) {
            return m_refusal;
        }
        if (m_unread) {
            return file_error_response(500, std::string(BODY_NOT_READ_BACK) + io_error_text(*m_unread));
        }
        if (m_request.body_stream && !m_complete && !m_fed_after_dialog) {
            // The save failed before it took what waited in the stream: its size still counts first.
            m_fed_after_dialog = true;
            return body_refusal(drain_body(m_request, m_read));
        }
        return std::nullopt;
    }

private:
    const webshell::SchemeRequest& m_request;
    // The part read ahead, in a file without a name, and its size.
    int m_fd = -1;
    std::uint64_t m_kept = 0;
    // The chunk read last when the temporary folder refused it.
    std::string m_waiting;
    // Bytes taken from the stream so far.
    std::uint64_t m_read = 0;
    bool m_complete = false;
    // The rest of the stream was read after the dialog.
    bool m_fed_after_dialog = false;
    std::optional<webshell::SchemeResponse> m_refusal;
    std::optional<std::error_code> m_unread;
};

webshell::SchemeResponse save_as_service(const ServiceCall& call) {
    SpooledBody body(call.request);
    if (auto refused = body.take(call.app)) {
        return std::move(*refused);
    }
    std::string name = sanitize_file_name(query_param(call.request, "nom"), SUGGESTED_NAME_LIMIT);
    name = text::trim_white_space(name);
    auto first = name.find_first_not_of('.');
    name = first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of('.') - first + 1);
    if (name.empty()) {
        name = "document";
    }
    webshell::SaveDialogOptions options;
    options.title = "Enregistrer sous";
    options.suggested_name = name;
    if (auto extension = name_extension(name)) {
        options.filters.push_back({upper_case(*extension), {*extension}});
    }
    if (auto documents = call.app.folder(webshell::Folder::Documents)) {
        std::error_code error;
        if (fs::is_directory(*documents, error)) {
            options.start_folder = *documents;
        }
    }
    auto chosen = webshell::choose_file_to_save(call.app, std::move(options));
    if (!chosen) {
        return empty_response();
    }
    auto save = hold_save(call.app, *chosen);
    if (auto written = write_atomically(*chosen, [&](int fd) { return body.write_to(fd); }, save.cutoff.get());
        !written) {
        if (auto failure = body.failure()) {
            return std::move(*failure);
        }
        if (is_save_refusal(written.error())) {
            return file_error_response(410, std::string(WRITE_IMPOSSIBLE) + io_error_text(written.error()) + ".");
        }
        return file_error_response(500, std::string(WRITE_IMPOSSIBLE) + io_error_text(written.error()));
    }
    auto token = register_file(call.files, *chosen);
    return json_response(200, file_info_json(*chosen, token));
}

webshell::SchemeResponse state_service(const ServiceCall& call) {
    set_close_guard(call.files, call.label, query_param(call.request, "modifie") == "1");
    return ok_response();
}

webshell::SchemeResponse close_service(const ServiceCall& call) {
    auto asked = take_asked_navigation(call.files, call.label);
    end_close_question(call.app, call.files, call.label);
    const bool closing_all = call.files.closing_all.load();
    // The page agreed to leave for another page: its window goes there. Its guard stays until the
    // next page replaced it, so a navigation that does not happen (the user stays on the page when
    // the engine asks) keeps the page protected. Quitting wins.
    if (asked && !closing_all) {
        // Unless nobody was asked (a page without the close hook), the engine's own question is
        // answered by this agreement.
        const bool user_asked = query_param(call.request, "question") != "0";
        call.app.run_on_main([&call, &asked, user_asked] {
            if (auto window = call.app.window(call.label)) {
                (void)(user_asked ? window->leave_for(*asked) : window->navigate(*asked));
            }
        });
        return ok_response();
    }
    set_close_guard(call.files, call.label, false);
    call.app.run_on_main([&call] {
        // Destroyed without a close request, so no close handler asks the page again.
        if (auto window = call.app.window(call.label)) {
            (void)window->destroy();
        }
    });
    if (closing_all) {
        close_all_documents(call.app);
    }
    return ok_response();
}

webshell::SchemeResponse cancel_service(const ServiceCall& call) {
    (void)take_asked_navigation(call.files, call.label);
    end_close_question(call.app, call.files, call.label);
    cancel_close_all(call.app, call.files);
    return ok_response();
}

struct Service {
    std::string_view name;
    webshell::SchemeResponse (*serve)(const ServiceCall&);
};

constexpr std::array<Service, 7> SERVICES{{
    {"ouvrir", open_service},
    {"lire", read_service},
    {"ecrire", write_service},
    {"enregistrer-sous", save_as_service},
    {"etat", state_service},
    {"fermer", close_service},
    {"annuler", cancel_service},
}};

// The request path without every leading "/__fichier__/" and every trailing "/".
std::string_view service_name(std::string_view path) {
    while (path.starts_with(FILE_SERVICE_PREFIX)) {
        path.remove_prefix(FILE_SERVICE_PREFIX.size());
    }
    while (path.ends_with('/')) {
        path.remove_suffix(1);
    }
    return path;
}

webshell::SchemeResponse admit_and_serve(const webshell::SchemeRequest& request, webshell::App& app,
                                         const std::string& label) {
    if (request.method != "POST") {
        return file_error_response(405, METHOD_REFUSED);
    }
    // The Origin header alone does not tell who asks: a no-cors fetch of any page carries none.
    // The shell says which page the requesting web view shows; only the local pages may act on
    // documents and windows.
    if (!origin_allowed(header_value(request, "Origin")) || !request.page_url ||
        !is_local_page_address(*request.page_url)) {
        return file_error_response(403, ORIGIN_REFUSED);
    }
    auto files = app.state<Files>();
    const auto uri = split_request_uri(request.url);
    const auto name = service_name(uri.path);
    auto service = std::find_if(SERVICES.begin(), SERVICES.end(), [&](const Service& s) { return s.name == name; });
    // The services that write the body take it as it arrives and refuse it there when it is too
    // large; every other request reads it through first, to refuse it before anything is done.
    const bool writes_body =
        files != nullptr && service != SERVICES.end() && (name == "ecrire" || name == "enregistrer-sous");
    if (!writes_body) {
        if (auto refused = body_refusal(drain_body(request))) {
            return std::move(*refused);
        }
    }
    if (files == nullptr) {
        return file_error_response(503, SERVICE_UNAVAILABLE);
    }
    if (service == SERVICES.end()) {
        return file_error_response(404, UNKNOWN_SERVICE);
    }
    return service->serve(ServiceCall{request, app, label, *files});
}

} // namespace

void serve_file_service(const webshell::SchemeRequest& request, webshell::App& app, const std::string& label,
                        std::shared_ptr<webshell::SchemeResponder> responder) {
    webshell::SchemeResponse response;
    try {
        response = admit_and_serve(request, app, label);
    } catch (const std::bad_alloc&) {
        response = file_error_response(413, TOO_LARGE);
    } catch (const std::exception&) {
        response = file_error_response(500, "Erreur interne.");
    }
    responder->respond(std::move(response));
}

std::string query_param(const webshell::SchemeRequest& request, std::string_view name) {
    auto query = split_request_uri(request.url).query;
    if (!query) {
        return {};
    }
    for (auto& [key, value] : url::parse_form_urlencoded(*query)) {
        if (key == name) {
            return std::move(value);
        }
    }
    return {};
}

webshell::SchemeResponse json_response(int status, const nlohmann::json& value) {
    return {status,
            {{"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}},
            value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

webshell::SchemeResponse file_error_response(int status, std::string_view message) {
    return json_response(status, nlohmann::json{{"detail", std::string(message)}});
}

nlohmann::json file_info_json(const fs::path& path, std::string_view token) {
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    fs::path trimmed(text);
    std::string folder = trimmed.has_relative_path() ? trimmed.parent_path().string() : std::string();
    return nlohmann::json{{"dossier", text::utf8_scrub(folder)},
                          {"jeton", std::string(token)},
                          {"nom", text::utf8_scrub(last_component(path))}};
}

std::string sanitize_file_name(std::string_view text, std::size_t limit) {
    std::string out;
    std::string scrubbed = text::utf8_scrub(text);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < scrubbed.size() && kept < limit;) {
        const std::size_t start = i;
        const text::Decoded decoded = text::decode_at(scrubbed, i);
        i += decoded.length;
        const char32_t cp = decoded.code_point;
        bool reserved = cp < 0x80 && std::string_view("\\/:*?\"<>|").find(static_cast<char>(cp)) != std::string_view::npos;
        if (text::is_control(cp) || reserved) {
            continue;
        }
        out.append(scrubbed, start, i - start);
        ++kept;
    }
    return out;
}

std::optional<std::string> normalize_extension(std::string_view part) {
    part = text::trim_ascii(part);
    while (part.starts_with('.')) {
        part.remove_prefix(1);
    }
    std::string extension = lower_ascii(part);
    if (extension.empty() || extension.size() > 10 ||
        !std::all_of(extension.begin(), extension.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        })) {
        return std::nullopt;
    }
    return extension;
}

std::vector<std::string> parse_extension_list(std::string_view text) {
    std::vector<std::string> extensions;
    std::size_t start = 0;
    while (extensions.size() < MAX_EXTENSIONS) {
        auto comma = text.find(',', start);
        auto part = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (auto extension = normalize_extension(part)) {
            extensions.push_back(std::move(*extension));
        }
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
    return extensions;
}

void add_documents_filter(webshell::OpenDialogOptions& options, const std::vector<std::string>& extensions) {
    options.filters.push_back({"Documents", extensions});
}

std::string encoded_file_name(const fs::path& path) {
    return url::utf8_percent_encode(text::utf8_scrub(last_component(path)), url::EncodeSet::FormUrlencoded,
                                    url::SpaceAsPlus::Yes);
}

bool origin_allowed(const std::optional<std::string>& origin) {
    if (!origin) {
        return true;
    }
    if (origin->empty()) {
        return false;
    }
    // AD-HOC: an Origin that is not plain visible ASCII is no origin a web engine sends; it is
    // refused like any other foreign origin rather than taken for an absent header.
    for (char c : *origin) {
        auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) {
            return false;
        }
    }
    return origin->starts_with("kivo-local://") || *origin == LOCAL_HTTP_ORIGIN ||
           *origin == "https://kivo-local.localhost";
}

std::string io_error_text(const std::error_code& error) {
    if (is_save_refusal(error)) {
        return error.message();
    }
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

} // namespace kivo
