#pragma once
// The platform window "main": opening it at a page of the active server, or bringing it forward,
// and the local-mode counterparts of platform pages.

#include "webshell/app.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

inline constexpr const char* PLATFORM_LABEL = "main";

// Opens "main" at a page of the active server, or brings the existing "main" forward (navigating
// it when a path is given). The path is a platform path beginning with "/"; none means the default
// page. Errors: the active server's sentence, "Page invalide.", the sentence for a "main" of
// another server, or the shell's own sentence. Main thread.
[[nodiscard]] std::expected<void, std::string> open_platform_window(webshell::App& app,
                                                                    std::optional<std::string_view> path);

// The local-mode path that stands for a platform path, or none. Any thread.
[[nodiscard]] std::optional<std::string> local_path_for(std::string_view path);

} // namespace kivo
