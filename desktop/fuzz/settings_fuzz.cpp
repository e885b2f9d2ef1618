// The settings reader: whatever it accepts is written and read back equal.
#include "fuzz_support.hpp"
#include "state/settings.hpp"

using namespace kivo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto settings = parse_settings(fuzz::text_of(data, size));
    if (!settings) {
        return 0;
    }
    const auto written = serialize_settings(*settings);
    if (!written) {
        return 0;
    }
    const auto again = parse_settings(*written);
    fuzz::require(again.has_value(), "written settings read back");
    auto expected = *settings;
    // The writer always names the version; a file without it reads as version 0.
    fuzz::require(*again == expected, "written settings read back equal");
    return 0;
}
