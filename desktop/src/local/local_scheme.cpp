/*
 * Answers requests on the local scheme. Paths under the file service prefix go to
 * serve_file_service on a detached thread. Every other request is answered at once by answer,
 * which admits only GET and HEAD, finds the standalone root and turns the path into a LocalRoute
 * with parse_local_route, trying the fonts, static and editor prefixes in that order. It then
 * calls the server at the variant's index in ROUTE_SERVERS. Pages are read as UTF-8 from the
 * root's "pages" folder and may have one placeholder replaced, while static files and fonts are
 * read as bytes; most failed reads become a 404 with PAGE_ABSENT.
 */
#include "local/local_scheme.hpp"

#include "local/file_service.hpp"
#include "local/office_fonts.hpp"
#include "local/standalone.hpp"
#include "text/utf8.hpp"
#include "url/form_urlencoded.hpp"
#include "url/url.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

namespace kivo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view EDITOR_PREFIX = "/duziza/local/vuvedud/";
constexpr std::string_view STATIC_PREFIX = "/static/";
constexpr std::string_view FONTS_PREFIX = "/__polices__/";
constexpr std::string_view HTML = "text/html; charset=utf-8";
constexpr std::string_view PLAIN = "text/plain; charset=utf-8";
constexpr std::string_view CSS = "text/css; charset=utf-8";
// Text in new.html that serve_new replaces with the checked modele value of the query, or with
// nothing.
constexpr std::string_view MODELE_PLACEHOLDER = "kivo-modele-demande";
// Text in editor.html that serve_document replaces with the document's id, an id that is_uuid has
// already accepted.
constexpr std::string_view DOCUMENT_PLACEHOLDER = "00000000-0000-4000-8000-000000000000";
// A modele value longer than this is replaced by the empty text rather than cut.
constexpr std::size_t MAX_MODELE_BYTES = 80;

// Both cases are accepted, so is_uuid takes upper, lower and mixed case ids alike.
bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// Whether the rest of a "/static/" path is a relative path of ordinary names, with both "/" and
// "\" as separators.
bool is_plain_relative_path(std::string_view rest) {
    if (rest.empty() || rest.front() == '/' || rest.front() == '\\') {
        return false;
    }
    // A drive or device prefix ("C:", "\\?\...") would make the path absolute on some systems.
    if (rest.size() >= 2 && rest[1] == ':') {
        return false;
    }
    // Only a leading "." is refused, so "./a" fails while "a/./b" passes; ".." is refused
    // anywhere, as in "a/../b".
    bool first = true;
    std::size_t start = 0;
    // The "<=" lets the loop look at the empty component after a trailing separator: for "x/" it
    // reads "x", then "" at start 2, then stops on npos and accepts.
    while (start <= rest.size()) {
        auto end = rest.find_first_of("/\\", start);
        auto component = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (component == "..") {
            return false;
        }
        if (first && component == ".") {
            return false;
        }
        first = false;
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return true;
}

// Replaces each non-overlapping occurrence, left to right. The callers' placeholders are
// non-empty, so each match moves start forward past it.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (;;) {
        auto found = text.find(from, start);
        if (found == std::string::npos) {
            out.append(text, start, std::string::npos);
            return out;
        }
        out.append(text, start, found - start);
        out.append(to);
        start = found + from.size();
    }
}

// The modele value of the new-document page: the first "modele" pair of the query, when it is
// short and made of ASCII letters, digits, "_" and "-"; else the empty text.
std::string modele_value(const std::optional<std::string>& query) {
    if (!query) {
        return {};
    }
    // Only the first "modele" pair counts: in "modele=a b&modele=c" the space makes the answer
    // empty, and "c" is never looked at.
    for (const auto& [name, value] : url::parse_form_urlencoded(*query)) {
        if (name != "modele") {
            continue;
        }
        bool plain = value.size() <= MAX_MODELE_BYTES && std::all_of(value.begin(), value.end(), [](char c) {
                         return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '_' ||
                                c == '-';
                     });
        return plain ? value : std::string();
    }
    return {};
}

