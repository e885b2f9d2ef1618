#include "url/host.hpp"

#include <vector>

#include "text/utf8.hpp"
#include "url/idna.hpp"
#include "url/percent_encoding.hpp"

namespace kivo::url {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c)
{
    if (is_ascii_digit(c))
        return c - '0';
    return ascii_lower(c) - 'a' + 10;
}

// https://url.spec.whatwg.org/#forbidden-host-code-point
bool is_forbidden_host_code_point(char c)
{
    switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

// https://url.spec.whatwg.org/#forbidden-domain-code-point
bool is_forbidden_domain_code_point(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return is_forbidden_host_code_point(c) || byte <= 0x1F || c == '%' || byte == 0x7F;
}

std::vector<std::string_view> split_on_dots(std::string_view input)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = input.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(input.substr(start));
            return parts;
        }
        parts.push_back(input.substr(start, dot - start));
        start = dot + 1;
    }
}

// https://url.spec.whatwg.org/#ipv4-number-parser
// Values beyond 32 bits are held saturated: every caller only needs to know they are too large.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input)
{
    // 1. If input is the empty string, then return failure.
    if (input.empty())
        return std::nullopt;
    // 2. Let R be 10.
    int radix = 10;
    // 3. If input contains at least two code points and the first two code points are either
    //    "0X" or "0x", then: remove the first two code points from input; set R to 16.
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    }
    // 4. Otherwise, if input contains at least two code points and the first code point is
    //    U+0030 (0), then: remove the first code point from input; set R to 8.
    else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    // 5. If input is the empty string, then return (0, true).
    if (input.empty())
        return 0;
    // 6. If input contains a code point that is not a radix-R digit, then return failure.
    // 7. Let output be the mathematical integer value that is represented by input in radix-R notation.
    constexpr std::uint64_t saturated = std::uint64_t{1} << 40;
    std::uint64_t output = 0;
    for (char c : input) {
        int digit = -1;
        if (radix == 16 && is_ascii_hex_digit(c))
            digit = hex_value(c);
        else if (radix == 10 && is_ascii_digit(c))
            digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7')
            digit = c - '0';
        if (digit < 0)
            return std::nullopt;
        if (output < saturated)
            output = output * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    }
    return output;
}

// https://url.spec.whatwg.org/#ends-in-a-number-checker
bool ends_in_a_number(std::string_view input)
{
    // 1. Let parts be the result of strictly splitting input on U+002E (.).
    auto parts = split_on_dots(input);
    // 2. If the last item in parts is the empty string, then: if parts's size is 1, return
    //    false; remove the last item from parts.
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    // 3. Let last be the last item in parts.
    const std::string_view last = parts.back();
    // 4. If last is non-empty and contains only ASCII digits, then return true.
    if (!last.empty()) {
        bool all_digits = true;
        for (char c : last)
            all_digits = all_digits && is_ascii_digit(c);
        if (all_digits)
            return true;
    }
    // 5. If parsing last as an IPv4 number does not return failure, then return true.
    //    NOTE: This is equivalent to checking that last is "0X" or "0x", followed by zero or
    //    more ASCII hex digits.
    return parse_ipv4_number(last).has_value();
}

// https://url.spec.whatwg.org/#concept-opaque-host-parser
std::optional<Host> parse_opaque_host(std::string_view input)
{
    // 1. If input contains a forbidden host code point, host-invalid-code-point validation
    //    error, return failure.
    for (char c : input) {
        if (is_forbidden_host_code_point(c))
            return std::nullopt;
    }
    // 2. and 3. only report validation errors (non-URL code points, stray "%").
    // 4. Return the result of running UTF-8 percent-encode on input using the C0 control
    //    percent-encode set.
    return Host::opaque(utf8_percent_encode(input, EncodeSet::C0Control));
}

