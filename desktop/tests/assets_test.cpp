/*
 * Tests the embedded-asset pipeline from source folder to HTTP answer. SetUp writes FIXTURE_FILES
 * into a TempDir and runs the kivo-asset-gen generator, which emits its tables as C++ and JSON.
 * FixtureCatalog then rebuilds an AssetCatalog from the JSON so that key lookup, perfect-hash
 * placement, decoding of the stored compressed streams and CSP hash lists can be checked against
 * known inputs. PerfectHash recomputes the index independently with siphash128 to pin the formula,
 * and EmbeddedCatalog compares the compiled-in catalogue with the repository's src folder. The
 * last group checks asset_response: path normalisation with page fallbacks, media-type detection
 * and how policy_with_hashes places hash sources into directives.
 */
#include "configuration/asset_response.hpp"
#include "configuration/assets.hpp"
#include "configuration/siphash.hpp"
#include "support/temp_dir.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace kivo::context {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Each char maps to one byte and back, with no change of encoding.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Reads two hex digits per byte. A lone trailing digit is dropped because the loop needs i + 1 <
// size, so "4a6" gives {0x4a}. A non-hex pair makes std::stoi throw std::invalid_argument.
std::vector<std::uint8_t> from_hex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Builds a CSP hash source. The 32-byte SHA-256 digest encodes to 44 base64 characters, and the
// 'sha256-' prefix and the closing quote bring the total to 53, the length checked in the
// script-hash test. The 64-byte buffer holds those 44 characters plus the terminating NUL that
// EVP_EncodeBlock writes.
std::string sha256_source(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    unsigned char base64[64] = {};
    EVP_EncodeBlock(base64, digest, static_cast<int>(size));
    return "'sha256-" + std::string(reinterpret_cast<char*>(base64)) + "'";
}

// Runs the build's generator on a folder and returns its tables as JSON.
nlohmann::json run_generator(const fs::path& src, const TempDir& out) {
    const fs::path generator = test::build_dir() / "kivo-asset-gen";
    std::string command;
    // Each argument is wrapped in single quotes so that a temporary path containing spaces reaches
    // the generator as one argument. --page-api points at a path that is never created.
    for (const std::string& part : {generator.string(), std::string("--src"), src.string(), std::string("--page-api"),
                                    (out / "no-page-api").string(), std::string("--out"), (out / "tables.cpp").string(),
                                    std::string("--json"), (out / "tables.json").string()}) {
        command += command.empty() ? "'" : " '";
        command += part;
        command += '\'';
    }
    // On a non-zero exit status the test fails and prints the exact command that was run.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return nlohmann::json::parse(TempDir::read(out / "tables.json"));
}

// A catalogue over tables read back from the generator's JSON; owns the storage that the
// catalogue's views point into.
class FixtureCatalog {
public:
    // Keys, byte streams and page entry lists live in deques because push_back on a deque never
    // moves earlier elements. The rows, pages and hash entries handed to the catalogue keep views
    // into them, so those views stay valid while the lists grow.
    explicit FixtureCatalog(const nlohmann::json& tables) {
        for (const auto& row : tables["assets"]["rows"]) {
            m_strings.push_back(row["key"].get<std::string>());
            m_data.push_back(from_hex(row["data"].get<std::string>()));
        }
        // Row i pairs key i with stream i. Both deques grew in step in the loop above, and page
        // keys are appended to m_strings only afterwards, so the indices still match.
        for (std::size_t i = 0; i < m_data.size(); ++i) {
            m_rows.push_back({m_strings[i], m_data[i]});
        }
        for (const auto& pair : tables["assets"]["displacements"]) {
            m_displacements.push_back({pair[0].get<std::uint32_t>(), pair[1].get<std::uint32_t>()});
        }
        for (const auto& entry : tables["global_hashes"]) {
            m_globals.push_back(entry_of(entry));
        }
        for (const auto& row : tables["pages"]["rows"]) {
            // The entry list is filled in place, and the page row below views it, which is why
            // m_page_entries is also a deque.
            auto& entries = m_page_entries.emplace_back();
            for (const auto& entry : row["entries"]) {
                entries.push_back(entry_of(entry));
            }
            m_strings.push_back(row["key"].get<std::string>());
            m_pages.push_back({m_strings.back(), entries});
        }
        for (const auto& pair : tables["pages"]["displacements"]) {
            m_page_displacements.push_back({pair[0].get<std::uint32_t>(), pair[1].get<std::uint32_t>()});
        }
        // The catalogue is built last, once every piece of storage it views is complete. Both
        // seeds come from the generator's JSON.
        m_catalog = AssetCatalog(AssetMap{m_displacements, m_rows, tables["assets"]["seed"].get<std::uint64_t>()},
                                 m_globals,
                                 PageHashMap{m_page_displacements, m_pages, tables["pages"]["seed"].get<std::uint64_t>()});
    }
    // A copy would hold a catalogue whose views still point into the original's storage, so
    // copying is forbidden.
    FixtureCatalog(const FixtureCatalog&) = delete;

