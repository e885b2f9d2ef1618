/*
 * Checks the pure Windows helpers without touching the system: argument quoting and whole command
 * lines, the registry values of a URL scheme, icon pixel conversion with its mask fallback,
 * FILETIME conversion and the icon size default. Quoting is checked against the exact expected
 * text and also by a round trip through split_arguments, a local parser, so each quoted argument
 * must come back as the same single argument. The icon tests count calls to the mask reader to
 * show when the mask is read at all.
 */
#include "os/windows_pure.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo::os::windows {
namespace {

// Splits a command line's arguments (the part after the program name) by the rules of
// CommandLineToArgvW: 2n backslashes before a quote give n backslashes and toggle quoting, 2n+1 give
// n backslashes and a literal quote; whitespace outside quotes separates arguments.
std::vector<std::string> split_arguments(std::string_view line) {
    std::vector<std::string> arguments;
    std::size_t i = 0;
    while (true) {
        // Runs of spaces and tabs between arguments are skipped, so leading or doubled separators
        // never produce an empty argument; only quotes can.
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        // Reaching the end right after separators ends the list, so an empty or all-blank line
        // gives no arguments.
        if (i == line.size()) {
            return arguments;
        }
        std::string argument;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            std::size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') {
                ++backslashes;
                ++i;
            }
            // Before a quote, half the backslashes survive: two backslashes and a quote give one
            // backslash and toggle quoting, three give one backslash and a literal quote.
            if (i < line.size() && line[i] == '"') {
                argument.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    argument.push_back('"');
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                argument.append(backslashes, '\\');
                if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
                    argument.push_back(line[i]);
                    ++i;
                }
            }
        }
        // An argument is pushed even when empty, which is how a bare pair of quotes yields the
        // empty string.
        arguments.push_back(std::move(argument));
    }
}

