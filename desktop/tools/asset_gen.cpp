// Build-time generator of the embedded launcher files.
//
// Reads every file of the front-end folder, compresses each into one brotli stream, computes the
// content-security-policy hashes of its scripts (and of the inline scripts and styles of its HTML
// pages), places the keys into hash-and-displace perfect-hash maps over SipHash-1-3, and writes the
// constant tables as a C++ source file. The page API scripts of the window shell are compiled into
// the same file. With --json it also writes the tables as JSON, which the tests read back.
//
// The configuration sources (CONFIG/app.json and CONFIG/capabilities/*.json) are checked to be JSON
// and compiled in as text.
//
// Usage: kivo-asset-gen --src DIR [--page-api DIR] [--config DIR] --out FILE.cpp [--json FILE.json]
// A missing folder counts as an empty one.

#include "configuration/siphash.hpp"

#include <brotli/encode.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct HashEntry {
    std::string kind; // "script" or "style"
    std::string source;
};

struct Asset {
    std::string key;
    std::string plain;
    std::string compressed;
};

struct PageRow {
    std::string key;
    std::vector<HashEntry> entries;
};

struct Placement {
    std::uint64_t seed = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> displacements;
    // Row i holds the key at index order[i] of the input list.
    std::vector<std::size_t> order;
};

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + file.string());
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string brotli_compress(const std::string& plain) {
    std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
    std::size_t out_size = out.size();
    if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                              reinterpret_cast<const std::uint8_t*>(plain.data()), &out_size,
                              reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_TRUE) {
        throw std::runtime_error("brotli compression failed");
    }
    out.resize(out_size);
    return out;
}

