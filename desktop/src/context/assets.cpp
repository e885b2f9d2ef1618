/*
 * Looks up compiled-in assets and decompresses them. perfect_hash_index maps a key to a row
 * through a displacement table keyed by SipHash-1-3. get_asset inflates the brotli bytes of the
 * row found for a key, and page_csp_hashes gathers the CSP hash entries for a page. A missing row,
 * a failed decoder and any malformed stream all come back as an empty optional.
 */
#include "context/assets.hpp"

#include "siphash.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace kivo::context {

namespace {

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
    // The buffer starts at the compressed size, at least 64 bytes, and doubles on demand: 100
    // compressed bytes get 100, then 200, then 400 output bytes.
    plain.resize(std::max<std::size_t>(compressed.size(), 64));
    const std::uint8_t* next_in = compressed.data();
    std::size_t available_in = compressed.size();
    std::size_t produced = 0;
    while (true) {
        // The output pointers are rebuilt from produced on each pass because resize may move the
        // buffer.
        std::uint8_t* next_out = plain.data() + produced;
        std::size_t available_out = plain.size() - produced;
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                                         &available_out, &next_out, nullptr);
        produced = static_cast<std::size_t>(next_out - plain.data());
        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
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

} // namespace

std::optional<std::size_t> perfect_hash_index(std::span<const Displacement> displacements, std::size_t row_count,
                                              std::uint64_t seed, std::string_view key) {
    if (displacements.empty() || row_count == 0) {
        return std::nullopt;
    }
    const SipHash128 hash = siphash128(0, seed, key, 1, 3);
    // g picks the displacement pair and comes from the high half of the first word; f1 and f2 are
    // the low halves of the two words.
    const auto g = static_cast<std::uint32_t>(hash.first >> 32);
    const auto f1 = static_cast<std::uint32_t>(hash.first);
    const auto f2 = static_cast<std::uint32_t>(hash.second);
    const Displacement& pair = displacements[g % displacements.size()];
    // Unsigned 32-bit arithmetic wraps modulo 2^32, as the placement at build time assumed.
    const std::uint32_t mixed = pair.d2 + f1 * pair.d1 + f2;
    // For example, d1 = 3, d2 = 5, f1 = 2 and f2 = 7 give 5 + 6 + 7 = 18, and 18 % 8 = 2 with
    // eight rows.
    return static_cast<std::size_t>(mixed % row_count);
}

std::optional<std::vector<std::uint8_t>> AssetCatalog::get_asset(std::string_view key) const {
    const EmbeddedAsset* row = m_assets.find(key);
    if (row == nullptr) {
        return std::nullopt;
    }
    return decompress(row->data);
}

std::vector<CspHashEntry> AssetCatalog::page_csp_hashes(std::string_view page_key) const {
    // Global hashes come first; a page without its own entry gets only those.
    std::vector<CspHashEntry> entries(m_global_hashes.begin(), m_global_hashes.end());
    if (const PageHashes* page = m_page_hashes.find(page_key)) {
        entries.insert(entries.end(), page->entries.begin(), page->entries.end());
    }
    return entries;
}

} // namespace kivo::context
