#pragma once
// Environment variables of the process.
//
// Thread: any (nothing in the program changes its own environment after start).

#include <optional>
#include <string>
#include <string_view>

namespace kivo::os {

// The value of the variable as UTF-8 text; none when it is not set. On Windows a value that is not
// valid UTF-16 counts as not set. A variable set to the empty text gives the empty text.
[[nodiscard]] std::optional<std::string> environment_variable(std::string_view name);

} // namespace kivo::os
