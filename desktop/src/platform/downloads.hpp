#pragma once
// The download hooks of every web view window: where a download goes when the web view proposes
// no absolute destination, the name shown while it runs, and the page alerts at its start and end.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "webshell/app.hpp"

namespace kivo {

// The name given to a download whose address has no usable last path segment.
inline constexpr const char* DEFAULT_DOWNLOAD_NAME = "telechargement-kivo";

// A file name the server or the page gave, made safe as a single file name: none when it is
// empty or cannot stay inside the folder ("/", ".", ".."), cut to the file system's length.
[[nodiscard]] std::optional<std::string> clean_file_name(std::string_view name);

// The file name for a download of this address: the last segment of its hierarchical path, escapes
// kept, made safe as a single file name; DEFAULT_DOWNLOAD_NAME when there is none.
[[nodiscard]] std::string download_file_name(std::string_view url);

// Reserves the first free name in the folder (the name itself, else the name with " (1)",
// " (2)"... before its extension) by creating that file, empty, where none exists: two downloads
// that choose at the same time get two names. None when the folder takes no new file.
[[nodiscard]] std::optional<std::filesystem::path> reserve_destination(const std::filesystem::path& folder,
                                                                       const std::string& name);

// Download started: chooses the destination (unless the web view proposed an absolute one) in the
// user's Downloads folder, made for the user alone when missing; when that folder is missing or
// other users may write it, in a folder of the user's own made in the temporary folder. Remembers
// the name shown and tells the page where the file goes (the alerts name any folder other than
// the Downloads folder). Lets the download proceed, unless no such folder can be made at all: it
// stops then and its end reports the failure. Main thread.
bool handle_download(webshell::App& app, webshell::Window& window, webshell::DownloadStarted& event);

// Download finished: forgets the name and tells the page the outcome. Always true. Main thread.
bool handle_download(webshell::App& app, webshell::Window& window, const webshell::DownloadFinished& event);

// A download finished after its window closed: only forgets the name. Main thread.
void forget_download(webshell::App& app, const webshell::DownloadFinished& event);

} // namespace kivo
