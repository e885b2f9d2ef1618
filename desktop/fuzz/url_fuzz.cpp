// The URL parser, without and with a base: a serialised URL parses back to itself.
#include "fuzz_support.hpp"
#include "url/url.hpp"

using namespace kivo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::text_of(data, size);
    // The first line, when there is one, is a base address for the rest.
    const auto newline = text.find('\n');
    const auto input = newline == std::string_view::npos ? text : text.substr(newline + 1);
    std::optional<url::URL> base;
    if (newline != std::string_view::npos) {
        base = url::parse(text.substr(0, newline));
    }
    const url::URL* const bases[] = {nullptr, base ? &*base : nullptr};
    for (const url::URL* with : bases) {
        if (auto parsed = url::parse(input, with)) {
            const auto href = parsed->href();
            const auto again = url::parse(href);
            fuzz::require(again && again->href() == href, "a serialised URL parses back to itself");
            (void)parsed->origin().serialize();
            (void)parsed->host();
            (void)parsed->pathname();
        }
        if (!base) {
            break;
        }
    }
    return 0;
}
