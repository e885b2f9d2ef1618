#include "url/redact.hpp"

#include "url/url.hpp"

namespace kivo::url {
namespace {

// "a=1&b&c=" becomes "a=***&***&c=": names stay, values go.
std::string redact_query(std::string_view query) {
    std::string shown;
    while (true) {
        const auto end = query.find('&');
        const auto parameter = query.substr(0, end);
        if (const auto equals = parameter.find('='); equals != std::string_view::npos) {
            shown += parameter.substr(0, equals + 1);
            if (equals + 1 < parameter.size()) {
                shown += HIDDEN;
            }
        } else if (!parameter.empty()) {
            shown += HIDDEN;
        }
        if (end == std::string_view::npos) {
            return shown;
        }
        shown += '&';
        query.remove_prefix(end + 1);
    }
}

} // namespace

std::string redact(std::string_view address) {
    if (address.empty()) {
        return {};
    }
    auto url = parse(address);
    if (!url) {
        return std::string(HIDDEN);
    }
    if (url->scheme() == "data") {
        return "data:" + std::string(HIDDEN);
    }
    // The query's names and HIDDEN need no percent-encoding, so the setters keep them as they are.
    if (url->query() && !url->query()->empty()) {
        url->set_search(redact_query(*url->query()));
    }
    if (url->fragment() && !url->fragment()->empty()) {
        url->set_hash(HIDDEN);
    }
    std::string shown = url->href();
    if (url->has_credentials()) {
        // "scheme://username:password@host": the serializer percent-encodes "@" inside the
        // credentials, so the first "@" after "//" ends them.
        const auto start = shown.find("//") + 2;
        shown.replace(start, shown.find('@', start) - start, HIDDEN);
    }
    return shown;
}

} // namespace kivo::url
