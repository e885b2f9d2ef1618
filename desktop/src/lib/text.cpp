/*
 * Decodes UTF-8 one code point at a time with strict validation, and both public functions walk
 * the text with that decoder. Any byte that starts no valid sequence is stepped over as a single
 * unit. Trimming keeps the span from the first to the last unit that is not white space, while
 * taking code points cuts the text after `count` steps. Both results are byte-exact substrings of
 * the input.
 */
#include "lib/text.hpp"

#include <cstdint>
#include <optional>

namespace kivo::text {

namespace {

struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// The code point that starts at the offset, or none for a byte that starts no valid sequence.
std::optional<Decoded> decode_at(std::string_view text, std::size_t offset) {
    // The caller must pass an offset below text.size(). Later bytes are read only after the length
    // check below.
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[offset + i]); };
    const auto lead = byte(0);
    std::size_t length = 0;
    char32_t value = 0;
    if (lead < 0x80) {
        return Decoded{lead, 1};
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
    } else {
        return std::nullopt;
    }
    if (offset + length > text.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return std::nullopt;
        }
        // For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, which is "é" with length 2.
        value = (value << 6) | (byte(i) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not valid.
    if ((length == 3 && value < 0x800) || (length == 4 && (value < 0x10000 || value > 0x10FFFF)) ||
        (value >= 0xD800 && value <= 0xDFFF)) {
        // For example, E0 80 80 decodes to 0 (overlong) and ED A0 80 decodes to 0xD800 (a
        // surrogate); both are rejected here.
        return std::nullopt;
    }
    return Decoded{value, length};
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

} // namespace

std::string trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool content = false;
    for (std::size_t offset = 0; offset < text.size();) {
        auto decoded = decode_at(text, offset);
        const std::size_t length = decoded ? decoded->length : 1;
        if (!decoded || !is_white_space(decoded->code_point)) {
            if (!content) {
                begin = offset;
                content = true;
            }
            // end tracks the last non-white unit. In "  a b  ", begin is 2 and end is 5, giving "a
            // b". Text that is empty or all white space yields an empty string.
            end = offset + length;
        }
        offset += length;
    }
    return content ? std::string(text.substr(begin, end - begin)) : std::string();
}

std::string first_code_points(std::string_view text, std::size_t count) {
    std::size_t offset = 0;
    for (std::size_t taken = 0; taken < count && offset < text.size(); ++taken) {
        auto decoded = decode_at(text, offset);
        // The offset never passes text.size(), because a sequence is only accepted when it fits.
        // For example, "é!" with count 1 keeps 2 bytes.
        offset += decoded ? decoded->length : 1;
    }
    return std::string(text.substr(0, offset));
}

} // namespace kivo::text
