/*
 * Answers the shell's asset-scheme requests from the catalogue. asset_key_for_path turns a request
 * path into a catalogue key, and find_page tries that key and its fallbacks down to the root page.
 * asset_media_type picks the type from the file's first bytes, or else from its extension. For
 * HTML, policy_with_hashes adds the catalogue's hashes to the policy text. asset_response ties
 * these together and keeps no state between calls.
 */
#include "configuration/asset_response.hpp"

#include "text/characters.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace kivo::context {

namespace {

// The key that every request falls back to, and the key for an empty or all-slash path.
constexpr std::string_view ROOT_PAGE = "/index.html";
// Compared exactly against the chosen type to decide whether the policy header is sent.
constexpr std::string_view HTML_TYPE = "text/html";

// Returns -1 for a non-hexadecimal character, so callers test for >= 0 before using the value; 'b'
// and 'B' both give 11.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Decodes "%XX" escapes; a "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The escape needs two characters after the '%': for "%4" at the end, i + 2 equals the
        // size and the '%' is copied as is, while "%2F" becomes '/' and i skips the two digits.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Casts through unsigned char so that bytes above 127 are valid arguments to tolower.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The size check comes first, so a short file is never read past its end; offset lets a signature
// match further in, as WebP's does at byte 8.
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix, std::size_t offset = 0) {
    if (bytes.size() < offset + prefix.size()) {
        return false;
    }
    return std::equal(prefix.begin(), prefix.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// An HTML document opens, after white space and a byte-order mark, with a doctype or an html tag.
bool looks_like_html(std::span<const std::uint8_t> bytes) {
    // Skips a byte-order mark and then leading white space, and lowercases at most 16 bytes,
    // enough for "<!doctype html", so "<!DOCTYPE HTML>" matches. A file of only white space leaves
    // an empty head and is not HTML.
    std::size_t at = starts_with(bytes, "\xEF\xBB\xBF") ? 3 : 0;
    while (at < bytes.size() && std::isspace(bytes[at]) != 0) {
        ++at;
    }
    const std::size_t length = std::min<std::size_t>(bytes.size() - at, 16);
    const std::string head = lower(std::string_view(reinterpret_cast<const char*>(bytes.data()) + at, length));
    return head.starts_with("<!doctype html") || head.starts_with("<html");
}

// Signatures are tried in order and the first match wins; HTML comes last because it is the only
// check that skips leading bytes.
std::optional<std::string_view> sniffed_type(std::span<const std::uint8_t> bytes) {
    if (starts_with(bytes, "\x89PNG\r\n\x1A\n")) {
        return "image/png";
    }
    if (starts_with(bytes, "\xFF\xD8\xFF")) {
        return "image/jpeg";
    }
    if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) {
        return "image/gif";
    }
    if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) {
        return "image/webp";
    }
    // Built with an explicit length because a literal holding zero bytes would otherwise end at
    // its first zero.
    if (starts_with(bytes, std::string_view("\0\0\1\0", 4))) {
        return "image/x-icon";
    }
    if (starts_with(bytes, "%PDF-")) {
        return "application/pdf";
    }
    if (starts_with(bytes, "wOFF")) {
        return "font/woff";
    }
    if (starts_with(bytes, "wOF2")) {
        return "font/woff2";
    }
    if (looks_like_html(bytes)) {
        return HTML_TYPE;
    }
    return std::nullopt;
}

struct ExtensionType {
    std::string_view extension;
    std::string_view type;
};

// Lowercase extensions without the dot, found by a linear search after the key's extension has
// been lowercased.
constexpr std::array<ExtensionType, 21> EXTENSION_TYPES{{
    {"html", "text/html"},       {"htm", "text/html"},          {"js", "text/javascript"},
    {"mjs", "text/javascript"},  {"css", "text/css"},           {"json", "application/json"},
    {"map", "application/json"}, {"svg", "image/svg+xml"},      {"png", "image/png"},
    {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},        {"gif", "image/gif"},
    {"webp", "image/webp"},      {"ico", "image/x-icon"},       {"txt", "text/plain"},
    {"woff", "font/woff"},       {"woff2", "font/woff2"},       {"ttf", "font/ttf"},
    {"otf", "font/otf"},         {"wasm", "application/wasm"},  {"xml", "application/xml"},
}};

// A directive's name is its text up to the first space or tab, lowercased, so "Script-Src 'self'"
// gives "script-src".
std::string directive_name(std::string_view directive) {
    return lower(directive.substr(0, directive.find_first_of(" \t")));
}