// Whether a label of the domain starts with "xn--", in any case.
bool has_ace_label(std::string_view domain)
{
    for (std::size_t start = 0; start < domain.size();) {
        const std::size_t dot = domain.find('.', start);
        const std::size_t end = dot == std::string_view::npos ? domain.size() : dot;
        if (end - start >= 4 && ascii_lower(domain[start]) == 'x' && ascii_lower(domain[start + 1]) == 'n'
            && domain[start + 2] == '-' && domain[start + 3] == '-')
            return true;
        start = end + 1;
    }
    return false;
}

} // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain)
{
    // 1. Let result be the result of running UTS #46's ToASCII() with domain_name set to
    //    domain, CheckHyphens set to false, CheckBidi set to true, CheckJoiners set to true,
    //    UseSTD3ASCIIRules set to beStrict, Transitional_Processing set to false,
    //    VerifyDnsLength set to beStrict, and IgnoreInvalidPunycode set to false.
    //    NOTE: If beStrict is false, domain is an ASCII string, and strictly splitting domain on
    //    U+002E (.) does not produce any item that starts with an ASCII case-insensitive match
    //    for "xn--", this step is equivalent to ASCII lowercasing domain.
    // 2. If result is a failure value, domain-to-ASCII validation error, return failure.
    std::string result;
    if (text::is_ascii(domain) && !has_ace_label(domain)) {
        result.reserve(domain.size());
        for (char c : domain)
            result.push_back(ascii_lower(c));
    } else {
        auto converted = uts46_to_ascii(text::utf8_scrub(domain));
        if (!converted)
            return std::nullopt;
        result = std::move(*converted);
    }
    // 3. If beStrict is false:
    //    1. If result is the empty string, domain-to-ASCII validation error, return failure.
    if (result.empty())
        return std::nullopt;
    //    2. If result contains a forbidden domain code point, domain-invalid-code-point
    //       validation error, return failure.
    for (char c : result) {
        if (is_forbidden_domain_code_point(c))
            return std::nullopt;
    }
    // 4. Assert: result is not the empty string and does not contain a forbidden domain code point.
    // 5. Return result.
    return result;
}

// https://url.spec.whatwg.org/#concept-ipv4-parser
std::optional<IPv4Address> parse_ipv4(std::string_view input)
{
    // 1. Let parts be the result of strictly splitting input on U+002E (.).
    auto parts = split_on_dots(input);
    // 2. If the last item in parts is the empty string, then: IPv4-empty-part validation
    //    error; if parts's size is greater than 1, then remove the last item from parts.
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    // 3. If parts's size is greater than 4, IPv4-too-many-parts validation error, return failure.
    if (parts.size() > 4)
        return std::nullopt;
    // 4. Let numbers be an empty list.
    std::vector<std::uint64_t> numbers;
    // 5. For each part of parts: let result be the result of parsing part; if result is
    //    failure, IPv4-non-numeric-part validation error, return failure; append result[0].
    for (std::string_view part : parts) {
        auto result = parse_ipv4_number(part);
        if (!result)
            return std::nullopt;
        numbers.push_back(*result);
    }
    // 6. If any item in numbers is greater than 255, IPv4-out-of-range-part validation error.
    // 7. If any but the last item in numbers is greater than 255, then return failure.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255)
            return std::nullopt;
    }
    // 8. If the last item in numbers is greater than or equal to 256^(5 − numbers's size),
    //    then return failure.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit)
        return std::nullopt;
    // 9. Let ipv4 be the last item in numbers. 10. Remove the last item from numbers.
    std::uint64_t ipv4 = numbers.back();
    numbers.pop_back();
    // 11. Let counter be 0. 12. For each n of numbers: increment ipv4 by n × 256^(3 − counter);
    //     increment counter by 1.
    for (std::size_t counter = 0; counter < numbers.size(); ++counter)
        ipv4 += numbers[counter] << (8 * (3 - counter));
    // 13. Return ipv4.
    return static_cast<IPv4Address>(ipv4);
}

