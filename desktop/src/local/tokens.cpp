/*
 * Keeps a registry that gives each opened file a random 32-digit hexadecimal token and maps tokens
 * back to paths, and picks document paths out of command-line arguments. Files holds the entries
 * and their mutex: register_file and lookup_token both lock it, and register_file rewrites the
 * whole store through write_entries after each new entry, while read_file_entries parses that
 * store as a JSON list of [token, path] pairs. Paths match by components, so "a/./b" and "a/b"
 * share one token. Arguments are anchored to the start's folder first, then filtered lazily
 * through DocumentArguments against the flavor's extensions.
 */
#include "local/tokens.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include "configuration/siphash.hpp"
#include "state/state_file.hpp"
#include "text/json.hpp"
#include "text/utf8.hpp"

namespace kivo {

namespace {

using text::JsonValue;


// A backslash separates components on Windows only; elsewhere it is an ordinary character of a
// file name, so "a\\b.xlsx" and "a/b.xlsx" are two different files.
bool is_separator(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

// Walks the components of a path text, split at its separators, skipping the empty and "."
// components that follow the first one. Allocates nothing: registration compares a path with
// every entry of the list.
class PathComponents {
  public:
    explicit PathComponents(std::string_view path) : m_path(path) {}

    // The next component, or nothing after the last one.
    std::optional<std::string_view> next() {
        // Running while the position equals the size reads the empty piece after a trailing
        // separator, so "a/" gives "a" and then that empty piece, which is skipped.
        while (m_position <= m_path.size()) {
            const auto end = std::find_if(m_path.begin() + static_cast<std::ptrdiff_t>(m_position),
                                          m_path.end(), is_separator);
            const auto stop = static_cast<std::size_t>(end - m_path.begin());
            const std::string_view component = m_path.substr(m_position, stop - m_position);
            // Steps past the separator; after the last component this lands one beyond the size,
            // which ends the loop.
            m_position = stop + 1;
            const bool first = m_first;
            m_first = false;
            // The first component is kept even when empty, so "/a" begins with "" and stays
            // distinct from the relative "a"; later empty and "." pieces vanish, so "a//./b" gives
            // "a", "b".
            if (first || (!component.empty() && component != ".")) {
                return component;
            }
        }
        return std::nullopt;
    }

  private:
    std::string_view m_path;
    std::size_t m_position = 0;
    bool m_first = true;
};

// Writes all sixteen nibbles, most significant first and zero-padded: 0x1f gives
// "000000000000001f".
std::string hex16(std::uint64_t value) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = DIGITS[value & 0xf];
        value >>= 4;
    }
    return out;
}

// The per-thread SipHash key of random_u64.
struct RandomKey {
    std::uint64_t k0;
    std::uint64_t k1;
};

RandomKey draw_key() {
    std::array<std::uint64_t, 2> halves{};
    // RAND_bytes returns 1 on success; any other result throws out of the first random_u64 call of
    // this thread.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(halves.data()), static_cast<int>(sizeof halves)) != 1) {
        throw std::runtime_error("the system's random source failed");
    }
    return {halves[0], halves[1]};
}

void write_entries(const Files& files) {
    std::error_code ignored;
    // A failure shows as the failed write below.
    (void)state_file::create_private_folder(files.store_path.parent_path());
    // The temporary file sits in the store's own folder, created just above; when the replacement
    // fails it is removed so no stray file stays.
    const auto temporary = files.store_path.parent_path() / TOKEN_TEMP_FILE_NAME;
    if (!state_file::replace_file(temporary, files.store_path, serialize_file_entries(files.entries))) {
        // The registry in memory stays right and the next registration writes it whole again.
        std::filesystem::remove(temporary, ignored);
    }
}

} // namespace

// Document extensions by flavor key, lower case.
std::span<const std::string_view> flavor_extensions(std::string_view flavor_key) {
    // Static constexpr arrays outlive every call, so the returned span stays valid; "kivo" is
    // listed for every flavor except pdf.
    static constexpr std::array<std::string_view, 1> PDF{"pdf"};
    static constexpr std::array<std::string_view, 12> DOCX{"docx", "docm", "dotx", "dotm", "doc", "odt",
                                                           "rtf",  "txt",  "md",   "html", "htm", "kivo"};
    static constexpr std::array<std::string_view, 4> SLIDER{"pptx", "ppsx", "potx", "kivo"};
    static constexpr std::array<std::string_view, 7> VUVEDUD{"xlsx", "xlsm", "xls", "csv",
                                                             "tsv",  "ods",  "kivo"};
    if (flavor_key == "pdf") {
        return PDF;
    }
    if (flavor_key == "docx") {
        return DOCX;
    }
    if (flavor_key == "slider") {
        return SLIDER;
    }
    if (flavor_key == "vuvedud") {
        return VUVEDUD;
    }
    // An unknown key gets an empty span, so accepts_extension refuses every path for it.
    return {};
}

