#pragma once
// Internationalised domain names: UTS #46 processing as URL host parsing uses it, with Punycode
// and NFC of their own over the generated Unicode tables (idna_tables.hpp).

#include <optional>
#include <string>
#include <string_view>

namespace kivo::url {

// UTS #46 ToASCII with the options of URL host parsing: nontransitional processing,
// CheckHyphens off, CheckBidi and CheckJoiners on, UseSTD3ASCIIRules and VerifyDnsLength off,
// and "xn--" labels that do not decode as Punycode refused. The input is well-formed UTF-8.
// Empty when processing records any error. Time O(n log n) in the input's length.
[[nodiscard]] std::optional<std::string> uts46_to_ascii(std::string_view domain);

// Punycode (RFC 3492) of one label, without its "xn--" prefix. Decoding fails on anything but
// well-formed input (digits, overflow, a basic or non-scalar decoded code point); encoding
// fails only on overflow. Both take O(n log n) time.
[[nodiscard]] std::optional<std::u32string> punycode_decode(std::string_view input);
[[nodiscard]] std::optional<std::string> punycode_encode(std::u32string_view input);

// Unicode Normalization Form C.
[[nodiscard]] std::u32string to_nfc(std::u32string_view input);

} // namespace kivo::url
