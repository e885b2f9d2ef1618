#include "url/url.hpp"

#include "url/parser.hpp"

namespace kivo::url {

namespace {

// https://url.spec.whatwg.org/#special-scheme
struct SpecialScheme {
    std::string_view scheme;
    std::optional<std::uint16_t> port;
};

constexpr SpecialScheme special_schemes[] = {
    {"ftp", 21}, {"file", std::nullopt}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443},
};

} // namespace

bool is_special_scheme(std::string_view scheme)
{
    for (const auto& special : special_schemes) {
        if (special.scheme == scheme)
            return true;
    }
    return false;
}

std::optional<std::uint16_t> default_port(std::string_view scheme)
{
    for (const auto& special : special_schemes) {
        if (special.scheme == scheme)
            return special.port;
    }
    return std::nullopt;
}

std::optional<URL> parse(std::string_view input, const URL* base)
{
    // https://url.spec.whatwg.org/#concept-url-parser: the basic URL parser; this program has
    // no blob URL store, so there is no blob URL entry to resolve.
    return Parser::basic_url_parse(input, base);
}

bool URL::is_special() const { return is_special_scheme(m_scheme); }

std::string URL::host() const
{
    // https://url.spec.whatwg.org/#dom-url-host
    // 2. If url's host is null, then return the empty string.
    if (!m_host)
        return {};
    // 3. If url's port is null, return url's host, serialized.
    if (!m_port)
        return m_host->serialize();
    // 4. Return url's host, serialized, followed by U+003A (:) and url's port, serialized.
    return m_host->serialize() + ":" + std::to_string(*m_port);
}

std::string URL::hostname() const
{
    return m_host ? m_host->serialize() : std::string();
}

std::string URL::port() const
{
    return m_port ? std::to_string(*m_port) : std::string();
}

// https://url.spec.whatwg.org/#url-path-serializer
std::string URL::pathname() const
{
    // 1. If url has an opaque path, then return url's path.
    if (m_opaque_path)
        return m_path.empty() ? std::string() : m_path[0];
    // 2. Let output be the empty string. 3. For each segment of url's path: append U+002F (/)
    //    followed by segment to output.
    std::string output;
    for (const auto& segment : m_path) {
        output.push_back('/');
        output += segment;
    }
    return output;
}

std::string URL::search() const
{
    if (!m_query || m_query->empty())
        return {};
    return "?" + *m_query;
}

std::string URL::hash() const
{
    if (!m_fragment || m_fragment->empty())
        return {};
    return "#" + *m_fragment;
}

// https://url.spec.whatwg.org/#concept-url-serializer
std::string URL::serialize(ExcludeFragment exclude) const
{
    // 1. Let output be url's scheme and U+003A (:) concatenated.
    std::string output = m_scheme + ":";
    // 2. If url's host is non-null:
    if (m_host) {
        // 1. Append "//" to output.
        output += "//";
        // 2. If url includes credentials, then: append url's username; if url's password is
        //    not the empty string, append U+003A (:), followed by url's password; append U+0040 (@).
        if (has_credentials()) {
            output += m_username;
            if (!m_password.empty())
                output += ":" + m_password;
            output.push_back('@');
        }
        // 3. Append url's host, serialized, to output.
        output += m_host->serialize();
        // 4. If url's port is non-null, append U+003A (:) followed by url's port, serialized.
        if (m_port)
            output += ":" + std::to_string(*m_port);
    }
    // 3. If url's host is null, url does not have an opaque path, url's path's size is greater
    //    than 1, and url's path[0] is the empty string, then append U+002F (/) followed by
    //    U+002E (.) to output.
    if (!m_host && !m_opaque_path && m_path.size() > 1 && m_path[0].empty())
        output += "/.";
    // 4. Append the result of URL path serializing url to output.
    output += pathname();
    // 5. If url's query is non-null, append U+003F (?), followed by url's query, to output.
    if (m_query)
        output += "?" + *m_query;
    // 6. If exclude fragment is false and url's fragment is non-null, then append U+0023 (#),
    //    followed by url's fragment, to output.
    if (exclude == ExcludeFragment::No && m_fragment)
        output += "#" + *m_fragment;
    // 7. Return output.
    return output;
}

// https://url.spec.whatwg.org/#concept-url-origin
Origin URL::origin() const
{
    // "blob": the origin of the URL its path holds, when that is an http(s) or file URL.
    if (m_scheme == "blob") {
        auto path_url = parse(pathname());
        if (path_url && (path_url->m_scheme == "http" || path_url->m_scheme == "https" || path_url->m_scheme == "file"))
            return path_url->origin();
        return Origin::opaque();
    }
    // "ftp", "http", "https", "ws", "wss": the tuple origin (url's scheme, url's host, url's port, null).
    if (m_scheme == "ftp" || m_scheme == "http" || m_scheme == "https" || m_scheme == "ws" || m_scheme == "wss")
        return Origin::tuple(m_scheme, m_host.value_or(Host::empty()), m_port);
    // "file": unfortunate as it is, this is left as an exercise to the reader; when in doubt,
    // return a new opaque origin. Otherwise: return a new opaque origin.
    return Origin::opaque();
}

// https://url.spec.whatwg.org/#shorten-a-urls-path
void URL::shorten_path()
{
    // 1. Assert: url does not have an opaque path.
    // 2. Let path be url's path.
    // 3. If url's scheme is "file", path's size is 1, and path[0] is a normalized Windows
    //    drive letter, then return.
    if (m_scheme == "file" && m_path.size() == 1 && m_path[0].size() == 2
        && ((m_path[0][0] >= 'a' && m_path[0][0] <= 'z') || (m_path[0][0] >= 'A' && m_path[0][0] <= 'Z'))
        && m_path[0][1] == ':')
        return;
    // 4. Remove path's last item, if any.
    if (!m_path.empty())
        m_path.pop_back();
}

// https://url.spec.whatwg.org/#dom-url-pathname
void URL::set_pathname(std::string_view value)
{
    // 1. If this's URL has an opaque path, then return.
    if (m_opaque_path)
        return;
    // 2. Empty this's URL's path.
    m_path.clear();
    // 3. Basic URL parse the given value with this's URL as url and path start state as state override.
    (void)Parser::basic_url_parse(value, *this, State::PathStart);
}

// https://url.spec.whatwg.org/#dom-url-search
void URL::set_search(std::string_view value)
{
    // 2. If the given value is the empty string, then set url's query to null and return.
    if (value.empty()) {
        m_query.reset();
        return;
    }
    // 3. Let input be the given value with a single leading U+003F (?) removed, if any.
    if (value.front() == '?')
        value.remove_prefix(1);
    // 4. Set url's query to the empty string.
    m_query = std::string();
    // 5. Basic URL parse input with url as url and query state as state override.
    (void)Parser::basic_url_parse(value, *this, State::Query);
}

// https://url.spec.whatwg.org/#dom-url-hash
void URL::set_hash(std::string_view value)
{
    // 1. If the given value is the empty string, then set this's URL's fragment to null and return.
    if (value.empty()) {
        m_fragment.reset();
        return;
    }
    // 2. Let input be the given value with a single leading U+0023 (#) removed, if any.
    if (value.front() == '#')
        value.remove_prefix(1);
    // 3. Set this's URL's fragment to the empty string.
    m_fragment = std::string();
    // 4. Basic URL parse input with this's URL as url and fragment state as state override.
    (void)Parser::basic_url_parse(value, *this, State::Fragment);
}

} // namespace kivo::url