// "'sha256-" + Base64 of the SHA-256 digest + "'".
std::string sha256_source(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &digest_size, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    std::string base64(4 * ((digest_size + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest, static_cast<int>(digest_size));
    base64.resize(static_cast<std::size_t>(written));
    return "'sha256-" + base64 + "'";
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool has_extension(std::string_view key, std::string_view extension) {
    return key.size() >= extension.size() && lower(key.substr(key.size() - extension.size())) == extension;
}

// Whether the attribute text of a start tag names the attribute (as a whole word before "=",
// whitespace or the end).
bool has_attribute(std::string_view attributes, std::string_view name) {
    const std::string text = lower(attributes);
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        const bool starts = at == 0 || std::isspace(static_cast<unsigned char>(text[at - 1])) != 0;
        const std::size_t end = at + name.size();
        const bool ends = end == text.size() || text[end] == '=' || text[end] == '/' ||
                          std::isspace(static_cast<unsigned char>(text[end])) != 0;
        if (starts && ends) {
            return true;
        }
    }
    return false;
}

// The hash entries of a page's inline scripts (script elements without "src") and style elements,
// in document order.
std::vector<HashEntry> inline_hashes(const std::string& html) {
    std::vector<HashEntry> entries;
    const std::string text = lower(html);
    std::size_t at = 0;
    while (true) {
        const std::size_t script = text.find("<script", at);
        const std::size_t style = text.find("<style", at);
        const std::size_t open = std::min(script, style);
        if (open == std::string::npos) {
            return entries;
        }
        const bool is_script = open == script;
        const std::string_view name = is_script ? "script" : "style";
        const std::size_t name_end = open + 1 + name.size();
        // "<scripts>" or "<styles>" are other elements.
        if (name_end < text.size() && std::isalnum(static_cast<unsigned char>(text[name_end])) != 0) {
            at = name_end;
            continue;
        }
        const std::size_t tag_end = text.find('>', name_end);
        if (tag_end == std::string::npos) {
            return entries;
        }
        const std::string close_tag = "</" + std::string(name);
        const std::size_t close = text.find(close_tag, tag_end + 1);
        if (close == std::string::npos) {
            return entries;
        }
        const std::string_view attributes = std::string_view(html).substr(name_end, tag_end - name_end);
        if (!is_script || !has_attribute(attributes, "src")) {
            entries.push_back({std::string(name), sha256_source(std::string_view(html).substr(tag_end + 1, close - tag_end - 1))});
        }
        at = close + close_tag.size();
    }
}

struct KeyHash {
    std::uint32_t g;
    std::uint32_t f1;
    std::uint32_t f2;
};

KeyHash hash_key(std::uint64_t seed, std::string_view key) {
    const kivo::SipHash128 hash = kivo::siphash128(0, seed, key, 1, 3);
    return {static_cast<std::uint32_t>(hash.first >> 32), static_cast<std::uint32_t>(hash.first),
            static_cast<std::uint32_t>(hash.second)};
}

std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Hash-and-displace with five keys per displacement pair on average. Buckets are placed largest
// first; each takes the first (d1, d2) that puts all its keys on free, distinct rows. A seed for
// which some bucket finds no pair is dropped for the next one. The seeds come from a fixed
// sequence, so a build is reproducible.
std::optional<Placement> try_place(const std::vector<std::string>& keys, std::uint64_t seed) {
    const std::size_t n = keys.size();
    const std::size_t bucket_count = (n + 4) / 5;
    std::vector<KeyHash> hashes;
    hashes.reserve(n);
    for (const std::string& key : keys) {
        hashes.push_back(hash_key(seed, key));
    }
    std::vector<std::vector<std::size_t>> buckets(bucket_count);
    for (std::size_t i = 0; i < n; ++i) {
        buckets[hashes[i].g % bucket_count].push_back(i);
    }
    std::vector<std::size_t> bucket_order(bucket_count);
    for (std::size_t b = 0; b < bucket_count; ++b) {
        bucket_order[b] = b;
    }
    std::stable_sort(bucket_order.begin(), bucket_order.end(),
                     [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

    Placement placement;
    placement.seed = seed;
    placement.displacements.assign(bucket_count, {0, 0});
    std::vector<std::optional<std::size_t>> rows(n);
    std::vector<std::size_t> candidate;
    for (std::size_t b : bucket_order) {
        bool placed = false;
        for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
            for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
                candidate.clear();
                bool fits = true;
                for (std::size_t key : buckets[b]) {
                    const KeyHash& h = hashes[key];
                    const std::uint32_t mixed = d2 + h.f1 * d1 + h.f2;
                    const std::size_t index = mixed % n;
                    if (rows[index] ||
                        std::find(candidate.begin(), candidate.end(), index) != candidate.end()) {
                        fits = false;
                        break;
                    }
                    candidate.push_back(index);
                }
                if (fits) {
                    for (std::size_t k = 0; k < buckets[b].size(); ++k) {
                        rows[candidate[k]] = buckets[b][k];
                    }
                    placement.displacements[b] = {d1, d2};
                    placed = true;
                }
            }
        }
        if (!placed) {
            return std::nullopt;
        }
    }
    for (const auto& row : rows) {
        placement.order.push_back(*row);
    }
    return placement;
}

Placement place_keys(const std::vector<std::string>& keys) {
    if (keys.empty()) {
        return {};
    }
    std::uint64_t state = 0x6b69766f;
    for (int attempt = 0; attempt < 100000; ++attempt) {
        if (auto placement = try_place(keys, splitmix64(state))) {
            return *placement;
        }
    }
    throw std::runtime_error("no perfect-hash placement found");
}

// A C++ string literal of the bytes: printable ASCII as is, everything else as octal escapes.
std::string string_literal(std::string_view bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f && c != '?') {
            out += static_cast<char>(c);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\%03o", c);
            out += escape;
        }
        if (c == '\n') {
            out += "\"\n    \"";
        }
    }
    out += '"';
    return out;
}

std::string byte_array(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 5);
    char number[8];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(number, sizeof number, "%u,", static_cast<unsigned char>(bytes[i]));
        out += number;
        if (i % 24 == 23) {
            out += "\n    ";
        }
    }
    return out;
}

std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string kind_enum(const HashEntry& entry) {
    return entry.kind == "script" ? "CspHashKind::script" : "CspHashKind::style";
}

