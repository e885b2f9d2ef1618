#pragma once
// Addresses as the program's diagnostics show them: where a page is, without what the address may
// carry for someone (a sign-in code or a file token in the query, credentials, a document inside
// a data: address).
//
// Pure; any thread.

#include <string>
#include <string_view>

namespace kivo::url {

// What a hidden part of an address is shown as.
inline constexpr std::string_view HIDDEN = "***";

// The address with its credentials, the value of every query parameter (a parameter without "="
// counts as a value), its fragment and the content of a data: address each replaced by HIDDEN;
// parameter names, scheme, host, port and path stay. An input that is no URL is HIDDEN whole; the
// empty text (a view that has no address yet) stays empty.
[[nodiscard]] std::string redact(std::string_view address);

} // namespace kivo::url
