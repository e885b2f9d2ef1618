/*
 * Finds the installed standalone folder by checking for pages/home.html under the resource folder;
 * the error_code overload turns a disk error into none.
 */
#include "local/standalone.hpp"

#include <system_error>

namespace kivo {

std::optional<std::filesystem::path> standalone_root(const webshell::App& app) {
    auto resources = app.folder(webshell::Folder::Resources);
    if (!resources) {
        return std::nullopt;
    }
    std::filesystem::path root = std::filesystem::path(*resources) / "standalone";
    std::error_code error;
    if (!std::filesystem::is_regular_file(root / "pages" / "home.html", error)) {
        return std::nullopt;
    }
    return root;
}

} // namespace kivo
