#pragma once
// Semantic versions (semver.org 2.0.0): parsing and precedence. The program's identity version
// and the versions of update releases are compared with it.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::context {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    // Dot-separated pre-release identifiers ("rc", "1" for "1.0.0-rc.1"); empty for a release.
    std::vector<std::string> pre_release;
    // Dot-separated build metadata identifiers; ignored by precedence.
    std::vector<std::string> build;

    // The canonical text, "MAJOR.MINOR.PATCH[-PRE][+BUILD]".
    [[nodiscard]] std::string to_string() const;
};

// Parses a version of the strict form "MAJOR.MINOR.PATCH" with optional "-pre.release" and
// "+build" parts: no leading "v", no leading zeros in numbers, no empty identifiers.
[[nodiscard]] std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

// Precedence of semver 2.0.0 section 11: build metadata is ignored, a pre-release sorts before
// its release, numeric identifiers sort numerically and below alphanumeric ones.
[[nodiscard]] std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b);

// Whether the two versions have the same precedence (build metadata is not compared).
[[nodiscard]] inline bool same_precedence(const SemanticVersion& a, const SemanticVersion& b) {
    return compare_precedence(a, b) == std::strong_ordering::equal;
}

} // namespace kivo::context
