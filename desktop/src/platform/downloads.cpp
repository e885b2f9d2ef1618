#include "platform/downloads.hpp"

#include "platform/page_alert.hpp"
#include "state/app_state.hpp"
#include "text/utf8.hpp"
#include "url/url.hpp"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kivo {

namespace {

// The longest file name most Linux file systems take, in bytes.
constexpr std::size_t NAME_MAX_BYTES = 255;
// Room kept for " (n)" when a free name is looked for.
constexpr std::size_t SUFFIX_ROOM = 12;
constexpr int MAX_NUMBERED_NAMES = 9999;

// Splits "name.ext" into "name" and ".ext"; a leading dot is part of the stem.
std::pair<std::string, std::string> split_extension(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        return {name, ""};
    }
    return {name.substr(0, dot), name.substr(dot)};
}

// Cuts the name to `limit` bytes, keeping its extension when the extension is short.
std::string cap_name(const std::string& name, std::size_t limit) {
    if (name.size() <= limit) {
        return name;
    }
    auto [stem, extension] = split_extension(name);
    if (extension.size() > 16 || extension.size() >= limit) {
        return text::truncate_to_bytes(name, limit);
    }
    return text::truncate_to_bytes(stem, limit - extension.size()) + extension;
}

// Creates the file only where no file of that name exists. Answers whether it did, or nothing
// when the folder refuses it for another reason than an existing name.
std::optional<bool> create_exclusively(const std::filesystem::path& path) {
    // "x": fails when the name exists, in one step with the creation (no check-then-create gap).
    if (std::FILE* file = std::fopen(path.c_str(), "wx")) {
        std::fclose(file);
        return true;
    }
    std::error_code error;
    if (std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found) {
        return false;
    }
    return std::nullopt;
}

// Whether the folder may hold the user's downloads: a folder of the user's own that other users
// may not write. The system's temporary folder, shared by every user, is not one.
bool is_private_to_user(const std::filesystem::path& folder) {
    struct stat info {};
    return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & S_IWOTH) == 0;
}

// Makes the folder and those of its parents that are missing, each for the user alone.
void make_private_folders(const std::filesystem::path& folder) {
    std::filesystem::path partial;
    for (const auto& part : folder) {
        partial /= part;
        struct stat info {};
        if (::stat(partial.c_str(), &info) != 0 && ::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return;
        }
    }
}

// Where a download goes when the web view proposes no destination.
struct DownloadFolder {
    std::filesystem::path path;
    // Whether it is the user's Downloads folder (the alerts name any other).
    bool is_downloads = false;
};

// The user's Downloads folder, made for the user alone when it is missing. When there is none, or
// it is not the user's own or other users may write it, a folder made for the user alone in the
// temporary folder, the same for the whole run while it stays so. None when no folder can be made.
std::optional<DownloadFolder> download_folder(webshell::App& app) {
    if (auto downloads = app.folder(webshell::Folder::Downloads)) {
        const std::filesystem::path folder(*downloads);
        if (folder.is_absolute()) {
            make_private_folders(folder);
            if (is_private_to_user(folder)) {
                return DownloadFolder{folder, true};
            }
        }
    }
    // Main thread only, as the download hooks.
    static std::optional<std::filesystem::path> made;
    if (made && is_private_to_user(*made)) {
        return DownloadFolder{*made, false};
    }
    std::error_code ignored;
    auto temporary = app.folder(webshell::Folder::Temporary);
    const std::filesystem::path base = temporary ? std::filesystem::path(*temporary)
                                                 : std::filesystem::temp_directory_path(ignored);
    std::string pattern = (base / "kivo-telechargements-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return std::nullopt;
    }
    made = pattern;
    return DownloadFolder{*made, false};
}

// Whether the folder is the user's Downloads folder.
bool is_downloads_folder(webshell::App& app, const std::filesystem::path& folder) {
    auto downloads = app.folder(webshell::Folder::Downloads);
    return downloads && std::filesystem::path(*downloads).lexically_normal() == folder.lexically_normal();
}

// "dans votre dossier Téléchargements", or the folder that holds the file when it is another one.
std::string start_place(const std::optional<std::string>& folder) {
    return folder ? "dans le dossier « " + *folder + " »" : std::string("dans votre dossier Téléchargements");
}

