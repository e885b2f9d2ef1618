#include "url/utf8.hpp"

#include <cstdint>

namespace kivo::url {

void append_utf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_ascii(std::string_view input)
{
    for (unsigned char byte : input) {
        if (byte >= 0x80)
            return false;
    }
    return true;
}

// The UTF-8 decoder of https://encoding.spec.whatwg.org/#utf-8-decoder, writing the bytes of
// each well-formed sequence through and U+FFFD for each error.
std::string utf8_scrub(std::string_view input)
{
    if (is_ascii(input))
        return std::string(input);

    std::string out;
    out.reserve(input.size());
    std::size_t i = 0;
    while (i < input.size()) {
        const auto lead = static_cast<std::uint8_t>(input[i]);
        std::size_t needed = 0;
        std::uint8_t lower = 0x80;
        std::uint8_t upper = 0xBF;
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        if (lead >= 0xC2 && lead <= 0xDF) {
            needed = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            if (lead == 0xE0)
                lower = 0xA0;
            if (lead == 0xED)
                upper = 0x9F;
            needed = 2;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            if (lead == 0xF0)
                lower = 0x90;
            if (lead == 0xF4)
                upper = 0x8F;
            needed = 3;
        } else {
            append_utf8(out, 0xFFFD);
            ++i;
            continue;
        }
        std::size_t seen = 0;
        bool ok = true;
        while (seen < needed) {
            const std::size_t at = i + 1 + seen;
            if (at >= input.size()) {
                ok = false;
                break;
            }
            const auto byte = static_cast<std::uint8_t>(input[at]);
            if (byte < lower || byte > upper) {
                ok = false;
                break;
            }
            lower = 0x80;
            upper = 0xBF;
            ++seen;
        }
        if (ok) {
            out.append(input.substr(i, needed + 1));
            i += needed + 1;
        } else {
            // The bytes consumed so far form one error; the offending byte is read again.
            append_utf8(out, 0xFFFD);
            i += 1 + seen;
        }
    }
    return out;
}

} // namespace kivo::url
