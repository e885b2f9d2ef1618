#include "os/linux/url_scheme.hpp"

#include <glib.h>

#include <system_error>

namespace kivo::os::freedesktop {
namespace {

constexpr const char* desktop_group = "Desktop Entry";
constexpr const char* defaults_group = "Default Applications";

// Replaces the target with the key file's text (GLib writes a temporary file and renames it).
std::expected<void, std::string> replace_file(const std::filesystem::path& target, GKeyFile* file,
                                              const std::string& failure) {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) {
        return std::unexpected(failure);
    }
    gsize length = 0;
    g_autofree gchar* text = g_key_file_to_data(file, &length, nullptr);
    g_autoptr(GError) error = nullptr;
    if (!g_file_set_contents(target.c_str(), text, static_cast<gssize>(length), &error)) {
        return std::unexpected(failure);
    }
    return {};
}

} // namespace

std::string exec_line(const std::filesystem::path& program) {
    std::string line = "\"";
    for (char c : program.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            line += '\\';
        } else if (c == '%') {
            line += '%';
        }
        line += c;
    }
    line += "\" %u";
    return line;
}

std::string handler_desktop_id(std::string_view scheme) {
    // Not the program's own name: an installed launcher entry of that name would be hidden by
    // this NoDisplay entry in the user's folder.
    return std::string(scheme) + "-url-handler.desktop";
}

std::expected<void, std::string> register_url_scheme(std::string_view scheme, std::string_view product_name,
                                                     const std::filesystem::path& program,
                                                     const std::filesystem::path& data_home,
                                                     const std::filesystem::path& config_home) {
    // GIO checks that the Exec program exists before it unescapes "%%", so it drops an entry whose
    // program path holds a "%": refuse it rather than write an entry that is never used.
    if (program.string().find('%') != std::string::npos) {
        return std::unexpected(
            std::string("Le chemin du programme contient le caractère %, que le bureau ne sait "
                        "pas lancer depuis un lien."));
    }
    const std::string mime_type = "x-scheme-handler/" + std::string(scheme);
    const std::string id = handler_desktop_id(scheme);

    // Read mimeapps.list first: when it cannot be kept intact, nothing is written at all.
    const auto mimeapps = config_home / "mimeapps.list";
    g_autoptr(GKeyFile) defaults = g_key_file_new();
    {
        g_autoptr(GError) error = nullptr;
        const auto flags =
            static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);
        if (!g_key_file_load_from_file(defaults, mimeapps.c_str(), flags, &error) &&
            !g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
            return std::unexpected("Le fichier des applications par défaut " + mimeapps.string() +
                                   " est illisible.");
        }
    }

    g_autoptr(GKeyFile) entry = g_key_file_new();
    g_key_file_set_string(entry, desktop_group, "Type", "Application");
    g_key_file_set_string(entry, desktop_group, "Name", std::string(product_name).c_str());
    g_key_file_set_string(entry, desktop_group, "Exec", exec_line(program).c_str());
    g_key_file_set_string(entry, desktop_group, "MimeType", (mime_type + ";").c_str());
    g_key_file_set_boolean(entry, desktop_group, "NoDisplay", TRUE);
    g_key_file_set_boolean(entry, desktop_group, "Terminal", FALSE);
    auto written = replace_file(data_home / "applications" / id, entry,
                                "L’entrée de bureau du gestionnaire de liens n’a pas pu être écrite.");
    if (!written) {
        return written;
    }

    g_key_file_set_string(defaults, defaults_group, mime_type.c_str(), id.c_str());
    return replace_file(mimeapps, defaults, "Le fichier des applications par défaut n’a pas pu être écrit.");
}

} // namespace kivo::os::freedesktop