    [[nodiscard]] const AssetCatalog& catalog() const { return m_catalog; }
    // Replaces a row's stream, to try damaged data.
    void set_data(std::string_view key, std::vector<std::uint8_t> data) {
        for (std::size_t i = 0; i < m_rows.size(); ++i) {
            if (m_rows[i].key == key) {
                m_data[i] = std::move(data);
                m_rows[i].data = m_data[i];
            }
        }
    }

private:
    // The source text is kept in m_strings and the returned entry views it. Any kind other than
    // "script" becomes a style entry.
    CspHashEntry entry_of(const nlohmann::json& entry) {
        m_strings.push_back(entry["source"].get<std::string>());
        return {entry["kind"] == "script" ? CspHashKind::script : CspHashKind::style, m_strings.back()};
    }

    std::deque<std::string> m_strings;
    std::deque<std::vector<std::uint8_t>> m_data;
    std::deque<std::vector<CspHashEntry>> m_page_entries;
    std::vector<EmbeddedAsset> m_rows;
    std::vector<Displacement> m_displacements;
    std::vector<CspHashEntry> m_globals;
    std::vector<PageHashes> m_pages;
    std::vector<Displacement> m_page_displacements;
    AssetCatalog m_catalog;
};

// One external script, one inline script and one inline style. Only the two inline blocks produce
// page hashes in the tests below.
const std::string INDEX_HTML =
    "<!DOCTYPE html>\n<html><head><script src=\"main.js\"></script><script>var inline = 1;</script>"
    "<style>p { color: red; }</style></head><body>Launcher</body></html>\n";
// The 16-byte header is given an explicit length because it contains NUL bytes that would
// otherwise end the literal early. The 300 filler bytes follow it.
const std::string PNG_BYTES = std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16) + std::string(300, '\x7f');

// A front-end folder of the launcher's shape plus a few files that exercise the key forming.
const std::map<std::string, std::string> FIXTURE_FILES{
    {"index.html", INDEX_HTML},
    {"main.js", "document.title = 'KIVO';\n"},
    {"platform-toolbar.js", "(function () { /* toolbar */ })();\n"},
    {"extra.js", "console.log('extra');\n"},
    {"styles.css", "body { margin: 0; }\n"},
    {"about.html", "<html><body>À propos</body></html>"},
    {"docs/index.html", "<!doctype html><title>Docs</title>"},
    {"assets/app-icon.png", PNG_BYTES},
    {"assets/picture.bin", PNG_BYTES},
    {"empty.txt", ""},
};

class AssetsTest : public ::testing::Test {
protected:
    // m_fixture is an optional that is emplaced only after the generator has run, because
    // FixtureCatalog is built from the tables and can be neither default-constructed nor copied.
    void SetUp() override {
        for (const auto& [name, content] : FIXTURE_FILES) {
            m_src.write(name, content);
        }
        m_tables = run_generator(m_src.path(), m_out);
        m_fixture.emplace(m_tables);
    }

    [[nodiscard]] const AssetCatalog& catalog() const { return m_fixture->catalog(); }

    TempDir m_src;
    TempDir m_out;
    nlohmann::json m_tables;
    std::optional<FixtureCatalog> m_fixture;
};

// The row count must equal the number of fixture files, so the empty file gets a row too.
TEST_F(AssetsTest, EveryFileComesBackWholeUnderItsSlashKey) {
    ASSERT_EQ(catalog().list_assets().size(), FIXTURE_FILES.size());
    for (const auto& [name, content] : FIXTURE_FILES) {
        SCOPED_TRACE(name);
        const auto plain = catalog().get_asset("/" + name);
        ASSERT_TRUE(plain.has_value());
        EXPECT_EQ(text_of(*plain), content);
    }
    // Table order is the placement order: every row is found at its own index.
    const auto rows = catalog().list_assets();
    // For each row, recomputing the perfect-hash index from its key must return that row's own
    // position.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(perfect_hash_index(catalog().asset_map().displacements, rows.size(), catalog().asset_map().seed,
                                     rows[i].key),
                  i);
    }
    // Ten keys, five to a displacement pair.
    EXPECT_EQ(catalog().asset_map().displacements.size(), 2u);
}

