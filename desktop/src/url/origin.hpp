#pragma once
// Origins of the HTML Standard: https://html.spec.whatwg.org/multipage/browsers.html#origin
// An origin is either opaque or a tuple (scheme, host, port, domain); this program never sets a
// domain, so tuples carry the first three only.

#include <cstdint>
#include <optional>
#include <string>

#include "url/host.hpp"

namespace kivo::url {

class Origin {
public:
    // A new opaque origin, distinct from every other opaque origin made so far; its copies are
    // the same origin.
    [[nodiscard]] static Origin opaque();
    [[nodiscard]] static Origin tuple(std::string scheme, Host host, std::optional<std::uint16_t> port);

    [[nodiscard]] bool is_opaque() const { return m_opaque_id != 0; }
    // Meaningful for tuple origins only.
    [[nodiscard]] const std::string& scheme() const { return m_scheme; }
    [[nodiscard]] const Host& host() const { return m_host; }
    [[nodiscard]] std::optional<std::uint16_t> port() const { return m_port; }

    // https://html.spec.whatwg.org/multipage/browsers.html#ascii-serialisation-of-an-origin
    // "null" for an opaque origin, else scheme "://" host and ":" port when there is a port.
    [[nodiscard]] std::string serialize() const;

    // "Same origin": two tuples with equal scheme, host and port, or the same opaque origin.
    [[nodiscard]] bool same_origin(const Origin& other) const;
    bool operator==(const Origin& other) const { return same_origin(other); }

private:
    Origin() = default;
    std::uint64_t m_opaque_id = 0;
    std::string m_scheme;
    Host m_host;
    std::optional<std::uint16_t> m_port;
};

} // namespace kivo::url