// Reads a whole file, only when it is a regular file (links followed): a device or a named pipe
// would never end.
std::optional<std::string> read_bytes(const fs::path& path) {
    std::error_code error;
    // is_regular_file follows links, so a link to a regular file is read and a link to a device is
    // refused.
    if (!fs::is_regular_file(path, error)) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string bytes;
    // The size only reserves room; when it cannot be read, the file is still read to its end.
    auto size = fs::file_size(path, error);
    if (!error) {
        bytes.reserve(static_cast<std::size_t>(size));
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Reaching the end of the stream sets eof and fail, which is normal here; only bad marks a
    // read that failed.
    if (in.bad()) {
        return std::nullopt;
    }
    return bytes;
}

webshell::SchemeResponse not_found() {
    return local_response(404, PLAIN, std::string(PAGE_ABSENT));
}

// What serving one route needs.
struct RouteCall {
    // References only: a RouteCall lives inside one call expression in answer and must not outlive
    // the root or the parts it refers to.
    const fs::path& root;
    const UriParts& uri;
};

webshell::SchemeResponse page(const fs::path& root, const char* name) {
    auto text = read_page_text(root / "pages" / name);
    return text ? local_response(200, HTML, std::move(*text)) : not_found();
}

webshell::SchemeResponse serve_home(const RouteCall& call, const LocalRoute&) {
    return page(call.root, "home.html");
}

webshell::SchemeResponse serve_new(const RouteCall& call, const LocalRoute&) {
    auto text = read_page_text(call.root / "pages" / "new.html");
    if (!text) {
        // A missing or non-UTF-8 new.html falls back to the home page instead of a 404.
        return page(call.root, "home.html");
    }
    return local_response(200, HTML, replace_all(std::move(*text), MODELE_PLACEHOLDER, modele_value(call.uri.query)));
}

webshell::SchemeResponse serve_open(const RouteCall& call, const LocalRoute&) {
    return page(call.root, "native.html");
}

webshell::SchemeResponse serve_document(const RouteCall& call, const LocalRoute& route) {
    auto text = read_page_text(call.root / "pages" / "editor.html");
    if (!text) {
        return not_found();
    }
    // The get cannot throw, because ROUTE_SERVERS calls this server only for the Document
    // alternative.
    const auto& id = std::get<LocalRoute::Document>(route.value).id;
    return local_response(200, HTML, replace_all(std::move(*text), DOCUMENT_PLACEHOLDER, id));
}

webshell::SchemeResponse serve_static(const RouteCall& call, const LocalRoute& route) {
    const auto& relative = std::get<LocalRoute::Static>(route.value).relative_path;
    auto bytes = read_bytes(call.root / relative);
    return bytes ? local_response(200, static_content_type(relative), std::move(*bytes)) : not_found();
}

webshell::SchemeResponse serve_office_css(const RouteCall&, const LocalRoute&) {
    return local_response(200, CSS, office_fonts_css(office_fonts()));
}

webshell::SchemeResponse serve_font(const RouteCall&, const LocalRoute& route) {
    const auto& fonts = office_fonts();
    auto index = std::get<LocalRoute::Font>(route.value).index;
    // parse_local_route allows up to five digits, so the index can reach 99999; here it is checked
    // against the real font list.
    if (index >= fonts.size()) {
        return not_found();
    }
    const auto& font = fonts[static_cast<std::size_t>(index)];
    auto bytes = read_bytes(font.path);
    return bytes ? local_response(200, font_content_type(font.path), std::move(*bytes)) : not_found();
}

using RouteServer = webshell::SchemeResponse (*)(const RouteCall&, const LocalRoute&);

// One server per variant of LocalRoute, in the variant's order.
constexpr std::array<RouteServer, std::variant_size_v<LocalRoute::Variant>> ROUTE_SERVERS{
    serve_home, serve_new, serve_open, serve_document, serve_static, serve_office_css, serve_font,
};

void log_request(int status, const webshell::SchemeRequest& request) {
    // Any value of the variable, even an empty one, turns the log on.
    if (std::getenv("KIVO_LOCAL_LOG") == nullptr) {
        return;
    }
    std::string line = "[kivo-local] " + std::to_string(status) + " " + request.method + " " + request.url + "\n";
    // A process without a standard error stream writes nothing and goes on.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

webshell::SchemeResponse answer(webshell::App& app, const webshell::SchemeRequest& request, const UriParts& uri) {
    if (request.method != "GET" && request.method != "HEAD") {
        // Other methods get an empty body, with no list of allowed methods.
        return local_response(405, PLAIN, {});
    }
    auto root = standalone_root(app);
    auto route = parse_local_route(uri.path);
    // With no root, every route answers 404, even one that is valid.
    if (!root || !route) {
        return not_found();
    }
    // HEAD is answered as GET, body included.
    return ROUTE_SERVERS[route->value.index()](RouteCall{*root, uri}, *route);
}

} // namespace

UriParts split_request_uri(std::string_view uri) {
    UriParts parts;
    if (auto hash = uri.find('#'); hash != std::string_view::npos) {
        uri = uri.substr(0, hash);
    }
    if (auto question = uri.find('?'); question != std::string_view::npos) {
        parts.query = std::string(uri.substr(question + 1));
        uri = uri.substr(0, question);
    }
    // After the scheme and the host, the path begins at the first "/".
    std::size_t start = 0;
    if (auto scheme_end = uri.find("://"); scheme_end != std::string_view::npos) {
        start = uri.find('/', scheme_end + 3);
    } else if (auto colon = uri.find(':'); colon != std::string_view::npos && uri.find('/') > colon) {
        start = uri.find('/', colon + 1);
    }
    parts.path = start == std::string_view::npos ? std::string("/") : std::string(uri.substr(start));
    if (parts.path.empty()) {
        parts.path = "/";
    }
    return parts;
}

bool is_uuid(std::string_view text) {
    // The 8-4-4-4-12 layout: hyphens at 8, 13, 18 and 23, hex digits everywhere else.
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !is_hex_digit(text[i])) {
            return false;
        }
    }
    return true;
}

