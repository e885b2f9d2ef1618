/*
 * Checks siphash64 and siphash128 against fixed 64- and 128-bit output tables for messages of 0 to
 * 63 bytes under one key. It then checks other round counts against a plain transcription in this
 * file, and checks that zero rounds are refused. Each output word is written as hex with its low
 * byte first, so the tables compare as strings with no byte swapping. The transcription is first
 * pinned to the library at 2 and 4 rounds, and that is what lets it serve as the yardstick at
 * other counts.
 */
#include "configuration/siphash.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo {
namespace {

// SipHash-2-4 outputs for the key 00 01 .. 0f and the messages 00 01 .. (n-1), n = 0..63, as
// the output bytes in hex.
constexpr std::array<std::string_view, 64> VECTORS_64{{
    "310e0edd47db6f72", "fd67dc93c539f874", "5a4fa9d909806c0d", "2d7efbd796666785", "b7877127e09427cf",
    "8da699cd64557618", "cee3fe586e46c9cb", "37d1018bf50002ab", "6224939a79f5f593", "b0e4a90bdf82009e",
    "f3b9dd94c5bb5d7a", "a7ad6b22462fb3f4", "fbe50e86bc8f1e75", "903d84c02756ea14", "eef27a8e90ca23f7",
    "e545be4961ca29a1", "db9bc2577fcc2a3f", "9447be2cf5e99a69", "9cd38d96f0b3c14b", "bd6179a71dc96dbb",
    "98eea21af25cd6be", "c7673b2eb0cbf2d0", "883ea3e395675393", "c8ce5ccd8c030ca8", "94af49f6c650adb8",
    "eab8858ade92e1bc", "f315bb5bb835d817", "adcf6b0763612e2f", "a5c91da7acaa4dde", "716595876650a2a6",
    "28ef495c53a387ad", "42c341d8fa92d832", "ce7cf2722f512771", "e37859f94623f3a7", "381205bb1ab0e012",
    "ae97a10fd434e015", "b4a31508beff4d31", "81396229f0907902", "4d0cf49ee5d4dcca", "5c73336a76d8bf9a",
    "d0a704536ba93e0e", "925958fcd6420cad", "a915c29bc8067318", "952b79f3bc0aa6d4", "f21df2e41d4535f9",
    "87577519048f53a9", "10a56cf5dfcd9adb", "eb75095ccd986cd0", "51a9cb9ecba312e6", "96afadfc2ce666c7",
    "72fe52975a4364ee", "5a1645b276d592a1", "b274cb8ebf87870a", "6f9bb4203de7b381", "eaecb2a30b22a87f",
    "9924a43cc1315724", "bd838d3aafbf8db7", "0b1a2a3265d51aea", "135079a3231ce660", "932b2846e4d70666",
    "e1915f5cb1eca46c", "f325965ca16d629f", "575ff28e60381be5", "724506eb4c328a95",
}};

// Each entry is sixteen bytes in hex: the first half's eight bytes low byte first, then the second
// half's, the order in which the 128-bit test below joins them.
constexpr std::array<std::string_view, 64> VECTORS_128{{
    "a3817f04ba25a8e66df67214c7550293", "da87c1d86b99af44347659119b22fc45",
    "8177228da4a45dc7fca38bdef60affe4", "9c70b60c5267a94e5f33b6b02985ed51",
    "f88164c12d9c8faf7d0f6e7c7bcd5579", "1368875980776f8854527a07690e9627",
    "14eeca338b208613485ea0308fd7a15e", "a1f1ebbed8dbc153c0b84aa61ff08239",
    "3b62a9ba6258f5610f83e264f31497b4", "264499060ad9baabc47f8b02bb6d71ed",
    "00110dc378146956c95447d3f3d0fbba", "0151c568386b6677a2b4dc6f81e5dc18",
    "d626b266905ef35882634df68532c125", "9869e247e9c08b10d029934fc4b952f7",
    "31fcefac66d7de9c7ec7485fe4494902", "5493e99933b0a8117e08ec0f97cfc3d9",
    "6ee2a4ca67b054bbfd3315bf85230577", "473d06e8738db89854c066c47ae47740",
    "a426e5e423bf4885294da481feaef723", "78017731cf65fab074d5208952512eb1",
    "9e25fc833f2290733e9344a5e83839eb", "568e495abe525a218a2214cd3e071d12",
    "4a29b54552d16b9a469c10528eff0aae", "c9d184ddd5a9f5e0cf8ce29a9abf691c",
    "2db479ae78bd50d8882a8a178a6132ad", "8ece5f042d5e447b5051b9eacb8d8f6f",
    "9c0b53b4b3c307e87eaee08678141f66", "abf248af69a6eae4bfd3eb2f129eeb94",
    "0664da1668574b88b935f3027358aef4", "aa4b9dc4bf337de90cd4fd3c467c6ab7",
    "ea5c7f471faf6bde2b1ad7d4686d2287", "2939b0183223fafc1723de4f52c43d35",
    "7c3956ca5eeafc3e363e9d556546eb68", "77c6077146f01c32b6b69d5f4ea9ffcf",
    "37a6986cb8847edf0925f0f1309b54de", "a705f0e69da9a8f907241a2e923c8cc8",
    "3dc47d1f29c448461e9e76ed904f6711", "0d62bf01e6fc0e1a0d3c4751c5d3692b",
    "8c03468bca7c669ee4fd5e084bbee7b5", "528a5bb93baf2c9c4473cce5d0d22bd9",
    "df6a301e95c95dad97ae0cc8c6913bd8", "801189902c857f39e73591285e70b6db",
    "e617346ac9c231bb3650ae34ccca0c5b", "27d93437efb721aa401821dcec5adf89",
    "89237d9ded9c5e78d8b1c9b166cc7342", "4a6d8091bf5e7d651189fa94a250b14c",
    "0e33f96055e7ae893ffc0e3dcf492902", "e61c432b720b19d18ec8d84bdc63151b",
    "f7e5aef549f782cf379055a608269b16", "438d030fd0b7a54fa837f2ad201a6403",
    "a590d3ee4fbf04e3247e0d27f286423f", "5fe2c1a172fe93c4b15cd37caef9f538",
    "2c97325cbd06b36eb2133dd08b3a017c", "92c814227a6bca949ff0659f002ad39e",
    "dce850110bd8328cfbd50841d6911d87", "67f14984c7da791248e32bb5922583da",
    "1938f2cf72d54ee97e94166fa91d2a36", "74481e9646ed49fe0f6224301604698e",
    "57fca5de98a9d6d8006438d0583d8a1d", "9fecde1cefdc1cbed4763674d9575359",
    "e3040c00eb28f15366ca73cbd872e740", "7697009a6a831dfecca91c5993670f7a",
    "5853542321f567a005d547a4f04759bd", "5150d1772f50834a503e069a973fbd7c",
}};

// The key 00 01 .. 0f read as two little-endian words.
constexpr std::uint64_t K0 = 0x0706050403020100ULL;
constexpr std::uint64_t K1 = 0x0f0e0d0c0b0a0908ULL;

// Builds the n-byte message 0, 1, ..., n-1; since n is at most 63 in these tests, every value fits
// in a char without wrapping.
std::string message(std::size_t length) {
    std::string bytes;
    for (std::size_t i = 0; i < length; ++i) {
        bytes.push_back(static_cast<char>(i));
    }
    return bytes;
}

// Writes the word's eight bytes from lowest to highest, two hex digits each; e.g. 0x0102 gives
// "0201000000000000", so a table entry reads as the output's bytes rather than as its numeric
// value.
std::string hex_le(std::uint64_t value) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 8; ++i) {
        const auto byte = static_cast<unsigned>((value >> (8 * i)) & 0xff);
        out.push_back(DIGITS[byte >> 4]);
        out.push_back(DIGITS[byte & 0xf]);
    }
    return out;
}

