// Internationalised domain names: domain to ASCII against a table of cases derived from the
// UTS #46 processing steps (mapping, normalisation, Punycode labels, validity, joiners, bidi)
// with the options URL host parsing uses; Punycode and NFC on their own.

#include "url/host.hpp"
#include "url/idna.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <unordered_set>

#include "support/temp_dir.hpp"

namespace kivo::url {
namespace {

struct ToAsciiCase {
    std::string input;
    std::optional<std::string> expected; // empty: failure
};

TEST(Idna, DomainToAscii)
{
    const std::string a64(64, 'a');
    const ToAsciiCase cases[] = {
        // Mapping: case, width, full stops, ignored and deviation code points.
        {"B\u00fccher.DE", "xn--bcher-kva.de"},
        {"\uff27\uff4f.com", "go.com"},
        {"a.b\uff0ec\u3002d\uff61", "a.b.c.d."},
        {"a\u00adb.\u00fc", "ab.xn--tda"},
        {"\u00ad", std::nullopt}, // maps to nothing: an empty host
        {"fa\u00df.de", "xn--fa-hia.de"},
        {"\u1e9e.de", "xn--zca.de"},
        {"\u03b2\u03cc\u03bb\u03bf\u03c2", "xn--nxasmm1c"},
        {"\u0392\u038c\u039b\u039f\u03a3", "xn--nxasmq6b"},
        {"\U0001FAE8.com", "xn--929h.com"},
        {"\u2615", "xn--53h"},
        // Disallowed code points, including the replacement of ill-formed UTF-8.
        {"a\u2488com", std::nullopt},
        {"a\ufffdb", std::nullopt},
        {"a\xff.de", std::nullopt},
        // Normalisation.
        {"Bu\u0308cher.de", "xn--bcher-kva.de"},
        {"\u212b.de", "xn--5ca.de"},
        // No hyphen or length rule.
        {"ab--c.m\u00fcnchen.de", "ab--c.xn--mnchen-3ya.de"},
        {"-x.m\u00fcnchen.de", "-x.xn--mnchen-3ya.de"},
        {"m\u00fcnchen-", "xn--mnchen--n2a"},
        {a64 + ".m\u00fcnchen.de", a64 + ".xn--mnchen-3ya.de"},
        {"\u00fc" + std::string(70, 'a'), "xn--" + std::string(70, 'a') + "-tgh"},
        {"\u00fc..b.", "xn--tda..b."},
        // ASCII labels starting with "xn--": Punycode that decodes to a valid non-ASCII label.
        {"XN--Tda.De", "xn--tda.de"},
        {"xn--fa-hia.de", "xn--fa-hia.de"},
        {"xn--pokxncvks", std::nullopt},  // decodes to code points that are mapped
        {"xn--", std::nullopt},           // decodes to the empty label
        {"xn--ab-", std::nullopt},        // decodes to an ASCII label
        {"xn--0.pt", std::nullopt},       // no Punycode: a digit is missing
        {"xn--a.pt", std::nullopt},       // decodes to U+0080, disallowed
        {"xn--a-\u00e4.pt", std::nullopt}, // a non-ASCII code point in an ACE label
        {"xn--u-ccb", std::nullopt},      // decodes to u U+0308: not in NFC
        {"xn--ssa", std::nullopt},        // decodes to U+0308: starts with a combining mark
        {"xn--xn--a--gua.pt", std::nullopt}, // decodes to a label that starts with "xn--"
        {"xn--zca.\u00fc", "xn--zca.xn--tda"},
        // A leading combining mark.
        {"\u0308a", std::nullopt},
        // Joiners: after a virama, or U+200C between joining letters.
        {"a\u200cb", std::nullopt},
        {"xn--ab-j1t", std::nullopt},
        {"a\u200db", std::nullopt},
        {"ab\u200c", std::nullopt},
        {"a\u094d\u200cb", "xn--ab-fsf604u"},
        {"\u0915\u094d\u200d\u0937", "xn--11b2ezcw70k"},
        {"\u0646\u0627\u0645\u0647\u200c\u0627\u06cc", "xn--mgba3gch31f060k"},
        {"\u0628\u0650\u200c\u0628", "xn--ngba3jy11i"},
        // Bidi: applies to every label once one holds right-to-left text.
        {"\u00e0.\u05d0\u0308", "xn--0ca.xn--ssa73l"},
        {"a.\u05d0\u05d1", "a.xn--4dbc"},
        {"\u05d01", "xn--1-zhc"},
        {"1.\u05d0", std::nullopt},
        {"\u00e0\u05d0", std::nullopt},
        {"\u0661\u0627", std::nullopt},
        {"\u0627\u0661\u0031", std::nullopt},
        {"\u05d0-", std::nullopt},
        {"a.xn--1-ymc8o", std::nullopt},
        {"1.a", "1.a"}, // no right-to-left label: no bidi rule
        // The URL's own rules after ToASCII.
        {"a\u3000b", std::nullopt},
        {"\u00fc%.de", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("input: " + c.input);
        EXPECT_EQ(domain_to_ascii(c.input), c.expected);
    }
}

// Lines of Unicode's conformance data (IdnaTestV2, in the form the web-platform-tests carry with
// the URL options: hyphen errors ignored, STD3 lines left out), chosen across its error kinds.
TEST(Idna, ConformanceDataLines)
{
    const ToAsciiCase cases[] = {
        {"FA\u1e9e.de", "xn--fa-hia.de"},
        {"FA\u1e9e.DE", "xn--fa-hia.de"},
        {"\u00a1", "xn--7a"},
        {"xn--7a", "xn--7a"},
        {"\u19da", "xn--pkf"},
        {"\uab60", "xn--3y9a"},
        {"\u3002", "."},
        {"1234567890\u00e41234567890123456789012345678901234567890123456", "xn--12345678901234567890123456789012345678901234567890123456-fxe"},
        {"1234567890A\u03081234567890123456789012345678901234567890123456", "xn--12345678901234567890123456789012345678901234567890123456-fxe"},
        {"www.\u0dc1\u0dca\u200d\u0dbb\u0dd3.com", "www.xn--10cl1a0b660p.com"},
        {"www.xn--10cl1a0b660p.com", "www.xn--10cl1a0b660p.com"},
        {"\u65e5\u672c\u8a9e\u3002\uff2a\uff30", "xn--wgv71a119e.jp"},
        {"U\u0308.xn--Tda", "xn--tda.xn--tda"},
        {"\u0392\u03bf\u0301\u03bb\u03bf\u03c2.com", "xn--nxasmm1c.com"},
        {"xn--acom-0w1b", std::nullopt},
        {"xn--a-ecp.ru", std::nullopt},
        {"XN--A-A\u0308.PT", std::nullopt},
        {"1.ASS\u200c\u200dB\u200c\u200dCSSSSSSSSD\u03a3\u03a3SSSSSSSSSSSSSSSSESSSSSSSSSSSSSSSSSSSSXSSSSSSSSSSSSSSSSSSSSYSSSSSSSSSSSSSSSS\u0302SSZ", std::nullopt},
        {"\u17b4.\ucb87-", ".xn----938f"},
        {"\u17b4.\u110d\u1170\u11ae-", ".xn----938f"},
        {"xn--z3e.xn----938f", std::nullopt},
        {"\u06bd\u0663\u0596", "xn--hcb32bni"},
        {"\u188c.-\u085a", "xn--59e.xn----5jd"},
        {"\u063d\U0001123e.\u0649\ua92b", "xn--8gb2338k.xn--lhb0154f"},
        {"\u10c1\u10b16\u0318\u3002\u00df\u1b03", "xn--6-8cb7433a2ba.xn--zca894k"},
        {"\u10c1\u10b16\u0318\u3002SS\u1b03", "xn--6-8cb7433a2ba.xn--ss-2vq"},
        {"\u2d21\u2d116\u0318.ss\u1b03", "xn--6-8cb7433a2ba.xn--ss-2vq"},
        {"xn--6-8cb306hms1a.xn--ss-2vq", std::nullopt},
        {"xn--6-8cb555h2b.xn--zca894k", std::nullopt},
        {"\u6889\u3002\u200c", std::nullopt},
        {"\u6889.", "xn--7zv."},
        {"xn--7zv.xn--0ug", std::nullopt},
        {"\u0853.SS", "xn--iwb.ss"},
        {"-\u3002\u2e90", "-.xn--6vj"},
        {"xn--619ep9154c.", std::nullopt},
        {"\U0008b850\u3002\u226f\U000112ea", std::nullopt},
        {"\u17ca.\u200d2\U0001103f", std::nullopt},
        {"xn--m4e.xn--2-ku7i", std::nullopt},
        {"\uaaf6\u3002\u5b36\u00df\u847d", std::nullopt},
        {"\u0d4d-\u200d\u200c\uff61\U000657a7\u2085\u2260", std::nullopt},
        {"\u1039-\U0001abad\U0001f7a2.ss", std::nullopt},
        {"\u2dbf.\u00df\u200d", std::nullopt},
        {"xn--7pj.ss", std::nullopt},
        {"\u200d<\u0338.\U000e07ea\U00039acf-", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("input: " + c.input);
        EXPECT_EQ(domain_to_ascii(c.input), c.expected);
    }
}

TEST(Idna, PunycodeKnownForms)
{
    const std::pair<std::u32string, std::string> cases[] = {
        {U"\u0644\u064a\u0647\u0645\u0627\u0628\u062a\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628\u064a\u061f",
         "egbpdaj6bu4bxfgehfvwxn"},
        {U"\u4ed6\u4eec\u4e3a\u4ec0\u4e48\u4e0d\u8bf4\u4e2d\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
        {U"\u00fc\u00fc\u00fca\u00e9a\u00e9\u00fc", "aa-bjab5gaae"},
        {U"m\u00fcnchen", "mnchen-3ya"},
        {U"\U0001FAE8", "929h"},
    };
    for (const auto& [text, ace] : cases) {
        SCOPED_TRACE(ace);
        EXPECT_EQ(punycode_encode(text), ace);
        EXPECT_EQ(punycode_decode(ace), text);
    }
    // Not Punycode: a digit missing, a character that is no digit, an overflow, a delimiter with
    // nothing before it, a surrogate or a code point beyond U+10FFFF decoded.
    for (const char* bad : {"0", "ab-c$", "99999999999", "-a", "a", "ab-", "ib9b", "zz99z"}) {
        SCOPED_TRACE(bad);
        const auto decoded = punycode_decode(bad);
        if (std::string_view(bad) == "a" || std::string_view(bad) == "ab-") {
            // Well-formed, but U+0080 and an ASCII label: refused by the label rules, not here.
            EXPECT_TRUE(decoded.has_value());
        } else {
            EXPECT_FALSE(decoded.has_value());
        }
    }
}

// Encoding and decoding place each code point through counts over positions; random labels
// with repeated and interleaved code points check they agree with each other.
TEST(Idna, PunycodeRoundTripsRandomLabels)
{
    std::mt19937 random(12);
    const char32_t alphabet[] = {U'a', U'-', U'7', 0xE9, 0xFC, 0x3B2, 0x5D0, 0x4E2D, 0x1FAE8, 0x10FFFD};
    for (int round = 0; round < 500; ++round) {
        std::u32string text;
        const int length = 1 + static_cast<int>(random() % 40);
        for (int k = 0; k < length; ++k)
            text.push_back(alphabet[random() % std::size(alphabet)]);
        const auto encoded = punycode_encode(text);
        ASSERT_TRUE(encoded.has_value());
        EXPECT_EQ(punycode_decode(*encoded), text) << *encoded;
    }
}

TEST(Idna, NormalizationFormC)
{
    const std::pair<std::u32string, std::u32string> cases[] = {
        {U"A\u0308", U"\u00c4"},
        {U"\u212b", U"\u00c5"},                                 // singleton
        {U"\u0958", U"\u0915\u093c"},                           // composition exclusion
        {U"q\u0307\u0323", U"q\u0323\u0307"},                   // canonical order
        {U"\u1e0b\u0323", U"\u1e0d\u0307"},
        {U"a\u0301\u0301", U"\u00e1\u0301"},                    // the second mark is blocked
        {U"\u1100\u1161\u11a8", U"\uac01"},                     // Hangul
        {U"\uac00\u11a8", U"\uac01"},
        {U"\u0301a", U"\u0301a"},                               // a leading mark stays
        {U"\u0b47\u0b3e", U"\u0b4b"},                           // two starters compose
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(to_nfc(input), expected);
}

std::u32string hex_code_points(const std::string& field)
{
    std::u32string out;
    std::istringstream in(field);
    std::string hex;
    while (in >> hex)
        out.push_back(static_cast<char32_t>(std::stoul(hex, nullptr, 16)));
    return out;
}

// Unicode's normalisation conformance data of the same version as the tables: the NFC of the
// source, of its NFC and of its NFD is its NFC; and every code point not listed in Part 1 is
// its own NFC.
TEST(Idna, NormalizationConformanceData)
{
    std::ifstream in(test::repo_dir() / "desktop" / "tests" / "data" / "unicode-normalization-17.0.0.txt");
    ASSERT_TRUE(in);
    std::string line;
    std::string part;
    std::unordered_set<char32_t> part1;
    int cases = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '@') {
            part = line;
            continue;
        }
        const auto first = line.find(';');
        const auto second = line.find(';', first + 1);
        const auto source = hex_code_points(line.substr(0, first));
        const auto nfc = hex_code_points(line.substr(first + 1, second - first - 1));
        const auto nfd = hex_code_points(line.substr(second + 1));
        if (part == "@Part1")
            part1.insert(source[0]);
        ++cases;
        SCOPED_TRACE(part + " " + line);
        EXPECT_EQ(to_nfc(source), nfc);
        EXPECT_EQ(to_nfc(nfc), nfc);
        EXPECT_EQ(to_nfc(nfd), nfc);
    }
    EXPECT_GT(cases, 0);
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if ((c >= 0xD800 && c <= 0xDFFF) || part1.contains(c))
            continue;
        const std::u32string alone(1, c);
        ASSERT_EQ(to_nfc(alone), alone) << std::hex << static_cast<std::uint32_t>(c);
    }
}

} // namespace
} // namespace kivo::url