std::string displacement_array(const std::string& name, const Placement& placement) {
    std::string out = "constexpr std::array<Displacement, " + std::to_string(placement.displacements.size()) + "> " +
                      name + "{{";
    for (const auto& [d1, d2] : placement.displacements) {
        out += '{';
        out += std::to_string(d1);
        out += "u, ";
        out += std::to_string(d2);
        out += "u}, ";
    }
    return out + "}};\n";
}

std::vector<Asset> collect_assets(const fs::path& root) {
    std::vector<Asset> assets;
    if (!fs::is_directory(root)) {
        return assets;
    }
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        Asset asset;
        asset.key = "/" + fs::relative(entry.path(), root).generic_string();
        asset.plain = read_file(entry.path());
        asset.compressed = brotli_compress(asset.plain);
        assets.push_back(std::move(asset));
    }
    std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.key < b.key; });
    return assets;
}

// The page API scripts in the order core, deep-link, notification, updater, then the others by name.
std::vector<std::pair<std::string, std::string>> collect_page_api(const fs::path& folder) {
    std::vector<std::pair<std::string, std::string>> scripts;
    if (!fs::is_directory(folder)) {
        return scripts;
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file() && entry.path().extension() == ".js") {
            scripts.emplace_back(entry.path().stem().string(), read_file(entry.path()));
        }
    }
    const std::vector<std::string> fixed{"core", "deep-link", "notification", "updater"};
    const auto rank = [&](const std::string& name) {
        const auto at = std::find(fixed.begin(), fixed.end(), name);
        return static_cast<std::size_t>(at - fixed.begin());
    };
    std::sort(scripts.begin(), scripts.end(), [&](const auto& a, const auto& b) {
        return std::make_pair(rank(a.first), a.first) < std::make_pair(rank(b.first), b.first);
    });
    return scripts;
}

// Every script file: "/platform-toolbar.js", then "/main.js", then the others by key.
std::vector<HashEntry> script_hashes(const std::vector<Asset>& assets) {
    std::vector<const Asset*> scripts;
    for (const Asset& asset : assets) {
        if (has_extension(asset.key, ".js")) {
            scripts.push_back(&asset);
        }
    }
    const auto rank = [](const std::string& key) {
        return key == "/platform-toolbar.js" ? 0 : key == "/main.js" ? 1 : 2;
    };
    std::stable_sort(scripts.begin(), scripts.end(),
                     [&](const Asset* a, const Asset* b) { return rank(a->key) < rank(b->key); });
    std::vector<HashEntry> entries;
    for (const Asset* script : scripts) {
        entries.push_back({"script", sha256_source(script->plain)});
    }
    return entries;
}

// A configuration source, which must be one JSON object.
std::string read_config(const fs::path& file) {
    std::string text = read_file(file);
    const auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        throw std::runtime_error(file.string() + " is not a JSON object");
    }
    return text;
}

// The application configuration and the capabilities by file name; none without a folder.
std::pair<std::string, std::vector<std::string>> collect_config(const fs::path& folder) {
    std::pair<std::string, std::vector<std::string>> config;
    if (folder.empty() || !fs::is_directory(folder)) {
        return config;
    }
    config.first = read_config(folder / "app.json");
    std::vector<fs::path> capabilities;
    if (fs::is_directory(folder / "capabilities")) {
        for (const fs::directory_entry& entry : fs::directory_iterator(folder / "capabilities")) {
            if (entry.is_regular_file() && entry.path().extension() == ".json") {
                capabilities.push_back(entry.path());
            }
        }
    }
    std::sort(capabilities.begin(), capabilities.end());
    for (const fs::path& file : capabilities) {
        config.second.push_back(read_config(file));
    }
    return config;
}

struct Options {
    fs::path src;
    fs::path page_api;
    fs::path config;
    fs::path out;
    std::optional<fs::path> json;
};

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--src") {
            options.src = argv[i + 1];
        } else if (flag == "--page-api") {
            options.page_api = argv[i + 1];
        } else if (flag == "--config") {
            options.config = argv[i + 1];
        } else if (flag == "--out") {
            options.out = argv[i + 1];
        } else if (flag == "--json") {
            options.json = argv[i + 1];
        } else {
            throw std::runtime_error("unknown option " + std::string(flag));
        }
    }
    if (argc % 2 != 1 || options.src.empty() || options.out.empty()) {
        throw std::runtime_error("usage: kivo-asset-gen --src DIR [--page-api DIR] [--config DIR] --out FILE.cpp [--json FILE.json]");
    }
    return options;
}

