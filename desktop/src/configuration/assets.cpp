/*
 * Reads the embedded files. perfect_hash_index maps a key to its one candidate row through a keyed
 * SipHash-1-3 and a displacement pair, and the map confirms the row's key. decompress then expands
 * that row's brotli stream into a fresh buffer. page_csp_hashes joins the global hash entries with
 * a page's own entries, found through the same kind of lookup. Nothing is cached between calls, so
 * each get_asset decompresses again.
 */
#include "configuration/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace kivo::context {

namespace {

// Lets unique_ptr free the decoder on every return path of decompress.
struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// Decompresses one whole brotli stream; nothing when it is truncated, malformed or followed by
// stray bytes.
std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> compressed) {
    const std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder{
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)};
    if (!decoder) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> plain;
    // Starts at the compressed size, with a minimum of 64 bytes, and doubles whenever the decoder
    // runs out of room: a 100-byte stream tries 100, then 200, then 400 bytes.
    plain.resize(std::max<std::size_t>(compressed.size(), 64));
    const std::uint8_t* next_in = compressed.data();
    std::size_t available_in = compressed.size();
    std::size_t produced = 0;
    while (true) {
        // The output pointers are recomputed on each turn because resizing may move the buffer.
        std::uint8_t* next_out = plain.data() + produced;
        std::size_t available_out = plain.size() - produced;
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                                         &available_out, &next_out, nullptr);
        // The decoder advances next_out, so its distance from the buffer start is the total
        // written so far.
        produced = static_cast<std::size_t>(next_out - plain.data());
        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            // A complete stream with input left over counts as stray bytes and is rejected.
            if (available_in != 0) {
                return std::nullopt;
            }
            plain.resize(produced);
            return plain;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            plain.resize(plain.size() * 2);
            break;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            // Every byte was given at once: the stream ends early.
        case BROTLI_DECODER_RESULT_ERROR:
        default:
            return std::nullopt;
        }
    }
}

// Rotates left by b bits; b is between 13 and 32 in every use.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// The four 64-bit state words: compress absorbs one message word with one round, and finish runs
// the three closing rounds.
struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round() {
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
    }
    void compress(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
    std::uint64_t finish(std::uint64_t marker) {
        v2 ^= marker;
        round();
        round();
        round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

// SipHash-1-3 with its 128-bit output (https://github.com/veorq/SipHash), the two output words as
// the little-endian reading of bytes 0-7 and 8-15. The shared OpenSSL version allocates a context
// per call; the lookup must not allocate before it has found a row, so it is computed here.
std::pair<std::uint64_t, std::uint64_t> siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL ^ 0xee, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    // Full 8-byte blocks are read little-endian. An 11-byte key gives one block, then a last word
    // that holds bytes 8 to 10 in its low bytes and the length 11 in its top byte.
    const std::size_t whole = data.size() / 8 * 8;
    for (std::size_t at = 0; at < whole; at += 8) {
        std::uint64_t m = 0;
        for (int i = 0; i < 8; ++i) {
            m |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
        }
        s.compress(m);
    }
    std::uint64_t last = static_cast<std::uint64_t>(data.size()) << 56;
    for (std::size_t i = 0; whole + i < data.size(); ++i) {
        last |= static_cast<std::uint64_t>(bytes[whole + i]) << (8 * i);
    }
    s.compress(last);
    // finish yields the first output word; the second comes from changing v1 and running three
    // more rounds on the same state, so these steps must stay in this order.
    const std::uint64_t first = s.finish(0xee);
    s.v1 ^= 0xdd;
    s.round();
    s.round();
    s.round();
    return {first, s.v0 ^ s.v1 ^ s.v2 ^ s.v3};
}

} // namespace

std::optional<std::size_t> perfect_hash_index(std::span<const Displacement> displacements, std::size_t row_count,
                                              std::uint64_t seed, std::string_view key) {
    // Guards the two modulo operations below against division by zero.
    if (displacements.empty() || row_count == 0) {
        return std::nullopt;
    }
    const auto [first, second] = siphash13_128(0, seed, key);
    const auto g = static_cast<std::uint32_t>(first >> 32);
    const auto f1 = static_cast<std::uint32_t>(first);
    const auto f2 = static_cast<std::uint32_t>(second);
    // Worked example: with 4 pairs and 10 rows, g = 7 picks pair 3; with d1 = 2, d2 = 5, f1 = 3
    // and f2 = 1, mixed is 12 and the index is 2.
    const Displacement& pair = displacements[g % displacements.size()];
    // Unsigned 32-bit arithmetic wraps modulo 2^32, as the placement at build time assumed.
    const std::uint32_t mixed = pair.d2 + f1 * pair.d1 + f2;
    return static_cast<std::size_t>(mixed % row_count);
}

std::optional<std::vector<std::uint8_t>> AssetCatalog::get_asset(std::string_view key) const {
    // find has already compared the row's key, so a null row means the key is unknown.
    const EmbeddedAsset* row = m_assets.find(key);
    if (row == nullptr) {
        return std::nullopt;
    }
    // A truncated or malformed stream reads as a missing asset.
    return decompress(row->data);
}

std::vector<CspHashEntry> AssetCatalog::page_csp_hashes(std::string_view page_key) const {
    // Global entries come first, so a page with no row of its own still gets them; a page that has
    // a row gets its own entries after them.
    std::vector<CspHashEntry> entries(m_global_hashes.begin(), m_global_hashes.end());
    if (const PageHashes* page = m_page_hashes.find(page_key)) {
        entries.insert(entries.end(), page->entries.begin(), page->entries.end());
    }
    return entries;
}

} // namespace kivo::context
