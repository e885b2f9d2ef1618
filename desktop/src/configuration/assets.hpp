#pragma once
// The launcher page's files, compiled into the program as brotli streams, with the
// content-security-policy hashes of its scripts, and the catalogue through which the shell's asset
// service reads them. Every table is constant data; the catalogue owns nothing and every
// operation may run on any thread at the same time.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kivo::context {

// One embedded file.
struct EmbeddedAsset {
    // The file's path below the front-end folder, with forward slashes and one leading "/".
    std::string_view key;
    // The file's bytes as one brotli stream (RFC 7932).
    std::span<const std::uint8_t> data;
};

enum class CspHashKind { script, style };

// A source expression for a policy directive, such as "'sha256-…'".
struct CspHashEntry {
    CspHashKind kind;
    std::string_view source;

    friend bool operator==(const CspHashEntry&, const CspHashEntry&) = default;
};

// One row of the page hash map: an HTML page's key and the hash entries of its inline scripts
// and styles.
struct PageHashes {
    std::string_view key;
    std::span<const CspHashEntry> entries;
};

struct Displacement {
    std::uint32_t d1;
    std::uint32_t d2;
};

// The row index that the hash-and-displace lookup gives for a key, or nothing when the map has
// no displacement pairs or no rows. The caller still compares the row's key with the asked key:
// a key that is not in the map also lands on some row.
//
// SipHash-1-3 with 128-bit output, keyed (0, seed), over the key's bytes gives g (bits 32-63 of
// the first half), f1 (bits 0-31 of the first half) and f2 (bits 0-31 of the second half);
// (d1, d2) = displacements[g % pairs]; index = (d2 + f1 * d1 + f2) mod 2^32 mod rows.
[[nodiscard]] std::optional<std::size_t> perfect_hash_index(std::span<const Displacement> displacements,
                                                            std::size_t row_count, std::uint64_t seed,
                                                            std::string_view key);

// A perfect-hash map over constant rows; Row has a `key` member.
template <typename Row>
struct PerfectHashMap {
    std::span<const Displacement> displacements;
    std::span<const Row> rows;
    std::uint64_t seed = 0;

    // The row whose key equals `key` byte for byte, or null. No probing: a key is found on its one
    // candidate row or not at all.
    [[nodiscard]] const Row* find(std::string_view key) const {
        const std::optional<std::size_t> index = perfect_hash_index(displacements, rows.size(), seed, key);
        if (!index) {
            return nullptr;
        }
        const Row& row = rows[*index];
        return row.key == key ? &row : nullptr;
    }
};

using AssetMap = PerfectHashMap<EmbeddedAsset>;
using PageHashMap = PerfectHashMap<PageHashes>;

// The asset provider handed to the window shell.
class AssetCatalog {
public:
    AssetCatalog() = default;
    AssetCatalog(AssetMap assets, std::span<const CspHashEntry> global_hashes, PageHashMap page_hashes)
        : m_assets(assets), m_global_hashes(global_hashes), m_page_hashes(page_hashes) {}

    // The shell's set-up hook for the provider; there is nothing to set up.
    void prepare_assets() const {}

    // The plain bytes of the file with this key (exact bytes, leading "/"), decompressed afresh
    // into a new buffer; absent for an unknown key or a stream that is truncated or malformed.
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> get_asset(std::string_view key) const;

    // Every row (key and compressed data), in table order.
    [[nodiscard]] std::span<const EmbeddedAsset> list_assets() const { return m_assets.rows; }

    // The global script hashes, then the page's own entries when the page has a row.
    [[nodiscard]] std::vector<CspHashEntry> page_csp_hashes(std::string_view page_key) const;

    [[nodiscard]] const AssetMap& asset_map() const { return m_assets; }
    [[nodiscard]] std::span<const CspHashEntry> global_hashes() const { return m_global_hashes; }
    [[nodiscard]] const PageHashMap& page_hash_map() const { return m_page_hashes; }

private:
    AssetMap m_assets;
    std::span<const CspHashEntry> m_global_hashes;
    PageHashMap m_page_hashes;
};

// The catalogue over the tables generated from the front-end folder at build time.
[[nodiscard]] AssetCatalog embedded_asset_catalog();

} // namespace kivo::context