void write_file(const fs::path& file, const std::string& content) {
    if (file.has_parent_path()) {
        fs::create_directories(file.parent_path());
    }
    const fs::path temporary = file.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out.flush()) {
            throw std::runtime_error("cannot write " + temporary.string());
        }
    }
    fs::rename(temporary, file);
}

int generate(const Options& options) {
    const std::vector<Asset> assets = collect_assets(options.src);
    const std::vector<HashEntry> globals = script_hashes(assets);

    std::vector<PageRow> pages;
    for (const Asset& asset : assets) {
        if (has_extension(asset.key, ".html") || has_extension(asset.key, ".htm")) {
            pages.push_back({asset.key, inline_hashes(asset.plain)});
        }
    }

    std::vector<std::string> asset_keys;
    for (const Asset& asset : assets) {
        asset_keys.push_back(asset.key);
    }
    std::vector<std::string> page_keys;
    for (const PageRow& page : pages) {
        page_keys.push_back(page.key);
    }
    const Placement asset_placement = place_keys(asset_keys);
    const Placement page_placement = place_keys(page_keys);
    const std::vector<std::pair<std::string, std::string>> page_api = collect_page_api(options.page_api);
    const auto [app_config, capabilities] = collect_config(options.config);

    std::string cpp;
    cpp += "// Generated by kivo-asset-gen from the front-end folder and the page API scripts. Do not edit.\n";
    cpp += "#include \"configuration/app_context.hpp\"\n#include \"configuration/assets.hpp\"\n\n#include <array>\n#include <cstdint>\n\n";
    cpp += "namespace kivo::context {\n\nnamespace {\n\n";
    for (std::size_t i = 0; i < assets.size(); ++i) {
        const Asset& asset = assets[asset_placement.order[i]];
        cpp += "// " + asset.key + ": " + std::to_string(asset.plain.size()) + " bytes, " +
               std::to_string(asset.compressed.size()) + " compressed.\n";
        cpp += "constexpr std::uint8_t asset_data_" + std::to_string(i) + "[] = {\n    " + byte_array(asset.compressed) +
               "\n};\n";
    }
    cpp += "\nconstexpr std::array<EmbeddedAsset, " + std::to_string(assets.size()) + "> asset_rows{{\n";
    for (std::size_t i = 0; i < assets.size(); ++i) {
        cpp += "    {" + string_literal(assets[asset_placement.order[i]].key) + ", asset_data_" + std::to_string(i) +
               "},\n";
    }
    cpp += "}};\n";
    cpp += displacement_array("asset_displacements", asset_placement);

    cpp += "\nconstexpr std::array<CspHashEntry, " + std::to_string(globals.size()) + "> global_hashes{{\n";
    for (const HashEntry& entry : globals) {
        cpp += "    {" + kind_enum(entry) + ", " + string_literal(entry.source) + "},\n";
    }
    cpp += "}};\n\n";

    for (std::size_t i = 0; i < pages.size(); ++i) {
        const PageRow& page = pages[page_placement.order[i]];
        cpp += "constexpr std::array<CspHashEntry, " + std::to_string(page.entries.size()) + "> page_entries_" +
               std::to_string(i) + "{{\n";
        for (const HashEntry& entry : page.entries) {
            cpp += "    {" + kind_enum(entry) + ", " + string_literal(entry.source) + "},\n";
        }
        cpp += "}};\n";
    }
    cpp += "constexpr std::array<PageHashes, " + std::to_string(pages.size()) + "> page_rows{{\n";
    for (std::size_t i = 0; i < pages.size(); ++i) {
        cpp += "    {" + string_literal(pages[page_placement.order[i]].key) + ", page_entries_" + std::to_string(i) +
               "},\n";
    }
    cpp += "}};\n";
    cpp += displacement_array("page_displacements", page_placement);

    cpp += "\n";
    for (std::size_t i = 0; i < page_api.size(); ++i) {
        cpp += "constexpr char page_api_" + std::to_string(i) + "[] =\n    " + string_literal(page_api[i].second) +
               ";\n";
    }
    cpp += "constexpr char app_config[] =\n    " + string_literal(app_config) + ";\n";
    for (std::size_t i = 0; i < capabilities.size(); ++i) {
        cpp += "constexpr char capability_" + std::to_string(i) + "[] =\n    " + string_literal(capabilities[i]) +
               ";\n";
    }
    cpp += "\n} // namespace\n\n";
    cpp += "AssetCatalog embedded_asset_catalog() {\n";
    cpp += "    return AssetCatalog(AssetMap{asset_displacements, asset_rows, " + std::to_string(asset_placement.seed) +
           "ULL},\n                        global_hashes,\n                        PageHashMap{page_displacements, "
           "page_rows, " +
           std::to_string(page_placement.seed) + "ULL});\n}\n\n";
    cpp += "std::vector<PageApiScript> compiled_page_api_scripts() {\n    return {\n";
    for (std::size_t i = 0; i < page_api.size(); ++i) {
        cpp += "        {" + string_literal(page_api[i].first) + ", {page_api_" + std::to_string(i) +
               ", sizeof page_api_" + std::to_string(i) + " - 1}},\n";
    }
    cpp += "    };\n}\n\n";
    cpp += "std::string_view compiled_app_config() {\n    return {app_config, sizeof app_config - 1};\n}\n\n";
    cpp += "std::vector<std::string_view> compiled_capabilities() {\n    return {\n";
    for (std::size_t i = 0; i < capabilities.size(); ++i) {
        cpp += "        {capability_" + std::to_string(i) + ", sizeof capability_" + std::to_string(i) + " - 1},\n";
    }
    cpp += "    };\n}\n\n} // namespace kivo::context\n";
    write_file(options.out, cpp);

    if (options.json) {
        const auto map_json = [](const Placement& placement) {
            nlohmann::ordered_json map;
            map["seed"] = placement.seed;
            map["displacements"] = nlohmann::ordered_json::array();
            for (const auto& [d1, d2] : placement.displacements) {
                map["displacements"].push_back({d1, d2});
            }
            return map;
        };
        const auto entry_json = [](const HashEntry& entry) {
            return nlohmann::ordered_json{{"kind", entry.kind}, {"source", entry.source}};
        };
        nlohmann::ordered_json json;
        json["assets"] = map_json(asset_placement);
        json["assets"]["rows"] = nlohmann::ordered_json::array();
        for (std::size_t i = 0; i < assets.size(); ++i) {
            const Asset& asset = assets[asset_placement.order[i]];
            json["assets"]["rows"].push_back({{"key", asset.key}, {"data", hex(asset.compressed)}});
        }
        json["global_hashes"] = nlohmann::ordered_json::array();
        for (const HashEntry& entry : globals) {
            json["global_hashes"].push_back(entry_json(entry));
        }
        json["pages"] = map_json(page_placement);
        json["pages"]["rows"] = nlohmann::ordered_json::array();
        for (std::size_t i = 0; i < pages.size(); ++i) {
            const PageRow& page = pages[page_placement.order[i]];
            nlohmann::ordered_json entries = nlohmann::ordered_json::array();
            for (const HashEntry& entry : page.entries) {
                entries.push_back(entry_json(entry));
            }
            json["pages"]["rows"].push_back({{"key", page.key}, {"entries", entries}});
        }
        json["page_api"] = nlohmann::ordered_json::array();
        for (const auto& [name, source] : page_api) {
            json["page_api"].push_back(name);
        }
        write_file(*options.json, json.dump(2) + "\n");
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return generate(parse_options(argc, argv));
    } catch (const std::exception& error) {
        std::cerr << "kivo-asset-gen: " << error.what() << "\n";
        return 1;
    }
}
