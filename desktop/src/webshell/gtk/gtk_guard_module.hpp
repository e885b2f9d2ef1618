#pragma once
// The navigation guard module (extension/navigation_guard.cpp) travels inside the program: the
// build embeds it, and each start puts it where WebKit's web processes load it from, in a folder
// private to the user and named by the module's content, so that two versions never mix.
// Main thread, before the first web view.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kivo::webshell::gtk {

// The module's bytes and their SHA-256 in lower-case hexadecimal, as the build made them.
[[nodiscard]] std::string_view guard_module_bytes();
[[nodiscard]] std::string_view guard_module_digest();

// Puts the module (bytes named by digest) in place under `base`/`identifier` and answers its folder:
// "navigation-guard-DIGEST/" holding it alone. The base may be reached through symbolic links: the
// program's folders go into the real folder it names now, which must be the user's and not
// writable by others; the program's own folders beneath it must be real folders (not links) of
// the user that no one else may write into. The base and the program's folders are created when
// missing (mode 0700). A module already there is kept when it is whole; any other file under its
// name is replaced, atomically (a copy starting at the same time sees the old file or the new one,
// never part of one). Fails with the French sentence that says what is wrong.
[[nodiscard]] std::expected<std::filesystem::path, std::string> place_guard_module(
    const std::filesystem::path& base, const std::string& identifier, std::string_view bytes,
    std::string_view digest);

// The folder the program's module goes under: $XDG_RUNTIME_DIR when set, else the user's cache
// folder (where GLib puts the runtime folder it lacks).
[[nodiscard]] std::filesystem::path guard_base_folder();

} // namespace kivo::webshell::gtk
