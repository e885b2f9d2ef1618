#pragma once
// URL records of the URL Standard: https://url.spec.whatwg.org/#urls
// A URL is a plain value: copy it freely, use it from any thread. Getters are named after the
// attributes of the URL API (https://url.spec.whatwg.org/#api) and return what those return.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url/host.hpp"
#include "url/origin.hpp"

namespace kivo::url {

enum class ExcludeFragment { No, Yes };

class URL {
public:
    // --- The URL API's attributes -------------------------------------------------------------
    // "href": the URL serializer's result.
    [[nodiscard]] std::string href() const { return serialize(); }
    // "protocol": the scheme followed by ":".
    [[nodiscard]] std::string protocol() const { return m_scheme + ":"; }
    [[nodiscard]] const std::string& username() const { return m_username; }
    [[nodiscard]] const std::string& password() const { return m_password; }
    // "host": the serialised host, then ":" and the port when there is one; "" without host.
    [[nodiscard]] std::string host() const;
    // "hostname": the serialised host; "" without host.
    [[nodiscard]] std::string hostname() const;
    // "port": the port in decimal, "" when there is none.
    [[nodiscard]] std::string port() const;
    // "pathname": the URL path serializer's result.
    [[nodiscard]] std::string pathname() const;
    // "search": "?" and the query, "" when the query is null or empty.
    [[nodiscard]] std::string search() const;
    // "hash": "#" and the fragment, "" when the fragment is null or empty.
    [[nodiscard]] std::string hash() const;
    // https://url.spec.whatwg.org/#concept-url-origin
    [[nodiscard]] Origin origin() const;

    // --- The record's own fields --------------------------------------------------------------
    // "A URL's scheme is an ASCII string that identifies the type of URL".
    [[nodiscard]] const std::string& scheme() const { return m_scheme; }
    [[nodiscard]] bool is_special() const;
    // "A URL's host is null or a host."
    [[nodiscard]] const std::optional<Host>& host_value() const { return m_host; }
    // "A URL's port is either null or a 16-bit unsigned integer". Default ports are never kept.
    [[nodiscard]] std::optional<std::uint16_t> port_number() const { return m_port; }
    // "A URL's path is either a URL path segment or a list of zero or more URL path segments".
    [[nodiscard]] bool has_opaque_path() const { return m_opaque_path; }
    // The segments of a list path, or a single element holding the opaque path.
    [[nodiscard]] const std::vector<std::string>& path_segments() const { return m_path; }
    // "A URL's query is either null or an ASCII string" (without the "?").
    [[nodiscard]] const std::optional<std::string>& query() const { return m_query; }
    // "A URL's fragment is either null or an ASCII string" (without the "#").
    [[nodiscard]] const std::optional<std::string>& fragment() const { return m_fragment; }
    [[nodiscard]] bool has_credentials() const { return !m_username.empty() || !m_password.empty(); }

    // https://url.spec.whatwg.org/#concept-url-serializer
    [[nodiscard]] std::string serialize(ExcludeFragment exclude = ExcludeFragment::No) const;

    // --- Setters of the URL API (https://url.spec.whatwg.org/#dom-url-pathname etc.) ----------
    // Each behaves as assigning the attribute does; a value the attribute would ignore is ignored.
    void set_pathname(std::string_view value);
    void set_search(std::string_view value);
    void set_hash(std::string_view value);

    bool operator==(const URL& other) const { return serialize() == other.serialize(); }

private:
    friend class Parser;

    // https://url.spec.whatwg.org/#shorten-a-urls-path
    void shorten_path();

    std::string m_scheme;
    std::string m_username;
    std::string m_password;
    std::optional<Host> m_host;
    std::optional<std::uint16_t> m_port;
    bool m_opaque_path = false;
    std::vector<std::string> m_path;
    std::optional<std::string> m_query;
    std::optional<std::string> m_fragment;
};

// The API URL parser: https://url.spec.whatwg.org/#concept-url-parser
// Parses UTF-8 input (invalid sequences read as U+FFFD) against an optional base URL; an empty
// result is the standard's "failure". Validation errors never make it fail.
[[nodiscard]] std::optional<URL> parse(std::string_view input, const URL* base = nullptr);

// The special schemes and their default ports: https://url.spec.whatwg.org/#special-scheme
[[nodiscard]] bool is_special_scheme(std::string_view scheme);
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme);

} // namespace kivo::url
