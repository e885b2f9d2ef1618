#include "url/form_urlencoded.hpp"

#include "text/utf8.hpp"
#include "url/percent_encoding.hpp"

namespace kivo::url {

// https://url.spec.whatwg.org/#concept-urlencoded-parser
NameValueList parse_form_urlencoded(std::string_view input)
{
    // 1. Let sequences be the result of splitting input on 0x26 (&).
    // 2. Let output be an initially empty list of name-value tuples where both name and value
    //    hold a string.
    NameValueList output;
    std::size_t start = 0;
    while (start <= input.size()) {
        std::size_t end = input.find('&', start);
        if (end == std::string_view::npos)
            end = input.size();
        const std::string_view bytes = input.substr(start, end - start);
        start = end + 1;
        // 3. For each byte sequence bytes in sequences:
        // 1. If bytes is the empty byte sequence, then continue.
        if (bytes.empty())
            continue;
        // 2. If bytes contains a 0x3D (=), then let name be the bytes from the start of bytes up
        //    to but excluding its first 0x3D (=), and let value be the bytes, if any, after the
        //    first 0x3D (=) up to the end of bytes. If 0x3D (=) is the first byte, then name will
        //    be the empty byte sequence. If it is the last, then value will be the empty byte sequence.
        // 3. Otherwise, let name have the value of bytes and let value be the empty byte sequence.
        std::string name;
        std::string value;
        const std::size_t equals = bytes.find('=');
        if (equals != std::string_view::npos) {
            name = bytes.substr(0, equals);
            value = bytes.substr(equals + 1);
        } else {
            name = bytes;
        }
        // 4. Replace any 0x2B (+) in name and value with 0x20 (SP).
        for (auto* part : {&name, &value}) {
            for (char& c : *part) {
                if (c == '+')
                    c = ' ';
            }
        }
        // 5. Let nameString and valueString be the result of running UTF-8 decode without BOM
        //    on the percent-decoding of name and value, respectively.
        // 6. Append (nameString, valueString) to output.
        output.emplace_back(text::utf8_scrub(percent_decode(name)), text::utf8_scrub(percent_decode(value)));
    }
    // 4. Return output.
    return output;
}

// https://url.spec.whatwg.org/#concept-urlencoded-serializer
std::string serialize_form_urlencoded(const NameValueList& tuples)
{
    // 2. Let output be the empty string.
    std::string output;
    // 3. For each tuple of tuples:
    bool first = true;
    for (const auto& [name, value] : tuples) {
        // 1. Assert: tuple's name and tuple's value are scalar value strings.
        // 2. Let name be the result of running percent-encode after encoding with encoding,
        //    tuple's name, the application/x-www-form-urlencoded percent-encode set, and true.
        // 3. Let value be the same for tuple's value.
        // 4. If output is not the empty string, then append U+0026 (&) to output.
        if (!first)
            output.push_back('&');
        first = false;
        // 5. Append name, followed by U+003D (=), followed by value, to output.
        output += utf8_percent_encode(name, EncodeSet::FormUrlencoded, SpaceAsPlus::Yes);
        output.push_back('=');
        output += utf8_percent_encode(value, EncodeSet::FormUrlencoded, SpaceAsPlus::Yes);
    }
    // 4. Return output.
    return output;
}

} // namespace kivo::url
