// The single-instance hand-over message, one line of JSON: what the running copy accepts is what a
// new start with those arguments would have sent.
#include "fuzz_support.hpp"
#include "webshell/single_instance.hpp"

using namespace kivo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto accepted = webshell::parse_hand_over(fuzz::text_of(data, size));
    if (!accepted) {
        return 0;
    }
    const auto& [arguments, working_directory] = *accepted;
    const auto sent = webshell::hand_over_message(arguments, working_directory);
    const auto again = webshell::parse_hand_over(sent);
    fuzz::require(again.has_value(), "a sent hand-over is accepted");
    fuzz::require(*again == *accepted, "a hand-over reads back as it was sent");
    return 0;
}
