// Deep links: a link that is accepted gives a platform path.
#include "app/deep_link.hpp"
#include "fuzz_support.hpp"

using namespace kivo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (const auto path = parse_deep_link(fuzz::text_of(data, size))) {
        fuzz::require(path->starts_with('/'), "a platform path begins with a slash");
    }
    return 0;
}
