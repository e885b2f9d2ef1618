// The URL parser, without and with a base: no crash, no sanitizer report, and a serialised URL
// parses back to itself.
#include "url/url.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The first line, when there is one, is a base address for the rest.
    const auto newline = text.find('\n');
    const auto input = newline == std::string_view::npos ? text : text.substr(newline + 1);
    std::optional<kivo::url::URL> base;
    if (newline != std::string_view::npos) {
        base = kivo::url::parse(text.substr(0, newline));
    }
    const kivo::url::URL* const bases[] = {nullptr, base ? &*base : nullptr};
    for (const kivo::url::URL* with : bases) {
        auto parsed = kivo::url::parse(input, with);
        if (!parsed) {
            continue;
        }
        const auto href = parsed->href();
        auto again = kivo::url::parse(href);
        if (!again || again->href() != href) {
            std::abort();
        }
        (void)parsed->origin();
        if (!with) {
            break;
        }
    }
    return 0;
}
