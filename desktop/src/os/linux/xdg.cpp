/*
 * Finds the user's home folder and the XDG data and config folders. An absolute $HOME comes first,
 * then the current user's entry in the password database. The data and config folders take their
 * XDG variable when it is absolute and otherwise fall back to a folder under home. When no home
 * can be found, they return a French error text.
 */
#include "os/linux/xdg.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace kivo::os::freedesktop {
namespace {

std::expected<std::filesystem::path, std::string> home() {
    if (const char* value = std::getenv("HOME"); value != nullptr && value[0] == '/') {
        return std::filesystem::path(value);
    }
    // A 16384-byte buffer; an entry that needs more makes getpwuid_r fail, which ends in the error
    // below.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return std::filesystem::path(found->pw_dir);
    }
    return std::unexpected(std::string("Le dossier personnel de l’utilisateur est introuvable."));
}

// Relative paths in these variables are ignored, as the XDG base directory rules say.
std::expected<std::filesystem::path, std::string> base_folder(const char* variable, const char* fallback) {
    if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
        return std::filesystem::path(value);
    }
    auto folder = home();
    if (!folder) {
        return std::unexpected(folder.error());
    }
    // For example, HOME=/home/u with XDG_DATA_HOME unset gives /home/u/.local/share.
    return *folder / fallback;
}

} // namespace

std::expected<std::filesystem::path, std::string> data_home() {
    return base_folder("XDG_DATA_HOME", ".local/share");
}

std::expected<std::filesystem::path, std::string> config_home() {
    return base_folder("XDG_CONFIG_HOME", ".config");
}

std::expected<std::filesystem::path, std::string> default_downloads() {
    auto folder = home();
    if (!folder) {
        return std::unexpected(folder.error());
    }
    return *folder / "Downloads";
}

} // namespace kivo::os::freedesktop
