/*
 * Writes the application's freedesktop.org registration for the current user: the theme icons, the
 * desktop entry built by application_entry, a merged mimeinfo.cache and the default-handler line
 * in mimeapps.list. register_application sets the order: it rejects a program path holding '%',
 * loads mimeapps.list before writing anything, then writes the icons and the entry, removes the
 * former scheme-only entry, merges the cache and writes mimeapps.list last. Each file goes through
 * replace_file, and the first failure returns its French message and skips the later steps, while
 * files already written stay in place.
 */
#include "os/linux/desktop_entry.hpp"

#include <glib.h>

#include <algorithm>
#include <system_error>
#include <vector>

namespace kivo::os::freedesktop {
namespace {

constexpr const char* desktop_group = "Desktop Entry";
// The mimeapps.list group whose keys are types and whose values are entry IDs.
constexpr const char* defaults_group = "Default Applications";

// Writes the bytes over the target (GLib writes a temporary file and renames it), creating its
// folder.
std::expected<void, std::string> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                              const std::string& failure) {
    std::error_code ec;
    // A folder that already exists is no error; any error code stops before GLib tries the write,
    // so a folder that cannot be made and a file that cannot be written give the same failure
    // text.
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) {
        return std::unexpected(failure);
    }
    // The GError argument is nullptr, so GLib's reason is dropped and only the caller's text
    // reaches the user.
    if (!g_file_set_contents(target.c_str(), bytes.data(), static_cast<gssize>(bytes.size()), nullptr)) {
        return std::unexpected(failure);
    }
    return {};
}

std::string key_file_text(GKeyFile* file) {
    gsize length = 0;
    // Passing length lets the copy take exactly GLib's bytes; g_autofree frees GLib's buffer once
    // the std::string has been built.
    g_autofree gchar* text = g_key_file_to_data(file, &length, nullptr);
    return std::string(text, length);
}

// The icon is written only when it differs: most starts leave the theme folders untouched.
std::expected<void, std::string> write_icon(const std::filesystem::path& target, std::string_view png) {
    g_autofree gchar* existing = nullptr;
    gsize length = 0;
    // When the read fails, existing stays null and the && stops before a view is built from it; a
    // missing or different file falls through to a full write.
    if (g_file_get_contents(target.c_str(), &existing, &length, nullptr) && std::string_view(existing, length) == png) {
        return {};
    }
    return replace_file(target, png, "L’icône de l’application n’a pas pu être écrite.");
}

// The entry that earlier versions wrote for the scheme alone.
std::string former_handler_id(std::string_view scheme) {
    // For example, the scheme "abc" gives "abc-url-handler.desktop".
    return std::string(scheme) + "-url-handler.desktop";
}

// GIO learns which applications of a folder open which types from the folder's mimeinfo.cache
// (written by update-desktop-database), not from the entries themselves. The cache is merged:
// the entry's types are set for its ID and the former handler's ID is dropped, every other line
// stays as it was.
std::expected<void, std::string> update_mime_cache(const std::filesystem::path& applications, std::string_view scheme) {
    constexpr const char* cache_group = "MIME Cache";
    const auto path = applications / "mimeinfo.cache";
    g_autoptr(GKeyFile) cache = g_key_file_new();
    {
        g_autoptr(GError) error = nullptr;
        // A missing cache (NOENT) just leaves the empty key file; comments of a cache that loads
        // are kept through the rewrite.
        if (!g_key_file_load_from_file(cache, path.c_str(), G_KEY_FILE_KEEP_COMMENTS, &error) &&
            !g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
            // An unreadable cache is what update-desktop-database would write anew.
            g_key_file_free(cache);
            // A fresh key file keeps nothing of the failed load, so the cache is rebuilt from our
            // types alone.
            cache = g_key_file_new();
        }
    }
    const std::string id = application_desktop_id();
    const std::string former = former_handler_id(scheme);
    // The same seven types application_entry puts in MimeType: the six document types, then the
    // scheme's handler type.
    std::vector<std::string> ours(DOCUMENT_TYPES.begin(), DOCUMENT_TYPES.end());
    ours.push_back("x-scheme-handler/" + std::string(scheme));

    gsize count = 0;
    // A missing group gives a null array and a count of 0; g_auto(GStrv) frees the array at scope
    // end.
    g_auto(GStrv) types = g_key_file_get_keys(cache, cache_group, &count, nullptr);
    std::vector<std::string> keys;
    for (gsize i = 0; i < count; ++i) {
        keys.emplace_back(types[i]);
    }
    // Our types the cache lacks are appended after the existing keys, whose order is kept, so the
    // loop below gives each of them a line.
    for (const auto& type : ours) {
        if (std::find(keys.begin(), keys.end(), type) == keys.end()) {
            keys.push_back(type);
        }
    }
    for (const auto& type : keys) {
        gsize length = 0;
        // A newly appended key has no list, so length stays 0 and kept starts empty.
        g_auto(GStrv) ids = g_key_file_get_string_list(cache, cache_group, type.c_str(), &length, nullptr);
        std::vector<const gchar*> kept;
        for (gsize i = 0; i < length; ++i) {
            // Both our ID and the former one are dropped wherever they appear, so repeated starts
            // add no duplicates and the former handler leaves every type.
            if (id != ids[i] && former != ids[i]) {
                kept.push_back(ids[i]);
            }
        }
        if (std::find(ours.begin(), ours.end(), type) != ours.end()) {
            // Our ID goes last, after every other application of the type; the pointers in kept
            // stay valid until the call below, since ids and id outlive it.
            kept.push_back(id.c_str());
        }
        // A type whose only IDs were ours or the former one, and which we no longer declare, loses
        // its key instead of keeping an empty list.
        if (kept.empty()) {
            (void)g_key_file_remove_key(cache, cache_group, type.c_str(), nullptr);
        } else {
            g_key_file_set_string_list(cache, cache_group, type.c_str(), kept.data(), kept.size());
        }
    }
    return replace_file(path, key_file_text(cache), "Le cache des types de documents n’a pas pu être écrit.");
}

} // namespace

