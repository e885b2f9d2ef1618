#include "platform/downloads.hpp"

#include "platform/page_alert.hpp"
#include "state/app_state.hpp"
#include "text/utf8.hpp"
#include "url/url.hpp"

#include <cstdio>
#include <system_error>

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
    if (event.destination.empty() || !destination.is_absolute()) {
        auto folder = app.folder(webshell::Folder::Downloads);
        if (!folder) {
            folder = app.folder(webshell::Folder::Temporary);
        }
        std::filesystem::path base = folder ? std::filesystem::path(*folder) : std::filesystem::temp_directory_path();
        std::error_code ignored;
        std::filesystem::create_directories(base, ignored);
        // The name the server or the page gives, else the address's own.
        auto name = clean_file_name(event.suggested_name).value_or(download_file_name(event.url));
        // An existing file of the same name is never overwritten: the new one gets a number.
        if (auto reserved = reserve_destination(base, name)) {
            destination = *reserved;
            event.reserved = true;
        } else {
            // The folder takes no file: the web view's write fails and the page hears it.
            destination = base / name;
        }
        event.destination = destination.string();
    }

    const std::string name = text::utf8_scrub(destination.filename().string());
    if (auto state = app.state<AppState>()) {
        std::lock_guard lock(state->downloads_mutex);
        state->downloads[event.url] = name;
    }
    page_alert(window, "info", "Téléchargement de « " + name + " » dans votre dossier Téléchargements…");
    return true;
}

namespace {

// Removes the download's entry; answers the name it remembered, if any.
std::optional<std::string> take_download_name(webshell::App& app, const std::string& url) {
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
    const std::string name = take_download_name(app, event.url).value_or("le fichier");
    if (event.success) {
        page_alert(window, "success", "« " + name + " » est enregistré dans Téléchargements.");
    } else {
        page_alert(window, "error", "Le téléchargement de « " + name + " » a échoué.");
    }
    return true;
}

void forget_download(webshell::App& app, const webshell::DownloadFinished& event) {
    (void)take_download_name(app, event.url);
}

} // namespace kivo
