// The discovery body, the document read from it and the verdict written as the probe's reply.
#include "fuzz_support.hpp"
#include "launcher/probe.hpp"

#include <nlohmann/json.hpp>

using namespace kivo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto document = parse_discovery_body(fuzz::text_of(data, size));
    for (const bool status_2xx : {true, false}) {
        auto result = discovery_verdict("https://kivo.example/", status_2xx, document, 12);
        std::string buffer;
        if (serialize_probe_result(result, buffer)) {
            fuzz::require(nlohmann::json::accept(buffer), "the probe's reply is JSON");
        }
    }
    return 0;
}