std::string end_place(const std::optional<std::string>& folder) {
    return folder ? "dans le dossier « " + *folder + " »" : std::string("dans Téléchargements");
}

} // namespace

std::optional<std::string> clean_file_name(std::string_view name) {
    // "." and ".." would name the folder or its parent; "/" and NUL cannot be in a name.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    return cap_name(std::string(name), NAME_MAX_BYTES - SUFFIX_ROOM);
}

std::string download_file_name(std::string_view url_text) {
    auto parsed = url::parse(url_text);
    if (!parsed || parsed->has_opaque_path() || parsed->path_segments().empty()) {
        return DEFAULT_DOWNLOAD_NAME;
    }
    // A path segment never holds "/" once parsed, and "." and ".." are resolved by the parser; a
    // name that still cannot stay inside the folder is not used.
    return clean_file_name(parsed->path_segments().back()).value_or(DEFAULT_DOWNLOAD_NAME);
}

std::optional<std::filesystem::path> reserve_destination(const std::filesystem::path& folder,
                                                         const std::string& name) {
    auto [stem, extension] = split_extension(name);
    for (int n = 0; n <= MAX_NUMBERED_NAMES; ++n) {
        auto candidate = n == 0 ? folder / name : folder / (stem + " (" + std::to_string(n) + ")" + extension);
        auto created = create_exclusively(candidate);
        if (!created) {
            return std::nullopt;
        }
        if (*created) {
            return candidate;
        }
    }
    return std::nullopt;
}

bool handle_download(webshell::App& app, webshell::Window& window, webshell::DownloadStarted& event) {
    std::filesystem::path destination(event.destination);
    bool in_downloads = false;
    bool placed = true;
    if (event.destination.empty() || !destination.is_absolute()) {
        // The name the server or the page gives, else the address's own.
        auto name = clean_file_name(event.suggested_name).value_or(download_file_name(event.url));
        if (auto folder = download_folder(app)) {
            in_downloads = folder->is_downloads;
            // An existing file of the same name is never overwritten: the new one gets a number.
            if (auto reserved = reserve_destination(folder->path, name)) {
                destination = *reserved;
                event.reserved = true;
            } else {
                // The folder takes no file: the web view's write fails and the page hears it.
                destination = folder->path / name;
            }
            event.destination = destination.string();
        } else {
            // No folder of the user's own can be made anywhere: the download stops, and its end
            // tells the page it failed.
            destination = name;
            placed = false;
        }
    } else {
        in_downloads = is_downloads_folder(app, destination.parent_path());
    }

    AppState::Download entry{text::utf8_scrub(destination.filename().string()), std::nullopt};
    if (!in_downloads) {
        entry.folder = text::utf8_scrub(destination.parent_path().string());
    }
    if (auto state = app.state<AppState>()) {
        std::lock_guard lock(state->downloads_mutex);
        state->downloads[event.url] = entry;
    }
    if (!placed) {
        return false;
    }
    page_alert(window, "info", "Téléchargement de « " + entry.name + " » " + start_place(entry.folder) + "…");
    return true;
}

namespace {

// Removes the download's entry; answers what it remembered, if anything.
std::optional<AppState::Download> take_download(webshell::App& app, const std::string& url) {
    auto state = app.state<AppState>();
    if (!state) {
        return std::nullopt;
    }
    std::lock_guard lock(state->downloads_mutex);
    auto it = state->downloads.find(url);
    if (it == state->downloads.end()) {
        return std::nullopt;
    }
    auto name = std::move(it->second);
    state->downloads.erase(it);
    return name;
}

} // namespace

bool handle_download(webshell::App& app, webshell::Window& window, const webshell::DownloadFinished& event) {
    const auto download = take_download(app, event.url).value_or(AppState::Download{"le fichier", std::nullopt});
    if (event.success) {
        page_alert(window, "success", "« " + download.name + " » est enregistré " + end_place(download.folder) + ".");
    } else {
        page_alert(window, "error", "Le téléchargement de « " + download.name + " » a échoué.");
    }
    return true;
}

void forget_download(webshell::App& app, const webshell::DownloadFinished& event) {
    (void)take_download(app, event.url);
}

} // namespace kivo
