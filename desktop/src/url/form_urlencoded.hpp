#pragma once
// application/x-www-form-urlencoded: https://url.spec.whatwg.org/#application/x-www-form-urlencoded

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::url {

using NameValueList = std::vector<std::pair<std::string, std::string>>;

// The parser: splits on "&", then on the first "=", turns "+" into space and percent-decodes;
// names and values are UTF-8 (invalid sequences replaced by U+FFFD).
[[nodiscard]] NameValueList parse_form_urlencoded(std::string_view input);

// The serializer, with UTF-8 as the encoding.
[[nodiscard]] std::string serialize_form_urlencoded(const NameValueList& tuples);

} // namespace kivo::url
