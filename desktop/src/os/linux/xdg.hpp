#pragma once
// The XDG base folders of the current user, read from the environment at each call (GLib keeps
// its own answers for the life of the process; these follow the environment).
//
// Thread: any.

#include <expected>
#include <filesystem>
#include <string>

namespace kivo::os::freedesktop {

// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
[[nodiscard]] std::expected<std::filesystem::path, std::string> data_home();
// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
[[nodiscard]] std::expected<std::filesystem::path, std::string> config_home();
// ~/Downloads: the Downloads folder of the XDG user directories when the user names none.
[[nodiscard]] std::expected<std::filesystem::path, std::string> default_downloads();

} // namespace kivo::os::freedesktop
