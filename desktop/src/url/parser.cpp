#include "url/parser.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "text/utf8.hpp"
#include "url/host.hpp"
#include "url/percent_encoding.hpp"

namespace kivo::url {

namespace {

constexpr int eof = -1;

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_alphanumeric(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
char ascii_lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    }
    return true;
}

// https://url.spec.whatwg.org/#windows-drive-letter
bool is_windows_drive_letter(std::string_view s)
{
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// https://url.spec.whatwg.org/#normalized-windows-drive-letter
bool is_normalized_windows_drive_letter(std::string_view s)
{
    return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

// https://url.spec.whatwg.org/#start-with-a-windows-drive-letter
bool starts_with_windows_drive_letter(std::string_view s)
{
    // 1. its length is greater than or equal to 2; 2. its first two code points are a Windows
    // drive letter; 3. its length is 2 or its third code point is U+002F (/), U+005C (\),
    // U+003F (?), or U+0023 (#).
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2)))
        return false;
    return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// https://url.spec.whatwg.org/#single-dot-path-segment
bool is_single_dot_segment(std::string_view s)
{
    return s == "." || equals_ignoring_ascii_case(s, "%2e");
}

// https://url.spec.whatwg.org/#double-dot-path-segment
bool is_double_dot_segment(std::string_view s)
{
    return s == ".." || equals_ignoring_ascii_case(s, ".%2e") || equals_ignoring_ascii_case(s, "%2e.")
        || equals_ignoring_ascii_case(s, "%2e%2e");
}

bool is_c0_control_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

void append_encoded(std::string& out, int c, EncodeSet set)
{
    const auto byte = static_cast<unsigned char>(c);
    if (in_encode_set(byte, set))
        append_percent_encoded_byte(out, byte);
    else
        out.push_back(static_cast<char>(byte));
}

} // namespace

std::optional<URL> Parser::basic_url_parse(std::string_view input, const URL* base)
{
    // 1. If url is not given: set url to a new URL; if input contains any leading or trailing
    //    C0 control or space, invalid-URL-unit validation error; remove any leading and
    //    trailing C0 control or space from input.
    while (!input.empty() && is_c0_control_or_space(input.front()))
        input.remove_prefix(1);
    while (!input.empty() && is_c0_control_or_space(input.back()))
        input.remove_suffix(1);
    URL url;
    if (!run(input, base, url, std::nullopt))
        return std::nullopt;
    return url;
}

bool Parser::basic_url_parse(std::string_view input, URL& url, State state_override)
{
    return run(input, nullptr, url, state_override);
}

