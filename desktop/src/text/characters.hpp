#pragma once
// The character classes the program tests in UTF-8 text: Unicode's White_Space and ASCII white
// space, with trimming, and the control characters. An ill-formed sequence is none of them.
// Pure functions; any thread.

#include <string>
#include <string_view>

namespace kivo::text {

// Whether the code point has the Unicode White_Space property.
[[nodiscard]] constexpr bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Whether the code point is a C0 control (U+0000 to U+001F), DEL or a C1 control (U+0080 to U+009F).
[[nodiscard]] constexpr bool is_control(char32_t c) noexcept {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// A copy of the text without White_Space characters at its start.
[[nodiscard]] std::string trim_leading_white_space(std::string_view text);

// A copy of the text without White_Space characters at both ends.
[[nodiscard]] std::string trim_white_space(std::string_view text);

// ASCII white space: space, tab, line feed, line tabulation, form feed and carriage return.
inline constexpr std::string_view ASCII_WHITE_SPACE = " \t\n\v\f\r";

// The part of the text without the given ASCII characters at both ends, for formats whose white
// space is ASCII.
[[nodiscard]] std::string_view trim_ascii(std::string_view text,
                                          std::string_view characters = ASCII_WHITE_SPACE) noexcept;

// Whether the text holds a control character.
[[nodiscard]] bool has_control_character(std::string_view text) noexcept;

} // namespace kivo::text