// get_asset does no normalisation. Wrong case, a missing or doubled leading slash, a trailing
// space, a bare folder, the empty string and "/" are all absent. The fallbacks belong to
// asset_response.
TEST_F(AssetsTest, KeysAreMatchedByteForByte) {
    for (const std::string_view key : {"/INDEX.HTML", "/Main.js", "index.html", "main.js", "//main.js", "/main.js ",
                                       "/docs", "/docs/", "", "/"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(catalog().get_asset(key).has_value());
    }
}

// Searches for a key of the same length that hashes to the same row as "/main.js", so only the
// byte comparison in find can reject it. Each candidate is "/m" plus six digits, for example
// "/m100000", which gives eight characters.
TEST_F(AssetsTest, AnUnknownKeyLandingOnAnOccupiedRowOfTheSameLengthIsAbsent) {
    const AssetMap& map = catalog().asset_map();
    // The dereference is fine here because the fixture map is not empty, so an index always
    // exists.
    const std::size_t target = *perfect_hash_index(map.displacements, map.rows.size(), map.seed, "/main.js");
    std::string found;
    for (int i = 0; i < 100000 && found.empty(); ++i) {
        // Same length as "/main.js": only the byte comparison can tell them apart.
        std::string candidate = "/m" + std::to_string(100000 + i).substr(0, 6);
        if (perfect_hash_index(map.displacements, map.rows.size(), map.seed, candidate) == target) {
            found = candidate;
        }
    }
    // If no colliding key turns up in 100000 tries, the test fails rather than passing without
    // checking anything.
    ASSERT_FALSE(found.empty());
    ASSERT_EQ(found.size(), std::string_view("/main.js").size());
    EXPECT_EQ(map.find(found), nullptr);
    EXPECT_FALSE(catalog().get_asset(found).has_value());
}

// Each damaged copy of the real /index.html stream must read as absent. This includes one stray
// byte after a complete stream, so the decoder must consume the stream exactly. Restoring the
// original afterwards shows that the fixture itself was not left broken.
TEST_F(AssetsTest, DamagedStreamsAreAbsent) {
    const EmbeddedAsset* row = catalog().asset_map().find("/index.html");
    ASSERT_NE(row, nullptr);
    // The bytes are copied out first, because row->data views storage that set_data replaces.
    const std::vector<std::uint8_t> whole(row->data.begin(), row->data.end());
    ASSERT_GT(whole.size(), 4u);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> data;
    };
    std::vector<std::uint8_t> trailing = whole;
    trailing.push_back(0x00);
    const std::vector<Case> cases{
        {"truncated by one byte", {whole.begin(), whole.end() - 1}},
        {"cut in half", {whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2)}},
        {"empty", {}},
        {"not brotli", bytes_of("\xff\xff\xff\xff garbage")},
        {"stray byte after the stream", trailing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_fixture->set_data("/index.html", c.data);
        EXPECT_FALSE(catalog().get_asset("/index.html").has_value());
    }
    m_fixture->set_data("/index.html", whole);
    EXPECT_EQ(text_of(*catalog().get_asset("/index.html")), INDEX_HTML);
}

// The global list holds script hashes only, with no entry for styles.css. Its order is the toolbar
// script, then main.js, then the remaining scripts (here extra.js). Each source is 53 characters
// long.
TEST_F(AssetsTest, ScriptHashesComeToolbarFirstThenMainThenTheRest) {
    const std::vector<CspHashEntry> globals(catalog().global_hashes().begin(), catalog().global_hashes().end());
    const std::string expected[] = {
        sha256_source(FIXTURE_FILES.at("platform-toolbar.js")),
        sha256_source(FIXTURE_FILES.at("main.js")),
        sha256_source(FIXTURE_FILES.at("extra.js")),
    };
    ASSERT_EQ(globals.size(), std::size(expected));
    for (std::size_t i = 0; i < globals.size(); ++i) {
        EXPECT_EQ(globals[i].kind, CspHashKind::script);
        EXPECT_EQ(globals[i].source, expected[i]);
        EXPECT_EQ(globals[i].source.size(), 53u);
    }
    // A page without a row of its own gets the global entries alone.
    EXPECT_EQ(catalog().page_csp_hashes("/main.js"), globals);
    EXPECT_EQ(catalog().page_csp_hashes("/nothing.html"), globals);
    // A page's inline script and style follow them; the external script adds nothing of its own.
    std::vector<CspHashEntry> index = globals;
    const std::string inline_script = sha256_source("var inline = 1;");
    const std::string inline_style = sha256_source("p { color: red; }");
    index.push_back({CspHashKind::script, inline_script});
    index.push_back({CspHashKind::style, inline_style});
    EXPECT_EQ(catalog().page_csp_hashes("/index.html"), index);
    // about.html has no inline script or style, so it adds nothing to the globals.
    EXPECT_EQ(catalog().page_csp_hashes("/about.html"), globals);
}

