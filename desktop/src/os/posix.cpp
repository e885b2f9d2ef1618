// The clock and the environment on POSIX systems. The Windows build has its own in os/windows/.

#include "os/environment.hpp"
#include "os/time.hpp"
#include "text/utf8.hpp"

#include <cstdlib>
#include <ctime>

namespace kivo::os {

SystemTime now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // tv_nsec is always in [0, 1e9), also before 1970 (tv_sec is then negative).
    return SystemTime{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

std::optional<std::string> environment_variable(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || !text::is_valid_utf8(value)) {
        return std::nullopt;
    }
    return std::string(value);
}

bool has_environment_variable(std::string_view name) {
    return std::getenv(std::string(name).c_str()) != nullptr;
}

} // namespace kivo::os
