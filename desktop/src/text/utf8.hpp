#pragma once
// UTF-8: the program's one decoder, validation, replacement of ill-formed sequences, encoding of a
// scalar value, and cutting by code points. Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::text {

inline constexpr char32_t REPLACEMENT_CHARACTER = U'\uFFFD';

// One step of the UTF-8 decoder of https://encoding.spec.whatwg.org/#utf-8-decoder.
struct Decoded {
    // The scalar value, or U+FFFD for an error.
    char32_t code_point;
    // The bytes read: the whole sequence, or for an error its maximal subpart (the longest start
    // of a well-formed sequence found there, at least one byte). The next step starts after them,
    // so the byte that broke a sequence is read again as the start of the next one.
    std::size_t length;
    bool error;
};

// Decodes the sequence that starts at `offset` (less than the size of the text). Overlong forms,
// surrogates, values above U+10FFFF and truncated sequences are errors.
[[nodiscard]] constexpr Decoded decode_at(std::string_view text, std::size_t offset) noexcept {
    const auto lead = static_cast<std::uint8_t>(text[offset]);
    if (lead < 0x80) {
        return {lead, 1, false};
    }
    std::size_t needed = 0;
    char32_t value = 0;
    // The second byte's range is narrowed for the leads whose other forms would be overlong, a
    // surrogate or above U+10FFFF; every further byte is 80 to BF.
    std::uint8_t lower = 0x80;
    std::uint8_t upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        value = lead & 0x0F;
        lower = lead == 0xE0 ? 0xA0 : 0x80;
        upper = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        value = lead & 0x07;
        lower = lead == 0xF0 ? 0x90 : 0x80;
        upper = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return {REPLACEMENT_CHARACTER, 1, true};
    }
    for (std::size_t seen = 0; seen < needed; ++seen) {
        const std::size_t at = offset + 1 + seen;
        if (at >= text.size() || static_cast<std::uint8_t>(text[at]) < lower ||
            static_cast<std::uint8_t>(text[at]) > upper) {
            return {REPLACEMENT_CHARACTER, 1 + seen, true};
        }
        value = (value << 6) | (static_cast<std::uint8_t>(text[at]) & 0x3F);
        lower = 0x80;
        upper = 0xBF;
    }
    return {value, needed + 1, false};
}

// Whether every byte is below 0x80.
[[nodiscard]] bool is_ascii(std::string_view text) noexcept;

// Whether the decoder reads the text without an error.
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

// "UTF-8 decode without BOM", re-encoded: the text with each error replaced by U+FFFD. A byte-order
// mark stays. Well-formed text comes back unchanged.
[[nodiscard]] std::string utf8_scrub(std::string_view text);

// The code points of the text, U+FFFD for each error.
[[nodiscard]] std::u32string decode_utf8(std::string_view text);

// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t scalar);

// The first `count` code points of the text (all of it when it has fewer). Each byte of an
// ill-formed sequence counts as one.
[[nodiscard]] std::string first_code_points(std::string_view text, std::size_t count);

// The longest start of the text of at most `max_bytes` bytes that does not end inside a sequence:
// the cut moves back over continuation bytes (80 to BF).
[[nodiscard]] std::string truncate_to_bytes(std::string_view text, std::size_t max_bytes);

} // namespace kivo::text
