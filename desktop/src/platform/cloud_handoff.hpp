#pragma once
// Addresses that leave the application: to the system's default handler (browser, mail, phone),
// and the platform's cloud pages to the collaboration application (scheme "kivo-team").

#include "os/system.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

// The system services the hand-offs go through: the platform's own, made at first use, unless
// set_handoff_system put others. Any thread.
[[nodiscard]] std::shared_ptr<os::System> handoff_system();
void set_handoff_system(std::shared_ptr<os::System> system);

// Hands the address to the system when it is an http, https, mailto or tel address without a
// control character; opens the microphone privacy settings for their platform address; ignores
// everything else. Never fails, never waits for the started handler. Any thread.
void open_external(std::string_view address);

// What a cloud page is handed over as: the target (path and query on the platform) and the full
// address of that target. None for a text that is no address.
struct CloudHandoff {
    std::string target;
    std::string target_address;
};
[[nodiscard]] std::optional<CloudHandoff> cloud_handoff_for(std::string_view address);

// The collaboration application's address for a target: kivo-team://open?path=<form-encoded target>.
[[nodiscard]] std::string collaboration_address(std::string_view target);

// Starts a thread that hands the cloud page over and returns at once. Any thread.
void start_cloud_handoff(std::string_view address);

// The hand-off thread's body: the collaboration application when its scheme has a handler, else
// (or when it cannot be started) the target address through open_external. Blocks; never on the
// main thread.
void run_cloud_handoff(std::string target, std::string target_address);

} // namespace kivo