// A second run into a fresh folder must produce identical JSON and byte-identical C++ tables.
TEST_F(AssetsTest, TheGeneratorIsReproducible) {
    TempDir again;
    EXPECT_EQ(run_generator(m_src.path(), again), m_tables);
    EXPECT_EQ(TempDir::read(again / "tables.cpp"), TempDir::read(m_out / "tables.cpp"));
}

// Both an empty folder and a path that does not exist yield empty maps with no displacement pairs.
// Without an /index.html to fall back on, asset_response answers 404.
TEST(AssetsGenerator, AnEmptyOrMissingFolderGivesEmptyMaps) {
    TempDir src;
    TempDir out;
    for (const fs::path& folder : {src.path(), src / "missing"}) {
        SCOPED_TRACE(folder.string());
        FixtureCatalog fixture(run_generator(folder, out));
        EXPECT_TRUE(fixture.catalog().list_assets().empty());
        EXPECT_TRUE(fixture.catalog().asset_map().displacements.empty());
        EXPECT_FALSE(fixture.catalog().get_asset("/index.html").has_value());
        EXPECT_TRUE(fixture.catalog().page_csp_hashes("/index.html").empty());
        EXPECT_EQ(asset_response(fixture.catalog(), "/", "default-src 'self'").status, 404);
    }
}

// 150 keys give 30 displacement pairs, five keys to a pair, the same ratio as the ten fixture keys
// on two pairs.
TEST(AssetsGenerator, ManyKeysAllFindTheirRows) {
    TempDir src;
    TempDir out;
    for (int i = 0; i < 150; ++i) {
        src.write("f/" + std::to_string(i) + ".txt", std::to_string(i * i));
    }
    FixtureCatalog fixture(run_generator(src.path(), out));
    EXPECT_EQ(fixture.catalog().asset_map().displacements.size(), 30u);
    for (int i = 0; i < 150; ++i) {
        const auto plain = fixture.catalog().get_asset("/f/" + std::to_string(i) + ".txt");
        ASSERT_TRUE(plain.has_value()) << i;
        EXPECT_EQ(text_of(*plain), std::to_string(i * i));
    }
}

// Recomputes the index by hand. SipHash-1-3 with a 128-bit output is keyed by (0, seed). The high
// 32 bits of the first half, modulo the pair count, pick the displacement pair. The index is then
// (d2 + low32(first)·d1 + low32(second)) in 32-bit wrapping arithmetic, modulo the row count. The
// large row count keeps that final modulo from hiding mistakes in the mixing.
TEST(PerfectHash, IndexFollowsSipHash13With128BitOutput) {
    const std::vector<Displacement> pairs{{0x9e3779b9u, 7u}, {1u, 0xfffffff0u}, {0xdeadbeefu, 0x12345678u}};
    const std::size_t rows = 2147483647;
    std::vector<std::string> keys{"", "/", "/index.html", "/assets/app-icon.png", "/r\xC3\xA9sum\xC3\xA9.html"};
    for (int length = 1; length <= 24; ++length) {
        // Keys of 1 to 24 repeated letters behind a slash, for example "/b" for length 1, so that
        // lengths cross the 8-byte block boundaries of the hash.
        std::string key(static_cast<std::size_t>(length), static_cast<char>('a' + length));
        key.insert(key.begin(), '/');
        keys.push_back(std::move(key));
    }
    for (const std::uint64_t seed : {0ULL, 1ULL, 0x0123456789abcdefULL, ~0ULL}) {
        for (const std::string& key : keys) {
            SCOPED_TRACE(key + " with seed " + std::to_string(seed));
            const SipHash128 hash = siphash128(0, seed, key, 1, 3);
            const Displacement& pair = pairs[(hash.first >> 32) % pairs.size()];
            const std::uint32_t mixed = pair.d2 + static_cast<std::uint32_t>(hash.first) * pair.d1 +
                                        static_cast<std::uint32_t>(hash.second);
            EXPECT_EQ(perfect_hash_index(pairs, rows, seed, key), mixed % rows);
        }
    }
    // With no displacement pairs, or with zero rows, there is no index to return.
    EXPECT_FALSE(perfect_hash_index({}, 3, 0, "/index.html").has_value());
    EXPECT_FALSE(perfect_hash_index(pairs, 0, 0, "/index.html").has_value());
}

