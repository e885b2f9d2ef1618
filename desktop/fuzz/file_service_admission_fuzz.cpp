// What the file service reads of a request before it acts: the Origin header, the page of the
// requesting web view and the request address with its query. The input is the three texts
// separated by NUL bytes.
#include "fuzz_support.hpp"
#include "local/file_service.hpp"
#include "local/local_scheme.hpp"
#include "url/url.hpp"

#include <array>
#include <string>

using namespace kivo;

// Splits the input at the first two NULs into origin, page and address. The last part keeps any
// further NULs, and missing parts are empty because the start is clamped to the text's size; e.g.
// "o\0p" gives origin "o", page "p" and address "".
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::text_of(data, size);
    std::array<std::string_view, 3> parts{};
    std::size_t start = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto end = i + 1 == parts.size() ? std::string_view::npos : text.find('\0', start);
        parts[i] = text.substr(std::min(start, text.size()), end == std::string_view::npos ? std::string_view::npos
                                                                                          : end - start);
        start = end == std::string_view::npos ? text.size() : end + 1;
    }
    const auto [origin, page, address] = parts;

    // An admitted Origin must be tab or printable ASCII only, and must be empty, of the local
    // scheme or start with "http".
    if (origin_allowed(std::string(origin))) {
        for (const char c : origin) {
            fuzz::require(c == '\t' || (c >= 0x20 && c < 0x7F), "an admitted Origin is header text");
        }
        fuzz::require(origin.empty() || origin.starts_with("kivo-local://") || origin.starts_with("http"),
                      "an admitted Origin is a local one");
    }
    // A page recognised as local must parse as a URL, and it must be either on the kivo-local
    // scheme or on the host kivo-local.localhost.
    if (is_local_page_address(page)) {
        const auto parsed = url::parse(page);
        fuzz::require(parsed.has_value(), "a local page's address is an address");
        fuzz::require(parsed->scheme() == "kivo-local" || parsed->hostname() == "kivo-local.localhost",
                      "a local page is on the local host");
    }
    // The request is built only so that the query reader, the URI splitter and the route parser
    // run on the fuzzed texts. Their results are discarded, so these calls only check that the
    // parsers return.
    webshell::SchemeRequest request;
    request.url = std::string(address);
    request.method = "POST";
    request.headers = {{"Origin", std::string(origin)}};
    request.page_url = std::string(page);
    (void)query_param(request, "fichier");
    (void)query_param(request, "modifie");
    const auto uri = split_request_uri(address);
    (void)parse_local_route(uri.path);
    return 0;
}
