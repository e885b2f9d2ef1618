/*
 * Parses strict semantic version text into its three numbers and identifier lists, prints it back,
 * and orders two versions by precedence. Parsing peels the string from the right: first the build
 * metadata after the first '+', then the pre-release after the first '-' of what is left, then
 * exactly three dot-separated numbers. Every failure yields the same French error message quoting
 * the input. Numbers with leading zeros are rejected and identifiers are kept verbatim, so
 * to_string of a parsed version gives back the input text.
 */
#include "configuration/version.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace kivo::context {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_numeric(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), is_digit); }

// A numeric part: digits only, no leading zero unless it is "0", no overflow.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (!is_numeric(text) || (text.size() > 1 && text.front() == '0')) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Rejects before multiplying, because value*10+digit fits exactly when value <=
        // (max-digit)/10. For "18446744073709551616" the last step has value 1844674407370955161
        // and digit 6, which is above (max-6)/10 = 1844674407370955160, so parsing fails. With
        // digit 5 the limit is 1844674407370955161, so the maximum itself is accepted.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

// Dot-separated identifiers, none empty; numeric pre-release identifiers have no leading zero.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view text, bool pre_release) {
    std::vector<std::string> identifiers;
    while (true) {
        const std::size_t dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        // The empty-part check covers "rc..1", a leading dot and a trailing dot such as "rc.",
        // whose last pass sees an empty remainder.
        if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) {
            return std::nullopt;
        }
        // Only pre-release identifiers reject "01"; build metadata keeps leading zeros.
        if (pre_release && is_numeric(part) && part.size() > 1 && part.front() == '0') {
            return std::nullopt;
        }
        identifiers.emplace_back(part);
        if (dot == std::string_view::npos) {
            return identifiers;
        }
        text.remove_prefix(dot + 1);
    }
}

std::string join(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) {
        if (!text.empty()) {
            text += '.';
        }
        text += part;
    }
    return text;
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool a_numeric = is_numeric(a);
    const bool b_numeric = is_numeric(b);
    if (a_numeric && b_numeric) {
        // Without leading zeros, a longer number is larger.
        if (a.size() != b.size()) {
            // For "9" against "10" the lengths are 1 and 2, so 9 sorts first; equal lengths
            // compare digit by digit.
            return a.size() <=> b.size();
        }
        return a.compare(b) <=> 0;
    }
    if (a_numeric != b_numeric) {
        return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return a.compare(b) <=> 0;
}

} // namespace

std::string SemanticVersion::to_string() const {
    std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre_release.empty()) {
        text += '-';
        text += join(pre_release);
    }
    if (!build.empty()) {
        text += '+';
        text += join(build);
    }
    return text;
}

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
    // Built once per call and returned from every failure path.
    const std::unexpected<std::string> invalid{"Numéro de version invalide : « " + std::string(text) + " »."};
    SemanticVersion version;

    const std::size_t plus = text.find('+');
    if (plus != std::string_view::npos) {
        auto build = parse_identifiers(text.substr(plus + 1), false);
        if (!build) {
            return invalid;
        }
        version.build = std::move(*build);
        text = text.substr(0, plus);
    }
    const std::size_t dash = text.find('-');
    if (dash != std::string_view::npos) {
        auto pre = parse_identifiers(text.substr(dash + 1), true);
        if (!pre) {
            return invalid;
        }
        version.pre_release = std::move(*pre);
        text = text.substr(0, dash);
    }

    std::uint64_t* const fields[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) {
            return invalid;
        }
        const auto number = parse_number(text.substr(0, dot));
        if (!number) {
            return invalid;
        }
        *fields[i] = *number;
        text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    }
    return version;
}

std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
    if (auto order = a.major <=> b.major; order != 0) {
        return order;
    }
    if (auto order = a.minor <=> b.minor; order != 0) {
        return order;
    }
    if (auto order = a.patch <=> b.patch; order != 0) {
        return order;
    }
    // A release sorts after its pre-releases.
    if (a.pre_release.empty() || b.pre_release.empty()) {
        if (a.pre_release.empty() && b.pre_release.empty()) {
            return std::strong_ordering::equal;
        }
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    // Identifiers compare pairwise. When all shared ones are equal the longer list wins, so
    // 1.0.0-alpha < 1.0.0-alpha.1.
    const std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (auto order = compare_identifier(a.pre_release[i], b.pre_release[i]); order != 0) {
            return order;
        }
    }
    return a.pre_release.size() <=> b.pre_release.size();
}

} // namespace kivo::context
