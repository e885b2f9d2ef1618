#include "server_address.hpp"

#include <cstdint>

namespace kivo {

namespace {

constexpr std::string_view empty_address = "Indiquez l’adresse Web de votre institution.";
constexpr std::string_view invalid_address = "Adresse de serveur invalide.";
constexpr std::string_view not_plain_https = "Utilisez une adresse HTTPS sans identifiant, paramètre ni fragment.";

// Characters with the Unicode White_Space property.
bool is_white_space(char32_t cp)
{
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680
        || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F
        || cp == 0x3000;
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes the well-formed UTF-8 sequence that starts at `at`; nothing for an ill-formed one,
// which is never white space.
std::optional<char32_t> decode_at(std::string_view text, std::size_t at, std::size_t length)
{
    if (at + length > text.size())
        return std::nullopt;
    const auto lead = static_cast<unsigned char>(text[at]);
    char32_t cp = 0;
    switch (length) {
    case 1:
        return lead < 0x80 ? std::optional<char32_t>(lead) : std::nullopt;
    case 2:
        cp = lead & 0x1F;
        break;
    case 3:
        cp = lead & 0x0F;
        break;
    default:
        return std::nullopt; // no white space lies beyond U+3000
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[at + i]);
        if (!is_continuation(byte))
            return std::nullopt;
        cp = (cp << 6) | (byte & 0x3F);
    }
    return cp;
}

std::size_t sequence_length(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    return 4;
}

std::string_view trim_white_space(std::string_view text)
{
    while (!text.empty()) {
        const std::size_t length = sequence_length(static_cast<unsigned char>(text.front()));
        const auto cp = decode_at(text, 0, length);
        if (!cp || !is_white_space(*cp))
            break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        // Step back over continuation bytes to the start of the last sequence.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && is_continuation(static_cast<unsigned char>(text[start])))
            --start;
        const std::size_t length = text.size() - start;
        if (sequence_length(static_cast<unsigned char>(text[start])) != length)
            break;
        const auto cp = decode_at(text, start, length);
        if (!cp || !is_white_space(*cp))
            break;
        text.remove_suffix(length);
    }
    return text;
}

} // namespace

std::expected<url::URL, std::string> normalize_server_address(std::string_view text)
{
    const std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty())
        return std::unexpected(std::string(empty_address));

    // A text that names no scheme is taken for a host name; "https" is the only scheme added.
    std::string candidate;
    if (trimmed.find("://") == std::string_view::npos)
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
