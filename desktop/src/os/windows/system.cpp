// The system services on Windows: known folders, process creation of rundll32, reg, cmd and
// explorer, MessageBoxW and the registry entries of a URL scheme.

#include "os/system.hpp"

#include "os/windows/win32.hpp"
#include "os/windows_pure.hpp"

#include <knownfolders.h>
#include <shlobj.h>

#include <string>
#include <vector>

namespace kivo::os {
namespace {

using windows::ProgramFolder;

// Asks the shell for the current user's folder with no flags and no token, and gives none when the
// call fails or yields no path; the path is copied out of the shell's buffer here, before that
// buffer is freed below.
std::optional<std::filesystem::path> known_folder(const KNOWNFOLDERID& id) {
    PWSTR folder = nullptr;
    const HRESULT result = SHGetKnownFolderPath(id, 0, nullptr, &folder);
    std::optional<std::filesystem::path> path;
    if (SUCCEEDED(result) && folder != nullptr) {
        path = std::filesystem::path(folder);
    }
    // The buffer is released whether or not the call succeeded.
    CoTaskMemFree(folder);
    return path;
}

// Creates the key below HKEY_CURRENT_USER when absent (else opens it), asking only for the right
// to set values, then writes one REG_SZ value; every failing step gives the same message, so the
// caller cannot tell which step failed.
std::expected<void, std::string> write_registry_value(const windows::RegistryValue& value) {
    const std::string failure = "Le gestionnaire de liens n’a pas pu être enregistré dans le registre.";
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, windows::to_utf16(value.key).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                        nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return std::unexpected(failure);
    }
    // An empty name selects the key's default value, which the call below receives as a null name.
    const std::wstring name = windows::to_utf16(value.name);
    const std::wstring data = windows::to_utf16(value.data);
    // REG_SZ data includes its terminating zero.
    const LSTATUS status = RegSetValueExW(key, value.name.empty() ? nullptr : name.c_str(), 0, REG_SZ,
                                          reinterpret_cast<const BYTE*>(data.c_str()),
                                          static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    // The key is closed before the status is looked at, so the handle is released on the failing
    // path too.
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
        return std::unexpected(failure);
    }
    return {};
}

// Holds no fields; each member asks Windows afresh, so the answers follow changes made while the
// program runs.
class WindowsSystem final : public System {
  public:
    // No folder is created; a missing roaming folder becomes a French error message instead of
    // none, since the caller cannot go on without it.
    std::expected<std::filesystem::path, std::string> app_data_dir() const override {
        auto folder = known_folder(FOLDERID_RoamingAppData);
        if (!folder) {
            return std::unexpected(
                std::string("Le dossier des données d’application de Windows est introuvable."));
        }
        return *folder;
    }

    // None when the shell knows no such folder; the same holds for the Documents folder below.
    std::optional<std::filesystem::path> downloads_dir() const override {
        return known_folder(FOLDERID_Downloads);
    }

    std::optional<std::filesystem::path> documents_dir() const override {
        return known_folder(FOLDERID_Documents);
    }

    // GetTempPathW gives the length without its terminating zero, or the size it needs when the
    // buffer is too small, so a length above MAX_PATH means the path did not fit; that case and a
    // failure (0) both fall back to the fixed folder.
    std::filesystem::path temp_dir() const override {
        wchar_t buffer[MAX_PATH + 1];
        const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
        if (length == 0 || length > MAX_PATH) {
            return std::filesystem::path(L"C:\\Windows\\Temp");
        }
        return std::filesystem::path(std::wstring(buffer, length));
    }

    // GetModuleFileNameW gives the full buffer size when it truncates, so only a shorter length is
    // a whole path; the buffer grows 260, 520, … 16640, 33280, and a truncation at 33280 fails
    // because that size already passes 32768.
    std::expected<std::filesystem::path, std::string> program_path() const override {
        std::vector<wchar_t> buffer(MAX_PATH);
        while (true) {
            const DWORD length =
                GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
            if (length == 0) {
                return std::unexpected(std::string("L’emplacement du programme est introuvable."));
            }
            if (length < buffer.size()) {
                return std::filesystem::path(std::wstring(buffer.data(), length));
            }
            // Truncated: try again with a larger buffer (paths may reach 32767 characters).
            if (buffer.size() >= 32768) {
                return std::unexpected(std::string("L’emplacement du programme est introuvable."));
            }
            buffer.resize(buffer.size() * 2);
        }
    }

    // The error of program_path passes through unchanged.
    std::expected<std::filesystem::path, std::string> resource_dir() const override {
        auto program = program_path();
        if (!program) {
            return program;
        }
        return program->parent_path();
    }

    // The address is one argument, quoted by the command-line rules, so spaces or quotes in it
    // cannot split it; rundll32 is taken from the system folder and not waited for.
    std::expected<void, std::string> open_address(std::string_view address) override {
        const std::vector<std::string> arguments{"url.dll,FileProtocolHandler", std::string(address)};
        return windows::start_process(ProgramFolder::System, L"rundll32", arguments);
    }

    // A failure to start reg or to wait for it counts as no handler, like a non-zero exit code;
    // this call blocks until reg has ended.
    bool has_scheme_handler(std::string_view scheme) override {
        const std::vector<std::string> arguments{"query", "HKCR\\" + std::string(scheme), "/v",
                                                 "URL Protocol"};
        auto code = windows::run_process_silently(ProgramFolder::System, L"reg", arguments);
        return code && *code == 0;
    }

    // The empty argument becomes "" on the command line, which start takes as the window title, so
    // the settings address that follows is what it opens.
    std::expected<void, std::string> open_default_apps_settings(std::string_view product_name) override {
        const std::vector<std::string> arguments{
            "/C", "start", "", "ms-settings:defaultapps?registeredAppUser=" + std::string(product_name)};
        return windows::start_process(ProgramFolder::System, L"cmd", arguments);
    }

    // Explorer lives in the Windows folder, not the system folder, hence the other ProgramFolder.
    std::expected<void, std::string> open_microphone_settings() override {
        const std::vector<std::string> arguments{"ms-settings:privacy-microphone"};
        return windows::start_process(ProgramFolder::Windows, L"explorer", arguments);
    }

    void show_message(std::string_view caption, std::string_view text) override {
        // MB_OK | MB_ICONINFORMATION.
        MessageBoxW(nullptr, windows::to_utf16(text).c_str(), windows::to_utf16(caption).c_str(), 0x40);
    }

    // The product name is not used. The program path must be valid UTF-8 because the registry
    // values are built in UTF-8; writing stops at the first failed value, leaving those before it
    // in the registry.
    std::expected<void, std::string> register_url_scheme(std::string_view scheme, std::string_view) override {
        auto program = program_path();
        if (!program) {
            return std::unexpected(program.error());
        }
        auto narrow = windows::to_utf8(program->native());
        if (!narrow) {
            return std::unexpected(std::string("L’emplacement du programme n’est pas un texte valide."));
        }
        for (const auto& value : windows::url_scheme_registry_values(scheme, *narrow)) {
            auto written = write_registry_value(value);
            if (!written) {
                return written;
            }
        }
        return {};
    }
};

} // namespace

// Each call gives a new, independent instance.
std::unique_ptr<System> make_platform_system() {
    return std::make_unique<WindowsSystem>();
}

} // namespace kivo::os
