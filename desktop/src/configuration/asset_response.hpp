#pragma once
// What the shell's asset service answers for a request of its own scheme: the key formed from
// the request path, the file from the catalogue, its media type, and on HTML responses the
// content security policy with the catalogue's hashes. A pure function, callable on any thread.

#include "configuration/assets.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::context {

struct AssetResponse {
    int status = 200;
    // The media type, also present as "Content-Type" in `headers`.
    std::string mime;
    // Response headers in order: "Content-Type", then "Content-Security-Policy" on HTML.
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::uint8_t> body;
    // The catalogue key that was served (empty on 404).
    std::string key;
};

// Forms the key for a request path (the path part of the address, without query or fragment;
// percent escapes are decoded): backslashes become "/", one leading "/", the empty path and "/"
// mean "/index.html".
[[nodiscard]] std::string asset_key_for_path(std::string_view request_path);

// The media type of a file: from its first bytes where they are recognisable (PNG, JPEG, GIF,
// WebP, ICO, PDF, WOFF/WOFF2, HTML), otherwise from the key's extension, otherwise
// "application/octet-stream".
[[nodiscard]] std::string asset_media_type(std::string_view key, std::span<const std::uint8_t> bytes);

// The policy text with the page's hash entries added: script entries at the end of the
// "script-src" directive, style entries at the end of "style-src" (a directive is appended when the
// policy lacks it).
[[nodiscard]] std::string policy_with_hashes(std::string_view csp, const std::vector<CspHashEntry>& hashes);

// Answers a request: the formed key, else the key with ".html" added, else the folder's
// "index.html", else the root page "/index.html"; 404 with an empty body only when even the root
// page is missing (an empty catalogue). HTML responses carry the policy with
// `catalog.page_csp_hashes(served key)` added.
[[nodiscard]] AssetResponse asset_response(const AssetCatalog& catalog, std::string_view request_path,
                                           std::string_view csp);

} // namespace kivo::context