TEST(SipHash, Matches64BitReferenceVectors) {
    for (std::size_t n = 0; n < VECTORS_64.size(); ++n) {
        // Tags any failure with the message length; otherwise the loop gives no hint of which
        // vector broke.
        SCOPED_TRACE(n);
        EXPECT_EQ(hex_le(siphash64(K0, K1, message(n), 2, 4)), VECTORS_64[n]);
    }
}

TEST(SipHash, Matches128BitReferenceVectors) {
    for (std::size_t n = 0; n < VECTORS_128.size(); ++n) {
        SCOPED_TRACE(n);
        // Joining first then second gives the sixteen output bytes in order, both halves low byte
        // first.
        const SipHash128 out = siphash128(K0, K1, message(n), 2, 4);
        EXPECT_EQ(hex_le(out.first) + hex_le(out.second), VECTORS_128[n]);
    }
}

// A plain transcription of the algorithm, used only to check that the round counts reach
// OpenSSL (the published vectors cover SipHash-2-4 alone).
std::uint64_t rotl(std::uint64_t x, int b) {
    // Only called with shifts of 13, 16, 17, 21 and 32, so neither shift reaches 64.
    return (x << b) | (x >> (64 - b));
}

std::uint64_t slow_siphash64(std::uint64_t k0, std::uint64_t k1, std::string_view data, int c, int d) {
    // The key is mixed into the four state words, k0 into v0 and v2 and k1 into v1 and v3.
    std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
    std::uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
    std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
    std::uint64_t v3 = 0x7465646279746573ULL ^ k1;
    // One round: the pairs v0/v1 and v2/v3 each add, rotate and xor, then cross over halfway, with
    // v0 and v2 also rotated by 32.
    auto round = [&] {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    };
    // Each message word is xored into v3 before the c rounds and into v0 after them.
    auto absorb = [&](std::uint64_t m) {
        v3 ^= m;
        for (int i = 0; i < c; ++i)
            round();
        v0 ^= m;
    };
    std::size_t i = 0;
    // Full 8-byte words are read little-endian: data[i] lands in the lowest byte.
    for (; i + 8 <= data.size(); i += 8) {
        std::uint64_t m = 0;
        for (int j = 0; j < 8; ++j)
            m |= std::uint64_t{static_cast<unsigned char>(data[i + j])} << (8 * j);
        absorb(m);
    }
    // The last word holds the length modulo 256 in its top byte and the 0 to 7 leftover bytes
    // below it. For 9 bytes, one full word is absorbed and the last word is 0x0900000000000008.
    // For 8 bytes it is 0x0800000000000000, and for an empty message it is 0.
    std::uint64_t last = std::uint64_t{data.size() & 0xff} << 56;
    for (int j = 0; i + j < data.size(); ++j)
        last |= std::uint64_t{static_cast<unsigned char>(data[i + j])} << (8 * j);
    absorb(last);
    // Finalisation flips the low byte of v2, then runs d rounds; the four words xored together are
    // the result.
    v2 ^= 0xff;
    for (int r = 0; r < d; ++r)
        round();
    return v0 ^ v1 ^ v2 ^ v3;
}

