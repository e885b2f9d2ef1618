// Prints what the system services report on this machine, without changing anything: the
// folders, the clock, the default window icon read from this program's own resources, and
// whether the collaboration application's URL scheme has a handler.
//
//     kivo-os-check.exe [SCHEME]

#include "os/environment.hpp"
#include "os/icon.hpp"
#include "os/system.hpp"
#include "os/time.hpp"
#include "os/windows/win32.hpp"

#include <cstdio>
#include <string>

namespace {

void print_path(const char* what, const std::optional<std::filesystem::path>& folder) {
    const auto text = folder ? kivo::os::windows::to_utf8(folder->native()) : std::nullopt;
    std::printf("%-14s %s\n", what, text ? text->c_str() : "(none)");
}

} // namespace

int main(int argc, char** argv) {
    auto system = kivo::os::make_platform_system();
    auto data = system->app_data_dir();
    print_path("app data", data ? std::optional(*data) : std::nullopt);
    print_path("downloads", system->downloads_dir());
    print_path("documents", system->documents_dir());
    print_path("temporary", system->temp_dir());
    auto resources = system->resource_dir();
    print_path("resources", resources ? std::optional(*resources) : std::nullopt);

    const auto time = kivo::os::now();
    std::printf("%-14s %lld.%09u\n", "unix time", static_cast<long long>(time.seconds), time.nanoseconds);
    const auto app_url = kivo::os::environment_variable("KIVO_APP_URL");
    std::printf("%-14s %s\n", "KIVO_APP_URL", app_url ? app_url->c_str() : "(not set)");

    if (auto icon = kivo::os::default_window_icon()) {
        std::printf("%-14s %u x %u, %zu bytes\n", "window icon", icon->width, icon->height,
                    icon->pixels.size());
    } else {
        std::printf("%-14s (none)\n", "window icon");
    }

    const std::string scheme = argc > 1 ? argv[1] : "kivo-team";
    std::printf("%-14s %s: %s\n", "handler", scheme.c_str(),
                system->has_scheme_handler(scheme) ? "yes" : "no");
    return 0;
}
