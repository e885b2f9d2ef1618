// Minisign public keys and signatures: the input is a key and a signature separated by a NUL
// byte; what parses is verified against the rest of the input.
#include "fuzz_support.hpp"
#include "platform/update/minisign.hpp"

using namespace kivo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::text_of(data, size);
    const auto split = text.find('\0');
    const auto key_text = text.substr(0, split);
    const auto signature_text = split == std::string_view::npos ? text : text.substr(split + 1);
    const auto key = update::parse_public_key(key_text);
    const auto signature = update::parse_signature(signature_text);
    (void)update::base64_decode(key_text);
    if (key && signature) {
        (void)update::verify(*key, *signature, text);
    }
    return 0;
}
