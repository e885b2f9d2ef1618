#pragma once
// Where the standalone pages of the local mode are installed.

#include "webshell/app.hpp"

#include <filesystem>
#include <optional>

namespace kivo {

// The folder "standalone" in the application's resource folder when the local mode is installed
// (its "pages/home.html" is a regular file, links followed), else none. Looks at the disk on every
// call.
[[nodiscard]] std::optional<std::filesystem::path> standalone_root(const webshell::App& app);

} // namespace kivo
