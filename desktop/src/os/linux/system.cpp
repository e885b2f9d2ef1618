// The system services on Linux desktops: XDG folders, GIO's default handlers, the desktop's
// settings programs, GTK's message dialog and the application's freedesktop.org desktop entry.

#include "os/system.hpp"

#include "os/linux/desktop_entry.hpp"
#include "os/linux/message_box.hpp"
#include "os/linux/xdg.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace kivo::os {
namespace {

// GLib gives null for a folder it does not know; an empty result is treated the same way.
std::optional<std::filesystem::path> special_dir(GUserDirectory which) {
    const gchar* folder = g_get_user_special_dir(which);
    if (folder == nullptr || folder[0] == '\0') {
        return std::nullopt;
    }
    return std::filesystem::path(folder);
}

// Whether $XDG_CURRENT_DESKTOP (a colon-separated list) names the desktop.
bool desktop_is(std::string_view name) {
    // The match is exact and case-sensitive per segment: "ubuntu:GNOME" fails on "ubuntu", then
    // matches "GNOME".
    const char* value = std::getenv("XDG_CURRENT_DESKTOP");
    if (value == nullptr) {
        return false;
    }
    std::string_view list(value);
    while (!list.empty()) {
        const auto end = list.find(':');
        if (list.substr(0, end) == name) {
            return true;
        }
        // With no ':' left, the list empties and the loop ends.
        list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
    }
    return false;
}

// Starts the first of the programs found on the PATH with the arguments, without waiting.
bool spawn_first_found(std::initializer_list<const char*> programs,
                       std::initializer_list<const char*> arguments) {
    // Only the first program found is started; when its spawn fails, false is returned without
    // trying the next name.
    for (const char* program : programs) {
        // The full path from g_find_program_in_path is freed by g_autofree after the spawn, since
        // argv only borrows it.
        g_autofree gchar* found = g_find_program_in_path(program);
        if (found == nullptr) {
            continue;
        }
        // argv[0] is the found path; the const_cast only fits GLib's signature, and the list must
        // end with nullptr.
        std::vector<gchar*> argv{found};
        for (const char* argument : arguments) {
            argv.push_back(const_cast<gchar*>(argument));
        }
        argv.push_back(nullptr);
        // Without G_SPAWN_DO_NOT_REAP_CHILD GLib reaps the child itself.
        return g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                             nullptr);
    }
    return false;
}

// Keeps no state of its own: each call reads the environment or asks GLib, GIO or GTK afresh.
class LinuxSystem final : public System {
  public:
    std::expected<std::filesystem::path, std::string> app_data_dir() const override {
        return freedesktop::data_home();
    }

    std::optional<std::filesystem::path> downloads_dir() const override {
        if (auto configured = special_dir(G_USER_DIRECTORY_DOWNLOAD)) {
            return configured;
        }
        // Without user-dirs.dirs GLib names no Downloads folder; the XDG default stands then.
        if (auto fallback = freedesktop::default_downloads()) {
            // default_downloads is only home plus "Downloads"; whether that folder exists is not
            // checked.
            return *fallback;
        }
        return std::nullopt;
    }

    std::optional<std::filesystem::path> documents_dir() const override {
        return special_dir(G_USER_DIRECTORY_DOCUMENTS);
    }

    std::filesystem::path temp_dir() const override {
        std::error_code ec;
        auto folder = std::filesystem::temp_directory_path(ec);
        // On failure "/tmp" stands, so this call always gives a folder.
        return ec ? std::filesystem::path("/tmp") : folder;
    }

    std::expected<std::filesystem::path, std::string> program_path() const override {
        std::error_code ec;
        // /proc/self/exe links to the running program's file; a relative target counts as a
        // failure too.
        auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec || !program.is_absolute()) {
            return std::unexpected(std::string("L’emplacement du programme est introuvable."));
        }
        return program;
    }

    std::expected<std::filesystem::path, std::string> resource_dir() const override {
        auto program = program_path();
        if (!program) {
            return program;
        }
        // The resources sit in the program's own folder, so this fails exactly when program_path
        // fails.
        return program->parent_path();
    }

    std::expected<void, std::string> open_address(std::string_view address) override {
        g_autoptr(GError) error = nullptr;
        // No launch context is given, and GIO's error is dropped: every failure returns the same
        // message.
        if (!g_app_info_launch_default_for_uri(std::string(address).c_str(), nullptr, &error)) {
            return std::unexpected(std::string("Aucune application n’a pu ouvrir cette adresse."));
        }
        return {};
    }

    bool has_scheme_handler(std::string_view scheme) override {
        // True when GIO knows any default application for the scheme, whichever program registered
        // it.
        g_autoptr(GAppInfo) handler = g_app_info_get_default_for_uri_scheme(std::string(scheme).c_str());
        return handler != nullptr;
    }

    std::expected<void, std::string> open_default_apps_settings(std::string_view) override {
        // The product name selects the program on the Windows page only; the desktops' pages
        // list every type.
        if (desktop_is("GNOME") && spawn_first_found({"gnome-control-center"}, {"default-apps"})) {
            return {};
        }
        if (desktop_is("KDE") &&
            spawn_first_found({"systemsettings", "systemsettings5"}, {"kcm_componentchooser"})) {
            return {};
        }
        return std::unexpected(
            std::string("Les réglages des applications par défaut de ce bureau sont inconnus."));
    }

    std::expected<void, std::string> open_microphone_settings() override {
        // Only GNOME has a known microphone page; every other desktop gets the error.
        if (desktop_is("GNOME") && spawn_first_found({"gnome-control-center"}, {"microphone"})) {
            return {};
        }
        return std::unexpected(std::string("Les réglages du microphone de ce bureau sont inconnus."));
    }

    void show_message(std::string_view caption, std::string_view text) override {
        // Blocks until the dialog is closed, as message_box.hpp describes.
        gtk::show_message(caption, text);
    }

    std::expected<void, std::string> register_url_scheme(std::string_view scheme,
                                                         std::string_view product_name) override {
        // Program, data folder, then config folder: the first failure's message is passed on
        // before register_application writes anything.
        auto program = program_path();
        if (!program) {
            return std::unexpected(program.error());
        }
        auto data = freedesktop::data_home();
        if (!data) {
            return std::unexpected(data.error());
        }
        auto config = freedesktop::config_home();
        if (!config) {
            return std::unexpected(config.error());
        }
        return freedesktop::register_application(scheme, product_name, *program, *data, *config);
    }
};

} // namespace

std::unique_ptr<System> make_platform_system() {
    // Each call makes a new LinuxSystem owned by the caller.
    return std::make_unique<LinuxSystem>();
}

} // namespace kivo::os
