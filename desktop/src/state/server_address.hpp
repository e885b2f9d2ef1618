#pragma once
// The normal form of a platform server's address, the identity of a server everywhere in the
// program: "https://", the host, ":" and the port when one other than 443 was given, and "/".
// Both functions are pure; any thread may call them.

#include <expected>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace kivo {

// Turns typed or stored text into the server's base address, or into the French sentence to show.
[[nodiscard]] std::expected<url::URL, std::string> normalize_server_address(std::string_view text);

// The default label of a server: "host:port" when the address carries a port, else the host;
// the whole address text for an address without host.
[[nodiscard]] std::string server_display_label(const url::URL& address);

} // namespace kivo