std::string application_desktop_id() {
    // This one ID names the entry file, the value written in mimeapps.list and the entries of
    // mimeinfo.cache.
    return std::string(APPLICATION_ID) + ".desktop";
}

std::string exec_line(const std::filesystem::path& program) {
    std::string line = "\"";
    for (char c : program.string()) {
        // Worked example: the path /opt/a"b gives "/opt/a\"b" %U.
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            line += '\\';
        } else if (c == '%') {
            line += '%';
        }
        line += c;
    }
    line += "\" %U";
    return line;
}

std::string application_entry(std::string_view product_name, const std::filesystem::path& program,
                              std::string_view scheme) {
    std::string types;
    // MimeType is a list in which each type, the last included, ends with ';'.
    for (auto type : DOCUMENT_TYPES) {
        types += std::string(type) + ";";
    }
    types += "x-scheme-handler/" + std::string(scheme) + ";";
    const std::string id(APPLICATION_ID);
    g_autoptr(GKeyFile) entry = g_key_file_new();
    g_key_file_set_string(entry, desktop_group, "Type", "Application");
    g_key_file_set_string(entry, desktop_group, "Name", std::string(product_name).c_str());
    // Icon and StartupWMClass take the bare APPLICATION_ID, the same name as the PNG files
    // write_icon puts in the theme.
    g_key_file_set_string(entry, desktop_group, "Icon", id.c_str());
    // g_key_file_set_string adds the key file's own escapes on top of exec_line's, so each
    // backslash of exec_line's text is doubled again in the file.
    g_key_file_set_string(entry, desktop_group, "Exec", exec_line(program).c_str());
    g_key_file_set_boolean(entry, desktop_group, "Terminal", FALSE);
    g_key_file_set_string(entry, desktop_group, "Categories", "Office;Spreadsheet;");
    g_key_file_set_string(entry, desktop_group, "MimeType", types.c_str());
    g_key_file_set_string(entry, desktop_group, "StartupWMClass", id.c_str());
    return key_file_text(entry);
}

std::expected<void, std::string> register_application(std::string_view scheme, std::string_view product_name,
                                                      const std::filesystem::path& program,
                                                      const std::filesystem::path& data_home,
                                                      const std::filesystem::path& config_home) {
    // GIO checks that the Exec program exists before it unescapes "%%", so it drops an entry whose
    // program path holds a "%": refuse it rather than write an entry that is never used.
    if (program.string().find('%') != std::string::npos) {
        // Checked before any read or write, so such a path leaves every file untouched.
        return std::unexpected(
            std::string("Le chemin du programme contient le caractère %, que le bureau ne sait "
                        "pas lancer depuis un lien."));
    }
    const std::string mime_type = "x-scheme-handler/" + std::string(scheme);
    const std::string id = application_desktop_id();

    // Read mimeapps.list first: when it cannot be kept intact, nothing is written at all.
    const auto mimeapps = config_home / "mimeapps.list";
    g_autoptr(GKeyFile) defaults = g_key_file_new();
    {
        g_autoptr(GError) error = nullptr;
        // KEEP_TRANSLATIONS with KEEP_COMMENTS lets the rewrite keep the user's localized keys and
        // comments.
        const auto flags = static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);
        if (!g_key_file_load_from_file(defaults, mimeapps.c_str(), flags, &error) &&
            !g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
            // Returning here, before any icon or entry is written, leaves all files as they were.
            return std::unexpected("Le fichier des applications par défaut " + mimeapps.string() + " est illisible.");
        }
    }

    for (const auto& icon : THEME_ICONS) {
        // For example, the second entry of THEME_ICONS goes to
        // <data_home>/icons/hicolor/128x128/apps/<ID>.png.
        auto written = write_icon(data_home / "icons" / "hicolor" / icon.folder / "apps" /
                                      (std::string(APPLICATION_ID) + ".png"),
                                  icon.png());
        // The first icon that fails stops the registration; icons already written are kept.
        if (!written) {
            return written;
        }
    }
    const auto applications = data_home / "applications";
    auto written = replace_file(applications / id, application_entry(product_name, program, scheme),
                                "L’entrée de bureau de l’application n’a pas pu être écrite.");
    if (!written) {
        return written;
    }
    std::error_code ignored;
    // The error code is discarded: a missing former entry, or one that cannot be removed, does not
    // stop the registration.
    std::filesystem::remove(applications / former_handler_id(scheme), ignored);
    // The cache is merged only after the entry file has been written.
    if (auto cached = update_mime_cache(applications, scheme); !cached) {
        return cached;
    }

    // Only the scheme's type is made default, replacing any earlier value for it; written last, so
    // any earlier failure leaves the user's defaults as they were.
    g_key_file_set_string(defaults, defaults_group, mime_type.c_str(), id.c_str());
    return replace_file(mimeapps, key_file_text(defaults), "Le fichier des applications par défaut n’a pas pu être écrit.");
}

} // namespace kivo::os::freedesktop
