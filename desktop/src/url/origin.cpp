#include "url/origin.hpp"

#include <atomic>

namespace kivo::url {

namespace {

// Identities of opaque origins; 0 marks a tuple origin.
std::atomic<std::uint64_t> next_opaque_id{1};

} // namespace

Origin Origin::opaque()
{
    Origin origin;
    origin.m_opaque_id = next_opaque_id.fetch_add(1, std::memory_order_relaxed);
    return origin;
}

Origin Origin::tuple(std::string scheme, Host host, std::optional<std::uint16_t> port)
{
    Origin origin;
    origin.m_scheme = std::move(scheme);
    origin.m_host = std::move(host);
    origin.m_port = port;
    return origin;
}

// https://html.spec.whatwg.org/multipage/browsers.html#ascii-serialisation-of-an-origin
std::string Origin::serialize() const
{
    // 1. If origin is an opaque origin, then return "null".
    if (is_opaque())
        return "null";
    // 2. Otherwise, let result be origin's scheme. 3. Append "://" to result. 4. Append
    //    origin's host, serialized, to result. 5. If origin's port is non-null, append a
    //    U+003A COLON character (:), and origin's port, serialized, to result.
    std::string result = m_scheme + "://" + m_host.serialize();
    if (m_port)
        result += ":" + std::to_string(*m_port);
    // 6. Return result.
    return result;
}

// https://html.spec.whatwg.org/multipage/browsers.html#same-origin
bool Origin::same_origin(const Origin& other) const
{
    // 1. If A and B are the same opaque origin, then return true.
    if (is_opaque() || other.is_opaque())
        return m_opaque_id == other.m_opaque_id;
    // 2. If A and B are both tuple origins and their schemes, hosts, and port are identical,
    //    then return true. 3. Return false.
    return m_scheme == other.m_scheme && m_host == other.m_host && m_port == other.m_port;
}

} // namespace kivo::url
