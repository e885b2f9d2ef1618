#pragma once
// Hosts of the URL Standard: https://url.spec.whatwg.org/#hosts-(domains-and-ip-addresses)
// A host is a domain, an IPv4 address, an IPv6 address, an opaque host or the empty host.
// Parsing and serialising are pure functions; any thread may call them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kivo::url {

// "An IPv4 address is a 32-bit unsigned integer that identifies a network address."
using IPv4Address = std::uint32_t;
// "An IPv6 address is a 128-bit unsigned integer", held as its eight 16-bit pieces.
using IPv6Address = std::array<std::uint16_t, 8>;

class Host {
public:
    struct Domain {
        std::string ascii;
        bool operator==(const Domain&) const = default;
    };
    struct Opaque {
        std::string text;
        bool operator==(const Opaque&) const = default;
    };
    struct Empty {
        bool operator==(const Empty&) const = default;
    };

    Host() : m_value(Empty{}) {}
    static Host domain(std::string ascii) { return Host(Domain{std::move(ascii)}); }
    static Host ipv4(IPv4Address address) { return Host(address); }
    static Host ipv6(const IPv6Address& address) { return Host(address); }
    static Host opaque(std::string text) { return Host(Opaque{std::move(text)}); }
    static Host empty() { return Host(); }

    [[nodiscard]] bool is_domain() const { return std::holds_alternative<Domain>(m_value); }
    [[nodiscard]] bool is_ipv4() const { return std::holds_alternative<IPv4Address>(m_value); }
    [[nodiscard]] bool is_ipv6() const { return std::holds_alternative<IPv6Address>(m_value); }
    [[nodiscard]] bool is_opaque() const { return std::holds_alternative<Opaque>(m_value); }
    [[nodiscard]] bool is_empty() const { return std::holds_alternative<Empty>(m_value); }

    // The host serializer: https://url.spec.whatwg.org/#concept-host-serializer
    // (IPv6 addresses in brackets, IPv4 in dotted decimal, others as they are).
    [[nodiscard]] std::string serialize() const;

    bool operator==(const Host&) const = default;

private:
    using Value = std::variant<Domain, IPv4Address, IPv6Address, Opaque, Empty>;
    explicit Host(Value value) : m_value(std::move(value)) {}
    Value m_value;
};

enum class HostKind { Special, NotSpecial };

// The host parser: https://url.spec.whatwg.org/#concept-host-parser
// Input is UTF-8 (invalid sequences read as U+FFFD). NotSpecial yields opaque hosts.
[[nodiscard]] std::optional<Host> parse_host(std::string_view input, HostKind kind);

// https://url.spec.whatwg.org/#concept-domain-to-ascii with beStrict false.
[[nodiscard]] std::optional<std::string> domain_to_ascii(std::string_view domain);

// https://url.spec.whatwg.org/#concept-ipv4-parser and #concept-ipv6-parser.
[[nodiscard]] std::optional<IPv4Address> parse_ipv4(std::string_view input);
[[nodiscard]] std::optional<IPv6Address> parse_ipv6(std::string_view input);

[[nodiscard]] std::string serialize_ipv4(IPv4Address address);
// Without brackets.
[[nodiscard]] std::string serialize_ipv6(const IPv6Address& address);

} // namespace kivo::url