std::vector<FileEntry> read_file_entries(const std::filesystem::path& store_path) {
    const auto text = state_file::read_whole_file(store_path);
    // When the store gives no text, the registry starts empty.
    if (!text) {
        return {};
    }
    // Level 1 is the list, level 2 an entry; anything deeper is an error anyway.
    const auto root = text::parse_strict_json(*text, 2);
    if (!root || root->kind != JsonValue::Kind::array) {
        return {};
    }
    std::vector<FileEntry> entries;
    entries.reserve(root->items.size());
    for (const JsonValue& item : root->items) {
        if (item.kind != JsonValue::Kind::array || item.items.size() != 2 ||
            item.items[0].kind != JsonValue::Kind::string || item.items[1].kind != JsonValue::Kind::string) {
            // One bad item discards the whole list, not just that item: [["t","p"],[1]] reads as
            // empty.
            return {};
        }
        entries.push_back({item.items[0].string, item.items[1].string});
    }
    return entries;
}

// Produces [[token,path],...] without spaces, the shape read_file_entries accepts.
std::string serialize_file_entries(std::span<const FileEntry> entries) {
    std::string out = "[";
    bool first = true;
    for (const FileEntry& entry : entries) {
        // An entry whose token or path is not valid UTF-8 is left out of the file, though it stays
        // in the list in memory.
        if (!text::is_valid_utf8(entry.token) || !text::is_valid_utf8(entry.path)) {
            continue;
        }
        if (!first) {
            out.push_back(',');
        }
        first = false;
        out.push_back('[');
        state_file::append_json_string(out, entry.token);
        out.push_back(',');
        state_file::append_json_string(out, entry.path);
        out.push_back(']');
    }
    out.push_back(']');
    return out;
}

bool same_path(std::string_view a, std::string_view b) {
    // Equal texts match at once; otherwise components are compared pairwise, and ".." is not
    // resolved, so "a/../b" and "b" differ.
    if (a == b) {
        return true;
    }
    PathComponents left{a};
    PathComponents right{b};
    while (true) {
        const auto l = left.next();
        const auto r = right.next();
        // A differing pair, or one path ending before the other, gives false; both ending together
        // is a match.
        if (l != r) {
            return false;
        }
        if (!l) {
            return true;
        }
    }
}

std::string register_file(Files& files, std::string_view path) {
    // The lock is held through the store write as well, so two registrations never write at once;
    // a path already registered returns its token without any write.
    const std::lock_guard lock{files.entries_mutex};
    for (const FileEntry& entry : files.entries) {
        if (same_path(entry.path, path)) {
            return entry.token;
        }
    }
    // Two 64-bit draws make a 32-character lower-case hexadecimal token.
    std::string token = hex16(random_u64());
    token += hex16(random_u64());
    files.entries.push_back({token, std::string{path}});
    // Past MAX_FILE_ENTRIES the oldest entries, at the front, are dropped, so their tokens stop
    // resolving.
    if (files.entries.size() > MAX_FILE_ENTRIES) {
        files.entries.erase(files.entries.begin(),
                            files.entries.begin() +
                                static_cast<std::ptrdiff_t>(files.entries.size() - MAX_FILE_ENTRIES));
    }
    write_entries(files);
    return token;
}

std::optional<std::string> lookup_token(Files& files, std::string_view token) {
    const std::lock_guard lock{files.entries_mutex};
    for (const FileEntry& entry : files.entries) {
        // Exact, case-sensitive comparison of the token text; the first matching entry wins.
        if (entry.token == token) {
            return entry.path;
        }
    }
    return std::nullopt;
}

