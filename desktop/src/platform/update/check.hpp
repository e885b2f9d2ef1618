#pragma once
// The update check: once 8 seconds after start, and whenever the user asks from the menu.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/update/updater.hpp"
#include "webshell/app.hpp"

namespace kivo {

// Starts one check on the async runtime and returns at once. An interactive check reports every
// outcome in a banner; an automatic one only a found update.
void check_for_update(webshell::App& app, bool interactive);

// The body of the thread that setup starts: removes what downloads of earlier runs left beside the
// program, sleeps 8 seconds, then starts an automatic check.
void delayed_update_check(webshell::App& app);

// The body of one check. The feed is asked on the network loop: no worker waits for it.
void check_update_task(webshell::App& app, bool interactive);

// The same with the given public server address instead of the compiled one (empty: the active
// server's origin); on_done, when given, is called once the check has shown what it found.
void check_update_with(webshell::App& app, bool interactive, std::string_view public_server,
                       std::function<void()> on_done = {});

// The feed address for the origin of an https base address:
// "{origin}/api/v1/apps/updates/vuvedud/{{target}}/{{arch}}/{{current_version}}/".
[[nodiscard]] std::expected<std::string, std::string> feed_address(std::string_view base);

// The text of the banner of an update that this copy cannot install now, by what stands in the
// way: a folder that refuses the user (the update comes from the system's package manager), a
// folder gone since the start (a restart from its new place is needed), or a cause that may pass
// (the installation is offered all the same).
[[nodiscard]] std::string update_obstacle_text(const std::string& version, const std::string& current,
                                               const std::optional<std::string>& notes,
                                               const update::InstallObstacle& obstacle);

// The text of the banner of a found update.
[[nodiscard]] std::string update_found_text(const std::string& version, const std::string& current,
                                            const std::optional<std::string>& notes);

} // namespace kivo
