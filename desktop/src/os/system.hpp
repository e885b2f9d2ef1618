#pragma once
// The system services that the application uses, in its own terms: well-known folders, handing an
// address to the desktop, asking whether a URL scheme has a handler, the desktop's settings pages,
// the system message box and the registration of the program's deep-link scheme.
//
// The application sees only this interface. The running platform's implementation comes from
// `make_platform_system` (defined by os/linux on Linux and os/windows on Windows); tests may derive
// fakes from `System`.
//
// Thread: every member may be called from any thread. `show_message` blocks its caller until the
// box is closed; on Linux it needs the GTK main loop to be running when called from another thread.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::os {

class System {
  public:
    virtual ~System() = default;

    // The current user's application-data folder (roaming on Windows, $XDG_DATA_HOME or
    // ~/.local/share on Linux). The caller joins its own identifier onto it; nothing is created.
    [[nodiscard]] virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;
    // The user's Downloads and Documents folders; none when the system names no such folder. On
    // Linux the Downloads folder is ~/Downloads when the XDG user directories name none. Neither
    // is created here.
    [[nodiscard]] virtual std::optional<std::filesystem::path> downloads_dir() const = 0;
    [[nodiscard]] virtual std::optional<std::filesystem::path> documents_dir() const = 0;
    // The system's folder for temporary files.
    [[nodiscard]] virtual std::filesystem::path temp_dir() const = 0;
    // The running program file, absolute.
    [[nodiscard]] virtual std::expected<std::filesystem::path, std::string> program_path() const = 0;
    // The folder that holds the program file (it holds the "standalone" pages).
    [[nodiscard]] virtual std::expected<std::filesystem::path, std::string> resource_dir() const = 0;

    // Starts the desktop's default handler for the address (Windows: rundll32
    // url.dll,FileProtocolHandler). Never waits for the handler. The caller decides which
    // addresses may leave the application; this does no filtering of its own.
    [[nodiscard]] virtual std::expected<void, std::string> open_address(std::string_view address) = 0;
    // Whether some application is registered as the handler of the URL scheme (Windows: `reg query
    // HKCR\<scheme> /v "URL Protocol"` with exit code 0). Blocks until the answer is known, so it
    // is never called on the main thread.
    [[nodiscard]] virtual bool has_scheme_handler(std::string_view scheme) = 0;
    // Opens the system's default-applications settings (Windows: `cmd /C start ""
    // ms-settings:defaultapps?registeredAppUser=<product name>`). Fails when the running desktop
    // has no such page that is known to the program.
    [[nodiscard]] virtual std::expected<void, std::string>
    open_default_apps_settings(std::string_view product_name) = 0;
    // Opens the system's microphone privacy settings (Windows: `explorer
    // ms-settings:privacy-microphone`). Fails when the running desktop has no known such page.
    [[nodiscard]] virtual std::expected<void, std::string> open_microphone_settings() = 0;

    // Shows a message box with no owner window, the information icon and one OK button, and
    // returns when the user has closed it.
    virtual void show_message(std::string_view caption, std::string_view text) = 0;

    // Registers the running program, for the current user, as the handler of the URL scheme, so
    // that a link of that scheme starts it with the link as its one argument. Rewrites the
    // registration each time it is called. The product name labels the handler where the desktop
    // shows one; Windows shows the scheme itself. On Linux this is the application's own desktop
    // entry (os/linux/desktop_entry.hpp), which also offers the program for its document types.
    [[nodiscard]] virtual std::expected<void, std::string>
    register_url_scheme(std::string_view scheme, std::string_view product_name) = 0;
};

// The services of the platform this program runs on.
[[nodiscard]] std::unique_ptr<System> make_platform_system();

// The name of the operating system the program was built for, as the launcher page is told it.
[[nodiscard]] constexpr std::string_view system_name() {
#if defined(_WIN32)
    return "Windows";
#elif defined(__APPLE__)
    return "macOS";
#else
    return "Linux";
#endif
}

} // namespace kivo::os
