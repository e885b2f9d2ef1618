#pragma once
// File tokens: the local pages never see a path, only an opaque token that maps to one. The
// registry lives in `Files` and in "fichiers.json" in the data folder, so that a token stays valid
// across restarts. Also the test that tells which start arguments are documents of a flavor.
// Every function here may be called from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo {

inline constexpr std::string_view TOKEN_FILE_NAME = "fichiers.json";
// Written first and renamed over the registry file, so a crash never leaves it torn or empty.
inline constexpr std::string_view TOKEN_TEMP_FILE_NAME = "fichiers.json.tmp";
// The most entries the registry keeps after a new registration.
inline constexpr std::size_t MAX_FILE_ENTRIES = 400;

struct FileEntry {
    // 32 lowercase hexadecimal digits when made here; taken as it is when read from the file.
    std::string token;
    // The document's path, as it was registered.
    std::string path;

    friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// The shared registry of file tokens and the close guards of document windows. The two mutexes
// are never held at the same time.
struct Files {
    Files(std::filesystem::path store_path, std::vector<FileEntry> entries)
        : store_path(std::move(store_path)), entries(std::move(entries)) {}
    Files(const Files&) = delete;
    Files& operator=(const Files&) = delete;

    // "fichiers.json" in the data folder.
    const std::filesystem::path store_path;

    // Guards `entries`.
    std::mutex entries_mutex;
    // The registrations, oldest first.
    std::vector<FileEntry> entries;

    // A question whether a page may be left, waiting for the page's answer.
    struct AskedNavigation {
        // Where the window goes once the page agrees.
        std::string address;
        // The script that asked the page.
        std::string question;
        // Asked in the current turn of the main loop: the same question again in this turn (one
        // request routed twice) is the same question, not a new one.
        bool this_turn = false;
    };

    // A close question that a page has not answered yet.
    struct CloseQuestion {
        // Changes each time the wait for the answer starts again.
        std::uint64_t wait = 0;
        // Whether the user is being asked whether to close the window anyway.
        bool on_screen = false;
        // Takes that question off the screen (main thread).
        std::function<void()> dismiss;
    };

    // Guards `guarded`, `asked`, `navigations_asked`, `close_questions` and `close_waits`.
    std::mutex guarded_mutex;
    // Labels of the windows whose page holds unsaved changes.
    std::vector<std::string> guarded;
    // The window whose page the close-all sequence asked and whose answer it waits for; empty when
    // it waits for none.
    std::string asked;
    // The windows whose page was asked whether it may leave, by
    // label, with the address its window goes to once the page agrees.
    std::map<std::string, AskedNavigation> navigations_asked;
    // The windows asked to close whose page has not answered yet, by label.
    std::map<std::string, CloseQuestion> close_questions;
    // The last wait number given.
    std::uint64_t close_waits = 0;

    // Set while the close-all sequence runs.
    std::atomic<bool> closing_all{false};
    // Set when the close-all sequence ends in a restart (an installed update) rather than an exit;
    // cleared when a page cancels it.
    std::atomic<bool> restart_when_closed{false};
};

// The registrations stored in the file: a JSON array of [token, path] string pairs, oldest first.
// A missing, unreadable or malformed file gives an empty list; nothing is loaded partially.
[[nodiscard]] std::vector<FileEntry> read_file_entries(const std::filesystem::path& store_path);

// The registry file's bytes: compact JSON, [["token","path"],...]. Entries whose path is not valid
// UTF-8 cannot be written as JSON text and are left out of the file (they stay in memory).
[[nodiscard]] std::string serialize_file_entries(std::span<const FileEntry> entries);

// Whether two path texts name the same path: compared component by component, exactly (letter
// case counts), with the system's separators ("/", and "\" on Windows only) and empty or "."
// components after the first ignored.
[[nodiscard]] bool same_path(std::string_view a, std::string_view b);

// The token of the path: the existing one when the path is registered, else a new one, appended
// and written to the file (keeping at most MAX_FILE_ENTRIES entries). A failure to write the file
// changes nothing in memory and the token is returned all the same.
[[nodiscard]] std::string register_file(Files& files, std::string_view path);

// The path registered under exactly this token (byte for byte), if any.
[[nodiscard]] std::optional<std::string> lookup_token(Files& files, std::string_view token);

// A fresh unpredictable 64-bit value: SipHash-1-3 of the current time in nanoseconds, under a key
// drawn from the system's random source once per thread and changed after every use.
[[nodiscard]] std::uint64_t random_u64();

// The document extensions of the flavor, lower case, in their order; none for an unknown key.
[[nodiscard]] std::span<const std::string_view> flavor_extensions(std::string_view flavor_key);

// Whether the extension of the path's last component (after its last ".", which must not be the
// component's first character), lower-cased in ASCII, is one of the flavor's document extensions.
[[nodiscard]] bool accepts_extension(std::string_view path, std::string_view flavor_key);

// Whether a start argument names a document of the flavor: not an option ("-..."), not an address
// ("...://..."), valid UTF-8, an existing regular file (links followed, relative to the current
// folder) with an accepted extension.
[[nodiscard]] bool is_document_argument(std::string_view argument, std::string_view flavor_key);

// The arguments of a start (program path first) with every relative path that may name a
// document joined onto the folder the start was made from, so that a document keeps naming the
// same file whatever the running copy's own folder. When that folder is unknown (empty or not
// absolute), such arguments become empty texts, which name no document.
[[nodiscard]] std::vector<std::string> anchor_document_arguments(std::vector<std::string> arguments,
                                                                 std::string_view working_directory);

// The document arguments of a start, in order: skips the first `skip` arguments, then yields each
// following one that passes is_document_argument.
class DocumentArguments {
  public:
    DocumentArguments(std::vector<std::string> arguments, std::size_t skip, std::string flavor_key);

    // The next document argument, or nothing when the list is exhausted.
    [[nodiscard]] std::optional<std::string> next();

  private:
    std::vector<std::string> m_arguments;
    std::size_t m_position;
    std::string m_flavor_key;
};

[[nodiscard]] DocumentArguments document_argument(std::vector<std::string> arguments, std::size_t skip,
                                                  std::string_view flavor_key);

} // namespace kivo