std::optional<LocalRoute> parse_local_route(std::string_view path) {
    // 1. The fonts: the rest after the prefix decides alone.
    if (path.starts_with(FONTS_PREFIX)) {
        auto rest = path.substr(FONTS_PREFIX.size());
        // Checked before the digits, since "office.css" is the only name under the fonts prefix
        // that is not a number.
        if (rest == "office.css") {
            return LocalRoute{LocalRoute::OfficeCss{}};
        }
        // At most five digits keep the index at 99999 or less, so the sum below cannot overflow.
        if (rest.empty() || rest.size() > 5 || !std::all_of(rest.begin(), rest.end(), is_ascii_digit)) {
            return std::nullopt;
        }
        std::uint64_t index = 0;
        for (char c : rest) {
            index = index * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return LocalRoute{LocalRoute::Font{index}};
    }
    // 2. Static files: the rest must not leave the folder "static".
    if (path.starts_with(STATIC_PREFIX)) {
        auto rest = path.substr(STATIC_PREFIX.size());
        if (!is_plain_relative_path(rest)) {
            return std::nullopt;
        }
        // The "static/" is put back in front so the path stays relative to the root's "static"
        // folder.
        return LocalRoute{LocalRoute::Static{"static/" + std::string(rest)}};
    }
    // 3. The editor pages.
    if (path.starts_with(EDITOR_PREFIX)) {
        auto rest = path.substr(EDITOR_PREFIX.size());
        // Trailing slashes are dropped, so ".../ouvrir/" is Open and the prefix alone is Home. The
        // prefix without its final "/" does not match at all.
        while (rest.ends_with('/')) {
            rest.remove_suffix(1);
        }
        if (rest.empty()) {
            return LocalRoute{LocalRoute::Home{}};
        }
        if (rest == "ouvrir") {
            return LocalRoute{LocalRoute::Open{}};
        }
        if (rest == "nouveau") {
            return LocalRoute{LocalRoute::New{}};
        }
        if (is_uuid(rest)) {
            return LocalRoute{LocalRoute::Document{std::string(rest)}};
        }
        return std::nullopt;
    }
    return std::nullopt;
}

bool is_local_page_address(std::string_view address) {
    auto parsed = url::parse(address);
    if (!parsed) {
        return false;
    }
    // An http or https address counts only on this host and with no explicit port; any port text
    // refuses it.
    const bool web_form = (parsed->scheme() == "http" || parsed->scheme() == "https") &&
                          parsed->hostname() == "kivo-local.localhost" && parsed->port().empty();
    const bool local_origin = parsed->scheme() == LOCAL_SCHEME || web_form;
    if (!local_origin) {
        return false;
    }
    auto route = parse_local_route(parsed->pathname());
    // Static files, fonts and the font stylesheet are not pages, so their addresses are refused
    // even on the local origin.
    return route && (route->is<LocalRoute::Home>() || route->is<LocalRoute::New>() ||
                     route->is<LocalRoute::Open>() || route->is<LocalRoute::Document>());
}

// Every local response may be cached only after revalidation, and its stated type is kept as it
// is.
webshell::SchemeResponse local_response(int status, std::string_view content_type, std::string body) {
    return {status,
            {{"Content-Type", std::string(content_type)},
             {"Cache-Control", "no-cache"},
             {"X-Content-Type-Options", "nosniff"}},
            std::move(body)};
}

std::expected<std::string, std::string> read_page_text(const fs::path& path) {
    auto bytes = read_bytes(path);
    if (!bytes) {
        return std::unexpected(std::string(PAGE_ABSENT));
    }
    // A page that is not valid UTF-8 is treated like a missing one.
    if (!text::is_valid_utf8(*bytes)) {
        return std::unexpected(std::string(PAGE_ABSENT));
    }
    return std::move(*bytes);
}

std::string_view static_content_type(std::string_view relative_path) {
    auto slash = relative_path.find_last_of("/\\");
    auto name = slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
    auto dot = name.rfind('.');
    // The extension is taken after the last dot of the last component. A leading dot gives none,
    // as in ".css", while "static/a.min.js" gives "js".
    std::string_view extension = dot == std::string_view::npos || dot == 0 ? std::string_view() : name.substr(dot + 1);
    struct Type {
        std::string_view extension;
        std::string_view content_type;
    };
    static constexpr std::array<Type, 17> TYPES{{
        {"html", "text/html; charset=utf-8"},
        {"js", "application/javascript; charset=utf-8"},
        {"mjs", "application/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json; charset=utf-8"},
        {"map", "application/json; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"wasm", "application/wasm"},
        {"ttf", "font/ttf"},
    }};
    // The comparison is case-sensitive: "logo.PNG" finds no match and is served as
    // application/octet-stream.
    for (const auto& type : TYPES) {
        if (type.extension == extension) {
            return type.content_type;
        }
    }
    return "application/octet-stream";
}

void serve_local_request(webshell::App& app, webshell::SchemeRequest request,
                         std::shared_ptr<webshell::SchemeResponder> responder) {
    auto uri = split_request_uri(request.url);
    // The prefix is matched on the path alone, after the query and fragment are removed.
    if (uri.path.starts_with(FILE_SERVICE_PREFIX)) {
        // The file service waits on dialogs: it runs on a thread of its own, never joined.
        std::string label = request.window_label;
        try {
            // The thread keeps only a reference to app, which must stay alive until the request
            // has been answered.
            std::thread([&app, request = std::move(request), label, responder]() noexcept {
                serve_file_service(request, app, label, responder);
            }).detach();
        } catch (const std::system_error&) {
            // No thread could be started: the process ends.
            std::abort();
        }
        return;
    }
    // Answered and logged on the calling thread; file service requests never reach this log.
    auto response = answer(app, request, uri);
    log_request(response.status, request);
    responder->respond(std::move(response));
}

} // namespace kivo
