// The local scheme's request address: path and query split, then the route of the path.
#include "fuzz_support.hpp"
#include "local/local_scheme.hpp"

using namespace kivo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto uri = fuzz::text_of(data, size);
    const auto parts = split_request_uri(uri);
    fuzz::require(!parts.path.empty(), "a request always has a path");
    (void)parse_local_route(parts.path);
    (void)parse_local_route(uri);
    (void)is_uuid(uri);
    return 0;
}
