/*
 * Builds Windows command lines, the registry values of a URL-scheme registration, RGBA icon pixels
 * and Unix times from FILETIME counts, with the standard library alone.
 */
#include "os/windows_pure.hpp"

#include <algorithm>
#include <cassert>

namespace kivo::os::windows {

// Example: a\"b holds a quote, so it becomes "a\\\"b": the backslash before the quote turns into
// three, which the parser reads as one backslash and a literal quote; the empty argument becomes
// "".
std::string quote_argument(std::string_view argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        return std::string(argument);
    }
    // The parser reads 2n backslashes before a double quote as n backslashes and the quote as a
    // delimiter, 2n+1 backslashes as n backslashes and a literal quote; backslashes elsewhere are
    // literal.
    std::string quoted = "\"";
    // A backslash run is only written once the next character is known, because its length depends
    // on whether a quote follows.
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            quoted.append(backslashes * 2 + 1, '\\');
        } else {
            quoted.append(backslashes, '\\');
        }
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(backslashes * 2, '\\');
    quoted.push_back('"');
    return quoted;
}

// Example: reg with query, HKCR\x, /v and URL Protocol gives: reg query HKCR\x /v "URL Protocol".
std::string command_line(std::string_view program, std::span<const std::string> arguments) {
    // The program name is read up to the next double quote, without backslash escapes.
    assert(program.find('"') == std::string_view::npos);
    // Only a space or tab makes the name need quotes; backslashes in it stay as they are, since
    // the name is read without escapes.
    const bool quoted = program.find_first_of(" \t") != std::string_view::npos;
    std::string line;
    if (quoted) {
        line += '"';
    }
    line += program;
    if (quoted) {
        line += '"';
    }
    for (const auto& argument : arguments) {
        line += ' ';
        line += quote_argument(argument);
    }
    return line;
}

std::vector<RegistryValue> url_scheme_registry_values(std::string_view scheme,
                                                      std::string_view program_path) {
    // Below HKEY_CURRENT_USER this key registers the scheme for the current user alone.
    const std::string key = "Software\\Classes\\" + std::string(scheme);
    const std::string program(program_path);
    // Order matters for the writer, which stops at the first failure; "%1" is replaced by the
    // link, and both quote pairs keep a path or link with spaces as one argument.
    return {
        {key, "", "URL:" + std::string(scheme) + " protocol"},
        {key, "URL Protocol", ""},
        {key + "\\DefaultIcon", "", program + ",0"},
        {key + "\\shell\\open\\command", "", "\"" + program + "\" \"%1\""},
    };
}

// Example: a pixel 10, 20, 30, 0 in an image where every alpha is 0, with mask byte 0, gets alpha
// 255 and then becomes 30, 20, 10, 255; trailing bytes beyond a multiple of 4 are left untouched.
std::optional<std::vector<std::uint8_t>>
icon_pixels_to_rgba(std::vector<std::uint8_t> bgra,
                    const std::function<std::optional<std::vector<std::uint8_t>>()>& read_mask) {
    const std::size_t pixel_count = bgra.size() / 4;
    bool any_alpha = false;
    for (std::size_t i = 0; i < pixel_count; ++i) {
        if (bgra[i * 4 + 3] != 0) {
            any_alpha = true;
            break;
        }
    }
    if (!any_alpha) {
        auto mask = read_mask();
        if (!mask) {
            return std::nullopt;
        }
        // A shorter mask leaves the remaining pixels with alpha 0, that is, transparent.
        const std::size_t covered = std::min(pixel_count, mask->size() / 4);
        for (std::size_t i = 0; i < covered; ++i) {
            bgra[i * 4 + 3] = (*mask)[i * 4] == 0 ? 255 : 0;
        }
    }
    // Swapping bytes 0 and 2 turns BGRA into RGBA for every pixel, whichever way the alpha was
    // decided.
    for (std::size_t i = 0; i < pixel_count; ++i) {
        std::swap(bgra[i * 4], bgra[i * 4 + 2]);
    }
    return bgra;
}

// Example: 116444736000000005 ticks give 11644473600 whole seconds and 5 ticks, so seconds 0 and
// nanoseconds 500; ticks stay below 10^7, so ticks × 100 fits the 32-bit field.
SystemTime filetime_to_system_time(std::uint64_t filetime) {
    // 1601-01-01 to 1970-01-01: 369 years with 89 leap days, 134774 days.
    constexpr std::int64_t unix_epoch_seconds = 11'644'473'600;
    constexpr std::uint64_t ticks_per_second = 10'000'000;
    const auto whole = static_cast<std::int64_t>(filetime / ticks_per_second);
    const auto ticks = static_cast<std::uint32_t>(filetime % ticks_per_second);
    return SystemTime{whole - unix_epoch_seconds, ticks * 100u};
}

} // namespace kivo::os::windows
