// The server address normal form: a normalised address normalises to itself.
#include "fuzz_support.hpp"
#include "state/server_address.hpp"

using namespace kivo;

// A refusal must carry a reason. An accepted address must be a fixed point: normalising its href
// again must succeed and give the same href.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto normalized = normalize_server_address(fuzz::text_of(data, size));
    if (!normalized) {
        fuzz::require(!normalized.error().empty(), "a refusal says why");
        return 0;
    }
    const auto href = normalized->href();
    const auto again = normalize_server_address(href);
    fuzz::require(again && again->href() == href, "a normalised address normalises to itself");
    (void)server_display_label(*normalized);
    return 0;
}
