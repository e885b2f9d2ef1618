#include "shell/downloads.hpp"

#include "app_state.hpp"
#include "shell/page_alert.hpp"
#include "url/url.hpp"
#include "url/utf8.hpp"

#include <system_error>

namespace kivo {

namespace {

// The longest file name most Linux file systems take, in bytes.
constexpr std::size_t NAME_MAX_BYTES = 255;
// Room kept for " (n)" when a free name is looked for.
constexpr std::size_t SUFFIX_ROOM = 12;
constexpr int MAX_NUMBERED_NAMES = 9999;

// The length of the longest prefix of at most `limit` bytes that does not cut a UTF-8 sequence.
std::size_t utf8_prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) {
        return text.size();
    }
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return end;
}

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
        return name.substr(0, utf8_prefix(name, limit));
    }
    return stem.substr(0, utf8_prefix(stem, limit - extension.size())) + extension;
}

bool name_taken(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found;
}

} // namespace

std::string download_file_name(std::string_view url_text) {
    auto parsed = url::parse(url_text);
    if (!parsed || parsed->has_opaque_path() || parsed->path_segments().empty()) {
        return DEFAULT_DOWNLOAD_NAME;
    }
    const std::string& segment = parsed->path_segments().back();
    // A path segment never holds "/" once parsed, and "." and ".." are resolved by the parser; a
    // name that still cannot stay inside the folder is not used.
    if (segment.empty() || segment == "." || segment == ".." || segment.find('/') != std::string::npos ||
        segment.find('\0') != std::string::npos) {
        return DEFAULT_DOWNLOAD_NAME;
    }
    return cap_name(segment, NAME_MAX_BYTES - SUFFIX_ROOM);
}

std::filesystem::path free_destination(const std::filesystem::path& folder, const std::string& name) {
    auto candidate = folder / name;
    if (!name_taken(candidate)) {
        return candidate;
    }
    auto [stem, extension] = split_extension(name);
    for (int n = 1; n <= MAX_NUMBERED_NAMES; ++n) {
        candidate = folder / (stem + " (" + std::to_string(n) + ")" + extension);
        if (!name_taken(candidate)) {
            return candidate;
        }
    }
    return candidate;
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
        // An existing file of the same name is never overwritten: the new one gets a number.
        destination = free_destination(base, download_file_name(event.url));
        event.destination = destination.string();
    }

    const std::string name = url::utf8_scrub(destination.filename().string());
    if (auto state = app.state<AppState>()) {
        std::lock_guard lock(state->downloads_mutex);
        state->downloads[event.url] = name;
    }
    page_alert(window, "info", "Téléchargement de « " + name + " » dans votre dossier Téléchargements…");
    return true;
}

bool handle_download(webshell::App& app, webshell::Window& window, const webshell::DownloadFinished& event) {
    std::string name = "le fichier";
    if (auto state = app.state<AppState>()) {
        std::lock_guard lock(state->downloads_mutex);
        if (auto it = state->downloads.find(event.url); it != state->downloads.end()) {
            name = std::move(it->second);
            state->downloads.erase(it);
        }
    }
    if (event.success) {
        page_alert(window, "success", "« " + name + " » est enregistré dans Téléchargements.");
    } else {
        page_alert(window, "error", "Le téléchargement de « " + name + " » a échoué.");
    }
    return true;
}

} // namespace kivo
