/*
 * Percent-encodes and decodes URL components byte by byte. utf8_percent_encode scrubs the input to
 * valid UTF-8, tests each byte with in_encode_set and writes members as "%XX", while
 * percent_decode reverses this and leaves malformed escapes as they are. The encode sets nest:
 * each case tests the set it extends, then adds its own characters.
 */
#include "url/percent_encoding.hpp"

#include "text/utf8.hpp"

namespace kivo::url {

namespace {

// Returns a hexadecimal digit's value in either case, or -1, so callers reject a non-digit with
// one sign test.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

bool in_encode_set(unsigned char byte, EncodeSet set)
{
    // "The C0 control percent-encode set are the C0 controls and all code points greater than
    // U+007E (~)." Every byte of a non-ASCII code point's UTF-8 form is 0x80 or above.
    if (byte < 0x20 || byte > 0x7E)
        return true;
    const char c = static_cast<char>(byte);
    // Only printable ASCII, 0x20 to 0x7E, gets here, so only the characters each set adds are left
    // to check.
    switch (set) {
    case EncodeSet::C0Control:
        return false;
    case EncodeSet::Fragment:
        return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
        return in_encode_set(byte, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
        return in_encode_set(byte, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
        return in_encode_set(byte, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@'
            || (c >= '[' && c <= ']') || c == '|';
    case EncodeSet::Component:
        return in_encode_set(byte, EncodeSet::Userinfo) || (c >= '$' && c <= '&') || c == '+' || c == ',';
    case EncodeSet::FormUrlencoded:
        return in_encode_set(byte, EncodeSet::Component) || c == '!' || (c >= '\'' && c <= ')') || c == '~';
    }
    // Reached only for a value outside the enumerators, which is treated as encoded.
    return true;
}

void append_percent_encoded_byte(std::string& out, unsigned char byte)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    out.push_back('%');
    // The high nibble gives the first digit: 0xE9 splits into 14 and 9, giving "%E9".
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0xF]);
}

std::string utf8_percent_encode(std::string_view input, EncodeSet set, SpaceAsPlus space_as_plus)
{
    const std::string scrubbed = text::utf8_scrub(input);
    std::string out;
    out.reserve(scrubbed.size());
    for (unsigned char byte : scrubbed) {
        // Tested before the set, so a space becomes "+" even though every set but C0Control
        // contains it.
        if (space_as_plus == SpaceAsPlus::Yes && byte == ' ')
            out.push_back('+');
        else if (in_encode_set(byte, set))
            append_percent_encoded_byte(out, byte);
        else
            out.push_back(static_cast<char>(byte));
    }
    return out;
}

std::string percent_decode(std::string_view input)
{
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        // Needs two characters after the "%": "%41" at index 0 passes 2 < 3 and becomes 'A', while
        // a trailing "%4" is copied as it is.
        if (input[i] == '%' && i + 2 < input.size()) {
            const int high = hex_value(input[i + 1]);
            const int low = hex_value(input[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                // With the loop's ++i this steps past all three characters of the escape.
                i += 2;
                continue;
            }
        }
        out.push_back(input[i]);
    }
    return out;
}

} // namespace kivo::url
