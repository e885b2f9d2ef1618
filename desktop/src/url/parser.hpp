#pragma once
// The basic URL parser of the URL Standard: https://url.spec.whatwg.org/#concept-basic-url-parser
// A state machine over the input's bytes: every character the standard looks at is ASCII, and
// every byte of a non-ASCII code point's UTF-8 form is encoded or copied the way the code point
// is, so working on bytes gives the standard's result for well-formed input. Input is made
// well-formed first (ill-formed sequences read as U+FFFD).

#include <optional>
#include <string_view>

#include "url/url.hpp"

namespace kivo::url {

// The standard's parser states, under their names there.
enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Hostname,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

class Parser {
public:
    // Without a URL to modify: a new URL, or nothing for failure.
    [[nodiscard]] static std::optional<URL> basic_url_parse(std::string_view input, const URL* base);

    // With a URL and a state override, as the API's setters run it: modifies url in place and
    // tells whether the standard's "failure" was reached (the URL may be changed all the same).
    static bool basic_url_parse(std::string_view input, URL& url, State state_override);

private:
    static bool run(std::string_view input, const URL* base, URL& url, std::optional<State> state_override);
};

} // namespace kivo::url
