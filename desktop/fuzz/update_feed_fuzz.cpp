// The update feed: a body that announces a release gives an https package address.
#include "fuzz_support.hpp"
#include "platform/update/updater.hpp"

using namespace kivo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The options are built once and reused for every input, and only the current version is set.
    static const auto options = [] {
        update::UpdaterOptions made;
        made.current_version = "0.2.4";
        return made;
    }();
    const auto record = update::read_update_feed(options, "https://kivo.example/mises-a-jour/latest.json",
                                                 fuzz::text_of(data, size));
    // Three outcomes are checked differently. An error must say why. An accepted body with no
    // release is not checked. A release must have an https package address and a version without a
    // leading "v".
    if (!record) {
        fuzz::require(!record.error().empty(), "a refusal says why");
    } else if (*record) {
        fuzz::require((*record)->package_url().starts_with("https://"), "a package comes over https");
        fuzz::require(!(*record)->version().starts_with('v'), "the version is read without its v");
    }
    return 0;
}
