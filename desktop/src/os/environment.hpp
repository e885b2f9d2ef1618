#pragma once
// Environment variables of the process.
//
// Thread: any (nothing in the program changes its own environment after start).

#include <optional>
#include <string>
#include <string_view>

namespace kivo::os {

// The value of the variable as UTF-8 text; none when it is not set or its value is not valid text
// (not UTF-8 on Linux, not UTF-16 on Windows). A variable set to the empty text gives the empty text.
[[nodiscard]] std::optional<std::string> environment_variable(std::string_view name);

// Whether the variable is set, whatever its value (the empty text and invalid text included).
[[nodiscard]] bool has_environment_variable(std::string_view name);

} // namespace kivo::os
