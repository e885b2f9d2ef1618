#pragma once

// Unicode data of internationalised domain names, generated at build time from
// desktop/data/unicode (see its README for the source and the Unicode version). Every table is
// sorted by code point, its ranges disjoint.

#include <cstdint>
#include <span>
#include <type_traits>

namespace kivo::url::idna_tables {

enum class Status : std::uint8_t { Valid, Mapped, Deviation, Ignored, Disallowed };

enum class BidiClass : std::uint8_t { L, R, AL, EN, ES, ET, AN, CS, NSM, BN, ON, Other };

enum class JoiningType : std::uint8_t { NonJoining, Left, Right, Dual, Transparent, JoinCausing };

struct StatusRange {
    char32_t first;
    char32_t last;
    Status status;
    std::uint8_t mapping_length; // mapped only: the replacement, in mapping_table
    std::uint32_t mapping_offset;
};

struct ValueRange {
    char32_t first;
    char32_t last;
    std::uint8_t value;
};

struct Decomposition {
    char32_t code_point;
    std::uint32_t offset; // the full canonical decomposition, in decomposition_data_table
    std::uint8_t length;
};

struct Composition {
    char32_t first;
    char32_t second;
    char32_t composite;
};

extern const char* const unicode_version;
extern const std::span<const StatusRange> status_table;     // code points not covered are disallowed
extern const std::span<const char32_t> mapping_table;
extern const std::span<const ValueRange> ccc_table;         // non-zero canonical combining classes
extern const std::span<const ValueRange> bidi_table;        // a BidiClass; code points not covered are L
extern const std::span<const ValueRange> joining_table;     // a JoiningType; code points not covered are NonJoining
extern const std::span<const ValueRange> mark_table;        // general category Mark
extern const std::span<const Decomposition> decomposition_table;
extern const std::span<const char32_t> decomposition_data_table;
extern const std::span<const Composition> composition_table; // primary composites, by (first, second)

} // namespace kivo::url::idna_tables