TEST(SipHash, HonoursRoundCounts) {
    // ASSERT rather than EXPECT: if the transcription disagrees at 2-4, the comparisons below
    // would mean nothing.
    ASSERT_EQ(slow_siphash64(K0, K1, message(15), 2, 4), siphash64(K0, K1, message(15), 2, 4));
    for (const auto& [c, d] : {std::pair{1, 3}, std::pair{4, 8}, std::pair{1, 1}}) {
        // Lengths 0, 7, 8, 9 and 33 cover an empty message, a partial word alone, one exact word,
        // a word plus one byte, and several words with a remainder.
        for (const std::size_t n : {0U, 7U, 8U, 9U, 33U}) {
            SCOPED_TRACE(std::to_string(c) + "-" + std::to_string(d) + " n=" + std::to_string(n));
            EXPECT_EQ(siphash64(0x0123456789abcdefULL, 0xfedcba9876543210ULL, message(n), c, d),
                      slow_siphash64(0x0123456789abcdefULL, 0xfedcba9876543210ULL, message(n), c, d));
        }
    }
    // Shows the counts change the output: the same empty message and key must hash differently at
    // 1-3 than at 2-4.
    EXPECT_NE(siphash64(K0, K1, "", 1, 3), siphash64(K0, K1, "", 2, 4));
}

TEST(SipHash, RejectsZeroRounds) {
    // Zero is refused in either phase and at either width: c for the 64-bit call, d for the
    // 128-bit one.
    EXPECT_THROW((void)siphash64(K0, K1, "x", 0, 4), std::invalid_argument);
    EXPECT_THROW((void)siphash128(K0, K1, "x", 2, 0), std::invalid_argument);
}

} // namespace
} // namespace kivo
