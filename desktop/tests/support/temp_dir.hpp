#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes away. Tests use it for data folders, XDG folders and documents.

#include <filesystem>
#include <string>
#include <string_view>

namespace kivo::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }
    [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return m_path / name; }

    // Writes the bytes to the file below this folder (creating parent folders) and returns its path.
    std::filesystem::path write(std::string_view name, std::string_view bytes) const;
    // Reads a whole file; an absent or unreadable file reads as the empty string.
    [[nodiscard]] static std::string read(const std::filesystem::path& file);

private:
    std::filesystem::path m_path;
};

// Folders of the source tree, for tests that read reference data or run helper scripts.
[[nodiscard]] std::filesystem::path repo_dir();
[[nodiscard]] std::filesystem::path build_dir();

} // namespace kivo::test
