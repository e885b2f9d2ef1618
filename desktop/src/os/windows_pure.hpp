#pragma once
// The parts of the Windows system services that need no Windows: command-line quoting, the
// registry values of the deep-link registration, the conversion of the icon's pixels and of the
// system time. They are compiled on every platform so that they are tested everywhere; the code
// in os/windows calls them.
//
// Thread: any; every function is pure.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "os/time.hpp"

namespace kivo::os::windows {

// Quotes one argument so that the Windows command-line parser (CommandLineToArgvW and the C
// runtime's) gives it back unchanged: left as it is when it is not empty and holds no space, tab,
// line feed, vertical tab or double quote; otherwise put in double quotes, with every backslash
// run before a double quote or before the closing quote doubled and every double quote escaped.
[[nodiscard]] std::string quote_argument(std::string_view argument);

// The command line of a program and its arguments: the program name (in double quotes when it
// holds a space or tab; it never holds a double quote) followed by each argument quoted by
// `quote_argument`, separated by single spaces.
[[nodiscard]] std::string command_line(std::string_view program, std::span<const std::string> arguments);

// One string value to write below HKEY_CURRENT_USER.
struct RegistryValue {
    std::string key;  // path below HKEY_CURRENT_USER, "\" separated
    std::string name; // empty for the key's default value
    std::string data; // written as REG_SZ

    friend bool operator==(const RegistryValue&, const RegistryValue&) = default;
};

// The values that register a program as the handler of a URL scheme for the current user, in the
// order they are written (program path and scheme in UTF-8):
//   Software\Classes\<scheme>                        (default)      "URL:<scheme> protocol"
//   Software\Classes\<scheme>                        "URL Protocol" ""
//   Software\Classes\<scheme>\DefaultIcon            (default)      "<program>,0"
//   Software\Classes\<scheme>\shell\open\command     (default)      "\"<program>\" \"%1\""
[[nodiscard]] std::vector<RegistryValue> url_scheme_registry_values(std::string_view scheme,
                                                                    std::string_view program_path);

// Turns the 32-bit colour pixels read from an icon (blue, green, red, alpha; 4 bytes each) into
// red, green, blue, alpha. When every alpha byte is 0 (an icon without transparency data) the
// mask decides instead: `read_mask` is called once for the mask's pixels (same layout), and each
// pixel up to the smaller of the two pixel counts becomes opaque (255) where the first byte of its
// mask pixel is 0 and transparent (0) otherwise. `read_mask` is not called when some alpha byte is
// not 0. None when the mask is needed and `read_mask` gives none.
[[nodiscard]] std::optional<std::vector<std::uint8_t>>
icon_pixels_to_rgba(std::vector<std::uint8_t> bgra,
                    const std::function<std::optional<std::vector<std::uint8_t>>()>& read_mask);

// A FILETIME value (100-nanosecond intervals since 1601-01-01 00:00:00 UTC) as Unix time.
[[nodiscard]] SystemTime filetime_to_system_time(std::uint64_t filetime);

// The size of the default window icon: the system's large-icon size, 32 when it reports 0 or less.
[[nodiscard]] constexpr std::uint32_t icon_size_or_default(int metric) {
    return metric > 0 ? static_cast<std::uint32_t>(metric) : 32u;
}

} // namespace kivo::os::windows