TEST(OsWindowsPure, QuotesArgumentsSoTheParserGivesThemBack) {
    struct Case {
        std::string argument;
        std::string quoted;
    };
    const Case cases[] = {
        {"url.dll,FileProtocolHandler", "url.dll,FileProtocolHandler"},
        {"", "\"\""},
        {"ms-settings:defaultapps?registeredAppUser=KIVO Vuvedud",
         "\"ms-settings:defaultapps?registeredAppUser=KIVO Vuvedud\""},
        {"URL Protocol", "\"URL Protocol\""},
        {"HKCR\\kivo-team", "HKCR\\kivo-team"},
        {"C:\\dir\\", "C:\\dir\\"},
        {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"a\\\\b c", "\"a\\\\b c\""},
        {"tab\there", "\"tab\there\""},
        {"line\nfeed", "\"line\nfeed\""},
        {"\"", "\"\\\"\""},
        {"\\", "\\"},
        {" ", "\" \""},
        {"https://h.example/a?b=c&d=%20", "https://h.example/a?b=c&d=%20"},
        {"é ü", "\"é ü\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        EXPECT_EQ(quote_argument(c.argument), c.quoted);
        const auto parsed = split_arguments(quote_argument(c.argument));
        ASSERT_EQ(parsed.size(), 1u);
        EXPECT_EQ(parsed[0], c.argument);
    }
}

TEST(OsWindowsPure, CommandLinesOfTheStartedProcesses) {
    struct Case {
        std::string program;
        std::vector<std::string> arguments;
        std::string line;
    };
    const Case cases[] = {
        {"cmd",
         {"/C", "start", "", "ms-settings:defaultapps?registeredAppUser=KIVO Vuvedud"},
         "cmd /C start \"\" \"ms-settings:defaultapps?registeredAppUser=KIVO Vuvedud\""},
        {"reg",
         {"query", "HKCR\\kivo-team", "/v", "URL Protocol"},
         "reg query HKCR\\kivo-team /v \"URL Protocol\""},
        {"rundll32",
         {"url.dll,FileProtocolHandler", "kivo-team://open?path=%2Fcloud%2F%3Fdossier%3D2"},
         "rundll32 url.dll,FileProtocolHandler kivo-team://open?path=%2Fcloud%2F%3Fdossier%3D2"},
        {"explorer", {"ms-settings:privacy-microphone"}, "explorer ms-settings:privacy-microphone"},
        {"C:\\Program Files\\x.exe", {}, "\"C:\\Program Files\\x.exe\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto line = command_line(c.program, c.arguments);
        EXPECT_EQ(line, c.line);
        // A program with a space is wrapped in two quotes, so its arguments start two characters
        // later; for the x.exe case that is 22 plus 2, the whole line, and the split gives the
        // expected empty list.
        const auto program_end =
            c.program.find(' ') == std::string::npos ? c.program.size() : c.program.size() + 2;
        EXPECT_EQ(split_arguments(std::string_view(line).substr(program_end)), c.arguments);
    }
}

// The command value quotes both the path, which holds spaces, and the %1 placeholder; the icon
// value appends ,0 to the unquoted path.
TEST(OsWindowsPure, RegistryValuesOfTheUrlSchemeForAProgramPathWithSpaces) {
    const auto values =
        url_scheme_registry_values("kivo-vuvedud", "C:\\Program Files\\KIVO Vuvedud\\kivo-vuvedud.exe");
    const std::vector<RegistryValue> expected = {
        {"Software\\Classes\\kivo-vuvedud", "", "URL:kivo-vuvedud protocol"},
        {"Software\\Classes\\kivo-vuvedud", "URL Protocol", ""},
        {"Software\\Classes\\kivo-vuvedud\\DefaultIcon", "",
         "C:\\Program Files\\KIVO Vuvedud\\kivo-vuvedud.exe,0"},
        {"Software\\Classes\\kivo-vuvedud\\shell\\open\\command", "",
         "\"C:\\Program Files\\KIVO Vuvedud\\kivo-vuvedud.exe\" \"%1\""},
    };
    EXPECT_EQ(values, expected);
}

using Pixels = std::vector<std::uint8_t>;

// Pixels are four bytes in blue, green, red, alpha order and come out with blue and red swapped.
// Here one nonzero alpha, 128, keeps the mask from being read, and the first pixel keeps its zero
// alpha.
TEST(OsWindowsPure, IconPixelsKeepTheirAlphaAndNeverReadTheMask) {
    int mask_reads = 0;
    const auto rgba = icon_pixels_to_rgba({10, 20, 30, 0, 1, 2, 3, 128}, [&]() -> std::optional<Pixels> {
        ++mask_reads;
        return Pixels(8, 0);
    });
    ASSERT_TRUE(rgba);
    EXPECT_EQ(*rgba, (Pixels{30, 20, 10, 0, 3, 2, 1, 128}));
    EXPECT_EQ(mask_reads, 0);
}

// When every alpha byte is zero the mask sets alpha per pixel: first mask byte 0 gives 255,
// anything else 0. In the first case mask pixels starting 0, 255 and 0 give alphas 255, 0 and 255.
TEST(OsWindowsPure, IconWithoutAlphaIsOpaqueExactlyWhereTheMaskIsBlack) {
    struct Case {
        const char* name;
        Pixels colour;
        std::optional<Pixels> mask;
        std::optional<Pixels> expected;
    };
    const Case cases[] = {
        {"mask decides",
         {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0},
         Pixels{0, 0, 0, 0, 255, 255, 255, 0, 0, 9, 9, 9},
         Pixels{3, 2, 1, 255, 6, 5, 4, 0, 9, 8, 7, 255}},
        // Only the first byte of a mask pixel counts.
        {"first mask byte only", {1, 2, 3, 0}, Pixels{1, 0, 0, 0}, Pixels{3, 2, 1, 0}},
        {"shorter mask leaves the rest transparent",
         {1, 2, 3, 0, 4, 5, 6, 0},
         Pixels{0, 0, 0, 0},
         Pixels{3, 2, 1, 255, 6, 5, 4, 0}},
        {"longer mask is cut", {1, 2, 3, 0}, Pixels{0, 0, 0, 0, 0, 0, 0, 0}, Pixels{3, 2, 1, 255}},
        {"unreadable mask fails", {1, 2, 3, 0}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int mask_reads = 0;
        const auto rgba = icon_pixels_to_rgba(c.colour, [&] {
            ++mask_reads;
            return c.mask;
        });
        EXPECT_EQ(rgba, c.expected);
        // Even the failing case reads the mask once, so a missing mask is not retried.
        EXPECT_EQ(mask_reads, 1);
    }
}

// FILETIME counts 100-nanosecond ticks from 1601, and 116,444,736,000,000,000 ticks reach 1970.
// Seconds round down, so one tick early gives -1 s and 999,999,900 ns, while unix_seconds gives 0
// for these pre-1970 times. In the last case 12,345,678 ticks add 1 s and 234,567,800 ns.
TEST(OsWindowsPure, FiletimeBecomesUnixTime) {
    struct Case {
        std::uint64_t filetime;
        std::int64_t seconds;
        std::uint32_t nanoseconds;
        std::uint64_t unix_seconds;
    };
    const Case cases[] = {
        {116'444'736'000'000'000ull, 0, 0, 0},
        {116'444'736'000'000'001ull, 0, 100, 0},
        {116'444'735'999'999'999ull, -1, 999'999'900, 0},
        {0, -11'644'473'600, 0, 0},
        // 2026-12-11 00:00:01.2345678 UTC.
        {116'444'736'000'000'000ull + 1'796'947'200ull * 10'000'000ull + 12'345'678ull, 1'796'947'201,
         234'567'800, 1'796'947'201},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filetime);
        const auto time = filetime_to_system_time(c.filetime);
        EXPECT_EQ(time.seconds, c.seconds);
        EXPECT_EQ(time.nanoseconds, c.nanoseconds);
        EXPECT_EQ(time.unix_seconds(), c.unix_seconds);
    }
}

// Zero and negative sizes fall back to 32; a positive size is kept.
TEST(OsWindowsPure, IconSizeFallsBackTo32) {
    EXPECT_EQ(icon_size_or_default(48), 48u);
    EXPECT_EQ(icon_size_or_default(0), 32u);
    EXPECT_EQ(icon_size_or_default(-5), 32u);
}

} // namespace
} // namespace kivo::os::windows
