#pragma once
// The application's desktop entry on freedesktop.org desktops: how the desktop's application
// list, its "Open with" choices and its link handling know the program. The entry names the
// product and the flavor icon of the icon theme, starts the program with the documents or links
// to open, and declares the document types and the URL scheme that the program opens. The
// program writes it for the current user at every start, with the icons, and `cmake --install`
// installs the same entry and icons system-wide.
//
// Thread: any; two registrations must not run at the same time (each rewrites mimeapps.list).

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kivo::os::freedesktop {

// The entry's ID (its file name without ".desktop"), which is also the icon's name in the theme
// and the windows' class: the application identifier.
inline constexpr std::string_view APPLICATION_ID = "org.kivo.vuvedud.desktop";

// The types of the documents the program opens: .xlsx, .xlsm, .xls, .csv, .tsv and .ods.
inline constexpr std::array<std::string_view, 6> DOCUMENT_TYPES{
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "application/vnd.ms-excel.sheet.macroEnabled.12",
    "application/vnd.ms-excel",
    "text/csv",
    "text/tab-separated-values",
    "application/vnd.oasis.opendocument.spreadsheet",
};

// The flavor icon at each of its sizes, as PNG bytes compiled into the program, with the folder of
// the icon theme that holds each.
struct ThemeIcon {
    std::string_view folder;
    std::string_view (*png)();
};
[[nodiscard]] std::string_view icon_png_32();
[[nodiscard]] std::string_view icon_png_128();
[[nodiscard]] std::string_view icon_png_256();
inline constexpr std::array<ThemeIcon, 3> THEME_ICONS{{
    {"32x32", icon_png_32},
    {"128x128", icon_png_128},
    {"256x256", icon_png_256},
}};

// The file name of the entry: the ID followed by ".desktop".
[[nodiscard]] std::string application_desktop_id();

// The Exec value that starts the program with any number of documents or links: the program
// path in double quotes (with `"`, `` ` ``, `$` and `\` escaped by a backslash and `%` doubled)
// followed by " %U". GIO passes local files as paths and other addresses as they are. This is the
// value before the key file's own string escapes.
[[nodiscard]] std::string exec_line(const std::filesystem::path& program);

// The entry's text for the program and the URL scheme it handles.
[[nodiscard]] std::string application_entry(std::string_view product_name, const std::filesystem::path& program,
                                            std::string_view scheme);

// Writes the icons under <data_home>/icons/hicolor, the entry as <data_home>/applications/<ID>.desktop
// and makes it the default handler of x-scheme-handler/<scheme> in <config_home>/mimeapps.list,
// keeping every other entry, group and comment of that file (the document types stay as the user
// chose them: the entry only offers the program for them). The entry that earlier versions wrote
// for the scheme alone is removed. Files are replaced whole through a temporary file. A
// mimeapps.list that cannot be read as a key file is left alone and the registration fails
// before anything is written, as does a program path holding "%" (GIO would ignore the entry).
[[nodiscard]] std::expected<void, std::string> register_application(std::string_view scheme,
                                                                    std::string_view product_name,
                                                                    const std::filesystem::path& program,
                                                                    const std::filesystem::path& data_home,
                                                                    const std::filesystem::path& config_home);

} // namespace kivo::os::freedesktop