// Tries up to four keys in order: for "/docs" they are "/docs", "/docs.html", "/docs/index.html"
// and "/index.html", and for "/docs/" the ".html" guess is skipped. served receives the key that
// matched, and that key later picks the type and the page's hashes.
std::optional<std::vector<std::uint8_t>> find_page(const AssetCatalog& catalog, const std::string& key,
                                                   std::string& served) {
    std::vector<std::string> candidates{key};
    const bool folder = key.ends_with("/");
    const std::string base = folder ? key.substr(0, key.size() - 1) : key;
    if (!folder) {
        candidates.push_back(base + ".html");
    }
    candidates.push_back(base + "/index.html");
    candidates.emplace_back(ROOT_PAGE);
    for (const std::string& candidate : candidates) {
        if (auto bytes = catalog.get_asset(candidate)) {
            served = candidate;
            return bytes;
        }
    }
    return std::nullopt;
}

} // namespace

// Cuts at the first '?' or '#' before decoding, so an encoded "%3F" stays part of the name:
// "/a%3Fb?x=1" gives "/a?b". Backslashes are replaced after decoding and all leading slashes
// collapse to one, so two backslashes before "docs" give "/docs".
std::string asset_key_for_path(std::string_view request_path) {
    request_path = request_path.substr(0, request_path.find_first_of("?#"));
    std::string path = percent_decode(request_path);
    std::replace(path.begin(), path.end(), '\\', '/');
    const std::size_t first = path.find_first_not_of('/');
    if (first == std::string::npos) {
        return std::string(ROOT_PAGE);
    }
    path.erase(0, first);
    path.insert(path.begin(), '/');
    return path;
}

std::string asset_media_type(std::string_view key, std::span<const std::uint8_t> bytes) {
    // Content wins over the name: a file named "page.js" that opens with "<html" is served as
    // HTML.
    if (auto type = sniffed_type(bytes)) {
        return std::string(*type);
    }
    // The extension comes from the last path segment only, so the dot in "/v1.2/readme" is ignored
    // and the type falls to the default.
    const std::size_t slash = key.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        const std::string extension = lower(name.substr(dot + 1));
        for (const ExtensionType& entry : EXTENSION_TYPES) {
            if (entry.extension == extension) {
                return std::string(entry.type);
            }
        }
    }
    return "application/octet-stream";
}

std::string policy_with_hashes(std::string_view csp, const std::vector<CspHashEntry>& hashes) {
    std::vector<std::string> directives;
    // Splits on ';', and start may reach the size so the text after the last ';' is kept; empty
    // pieces after trimming, as from "a;;b" or a trailing ';', are dropped.
    for (std::size_t start = 0; start <= csp.size();) {
        const std::size_t end = std::min(csp.find(';', start), csp.size());
        std::string directive(text::trim_ascii(csp.substr(start, end - start)));
        if (!directive.empty()) {
            directives.push_back(std::move(directive));
        }
        start = end + 1;
    }

    // Appends every hash of one kind, each after a space, to the named directive; with no hash of
    // that kind the policy is left unchanged.
    const auto add = [&](std::string_view name, CspHashKind kind) {
        std::string sources;
        for (const CspHashEntry& entry : hashes) {
            if (entry.kind == kind) {
                sources += " ";
                sources += entry.source;
            }
        }
        if (sources.empty()) {
            return;
        }
        // Only the first directive with a matching name receives the sources.
        for (std::string& directive : directives) {
            if (directive_name(directive) == name) {
                directive += sources;
                return;
            }
        }
        // Without the directive the default sources applied; keep them beside the hashes.
        std::string added(name);
        // Example: with "default-src 'self'" and no script-src, a script hash 'sha256-x' adds
        // "script-src 'self' 'sha256-x'" at the end.
        for (const std::string& directive : directives) {
            if (directive_name(directive) == "default-src") {
                added += directive.substr(std::string_view("default-src").size());
            }
        }
        directives.push_back(added + sources);
    };
    // Scripts are handled before styles, so an appended script-src precedes an appended style-src.
    add("script-src", CspHashKind::script);
    add("style-src", CspHashKind::style);

    // Rejoins the directives with "; ", so spacing around separators comes out in one form
    // whatever the input used.
    std::string policy;
    for (const std::string& directive : directives) {
        if (!policy.empty()) {
            policy += "; ";
        }
        policy += directive;
    }
    return policy;
}

AssetResponse asset_response(const AssetCatalog& catalog, std::string_view request_path, std::string_view csp) {
    AssetResponse response;
    std::string served;
    auto bytes = find_page(catalog, asset_key_for_path(request_path), served);
    // Reached only when every candidate, "/index.html" included, is absent or fails to decompress;
    // body and key stay empty.
    if (!bytes) {
        response.status = 404;
        response.mime = "text/plain";
        response.headers.emplace_back("Content-Type", response.mime);
        return response;
    }
    response.key = served;
    response.mime = asset_media_type(served, *bytes);
    response.headers.emplace_back("Content-Type", response.mime);
    // The header goes only on HTML, and its hashes are looked up by the served key rather than the
    // requested one, so a fallback to "/index.html" carries the root page's hashes.
    if (response.mime == HTML_TYPE) {
        response.headers.emplace_back("Content-Security-Policy",
                                      policy_with_hashes(csp, catalog.page_csp_hashes(served)));
    }
    response.body = std::move(*bytes);
    return response;
}

} // namespace kivo::context
