// The page title grammar: call marker, caller and unread count.
#include "fuzz_support.hpp"
#include "platform/attention.hpp"

using namespace kivo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto title = fuzz::text_of(data, size);
    const auto reading = read_title(title);
    fuzz::require(reading.call || !reading.caller, "a caller comes only with the call marker");
    const auto window_title = window_title_for(title);
    fuzz::require(!window_title.empty(), "a window always has a title");
    return 0;
}
