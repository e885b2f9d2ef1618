#pragma once
// The private scheme "kivo-local" of the local mode: the standalone pages with their two text
// substitutions, the static files beside them, the Office fonts style sheet and font files. File
// service requests ("/__fichier__/...") leave for a thread of their own.

#include "webshell/app.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kivo {

inline constexpr const char* LOCAL_SCHEME = "kivo-local";
// The address of the scheme's pages on this system.
inline constexpr std::string_view LOCAL_ORIGIN = "kivo-local://localhost";
// The address under which the reference platform's web view reaches the scheme.
inline constexpr std::string_view LOCAL_HTTP_ORIGIN = "http://kivo-local.localhost";

inline constexpr std::string_view PAGE_ABSENT = "Page absente de l'application.";

// What a path of the scheme designates.
struct LocalRoute {
    struct Home {};
    struct New {};
    struct Open {};
    // The document id, exactly as written in the path.
    struct Document {
        std::string id;
    };
    // "static" joined with the rest of the path, unchanged.
    struct Static {
        std::string relative_path;
    };
    struct OfficeCss {};
    struct Font {
        std::uint64_t index = 0;
    };
    using Variant = std::variant<Home, New, Open, Document, Static, OfficeCss, Font>;

    Variant value;

    template <typename T>
    [[nodiscard]] bool is() const {
        return std::holds_alternative<T>(value);
    }
};

// The route of a path, compared as raw text (no percent-decoding, case-sensitive), or none when
// the path is not found. Pure.
[[nodiscard]] std::optional<LocalRoute> parse_local_route(std::string_view path);

// Whether the address is one of the scheme's pages (home, new, open or a document), on the
// scheme itself or at its reference form "http://kivo-local.localhost" (no other port). Pure.
[[nodiscard]] bool is_local_page_address(std::string_view address);

// 36 bytes: hexadecimal digits of either case with "-" at positions 8, 13, 18 and 23.
[[nodiscard]] bool is_uuid(std::string_view text);

// A response with "Content-Type", "Cache-Control: no-cache" and "X-Content-Type-Options: nosniff".
[[nodiscard]] webshell::SchemeResponse local_response(int status, std::string_view content_type, std::string body);

// The whole file as UTF-8 text; fails when missing, unreadable or not valid UTF-8.
[[nodiscard]] std::expected<std::string, std::string> read_page_text(const std::filesystem::path& path);

// The content type of a static file, by the extension of its relative path.
[[nodiscard]] std::string_view static_content_type(std::string_view relative_path);

// The scheme handler. Answers through the responder exactly once: before it returns, except for
// file service requests, which the file service's own thread answers. Main thread.
void serve_local_request(webshell::App& app, webshell::SchemeRequest request,
                         std::shared_ptr<webshell::SchemeResponder> responder);

// The path and query of a request URI ("/" when it has no path; no query when there is no "?").
struct UriParts {
    std::string path;
    std::optional<std::string> query;
};
[[nodiscard]] UriParts split_request_uri(std::string_view uri);

} // namespace kivo
