#pragma once
// The file service of the local pages: POST requests to "/__fichier__/" followed by a service
// name, on the local scheme. The pages open a document with the system's open dialog, read and
// write it by its file token, save it elsewhere with the save dialog, report unsaved changes and
// answer close requests. Each request runs on a thread of its own, because the dialogs block it.

#include "local/tokens.hpp"
#include "webshell/app.hpp"
#include "webshell/dialogs.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kivo {

inline constexpr std::string_view FILE_SERVICE_PREFIX = "/__fichier__/";
// The most bytes of a request body or of a file read: 300 MiB, that size included.
inline constexpr std::uint64_t MAX_DOCUMENT_BYTES = 314'572'800;

// Runs on its own thread: admits the request, runs its service and answers through the responder
// exactly once.
void serve_file_service(const webshell::SchemeRequest& request, webshell::App& app, const std::string& label,
                        std::shared_ptr<webshell::SchemeResponder> responder);

// The value of the first query pair with exactly this name (form-decoded), or the empty text.
[[nodiscard]] std::string query_param(const webshell::SchemeRequest& request, std::string_view name);

// {"detail": message} with "Content-Type: application/json; charset=utf-8" and "Cache-Control: no-store".
[[nodiscard]] webshell::SchemeResponse file_error_response(int status, std::string_view message);
[[nodiscard]] webshell::SchemeResponse json_response(int status, const nlohmann::json& value);

// {"dossier": parent folder, "jeton": token, "nom": file name}.
[[nodiscard]] nlohmann::json file_info_json(const std::filesystem::path& path, std::string_view token);

// The name with control characters and \ / : * ? " < > | dropped, at most `limit` characters kept.
[[nodiscard]] std::string sanitize_file_name(std::string_view text, std::size_t limit);

// The extensions of a comma-separated list, normalized, at most 24.
[[nodiscard]] std::vector<std::string> parse_extension_list(std::string_view text);
// Trimmed, leading dots removed, ASCII lower-cased; 1 to 10 ASCII letters and digits, else none.
[[nodiscard]] std::optional<std::string> normalize_extension(std::string_view part);

void add_documents_filter(webshell::OpenDialogOptions& options, const std::vector<std::string>& extensions);

// Writes the new content of a save into the temporary file through its descriptor; an error
// abandons the save and is returned by write_atomically.
using DocumentFiller = std::function<std::error_code(int fd)>;

// A save that the end of the program may cut short, shared by the save's thread and the thread
// that ends the program. Any thread.
class SaveCutoff {
public:
    SaveCutoff() = default;
    ~SaveCutoff();
    SaveCutoff(const SaveCutoff&) = delete;
    SaveCutoff& operator=(const SaveCutoff&) = delete;

    // The save stops before it replaces the document and its temporary file is removed now. A save
    // already replacing the document is waited for, a few seconds at most: stopping it there could
    // leave the document damaged. True when this call stopped the save: its content is not saved.
    bool abandon();

    // For write_atomically. Creates the save's temporary file in the folder open as `folder`:
    // `create` makes it and answers its name (empty when it could not be made). False, and nothing
    // made, when the save was abandoned already.
    [[nodiscard]] bool create_temporary(int folder, const std::function<std::string()>& create);
    // The save replaces the document now; false when it was abandoned (its temporary file is gone).
    [[nodiscard]] bool begin_replacing();
    // The save ended, whatever its outcome.
    void end();

private:
    enum class Stage { Writing, Replacing, Ended, Abandoned };

    // Guards every member below.
    std::mutex m_mutex;
    std::condition_variable m_ended;
    Stage m_stage = Stage::Writing;
    // The folder of the temporary file (a descriptor of this object's own) and its name.
    int m_folder = -1;
    std::string m_temporary;
};

// Why a save leaves an existing document as it is.
enum class SaveRefusal {
    // The document has no write permission bit at all: its owner made it read-only.
    ReadOnly = 1,
    // The running user may not write the document.
    NotWritable,
};
// Its category's messages are French reasons, shown to the user as they are.
[[nodiscard]] std::error_code make_error_code(SaveRefusal refusal);

// Writes through a hidden temporary file of this save's own next to the document
// (".NAME.RANDOM.kivo-tmp", the name cut to fit the folder's name limit), flushed to disk and
// renamed over it; when the rename fails, the document is written directly. Saves of one document
// that run at the same time replace it one at a time, in the order they started: the document is
// always one save's whole content, the last started one's at the end. An existing document that
// is read-only, or that the running user may not write, is never replaced (SaveRefusal); a
// replaced one keeps its permission bits, its group where the user may give it, and its access
// control list. Any thread.
[[nodiscard]] std::expected<void, std::error_code> write_atomically(const std::filesystem::path& path,
                                                                   std::string_view bytes);
// With a cutoff, a save abandoned before it replaces the document ends with ECANCELED.
[[nodiscard]] std::expected<void, std::error_code> write_atomically(const std::filesystem::path& path,
                                                                   const DocumentFiller& fill,
                                                                   SaveCutoff* cutoff = nullptr);

// The whole file, refused with EFBIG when it holds more than `limit` bytes.
[[nodiscard]] std::expected<std::string, std::error_code> read_document(const std::filesystem::path& path,
                                                                       std::uint64_t limit);

// A document as "ouvrir" and "lire" answer it: an open regular file, streamed from the disk, or
// the bytes of what has no size (a device), read up to the limit.
struct DocumentForReply {
    std::shared_ptr<const webshell::SchemeFileBody> file;
    std::string bytes;
};

// Opens the document for a reply; EFBIG when it holds more than `limit` bytes.
[[nodiscard]] std::expected<DocumentForReply, std::error_code> open_document(const std::filesystem::path& path,
                                                                            std::uint64_t limit);

// A file without a name in the folder (removed at once where the file system has no unnamed
// files), read and written through the descriptor the caller owns.
[[nodiscard]] std::expected<int, std::error_code> anonymous_file(const std::filesystem::path& folder);

// The whole content of `from`, from its start, appended to `to`.
[[nodiscard]] std::error_code copy_file_contents(int from, int to);
// All the bytes, retrying short writes.
[[nodiscard]] std::error_code write_bytes(int fd, std::string_view bytes);

// The last component of the path as UTF-8, form-urlencoded (the header "X-KIVO-Nom").
[[nodiscard]] std::string encoded_file_name(const std::filesystem::path& path);

// Whether the Origin header of a request lets it reach the service.
[[nodiscard]] bool origin_allowed(const std::optional<std::string>& origin);

// The system's text of an input/output error: its message, then " (os error N)"; the reason alone
// for a SaveRefusal.
[[nodiscard]] std::string io_error_text(const std::error_code& error);

} // namespace kivo

template <>
struct std::is_error_code_enum<kivo::SaveRefusal> : std::true_type {};
