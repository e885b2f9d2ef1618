#pragma once
// UTF-8 helpers shared by the URL parser, the host parser and the form encoding.

#include <string>
#include <string_view>

namespace kivo::url {

// "UTF-8 decode without BOM", re-encoded: the input with every ill-formed sequence replaced by
// U+FFFD (one per maximal subpart, as the Encoding Standard's decoder does). A byte-order mark
// stays. Well-formed input comes back unchanged.
[[nodiscard]] std::string utf8_scrub(std::string_view input);

// Whether every byte is below 0x80.
[[nodiscard]] bool is_ascii(std::string_view input);

// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t code_point);

} // namespace kivo::url
