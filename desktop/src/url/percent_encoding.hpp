#pragma once
// Percent-encoding of the URL Standard: https://url.spec.whatwg.org/#percent-encoded-bytes

#include <string>
#include <string_view>

namespace kivo::url {

// The percent-encode sets, each a superset of the one before it, except where noted.
enum class EncodeSet {
    C0Control,       // C0 controls and code points above U+007E
    Fragment,        // C0 control set, space " < > `
    Query,           // C0 control set, space " # < >
    SpecialQuery,    // query set and '
    Path,            // query set, ? ^ ` { }
    Userinfo,        // path set, / : ; = @ [ \ ] |
    Component,       // userinfo set, $ % & + ,
    FormUrlencoded,  // component set, ! ' ( ) ~
};

// Whether the byte (an ASCII code point, or any byte of a non-ASCII one) is in the set.
[[nodiscard]] bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends the byte as "%XX" with upper-case hexadecimal digits.
void append_percent_encoded_byte(std::string& out, unsigned char byte);

enum class SpaceAsPlus { No, Yes };

// "UTF-8 percent-encode" each code point of the UTF-8 input that is in the set (invalid
// sequences are encoded as U+FFFD); with SpaceAsPlus::Yes a space becomes "+".
[[nodiscard]] std::string utf8_percent_encode(std::string_view input, EncodeSet set,
                                              SpaceAsPlus space_as_plus = SpaceAsPlus::No);

// https://url.spec.whatwg.org/#percent-decode: bytes to bytes; a "%" not followed by two
// hexadecimal digits stays as it is.
[[nodiscard]] std::string percent_decode(std::string_view input);

} // namespace kivo::url