// https://url.spec.whatwg.org/#concept-ipv6-parser
std::optional<IPv6Address> parse_ipv6(std::string_view input)
{
    // 1. Let address be a new IPv6 address whose IPv6 pieces are all 0.
    IPv6Address address{};
    // 2. Let pieceIndex be 0. 3. Let compress be null. 4. Let pointer be a pointer for input.
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t pointer = 0;
    auto c = [&](std::size_t at) -> int {
        return at < input.size() ? static_cast<unsigned char>(input[at]) : -1;
    };
    // 5. If c is U+003A (:), then:
    if (c(pointer) == ':') {
        // 1. If remaining does not start with U+003A (:), return failure.
        if (c(pointer + 1) != ':')
            return std::nullopt;
        // 2. Increase pointer by 2. 3. Increase pieceIndex by 1 and then set compress to pieceIndex.
        pointer += 2;
        ++piece_index;
        compress = piece_index;
    }
    // 6. While c is not the EOF code point:
    while (c(pointer) != -1) {
        // 1. If pieceIndex is 8, IPv6-too-many-pieces validation error, return failure.
        if (piece_index == 8)
            return std::nullopt;
        // 2. If c is U+003A (:), then:
        if (c(pointer) == ':') {
            // 1. If compress is non-null, IPv6-multiple-compression validation error, return failure.
            if (compress)
                return std::nullopt;
            // 2. Increase pointer and pieceIndex by 1, set compress to pieceIndex, and then continue.
            ++pointer;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        // 3. Let value and length be 0.
        unsigned value = 0;
        std::size_t length = 0;
        // 4. While length is less than 4 and c is an ASCII hex digit, set value to value × 0x10
        //    + c interpreted as hexadecimal number, and increase pointer and length by 1.
        while (length < 4 && c(pointer) != -1 && is_ascii_hex_digit(static_cast<char>(c(pointer)))) {
            value = value * 0x10 + static_cast<unsigned>(hex_value(static_cast<char>(c(pointer))));
            ++pointer;
            ++length;
        }
        // 5. If c is U+002E (.), then:
        if (c(pointer) == '.') {
            // 1. If length is 0, IPv4-in-IPv6-invalid-code-point validation error, return failure.
            if (length == 0)
                return std::nullopt;
            // 2. Decrease pointer by length.
            pointer -= length;
            // 3. If pieceIndex is greater than 6, IPv4-in-IPv6-too-many-pieces validation
            //    error, return failure.
            if (piece_index > 6)
                return std::nullopt;
            // 4. Let numbersSeen be 0.
            int numbers_seen = 0;
            // 5. While c is not the EOF code point:
            while (c(pointer) != -1) {
                // 1. Let ipv4Piece be null.
                std::optional<unsigned> ipv4_piece;
                // 2. If numbersSeen is greater than 0, then: if c is a U+002E (.) and
                //    numbersSeen is less than 4, then increase pointer by 1; otherwise,
                //    IPv4-in-IPv6-invalid-code-point validation error, return failure.
                if (numbers_seen > 0) {
                    if (c(pointer) == '.' && numbers_seen < 4)
                        ++pointer;
                    else
                        return std::nullopt;
                }
                // 3. If c is not an ASCII digit, IPv4-in-IPv6-invalid-code-point validation
                //    error, return failure.
                if (c(pointer) == -1 || !is_ascii_digit(static_cast<char>(c(pointer))))
                    return std::nullopt;
                // 4. While c is an ASCII digit:
                while (c(pointer) != -1 && is_ascii_digit(static_cast<char>(c(pointer)))) {
                    // 1. Let number be c interpreted as decimal number.
                    const unsigned number = static_cast<unsigned>(c(pointer) - '0');
                    // 2. If ipv4Piece is null, then set ipv4Piece to number. Otherwise, if
                    //    ipv4Piece is 0, IPv4-in-IPv6-invalid-code-point validation error,
                    //    return failure. Otherwise, set ipv4Piece to ipv4Piece × 10 + number.
                    if (!ipv4_piece)
                        ipv4_piece = number;
                    else if (*ipv4_piece == 0)
                        return std::nullopt;
                    else
                        ipv4_piece = *ipv4_piece * 10 + number;
                    // 3. If ipv4Piece is greater than 255, IPv4-in-IPv6-out-of-range-part
                    //    validation error, return failure.
                    if (*ipv4_piece > 255)
                        return std::nullopt;
                    // 4. Increase pointer by 1.
                    ++pointer;
                }
                // 5. Set address[pieceIndex] to address[pieceIndex] × 0x100 + ipv4Piece.
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                // 6. Increase numbersSeen by 1.
                ++numbers_seen;
                // 7. If numbersSeen is 2 or 4, then increase pieceIndex by 1.
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++piece_index;
            }
            // 6. If numbersSeen is not 4, IPv4-in-IPv6-too-few-parts validation error, return failure.
            if (numbers_seen != 4)
                return std::nullopt;
            // 7. Break.
            break;
        }
        // 6. Otherwise, if c is U+003A (:): increase pointer by 1; if c is the EOF code point,
        //    IPv6-invalid-code-point validation error, return failure.
        if (c(pointer) == ':') {
            ++pointer;
            if (c(pointer) == -1)
                return std::nullopt;
        }
        // 7. Otherwise, if c is not the EOF code point, IPv6-invalid-code-point validation
        //    error, return failure.
        else if (c(pointer) != -1) {
            return std::nullopt;
        }
        // 8. Set address[pieceIndex] to value. 9. Increase pieceIndex by 1.
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    // 7. If compress is non-null, then:
    if (compress) {
        // 1. Let swaps be pieceIndex − compress. 2. Set pieceIndex to 7.
        std::size_t swaps = piece_index - *compress;
        piece_index = 7;
        // 3. While pieceIndex is not 0 and swaps is greater than 0, swap address[pieceIndex]
        //    with address[compress + swaps − 1], and then decrease both pieceIndex and swaps by 1.
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    }
    // 8. Otherwise, if compress is null and pieceIndex is not 8, IPv6-too-few-pieces validation
    //    error, return failure.
    else if (piece_index != 8) {
        return std::nullopt;
    }
    // 9. Return address.
    return address;
}

// https://url.spec.whatwg.org/#concept-host-parser
std::optional<Host> parse_host(std::string_view input, HostKind kind)
{
    // 1. If input starts with U+005B ([), then: if input does not end with U+005D (]),
    //    IPv6-unclosed validation error, return failure; return the result of IPv6 parsing
    //    input with its leading U+005B ([) and trailing U+005D (]) removed.
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']')
            return std::nullopt;
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address)
            return std::nullopt;
        return Host::ipv6(*address);
    }
    // 2. If isOpaque is true, then return the result of opaque-host parsing input.
    if (kind == HostKind::NotSpecial)
        return parse_opaque_host(input);
    // 3. Assert: input is not the empty string.
    if (input.empty())
        return std::nullopt;
    // 4. Let domain be the result of running UTF-8 decode without BOM on the percent-decoding of input.
    const std::string domain = text::utf8_scrub(percent_decode(input));
    // 5. Let asciiDomain be the result of running domain to ASCII with domain and false.
    // 6. If asciiDomain is failure, then return failure.
    auto ascii_domain = domain_to_ascii(domain);
    if (!ascii_domain)
        return std::nullopt;
    // 7. If asciiDomain ends in a number, then return the result of IPv4 parsing asciiDomain.
    if (ends_in_a_number(*ascii_domain)) {
        auto address = parse_ipv4(*ascii_domain);
        if (!address)
            return std::nullopt;
        return Host::ipv4(*address);
    }
    // 8. Return asciiDomain.
    return Host::domain(std::move(*ascii_domain));
}

