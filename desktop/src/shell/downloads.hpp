#pragma once
// The download hooks of every web view window: where a download goes when the web view proposes
// no absolute destination, the name shown while it runs, and the page alerts at its start and end.

#include <filesystem>
#include <string>
#include <string_view>

#include "webshell/app.hpp"

namespace kivo {

// The name given to a download whose address has no usable last path segment.
inline constexpr const char* DEFAULT_DOWNLOAD_NAME = "telechargement-kivo";

// The file name for a download of this address: the last segment of its hierarchical path, escapes
// kept, made safe as a single file name; DEFAULT_DOWNLOAD_NAME when there is none.
[[nodiscard]] std::string download_file_name(std::string_view url);

// A path in the folder for the name that names no existing file: the name itself, else the name
// with " (1)", " (2)"... before its extension.
[[nodiscard]] std::filesystem::path free_destination(const std::filesystem::path& folder, const std::string& name);

// Download started: chooses the destination (unless the web view proposed an absolute one),
// remembers the name shown and tells the page. Always lets the download proceed. Main thread.
bool handle_download(webshell::App& app, webshell::Window& window, webshell::DownloadStarted& event);

// Download finished: forgets the name and tells the page the outcome. Always true. Main thread.
bool handle_download(webshell::App& app, webshell::Window& window, const webshell::DownloadFinished& event);

} // namespace kivo
