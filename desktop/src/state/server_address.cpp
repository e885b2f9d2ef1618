#include "state/server_address.hpp"

#include "text/characters.hpp"

namespace kivo {

namespace {

constexpr std::string_view empty_address = "Indiquez l’adresse Web de votre institution.";
constexpr std::string_view invalid_address = "Adresse de serveur invalide.";
constexpr std::string_view not_plain_https = "Utilisez une adresse HTTPS sans identifiant, paramètre ni fragment.";

} // namespace

std::expected<url::URL, std::string> normalize_server_address(std::string_view text)
{
    const std::string trimmed = text::trim_white_space(text);
    if (trimmed.empty())
        return std::unexpected(std::string(empty_address));

    // A text that names no scheme is taken for a host name; "https" is the only scheme added.
    std::string candidate;
    if (trimmed.find("://") == std::string::npos)
        candidate = "https://";
    candidate += trimmed;

    auto parsed = url::parse(candidate);
    if (!parsed)
        return std::unexpected(std::string(invalid_address));

    url::URL address = std::move(*parsed);
    if (address.scheme() != "https" || !address.host_value() || !address.username().empty()
        || !address.password().empty() || address.query() || address.fragment())
        return std::unexpected(std::string(not_plain_https));

    // Only the server's root counts: a typed path is dropped.
    address.set_pathname("/");
    return address;
}

std::string server_display_label(const url::URL& address)
{
    if (!address.host_value())
        return address.href();
    // The host as the address text writes it (an IPv6 host keeps its brackets), then the port.
    return address.host();
}

} // namespace kivo