// https://url.spec.whatwg.org/#concept-ipv4-serializer
std::string serialize_ipv4(IPv4Address address)
{
    std::string output;
    for (int shift = 24; shift >= 0; shift -= 8) {
        output += std::to_string((address >> shift) & 0xFF);
        if (shift != 0)
            output.push_back('.');
    }
    return output;
}

// https://url.spec.whatwg.org/#concept-ipv6-serializer
std::string serialize_ipv6(const IPv6Address& address)
{
    // 2. Let compress be an index to the first IPv6 piece in the first longest sequences of
    //    address's IPv6 pieces that are 0. 3. If there is no sequence of address's IPv6
    //    pieces that are 0 that is longer than 1, then set compress to null.
    std::optional<std::size_t> compress;
    std::size_t longest = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < 8 && address[end] == 0)
            ++end;
        if (end - i > longest) {
            longest = end - i;
            compress = i;
        }
        i = end;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string output;
    // 4. Let ignore0 be false. 5. For each pieceIndex in the range 0 to 7, inclusive:
    bool ignore0 = false;
    for (std::size_t piece_index = 0; piece_index < 8; ++piece_index) {
        // 1. If ignore0 is true and address[pieceIndex] is 0, then continue.
        // 2. Otherwise, if ignore0 is true, set ignore0 to false.
        if (ignore0 && address[piece_index] == 0)
            continue;
        ignore0 = false;
        // 3. If compress is pieceIndex, then: let separator be "::" if pieceIndex is 0, and
        //    U+003A (:) otherwise; append separator to output; set ignore0 to true and continue.
        if (compress == piece_index) {
            output += piece_index == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        // 4. Append address[pieceIndex], represented as the shortest possible lowercase
        //    hexadecimal number, to output.
        const std::uint16_t piece = address[piece_index];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const int nibble = (piece >> shift) & 0xF;
            if (nibble != 0 || started || shift == 0) {
                output.push_back(digits[nibble]);
                started = true;
            }
        }
        // 5. If pieceIndex is not 7, then append U+003A (:) to output.
        if (piece_index != 7)
            output.push_back(':');
    }
    return output;
}

// https://url.spec.whatwg.org/#concept-host-serializer
std::string Host::serialize() const
{
    struct Visitor {
        std::string operator()(const Domain& domain) const { return domain.ascii; }
        // 1. If host is an IPv4 address, return the result of running the IPv4 serializer on host.
        std::string operator()(IPv4Address address) const { return serialize_ipv4(address); }
        // 2. Otherwise, if host is an IPv6 address, return U+005B ([), followed by the result of
        //    running the IPv6 serializer on host, followed by U+005D (]).
        std::string operator()(const IPv6Address& address) const { return "[" + serialize_ipv6(address) + "]"; }
        // 3. Otherwise, host is a domain, opaque host, or empty host, return host.
        std::string operator()(const Opaque& opaque) const { return opaque.text; }
        std::string operator()(const Empty&) const { return {}; }
    };
    return std::visit(Visitor{}, m_value);
}

} // namespace kivo::url