// NOTE: "return" of the standard is "return true" here, "return failure" is "return false".
bool Parser::run(std::string_view raw_input, const URL* base, URL& url, std::optional<State> state_override)
{
    // 2. If input contains any ASCII tab or newline, invalid-URL-unit validation error.
    // 3. Remove all ASCII tab or newline from input.
    std::string cleaned;
    cleaned.reserve(raw_input.size());
    for (char c : raw_input) {
        if (!is_tab_or_newline(c))
            cleaned.push_back(c);
    }
    const std::string input = text::utf8_scrub(cleaned);
    const auto length = static_cast<std::ptrdiff_t>(input.size());

    // 4. Let state be state override if given, or scheme start state otherwise.
    State state = state_override.value_or(State::SchemeStart);
    // 5. Set encoding to UTF-8 (the only encoding this program uses).
    // 6. Let buffer be the empty string.
    std::string buffer;
    // 7. Let atSignSeen, insideBrackets, and passwordTokenSeen be false.
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    // 8. Let pointer be a pointer for input.
    std::ptrdiff_t pointer = 0;

    auto remaining_starts_with = [&](std::string_view prefix) {
        return std::string_view(input).substr(static_cast<std::size_t>(std::min(pointer + 1, length))).starts_with(prefix);
    };
    auto rest_from_pointer = [&]() {
        return std::string_view(input).substr(static_cast<std::size_t>(std::min(pointer, length)));
    };

    // 9. Keep running the following state machine by switching on state. If after a run
    //    pointer points to the EOF code point, go to the next step. Otherwise, increase
    //    pointer by 1 and continue with the state machine.
    for (;;) {
        const int c = (pointer >= 0 && pointer < length) ? static_cast<unsigned char>(input[static_cast<std::size_t>(pointer)]) : eof;
        switch (state) {
        case State::SchemeStart:
            // 1. If c is an ASCII alpha, append c, lowercased, to buffer, and set state to scheme state.
            if (is_ascii_alpha(c)) {
                buffer.push_back(ascii_lower(c));
                state = State::Scheme;
            }
            // 2. Otherwise, if state override is not given, set state to no scheme state and
            //    decrease pointer by 1.
            else if (!state_override) {
                state = State::NoScheme;
                --pointer;
            }
            // 3. Otherwise, return failure.
            else {
                return false;
            }
            break;

        case State::Scheme:
            // 1. If c is an ASCII alphanumeric, U+002B (+), U+002D (-), or U+002E (.), append
            //    c, lowercased, to buffer.
            if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
                buffer.push_back(ascii_lower(c));
            }
            // 2. Otherwise, if c is U+003A (:), then:
            else if (c == ':') {
                // 1. If state override is given, then:
                if (state_override) {
                    // 1. If url's scheme is a special scheme and buffer is not, return.
                    // 2. If url's scheme is not a special scheme and buffer is, return.
                    if (is_special_scheme(url.m_scheme) != is_special_scheme(buffer))
                        return true;
                    // 3. If url includes credentials or has a non-null port, and buffer is "file", return.
                    if ((url.has_credentials() || url.m_port) && buffer == "file")
                        return true;
                    // 4. If url's scheme is "file" and its host is an empty host, then return.
                    if (url.m_scheme == "file" && url.m_host && url.m_host->is_empty())
                        return true;
                }
                // 2. Set url's scheme to buffer.
                url.m_scheme = buffer;
                // 3. If state override is given, then: if url's port is url's scheme's default
                //    port, then set url's port to null; return.
                if (state_override) {
                    if (url.m_port && url.m_port == default_port(url.m_scheme))
                        url.m_port.reset();
                    return true;
                }
                // 4. Set buffer to the empty string.
                buffer.clear();
                // 5. If url's scheme is "file", then: set state to file state.
                if (url.m_scheme == "file") {
                    state = State::File;
                }
                // 6. Otherwise, if url is special, base is non-null, and base's scheme is
                //    url's scheme: set state to special relative or authority state.
                else if (url.is_special() && base && base->m_scheme == url.m_scheme) {
                    state = State::SpecialRelativeOrAuthority;
                }
                // 7. Otherwise, if url is special, set state to special authority slashes state.
                else if (url.is_special()) {
                    state = State::SpecialAuthoritySlashes;
                }
                // 8. Otherwise, if remaining starts with an U+002F (/), set state to path or
                //    authority state and increase pointer by 1.
                else if (remaining_starts_with("/")) {
                    state = State::PathOrAuthority;
                    ++pointer;
                }
                // 9. Otherwise, set url's path to the empty string and set state to opaque path state.
                else {
                    url.m_opaque_path = true;
                    url.m_path.assign(1, std::string());
                    state = State::OpaquePath;
                }
            }
            // 3. Otherwise, if state override is not given, set buffer to the empty string,
            //    state to no scheme state, and start over (from the first code point in input).
            else if (!state_override) {
                buffer.clear();
                state = State::NoScheme;
                pointer = -1;
            }
            // 4. Otherwise, return failure.
            else {
                return false;
            }
            break;

        case State::NoScheme:
            // 1. If base is null, or base has an opaque path and c is not U+0023 (#),
            //    missing-scheme-non-relative-URL validation error, return failure.
            if (!base || (base->m_opaque_path && c != '#'))
                return false;
            // 2. Otherwise, if base has an opaque path and c is U+0023 (#), set url's scheme to
            //    base's scheme, url's path to base's path, url's query to base's query, url's
            //    fragment to the empty string, and set state to fragment state.
            if (base->m_opaque_path && c == '#') {
                url.m_scheme = base->m_scheme;
                url.m_opaque_path = true;
                url.m_path = base->m_path;
                url.m_query = base->m_query;
                url.m_fragment = std::string();
                state = State::Fragment;
            }
            // 3. Otherwise, if base's scheme is not "file", set state to relative state and
            //    decrease pointer by 1.
            else if (base->m_scheme != "file") {
                state = State::Relative;
                --pointer;
            }
            // 4. Otherwise, set state to file state and decrease pointer by 1.
            else {
                state = State::File;
                --pointer;
            }
            break;

        case State::SpecialRelativeOrAuthority:
            // 1. If c is U+002F (/) and remaining starts with U+002F (/), then set state to
            //    special authority ignore slashes state and increase pointer by 1.
            if (c == '/' && remaining_starts_with("/")) {
                state = State::SpecialAuthorityIgnoreSlashes;
                ++pointer;
            }
            // 2. Otherwise, special-scheme-missing-following-solidus validation error, set
            //    state to relative state and decrease pointer by 1.
            else {
                state = State::Relative;
                --pointer;
            }
            break;

        case State::PathOrAuthority:
            // 1. If c is U+002F (/), then set state to authority state.
            if (c == '/') {
                state = State::Authority;
            }
            // 2. Otherwise, set state to path state, and decrease pointer by 1.
            else {
                state = State::Path;
                --pointer;
            }
            break;

        case State::Relative:
            // 1. Assert: base's scheme is not "file".
            // 2. Set url's scheme to base's scheme.
            url.m_scheme = base->m_scheme;
            // 3. If c is U+002F (/), then set state to relative slash state.
            // 4. Otherwise, if url is special and c is U+005C (\), invalid-reverse-solidus
            //    validation error, set state to relative slash state.
            if (c == '/' || (url.is_special() && c == '\\')) {
                state = State::RelativeSlash;
            }
            // 5. Otherwise:
            else {
                // 1. Set url's username to base's username, url's password to base's
                //    password, url's host to base's host, url's port to base's port, url's
                //    path to a clone of base's path, and url's query to base's query.
                url.m_username = base->m_username;
                url.m_password = base->m_password;
                url.m_host = base->m_host;
                url.m_port = base->m_port;
                url.m_opaque_path = base->m_opaque_path;
                url.m_path = base->m_path;
                url.m_query = base->m_query;
                // 2. If c is U+003F (?), then set url's query to the empty string, and state to query state.
                if (c == '?') {
                    url.m_query = std::string();
                    state = State::Query;
                }
                // 3. Otherwise, if c is U+0023 (#), set url's fragment to the empty string and
                //    state to fragment state.
                else if (c == '#') {
                    url.m_fragment = std::string();
                    state = State::Fragment;
                }
                // 4. Otherwise, if c is not the EOF code point: set url's query to null;
                //    shorten url's path; set state to path state and decrease pointer by 1.
                else if (c != eof) {
                    url.m_query.reset();
                    url.shorten_path();
                    state = State::Path;
                    --pointer;
                }
            }
            break;

        case State::RelativeSlash:
            // 1. If url is special and c is U+002F (/) or U+005C (\), then set state to
            //    special authority ignore slashes state.
            if (url.is_special() && (c == '/' || c == '\\')) {
                state = State::SpecialAuthorityIgnoreSlashes;
            }
            // 2. Otherwise, if c is U+002F (/), then set state to authority state.
            else if (c == '/') {
                state = State::Authority;
            }
            // 3. Otherwise, set url's username to base's username, url's password to base's
            //    password, url's host to base's host, url's port to base's port, state to path
            //    state, and then, decrease pointer by 1.
            else {
                url.m_username = base->m_username;
                url.m_password = base->m_password;
                url.m_host = base->m_host;
                url.m_port = base->m_port;
                state = State::Path;
                --pointer;
            }
            break;

        case State::SpecialAuthoritySlashes:
            // 1. If c is U+002F (/) and remaining starts with U+002F (/), then set state to
            //    special authority ignore slashes state and increase pointer by 1.
            if (c == '/' && remaining_starts_with("/")) {
                state = State::SpecialAuthorityIgnoreSlashes;
                ++pointer;
            }
            // 2. Otherwise, special-scheme-missing-following-solidus validation error, set
            //    state to special authority ignore slashes state and decrease pointer by 1.
            else {
                state = State::SpecialAuthorityIgnoreSlashes;
                --pointer;
            }
            break;

        case State::SpecialAuthorityIgnoreSlashes:
            // 1. If c is neither U+002F (/) nor U+005C (\), then set state to authority state
            //    and decrease pointer by 1.
            // 2. Otherwise, special-scheme-missing-following-solidus validation error.
            if (c != '/' && c != '\\') {
                state = State::Authority;
                --pointer;
            }
            break;

        case State::Authority:
            // 1. If c is U+0040 (@), then:
            if (c == '@') {
                // 1. Invalid-credentials validation error.
                // 2. If atSignSeen is true, then prepend "%40" to buffer.
                if (at_sign_seen)
                    buffer.insert(0, "%40");
                // 3. Set atSignSeen to true.
                at_sign_seen = true;
                // 4. For each codePoint in buffer:
                for (char code_point : buffer) {
                    // 1. If codePoint is U+003A (:) and passwordTokenSeen is false, then set
                    //    passwordTokenSeen to true and continue.
                    if (code_point == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    // 2. Let encodedCodePoints be the result of running UTF-8 percent-encode
                    //    codePoint using the userinfo percent-encode set.
                    // 3. If passwordTokenSeen is true, then append encodedCodePoints to url's
                    //    password. 4. Otherwise, append encodedCodePoints to url's username.
                    append_encoded(password_token_seen ? url.m_password : url.m_username,
                                   static_cast<unsigned char>(code_point), EncodeSet::Userinfo);
                }
                // 5. Set buffer to the empty string.
                buffer.clear();
            }
            // 2. Otherwise, if one of the following is true: c is the EOF code point, U+002F
            //    (/), U+003F (?), or U+0023 (#); url is special and c is U+005C (\); then:
            else if (c == eof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
                // 1. If atSignSeen is true and buffer is the empty string, host-missing
                //    validation error, return failure.
                if (at_sign_seen && buffer.empty())
                    return false;
                // 2. Decrease pointer by buffer's code point length + 1, set buffer to the
                //    empty string, and set state to host state.
                pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                buffer.clear();
                state = State::Host;
            }
            // 3. Otherwise, append c to buffer.
            else {
                buffer.push_back(static_cast<char>(c));
            }
            break;

        case State::Host:
        case State::Hostname:
            // 1. If state override is given and url's scheme is "file", then decrease pointer
            //    by 1 and set state to file host state.
            if (state_override && url.m_scheme == "file") {
                --pointer;
                state = State::FileHost;
            }
            // 2. Otherwise, if c is U+003A (:) and insideBrackets is false, then:
            else if (c == ':' && !inside_brackets) {
                // 1. If buffer is the empty string, host-missing validation error, return failure.
                if (buffer.empty())
                    return false;
                // 2. If state override is given and state override is hostname state, then return failure.
                if (state_override == State::Hostname)
                    return false;
                // 3. Let host be the result of host parsing buffer with url is not special.
                // 4. If host is failure, then return failure.
                auto host = parse_host(buffer, url.is_special() ? HostKind::Special : HostKind::NotSpecial);
                if (!host)
                    return false;
                // 5. Set url's host to host, buffer to the empty string, and state to port state.
                url.m_host = std::move(*host);
                buffer.clear();
                state = State::Port;
            }
            // 3. Otherwise, if one of the following is true: c is the EOF code point, U+002F
            //    (/), U+003F (?), or U+0023 (#); url is special and c is U+005C (\); then
            //    decrease pointer by 1, and then:
            else if (c == eof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
                --pointer;
                // 1. If url is special and buffer is the empty string, host-missing validation
                //    error, return failure.
                if (url.is_special() && buffer.empty())
                    return false;
                // 2. Otherwise, if state override is given, buffer is the empty string, and
                //    either url includes credentials or url's port is non-null, return failure.
                if (state_override && buffer.empty() && (url.has_credentials() || url.m_port))
                    return false;
                // 3. Let host be the result of host parsing buffer with url is not special.
                // 4. If host is failure, then return failure.
                auto host = parse_host(buffer, url.is_special() ? HostKind::Special : HostKind::NotSpecial);
                if (!host)
                    return false;
                // 5. Set url's host to host, buffer to the empty string, and state to path start state.
                url.m_host = std::move(*host);
                buffer.clear();
                state = State::PathStart;
                // 6. If state override is given, then return.
                if (state_override)
                    return true;
            }
            // 4. Otherwise: if c is U+005B ([), then set insideBrackets to true; if c is U+005D
            //    (]), then set insideBrackets to false; append c to buffer.
            else {
                if (c == '[')
                    inside_brackets = true;
                if (c == ']')
                    inside_brackets = false;
                buffer.push_back(static_cast<char>(c));
            }
            break;

        case State::Port:
            // 1. If c is an ASCII digit, append c to buffer.
            if (is_ascii_digit(c)) {
                buffer.push_back(static_cast<char>(c));
            }
            // 2. Otherwise, if one of the following is true: c is the EOF code point, U+002F
            //    (/), U+003F (?), or U+0023 (#); url is special and c is U+005C (\); or state
            //    override is given; then:
            else if (c == eof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')
                     || state_override) {
                // 1. If buffer is not the empty string:
                if (!buffer.empty()) {
                    // 1. Let port be the mathematical integer value that is represented by
                    //    buffer in radix-10 using ASCII digits for digits with values 0 through 9.
                    // 2. If port is greater than 2^16 − 1, port-out-of-range validation error,
                    //    return failure.
                    std::uint32_t port = 0;
                    for (char digit : buffer) {
                        port = port * 10 + static_cast<std::uint32_t>(digit - '0');
                        if (port > 65535)
                            return false;
                    }
                    // 3. Set url's port to null, if port is url's scheme's default port; otherwise to port.
                    if (default_port(url.m_scheme) == port)
                        url.m_port.reset();
                    else
                        url.m_port = static_cast<std::uint16_t>(port);
                    // 4. Set buffer to the empty string.
                    buffer.clear();
                    // 5. If state override is given, then return.
                    if (state_override)
                        return true;
                }
                // 2. If state override is given, then return failure.
                if (state_override)
                    return false;
                // 3. Set state to path start state and decrease pointer by 1.
                state = State::PathStart;
                --pointer;
            }
            // 3. Otherwise, port-invalid validation error, return failure.
            else {
                return false;
            }
            break;

        case State::File:
            // 1. Set url's scheme to "file". 2. Set url's host to the empty host.
            url.m_scheme = "file";
            url.m_host = Host::empty();
            // 3. If c is U+002F (/) or U+005C (\), then set state to file slash state.
            if (c == '/' || c == '\\') {
                state = State::FileSlash;
            }
            // 4. Otherwise, if base is non-null and base's scheme is "file":
            else if (base && base->m_scheme == "file") {
                // 1. Set url's host to base's host, url's path to a clone of base's path, and
                //    url's query to base's query.
                url.m_host = base->m_host;
                url.m_opaque_path = base->m_opaque_path;
                url.m_path = base->m_path;
                url.m_query = base->m_query;
                // 2. If c is U+003F (?), then set url's query to the empty string and state to query state.
                if (c == '?') {
                    url.m_query = std::string();
                    state = State::Query;
                }
                // 3. Otherwise, if c is U+0023 (#), set url's fragment to the empty string and
                //    state to fragment state.
                else if (c == '#') {
                    url.m_fragment = std::string();
                    state = State::Fragment;
                }
                // 4. Otherwise, if c is not the EOF code point:
                else if (c != eof) {
                    // 1. Set url's query to null.
                    url.m_query.reset();
                    // 2. If the code point substring from pointer to the end of input does not
                    //    start with a Windows drive letter, then shorten url's path.
                    // 3. Otherwise: file-invalid-Windows-drive-letter validation error; set
                    //    url's path to « ».
                    if (!starts_with_windows_drive_letter(rest_from_pointer()))
                        url.shorten_path();
                    else
                        url.m_path.clear();
                    // 4. Set state to path state and decrease pointer by 1.
                    state = State::Path;
                    --pointer;
                }
            }
            // 5. Otherwise, set state to path state, and decrease pointer by 1.
            else {
                state = State::Path;
                --pointer;
            }
            break;

        case State::FileSlash:
            // 1. If c is U+002F (/) or U+005C (\), then set state to file host state.
            if (c == '/' || c == '\\') {
                state = State::FileHost;
            }
            // 2. Otherwise:
            else {
                // 1. If base is non-null and base's scheme is "file", then:
                if (base && base->m_scheme == "file") {
                    // 1. Set url's host to base's host.
                    url.m_host = base->m_host;
                    // 2. If the code point substring from pointer to the end of input does not
                    //    start with a Windows drive letter and base's path[0] is a normalized
                    //    Windows drive letter, then append base's path[0] to url's path.
                    if (!starts_with_windows_drive_letter(rest_from_pointer()) && !base->m_path.empty()
                        && is_normalized_windows_drive_letter(base->m_path[0]))
                        url.m_path.push_back(base->m_path[0]);
                }
                // 2. Set state to path state, and decrease pointer by 1.
                state = State::Path;
                --pointer;
            }
            break;

        case State::FileHost:
            // 1. If c is the EOF code point, U+002F (/), U+005C (\), U+003F (?), or U+0023 (#),
            //    then decrease pointer by 1 and then:
            if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                --pointer;
                // 1. If state override is not given and buffer is a Windows drive letter,
                //    file-invalid-Windows-drive-letter-host validation error, set state to path state.
                //    NOTE: buffer is not reset here and instead used in the path state.
                if (!state_override && is_windows_drive_letter(buffer)) {
                    state = State::Path;
                }
                // 2. Otherwise, if buffer is the empty string, then: set url's host to the
                //    empty host; if state override is given, then return; set state to path start state.
                else if (buffer.empty()) {
                    url.m_host = Host::empty();
                    if (state_override)
                        return true;
                    state = State::PathStart;
                }
                // 3. Otherwise, run these steps:
                else {
                    // 1. Let host be the result of host parsing buffer with url is not special.
                    // 2. If host is failure, then return failure.
                    auto host = parse_host(buffer, url.is_special() ? HostKind::Special : HostKind::NotSpecial);
                    if (!host)
                        return false;
                    // 3. If host is "localhost", then set host to the empty string.
                    if (*host == Host::domain("localhost"))
                        host = Host::empty();
                    // 4. Set url's host to host.
                    url.m_host = std::move(*host);
                    // 5. If state override is given, then return.
                    if (state_override)
                        return true;
                    // 6. Set buffer to the empty string and state to path start state.
                    buffer.clear();
                    state = State::PathStart;
                }
            }
            // 2. Otherwise, append c to buffer.
            else {
                buffer.push_back(static_cast<char>(c));
            }
            break;

        case State::PathStart:
            // 1. If url is special, then: set state to path state; if c is neither U+002F (/)
            //    nor U+005C (\), then decrease pointer by 1.
            if (url.is_special()) {
                state = State::Path;
                if (c != '/' && c != '\\')
                    --pointer;
            }
            // 2. Otherwise, if state override is not given and c is U+003F (?), set url's query
            //    to the empty string and state to query state.
            else if (!state_override && c == '?') {
                url.m_query = std::string();
                state = State::Query;
            }
            // 3. Otherwise, if state override is not given and c is U+0023 (#), set url's
            //    fragment to the empty string and state to fragment state.
            else if (!state_override && c == '#') {
                url.m_fragment = std::string();
                state = State::Fragment;
            }
            // 4. Otherwise, if c is not the EOF code point: set state to path state; if c is
            //    not U+002F (/), then decrease pointer by 1.
            else if (c != eof) {
                state = State::Path;
                if (c != '/')
                    --pointer;
            }
            // 5. Otherwise, if state override is given and url's host is null, append the
            //    empty string to url's path.
            else if (state_override && !url.m_host) {
                url.m_path.emplace_back();
            }
            break;

        case State::Path:
            // 1. If one of the following is true: c is the EOF code point or U+002F (/); url is
            //    special and c is U+005C (\); state override is not given and c is U+003F (?)
            //    or U+0023 (#); then:
            if (c == eof || c == '/' || (url.is_special() && c == '\\') || (!state_override && (c == '?' || c == '#'))) {
                const bool slash = c == '/' || (url.is_special() && c == '\\');
                // 2. If buffer is a double-dot URL path segment, then: shorten url's path; if
                //    neither c is U+002F (/), nor url is special and c is U+005C (\), append the
                //    empty string to url's path.
                if (is_double_dot_segment(buffer)) {
                    url.shorten_path();
                    if (!slash)
                        url.m_path.emplace_back();
                }
                // 3. Otherwise, if buffer is a single-dot URL path segment and if neither c is
                //    U+002F (/), nor url is special and c is U+005C (\), append the empty string
                //    to url's path.
                else if (is_single_dot_segment(buffer) && !slash) {
                    url.m_path.emplace_back();
                }
                // 4. Otherwise, if buffer is not a single-dot URL path segment, then:
                else if (!is_single_dot_segment(buffer)) {
                    // 1. If url's scheme is "file", url's path is empty, and buffer is a
                    //    Windows drive letter, then replace the second code point in buffer
                    //    with U+003A (:).
                    if (url.m_scheme == "file" && url.m_path.empty() && is_windows_drive_letter(buffer))
                        buffer[1] = ':';
                    // 2. Append buffer to url's path.
                    url.m_path.push_back(buffer);
                }
                // 5. Set buffer to the empty string.
                buffer.clear();
                // 6. If c is U+003F (?), then set url's query to the empty string and state to query state.
                if (c == '?') {
                    url.m_query = std::string();
                    state = State::Query;
                }
                // 7. If c is U+0023 (#), then set url's fragment to the empty string and state
                //    to fragment state.
                if (c == '#') {
                    url.m_fragment = std::string();
                    state = State::Fragment;
                }
            }
            // 2. Otherwise: UTF-8 percent-encode c using the path percent-encode set and append
            //    the result to buffer.
            else {
                append_encoded(buffer, c, EncodeSet::Path);
            }
            break;

        case State::OpaquePath:
            // 1. If c is U+003F (?), then set url's query to the empty string and state to query state.
            if (c == '?') {
                url.m_query = std::string();
                state = State::Query;
            }
            // 2. Otherwise, if c is U+0023 (#), then set url's fragment to the empty string and
            //    state to fragment state.
            else if (c == '#') {
                url.m_fragment = std::string();
                state = State::Fragment;
            }
            // 3. Otherwise, if c is U+0020 SPACE: if remaining starts with U+003F (?) or U+0023
            //    (#), then append "%20" to url's path; otherwise, append U+0020 SPACE to url's path.
            else if (c == ' ') {
                if (remaining_starts_with("?") || remaining_starts_with("#"))
                    url.m_path[0] += "%20";
                else
                    url.m_path[0].push_back(' ');
            }
            // 4. Otherwise, if c is not the EOF code point: UTF-8 percent-encode c using the C0
            //    control percent-encode set and append the result to url's path.
            else if (c != eof) {
                append_encoded(url.m_path[0], c, EncodeSet::C0Control);
            }
            break;

        case State::Query:
            // 2. If one of the following is true: state override is not given and c is U+0023
            //    (#); c is the EOF code point; then:
            if ((!state_override && c == '#') || c == eof) {
                // 1. Let queryPercentEncodeSet be the special-query percent-encode set if url
                //    is special; otherwise the query percent-encode set.
                const EncodeSet set = url.is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
                // 2. Percent-encode after encoding, with encoding, buffer, and
                //    queryPercentEncodeSet, and append the result to url's query.
                if (!url.m_query)
                    url.m_query = std::string();
                for (char byte : buffer)
                    append_encoded(*url.m_query, static_cast<unsigned char>(byte), set);
                // 3. Set buffer to the empty string.
                buffer.clear();
                // 4. If c is U+0023 (#), then set url's fragment to the empty string and state
                //    to fragment state.
                if (c == '#') {
                    url.m_fragment = std::string();
                    state = State::Fragment;
                }
            }
            // 3. Otherwise, if c is not the EOF code point: append c to buffer.
            else if (c != eof) {
                buffer.push_back(static_cast<char>(c));
            }
            break;

        case State::Fragment:
            // 1. If c is not the EOF code point: UTF-8 percent-encode c using the fragment
            //    percent-encode set and append the result to url's fragment.
            if (c != eof) {
                if (!url.m_fragment)
                    url.m_fragment = std::string();
                append_encoded(*url.m_fragment, c, EncodeSet::Fragment);
            }
            break;
        }

        if (pointer >= length)
            break;
        ++pointer;
    }
    // 10. Return url.
    return true;
}

} // namespace kivo::url
