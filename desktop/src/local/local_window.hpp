#pragma once
// The local window "local": the account-less editor pages served by the local scheme.

#include "webshell/app.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

inline constexpr const char* LOCAL_LABEL = "local";
// The prefix that turns a local path into the local window's address.
inline constexpr std::string_view LOCAL_ADDRESS_PREFIX = "http://kivo-local.localhost";

// Opens "local" at a local editor page (none: the local home), or brings it forward, navigating
// it when a path is given. Errors: "Cette application n’embarque pas le mode sans compte.",
// "Page invalide." or the shell's sentence. Main thread.
[[nodiscard]] std::expected<void, std::string> open_local_window(webshell::App& app,
                                                                 std::optional<std::string_view> path);

} // namespace kivo
