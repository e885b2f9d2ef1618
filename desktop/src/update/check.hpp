#pragma once
// The update check: once 8 seconds after start, and whenever the user asks from the menu.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "webshell/app.hpp"

namespace kivo {

// Starts one check on the async runtime and returns at once. An interactive check reports every
// outcome in a banner; an automatic one only a found update.
void check_for_update(webshell::App& app, bool interactive);

// The body of the thread that setup starts: sleeps 8 seconds, then starts an automatic check.
void delayed_update_check(webshell::App& app);

// The body of one check; blocks the calling worker while the feed is asked.
void check_update_task(webshell::App& app, bool interactive);

// The same with the given public server address instead of the compiled one (empty: the active
// server's origin).
void check_update_with(webshell::App& app, bool interactive, std::string_view public_server);

// The feed address for the origin of an https base address:
// "{origin}/api/v1/apps/updates/vuvedud/{{target}}/{{arch}}/{{current_version}}/".
[[nodiscard]] std::expected<std::string, std::string> feed_address(std::string_view base);

// The text of the banner of a found update.
[[nodiscard]] std::string update_found_text(const std::string& version, const std::string& current,
                                            const std::optional<std::string>& notes);

} // namespace kivo
