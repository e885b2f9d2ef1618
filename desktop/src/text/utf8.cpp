/*
 * Byte-level UTF-8 helpers built on the header's decode_at: an ASCII test, validation, replacement
 * of ill-formed sequences with U+FFFD, decoding to code points, encoding a scalar, and two ways of
 * cutting a prefix. Each decoding loop advances by at least one byte, so every loop ends.
 */
#include "text/utf8.hpp"

namespace kivo::text {

namespace {

// A continuation byte has the bit pattern 10xxxxxx: for 0xA9, 0xA9 & 0xC0 is 0x80.
bool is_continuation(char byte) {
    return (static_cast<std::uint8_t>(byte) & 0xC0) == 0x80;
}

} // namespace

bool is_ascii(std::string_view text) noexcept {
    for (const char c : text) {
        if (static_cast<std::uint8_t>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

bool is_valid_utf8(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        const Decoded decoded = decode_at(text, i);
        if (decoded.error) {
            return false;
        }
        i += decoded.length;
    }
    return true;
}

std::string utf8_scrub(std::string_view text) {
    // Most texts (every URL typed in ASCII) are copied without being decoded.
    if (is_ascii(text)) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size());
    // Well-formed runs are copied whole.
    std::size_t copied = 0;
    for (std::size_t i = 0; i < text.size();) {
        const Decoded decoded = decode_at(text, i);
        if (decoded.error) {
            // Bytes are copied only when an error is met. For "a\xFFb", at i=1 "a" is appended,
            // then U+FFFD, and copied becomes 2; the tail "b" is appended after the loop.
            out.append(text, copied, i - copied);
            append_utf8(out, REPLACEMENT_CHARACTER);
            copied = i + decoded.length;
        }
        i += decoded.length;
    }
    out.append(text, copied);
    return out;
}

std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    // Reserves one slot per byte, the most code points the text can yield.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Decoded decoded = decode_at(text, i);
        out.push_back(decoded.code_point);
        i += decoded.length;
    }
    return out;
}

void append_utf8(std::string& out, char32_t scalar) {
    // The input is assumed to be a scalar value, and its range picks the length: U+00E9 is below
    // 0x800 and becomes 0xC3 0xA9.
    if (scalar < 0x80) {
        out.push_back(static_cast<char>(scalar));
    } else if (scalar < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else if (scalar < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    }
}

std::string first_code_points(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t taken = 0; taken < count && end < text.size(); ++taken) {
        const Decoded decoded = decode_at(text, end);
        // Unlike the decoder's maximal subpart, an error advances a single byte, so each
        // ill-formed byte counts as one code point.
        end += decoded.error ? 1 : decoded.length;
    }
    return std::string(text.substr(0, end));
}

std::string truncate_to_bytes(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) {
        return std::string(text);
    }
    std::size_t end = max_bytes;
    // text[end] exists because the text is longer than max_bytes. The cut moves back while the
    // byte after it is a continuation: "é" (C3 A9) with max_bytes 1 gives an empty string.
    while (end > 0 && is_continuation(text[end])) {
        --end;
    }
    return std::string(text.substr(0, end));
}

} // namespace kivo::text
