#include "platform/cloud_handoff.hpp"

#include "os/diagnostics.hpp"
#include "text/characters.hpp"
#include "url/form_urlencoded.hpp"
#include "url/redact.hpp"
#include "url/url.hpp"

#include <array>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

namespace kivo {

namespace {

// The platform's request for the macOS microphone privacy settings: nothing to open here.
constexpr std::string_view MACOS_MICROPHONE_SETTINGS =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
// The platform's request for the Windows microphone privacy settings.
constexpr std::string_view WINDOWS_MICROPHONE_SETTINGS = "ms-settings:privacy-microphone";
// The only schemes the system's default handler is given.
constexpr std::array<std::string_view, 4> EXTERNAL_SCHEMES{"http", "https", "mailto", "tel"};
// The collaboration application's URL scheme.
constexpr std::string_view COLLABORATION_SCHEME = "kivo-team";
// Every cloud page under this prefix is handed over as the cloud's home.
constexpr std::string_view COLLABORATION_CLOUD_PREFIX = "/collaboration/cloud";

// Guards system_slot().
std::mutex& system_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<os::System>& system_slot() {
    static std::shared_ptr<os::System> system;
    return system;
}

// The diagnostic line of an address that leaves the application for the system.
void report_handed_over(std::string_view address) {
    if (os::diagnostics_enabled()) {
        os::diagnostic("address handed to the system: " + url::redact(address));
    }
}

} // namespace

std::shared_ptr<os::System> handoff_system() {
    std::lock_guard lock(system_mutex());
    auto& system = system_slot();
    if (system == nullptr) {
        system = os::make_platform_system();
    }
    return system;
}

void set_handoff_system(std::shared_ptr<os::System> system) {
    std::lock_guard lock(system_mutex());
    system_slot() = std::move(system);
}

void open_external(std::string_view address) {
    if (address == MACOS_MICROPHONE_SETTINGS) {
        return;
    }
    if (address == WINDOWS_MICROPHONE_SETTINGS) {
        report_handed_over(address);
        (void)handoff_system()->open_microphone_settings();
        return;
    }
    auto parsed = url::parse(address);
    if (!parsed) {
        return;
    }
    bool allowed = false;
    for (auto scheme : EXTERNAL_SCHEMES) {
        allowed = allowed || parsed->scheme() == scheme;
    }
    if (!allowed) {
        return;
    }
    // NOTE: the URL parser drops tabs and line feeds anywhere and controls at either end, so the
    // text itself is checked: such an address never leaves the application.
    if (text::has_control_character(address)) {
        return;
    }
    report_handed_over(address);
    (void)handoff_system()->open_address(address);
}

std::optional<CloudHandoff> cloud_handoff_for(std::string_view address) {
    auto page = url::parse(address);
    if (!page) {
        return std::nullopt;
    }
    // 1. The collaboration cloud's pages all stand for the cloud's home.
    auto path = page->pathname();
    if (path.starts_with(COLLABORATION_CLOUD_PREFIX)) {
        path = "/cloud/";
    }
    // 2. The query goes along; the fragment does not.
    auto target = path;
    if (page->query() && !page->query()->empty()) {
        target += "?" + *page->query();
    }
    // 3. The target on the page's own scheme, host and port.
    auto target_address = url::parse(target, &*page);
    return CloudHandoff{target, target_address ? target_address->href() : page->href()};
}

std::string collaboration_address(std::string_view target) {
    return std::string(COLLABORATION_SCHEME) + "://open?" +
           url::serialize_form_urlencoded({{"path", std::string(target)}});
}

void start_cloud_handoff(std::string_view address) {
    auto handoff = cloud_handoff_for(address);
    if (!handoff) {
        return;
    }
    try {
        std::thread(run_cloud_handoff, std::move(handoff->target), std::move(handoff->target_address)).detach();
    } catch (const std::system_error&) {
        // A thread that cannot be started is an unrecoverable fault: the process ends at once
        // (the callers are GLib callbacks, which no exception may cross).
        std::abort();
    }
}

void run_cloud_handoff(std::string target, std::string target_address) {
    auto system = handoff_system();
    auto collaboration = collaboration_address(target);
    if (system->has_scheme_handler(COLLABORATION_SCHEME)) {
        report_handed_over(collaboration);
        if (system->open_address(collaboration)) {
            return;
        }
    }
    open_external(target_address);
}

} // namespace kivo
