#pragma once
// Small operations on UTF-8 text that the launcher commands need. Pure; any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::text {

// The text without the characters of the Unicode White_Space property at both ends. Bytes that
// are not valid UTF-8 are never white space.
[[nodiscard]] std::string trim_white_space(std::string_view text);

// The first `count` code points of the text (all of it when it has fewer). A byte that does not
// start a valid sequence counts as one.
[[nodiscard]] std::string first_code_points(std::string_view text, std::size_t count);

} // namespace kivo::text
