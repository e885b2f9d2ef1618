#pragma once
// Registration of a URL scheme handler for the current user on freedesktop.org desktops: a
// desktop entry for the program that handles x-scheme-handler/<scheme>, made the default in the
// user's mimeapps.list.
//
// Thread: any; two registrations must not run at the same time (each rewrites mimeapps.list).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kivo::os::freedesktop {

// The Exec value of a desktop entry that starts the program with one URL: the program path in
// double quotes (with `"`, `` ` ``, `$` and `\` escaped by a backslash and `%` doubled) followed by
// " %u". This is the value before the key file's own string escapes.
[[nodiscard]] std::string exec_line(const std::filesystem::path& program);

// The file name of the desktop entry that handles the scheme.
[[nodiscard]] std::string handler_desktop_id(std::string_view scheme);

// Writes <data_home>/applications/<handler id> for the program and sets it as the default handler
// of x-scheme-handler/<scheme> in <config_home>/mimeapps.list, keeping every other entry, group
// and comment of that file. Both files are replaced whole through a temporary file. A
// mimeapps.list that cannot be read as a key file is left alone and the registration fails, as
// does a program path holding "%" (GIO would ignore the entry).
[[nodiscard]] std::expected<void, std::string> register_url_scheme(std::string_view scheme,
                                                                   std::string_view product_name,
                                                                   const std::filesystem::path& program,
                                                                   const std::filesystem::path& data_home,
                                                                   const std::filesystem::path& config_home);

} // namespace kivo::os::freedesktop