// Every compiled-in row must decode to exactly the bytes of the matching file under src/. The
// number of global hashes must equal the number of .js rows.
TEST(EmbeddedCatalog, EveryRowDecompressesAndEveryScriptHasItsHash) {
    const AssetCatalog catalog = embedded_asset_catalog();
    catalog.prepare_assets();
    std::size_t scripts = 0;
    for (const EmbeddedAsset& row : catalog.list_assets()) {
        SCOPED_TRACE(row.key);
        EXPECT_TRUE(row.key.starts_with("/"));
        const auto plain = catalog.get_asset(row.key);
        ASSERT_TRUE(plain.has_value());
        const fs::path file = test::repo_dir() / "src" / row.key.substr(1);
        EXPECT_EQ(text_of(*plain), TempDir::read(file));
        scripts += row.key.ends_with(".js") ? 1 : 0;
    }
    EXPECT_EQ(catalog.global_hashes().size(), scripts);
    // The page script the shell injects comes first, then the launcher's own script.
    const std::string order[] = {"platform-toolbar.js", "main.js"};
    // at advances only for files that exist, so the toolbar and main scripts are checked in that
    // relative order whichever of them is present.
    std::size_t at = 0;
    for (const std::string& name : order) {
        if (fs::exists(test::repo_dir() / "src" / name)) {
            ASSERT_LT(at, catalog.global_hashes().size());
            EXPECT_EQ(catalog.global_hashes()[at++].source,
                      sha256_source(TempDir::read(test::repo_dir() / "src" / name)));
        }
    }
    // main.js has no page row and so gets the globals alone. Equality here therefore means the
    // launcher page adds no inline hashes of its own.
    if (catalog.asset_map().find("/index.html") != nullptr) {
        EXPECT_EQ(catalog.page_csp_hashes("/main.js"), catalog.page_csp_hashes("/index.html"));
    }
}

// --- The asset service's answers -------------------------------------------------------------

constexpr std::string_view CSP =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'";

// asset_response adds a missing leading slash and collapses repeated slashes. It drops the query
// and fragment, turns backslashes into slashes and decodes percent escapes. "/about" is tried with
// .html and "/docs" with /index.html. Anything else, including wrong case and a bad escape, falls
// back to /index.html, still with status 200.
TEST_F(AssetsTest, RequestPathsBecomeKeysWithPageFallbacks) {
    struct Case {
        std::string_view path;
        std::string_view served;
    };
    const Case cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"main.js", "/main.js"},
        {"/main.js", "/main.js"},
        {"//main.js", "/main.js"},
        {"/main.js?v=2#top", "/main.js"},
        {"\\assets\\app-icon.png", "/assets/app-icon.png"},
        {"/assets/app%2Dicon.png", "/assets/app-icon.png"},
        {"/about", "/about.html"},
        {"/docs", "/docs/index.html"},
        {"/docs/", "/docs/index.html"},
        {"/Main.js", "/index.html"},
        {"/missing/page", "/index.html"},
        {"/%zz", "/index.html"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const AssetResponse response = asset_response(catalog(), c.path, CSP);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.key, c.served);
        // substr(1) drops the leading slash to get the fixture file name.
        EXPECT_EQ(text_of(response.body), FIXTURE_FILES.at(std::string(c.served.substr(1))));
    }
}

