#include "text/characters.hpp"

#include "text/utf8.hpp"

namespace kivo::text {

namespace {

bool is_white_space_at(const Decoded& decoded) {
    return !decoded.error && is_white_space(decoded.code_point);
}

// Where the white space at the start of the text ends.
std::size_t leading_white_space_end(std::string_view text) {
    std::size_t end = 0;
    while (end < text.size()) {
        const Decoded decoded = decode_at(text, end);
        if (!is_white_space_at(decoded)) {
            break;
        }
        end += decoded.length;
    }
    return end;
}

} // namespace

std::string trim_leading_white_space(std::string_view text) {
    return std::string(text.substr(leading_white_space_end(text)));
}

std::string trim_white_space(std::string_view text) {
    text.remove_prefix(leading_white_space_end(text));
    // Whether a byte belongs to an error depends on the bytes before it, so the end of the last
    // character that is not white space is found going forwards.
    std::size_t end = 0;
    for (std::size_t at = 0; at < text.size();) {
        const Decoded decoded = decode_at(text, at);
        at += decoded.length;
        if (!is_white_space_at(decoded)) {
            end = at;
        }
    }
    return std::string(text.substr(0, end));
}

std::string_view trim_ascii(std::string_view text, std::string_view characters) noexcept {
    const std::size_t first = text.find_first_not_of(characters);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

bool has_control_character(std::string_view text) noexcept {
    for (std::size_t at = 0; at < text.size();) {
        const Decoded decoded = decode_at(text, at);
        if (!decoded.error && is_control(decoded.code_point)) {
            return true;
        }
        at += decoded.length;
    }
    return false;
}

} // namespace kivo::text
