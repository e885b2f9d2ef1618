#pragma once
// SipHash keyed hashing with a chosen number of compression and finalization rounds, computed
// by OpenSSL. The 128-bit key is k0 followed by k1, each in little-endian byte order; the output
// words are read in little-endian order too.

#include <cstdint>
#include <string_view>

namespace kivo {

// SipHash-c-d with a 64-bit output.
[[nodiscard]] std::uint64_t siphash64(std::uint64_t k0, std::uint64_t k1, std::string_view data, int c_rounds,
                                      int d_rounds);

// A 128-bit SipHash output: `first` is made of output bytes 0-7, `second` of bytes 8-15.
struct SipHash128 {
    std::uint64_t first;
    std::uint64_t second;

    friend bool operator==(const SipHash128&, const SipHash128&) = default;
};

// SipHash-c-d with a 128-bit output.
[[nodiscard]] SipHash128 siphash128(std::uint64_t k0, std::uint64_t k1, std::string_view data, int c_rounds,
                                    int d_rounds);

} // namespace kivo
