#include "text/characters.hpp"
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo::text {
namespace {

// One step of the decoder: a scalar value and its length, or an error and the bytes it covers.
struct Step {
    char32_t code_point;
    std::size_t length;
    bool error = false;
};

Step ill_formed(std::size_t length) {
    return {REPLACEMENT_CHARACTER, length, true};
}

std::vector<Step> steps_of(std::string_view bytes) {
    std::vector<Step> steps;
    for (std::size_t at = 0; at < bytes.size();) {
        const Decoded decoded = decode_at(bytes, at);
        steps.push_back({decoded.code_point, decoded.length, decoded.error});
        at += decoded.length;
    }
    return steps;
}

std::string hex(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out += DIGITS[byte >> 4];
        out += DIGITS[byte & 0x0F];
        out += ' ';
    }
    return out;
}

TEST(Text, DecodesAsTheEncodingStandardDoes) {
    struct Case {
        std::string bytes;
        std::vector<Step> steps;
    };
    // clang-format off
    const Case cases[] = {
        {"", {}},
        {"a\x7F", {{'a', 1}, {0x7F, 1}}},
        // The first and last scalar value of each length.
        {"\xC2\x80\xDF\xBF", {{0x80, 2}, {0x7FF, 2}}},
        {"\xE0\xA0\x80\xEF\xBF\xBF", {{0x800, 3}, {0xFFFF, 3}}},
        {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", {{0x10000, 4}, {0x10FFFF, 4}}},
        // U+FFFD and the byte-order mark are well-formed like any other character.
        {"\xEF\xBF\xBD\xEF\xBB\xBF", {{0xFFFD, 3}, {0xFEFF, 3}}},
        // Overlong forms: the lead, or the lead and a second byte out of its range, is the error.
        {"\xC0\xAF", {ill_formed(1), ill_formed(1)}},
        {"\xC1\xBF", {ill_formed(1), ill_formed(1)}},
        {"\xE0\x80\xAF", {ill_formed(1), ill_formed(1), ill_formed(1)}},
        {"\xF0\x8F\xBF\xBF", {ill_formed(1), ill_formed(1), ill_formed(1), ill_formed(1)}},
        // Surrogates, and their neighbours that are scalar values.
        {"\xED\xA0\x80", {ill_formed(1), ill_formed(1), ill_formed(1)}},
        {"\xED\xBF\xBF", {ill_formed(1), ill_formed(1), ill_formed(1)}},
        {"\xED\x9F\xBF\xEE\x80\x80", {{0xD7FF, 3}, {0xE000, 3}}},
        // Above U+10FFFF, and bytes that never start a sequence.
        {"\xF4\x90\x80\x80", {ill_formed(1), ill_formed(1), ill_formed(1), ill_formed(1)}},
        {"\xF5\x80", {ill_formed(1), ill_formed(1)}},
        {"\xF8\xFE\xFF", {ill_formed(1), ill_formed(1), ill_formed(1)}},
        {"\x80\xBF", {ill_formed(1), ill_formed(1)}},
        // Truncated sequences: what was read is one error, at the end or before the byte that broke it.
        {"\xC3", {ill_formed(1)}},
        {"\xE2\x82", {ill_formed(2)}},
        {"\xF0\x9F\x98", {ill_formed(3)}},
        {"\xE2\x82" "a", {ill_formed(2), {'a', 1}}},
        {"\xF0\x9F\x98\xF0\x9F\x98\x80", {ill_formed(3), {0x1F600, 4}}},
        // The maximal subparts of Unicode's example: a, F1 80 80, E1 80, C2, b, 80, c, 80, BF, d.
        {"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d",
         {{'a', 1}, ill_formed(3), ill_formed(2), ill_formed(1), {'b', 1}, ill_formed(1), {'c', 1}, ill_formed(1),
          ill_formed(1), {'d', 1}}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.bytes));
        // An exact-size copy, so that a read past the end is seen by the sanitizers.
        const std::vector<char> exact(c.bytes.begin(), c.bytes.end());
        const std::string_view bytes(exact.data(), exact.size());

        const auto steps = steps_of(bytes);
        ASSERT_EQ(steps.size(), c.steps.size());
        std::string scrubbed;
        std::u32string code_points;
        bool valid = true;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(steps[i].code_point, c.steps[i].code_point);
            EXPECT_EQ(steps[i].length, c.steps[i].length);
            EXPECT_EQ(steps[i].error, c.steps[i].error);
            append_utf8(scrubbed, c.steps[i].code_point);
            code_points.push_back(c.steps[i].code_point);
            valid = valid && !c.steps[i].error;
        }
        // Scrubbing, decoding and validating all read the text with the same steps.
        EXPECT_EQ(utf8_scrub(bytes), scrubbed);
        EXPECT_EQ(decode_utf8(bytes), code_points);
        EXPECT_EQ(is_valid_utf8(bytes), valid);
    }
}