// Content is checked before the extension: picture.bin is served as image/png, and the empty file
// falls back to text/plain through .txt. Content-Type must always be the first header.
TEST_F(AssetsTest, MediaTypesComeFromContentThenExtension) {
    struct Case {
        std::string_view path;
        std::string_view mime;
    };
    const Case cases[] = {
        {"/index.html", "text/html"},
        {"/about.html", "text/html"},
        {"/main.js", "text/javascript"},
        {"/styles.css", "text/css"},
        {"/assets/app-icon.png", "image/png"},
        {"/assets/picture.bin", "image/png"},
        {"/empty.txt", "text/plain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const AssetResponse response = asset_response(catalog(), c.path, CSP);
        EXPECT_EQ(response.mime, c.mime);
        ASSERT_FALSE(response.headers.empty());
        EXPECT_EQ(response.headers.front(), std::make_pair(std::string("Content-Type"), std::string(c.mime)));
    }
    // Recognised leading bytes override the extension for the jpeg, gif and webp vectors. HTML is
    // still found after a byte-order mark and leading whitespace with a mixed-case doctype.
    // Extensions match regardless of case, and a dot that appears only in a folder name counts as
    // no extension.
    const std::vector<std::uint8_t> jpeg{0xFF, 0xD8, 0xFF, 0xE0};
    const std::vector<std::uint8_t> gif = bytes_of("GIF89a....");
    const std::vector<std::uint8_t> webp = bytes_of(std::string_view("RIFF\x10\0\0\0WEBPVP8 ", 16));
    const std::vector<std::uint8_t> html = bytes_of("\xEF\xBB\xBF  \n<!DocType html><p>");
    EXPECT_EQ(asset_media_type("/a.txt", jpeg), "image/jpeg");
    EXPECT_EQ(asset_media_type("/a", gif), "image/gif");
    EXPECT_EQ(asset_media_type("/a.png", webp), "image/webp");
    EXPECT_EQ(asset_media_type("/a.dat", html), "text/html");
    EXPECT_EQ(asset_media_type("/font.WOFF2", bytes_of("....")), "font/woff2");
    EXPECT_EQ(asset_media_type("/data.unknown", bytes_of("plain")), "application/octet-stream");
    EXPECT_EQ(asset_media_type("/folder.d/noext", bytes_of("plain")), "application/octet-stream");
}

// Only HTML answers get a second header, the policy. The page's style hash joins style-src, and
// script-src receives the three globals followed by the inline script hash.
TEST_F(AssetsTest, OnlyHtmlResponsesCarryThePolicyWithTheHashes) {
    const AssetResponse page = asset_response(catalog(), "/", CSP);
    ASSERT_EQ(page.headers.size(), 2u);
    EXPECT_EQ(page.headers[1].first, "Content-Security-Policy");
    const auto& globals = catalog().global_hashes();
    EXPECT_EQ(page.headers[1].second,
              "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline' " +
                  sha256_source("p { color: red; }") + "; script-src 'self' 'unsafe-inline' " +
                  std::string(globals[0].source) + " " + std::string(globals[1].source) + " " +
                  std::string(globals[2].source) + " " + sha256_source("var inline = 1;"));

    // about has only global hashes, and they are appended to script-src, the last directive of
    // CSP.
    const AssetResponse about = asset_response(catalog(), "/about", CSP);
    EXPECT_EQ(about.headers[1].second, std::string(CSP) + " " + std::string(globals[0].source) +
                                           " " + std::string(globals[1].source) + " " +
                                           std::string(globals[2].source));
    for (const std::string_view path : {"/main.js", "/styles.css", "/assets/app-icon.png"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(asset_response(catalog(), path, CSP).headers.size(), 1u);
    }
}

// Hashes are appended to a directive matched regardless of case, keeping its original spelling;
// empty segments and stray spaces are dropped. A missing directive is appended with default-src's
// sources when the policy has them, or with the hash alone when the policy is empty. With no
// entries the policy comes back unchanged.
TEST(AssetPolicy, HashesGoIntoTheirDirectives) {
    const std::vector<CspHashEntry> entries{{CspHashKind::script, "'sha256-A'"}, {CspHashKind::style, "'sha256-B'"}};
    struct Case {
        std::string_view policy;
        std::string_view expected;
    };
    const Case cases[] = {
        {CSP,
         "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline' 'sha256-B'; "
         "script-src 'self' 'unsafe-inline' 'sha256-A'"},
        {"default-src 'self'", "default-src 'self'; script-src 'self' 'sha256-A'; style-src 'self' 'sha256-B'"},
        {"Script-Src 'none' ;  ; style-src x", "Script-Src 'none' 'sha256-A'; style-src x 'sha256-B'"},
        {"", "script-src 'sha256-A'; style-src 'sha256-B'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policy);
        EXPECT_EQ(policy_with_hashes(c.policy, entries), c.expected);
    }
    EXPECT_EQ(policy_with_hashes(CSP, {}), CSP);
}

} // namespace
} // namespace kivo::context