std::uint64_t random_u64() {
    // Each thread draws its own key once, on its first call.
    thread_local RandomKey key = draw_key();

    // The message: nanoseconds since 1970 as a 128-bit integer, least significant byte first.
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // A clock before 1970 counts as zero; only the low 8 bytes are filled, the upper 8 stay zero.
    std::uint64_t low = nanoseconds > 0 ? static_cast<std::uint64_t>(nanoseconds) : 0;
    std::array<char, 16> message{};
    for (std::size_t i = 0; i < 8; ++i) {
        message[i] = static_cast<char>(low & 0xff);
        low >>= 8;
    }

    // The same timestamp hashed twice on one thread still gives two values, since k0 has moved on
    // between the calls.
    const std::uint64_t value = siphash64(key.k0, key.k1, {message.data(), message.size()}, 1, 3);
    ++key.k0; // Wraps; the next value of this thread uses another key.
    return value;
}

bool accepts_extension(std::string_view path, std::string_view flavor_key) {
    // Only '/' splits here, on every platform; trailing slashes go first, so "dir/Book.XLSX/" is
    // judged by "Book.XLSX".
    while (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
    }
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    // A name with no dot, or whose only dot leads it as in ".xlsx", has no extension and is
    // refused.
    if (dot == std::string_view::npos || dot == 0 || name == "..") {
        return false;
    }
    std::string extension{name.substr(dot + 1)};
    // An extension that is not UTF-8 is emptied, and no flavor lists an empty extension, so it is
    // refused.
    if (!text::is_valid_utf8(extension)) {
        extension.clear();
    }
    // ASCII only: "Book.XLSX" lowers to "xlsx" and is accepted for "vuvedud".
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    const auto accepted = flavor_extensions(flavor_key);
    return std::find(accepted.begin(), accepted.end(), extension) != accepted.end();
}

bool is_document_argument(std::string_view argument, std::string_view flavor_key) {
    // Options and anything carrying "://" are turned away before any disk access.
    if (argument.starts_with('-') || argument.find("://") != std::string_view::npos) {
        return false;
    }
    // An argument that is not text is never a document: it could not be named to the pages or
    // stored, and a start handed over to the running copy could not carry it unchanged.
    if (!text::is_valid_utf8(argument)) {
        return false;
    }
    std::error_code error;
    // The error_code overload turns a failed status check into false instead of an exception;
    // folders and missing files are refused.
    if (argument.empty() || !std::filesystem::is_regular_file(std::filesystem::path{argument}, error)) {
        return false;
    }
    return accepts_extension(argument, flavor_key);
}

std::vector<std::string> anchor_document_arguments(std::vector<std::string> arguments,
                                                   std::string_view working_directory) {
    const std::filesystem::path base{working_directory};
    // The folder counts only when absolute: with "/home/u", "report.docx" becomes
    // "/home/u/report.docx"; otherwise it becomes the empty string, which is_document_argument
    // refuses.
    const bool known = !working_directory.empty() && base.is_absolute();
    // Index 0 is left as it is; absolute paths, options and URLs pass through unchanged.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        auto& argument = arguments[i];
        if (argument.empty() || argument.starts_with('-') || argument.find("://") != std::string::npos ||
            std::filesystem::path(argument).is_absolute()) {
            continue;
        }
        // Without the start's folder a relative path names no known file: it is no document.
        argument = known ? (base / argument).string() : std::string{};
    }
    return arguments;
}

// A skip beyond the list is clamped to its size, so next() simply finds nothing.
DocumentArguments::DocumentArguments(std::vector<std::string> arguments, std::size_t skip,
                                     std::string flavor_key)
    : m_arguments(std::move(arguments)), m_position(std::min(skip, m_arguments.size())),
      m_flavor_key(std::move(flavor_key)) {}

std::optional<std::string> DocumentArguments::next() {
    // Lazy: each call checks the disk only for arguments up to the next document.
    while (m_position < m_arguments.size()) {
        std::string& argument = m_arguments[m_position++];
        if (is_document_argument(argument, m_flavor_key)) {
            // The argument is moved out; the position has already passed it, so it is never
            // returned again.
            return std::move(argument);
        }
    }
    return std::nullopt;
}

DocumentArguments document_argument(std::vector<std::string> arguments, std::size_t skip,
                                    std::string_view flavor_key) {
    // The object owns the arguments and its own copy of the flavor key for its whole life.
    return DocumentArguments{std::move(arguments), skip, std::string{flavor_key}};
}

} // namespace kivo