TEST(Text, EncodesEveryLength) {
    const std::pair<char32_t, std::string> cases[] = {
        {0x00, std::string(1, '\0')},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFD, "\xEF\xBF\xBD"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& [scalar, bytes] : cases) {
        SCOPED_TRACE(hex(bytes));
        std::string out = "x";
        append_utf8(out, scalar);
        EXPECT_EQ(out, "x" + bytes);
    }
}

TEST(Text, TrimsUnicodeWhiteSpace) {
    struct Case {
        std::string text;
        std::string leading_trimmed;
        std::string trimmed;
    };
    const Case cases[] = {
        {"", "", ""},
        {" \u2003a b\u00a0\n", "a b\u00a0\n", "a b"},
        // Every White_Space character.
        {"\t\n\v\f\r \u0085\u00a0\u1680\u2000\u2005\u200a\u2028\u2029\u202f\u205f\u3000", "", ""},
        // Characters that look blank but are not White_Space.
        {"\u200b\u180e\ufeffx\u2060", "\u200b\u180e\ufeffx\u2060", "\u200b\u180e\ufeffx\u2060"},
        // Ill-formed bytes are never white space, not even an overlong form of a space.
        {"\xff ", "\xff ", "\xff"},
        {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},
        {" \xE2\x80 \xE2\x80\xA8", "\xE2\x80 \xE2\x80\xA8", "\xE2\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.text));
        EXPECT_EQ(trim_leading_white_space(c.text), c.leading_trimmed);
        EXPECT_EQ(trim_white_space(c.text), c.trimmed);
    }
}

TEST(Text, TrimsAsciiWhiteSpaceOnly) {
    struct Case {
        std::string text;
        std::string_view characters;
        std::string trimmed;
    };
    const Case cases[] = {
        {" \t\n\v\f\rx y\r\n", ASCII_WHITE_SPACE, "x y"},
        {" \t ", ASCII_WHITE_SPACE, ""},
        {"\u00a0x\u3000", ASCII_WHITE_SPACE, "\u00a0x\u3000"},
        {"\vx \r\n", " \t\r\n", "\vx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.text));
        EXPECT_EQ(trim_ascii(c.text, c.characters), c.trimmed);
    }
}

TEST(Text, CutsByCodePoints) {
    struct Case {
        std::string text;
        std::size_t count;
        std::string expected;
    };
    const std::string truncated = "\xE2\x82";
    const Case first[] = {
        {"a\u00e9\u20ac\U0001F600b", 4, "a\u00e9\u20ac\U0001F600"},
        {"ab", 5, "ab"},
        {"ab", 0, ""},
        // Each byte of an ill-formed sequence counts as one.
        {truncated + "ab", 2, truncated},
        {truncated + "ab", 1, "\xE2"},
    };
    for (const auto& c : first) {
        SCOPED_TRACE(hex(c.text) + "/ " + std::to_string(c.count));
        EXPECT_EQ(first_code_points(c.text, c.count), c.expected);
    }
    const Case bytes[] = {
        {"a\u00e9", 3, "a\u00e9"},
        // The cut moves back to the start of the sequence it would split.
        {"a\u00e9", 2, "a"},
        {"\u20ac\u20ac", 5, "\u20ac"},
        {"\U0001F600", 3, ""},
        {"abc", 0, ""},
    };
    for (const auto& c : bytes) {
        SCOPED_TRACE(hex(c.text) + "/ " + std::to_string(c.count));
        EXPECT_EQ(truncate_to_bytes(c.text, c.count), c.expected);
    }
}

TEST(Text, FindsControlCharacters) {
    const std::pair<std::string, bool> cases[] = {
        {"", false},
        {"caf\u00e9 \u00a0\u2028", false},
        {std::string("a\0b", 3), true},
        {"a\x1F", true},
        {"\x7F", true},
        {"\u0080", true},
        {"\u009F", true},
        // A C1 control right after an ill-formed sequence is still read.
        {"\xE0\u0085", true},
        {"\xC2", false},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(hex(text));
        EXPECT_EQ(has_control_character(text), expected);
    }
}

} // namespace
} // namespace kivo::text
