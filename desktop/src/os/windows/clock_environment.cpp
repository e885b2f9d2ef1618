// The clock and the environment on Windows.

#include "os/environment.hpp"
#include "os/time.hpp"
#include "os/windows/win32.hpp"
#include "os/windows_pure.hpp"

#include <vector>

namespace kivo::os {

SystemTime now() {
    FILETIME time{};
    GetSystemTimePreciseAsFileTime(&time);
    return windows::filetime_to_system_time((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                            time.dwLowDateTime);
}

namespace {

// The raw value of the variable; none when it is not set.
std::optional<std::wstring> raw_variable(std::string_view name) {
    const std::wstring wide_name = windows::to_utf16(name);
    std::vector<wchar_t> buffer(256);
    while (true) {
        SetLastError(ERROR_SUCCESS);
        const DWORD length =
            GetEnvironmentVariableW(wide_name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            // 0 is both "not set" and "set to the empty text"; the last error tells them apart.
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
                return std::nullopt;
            }
            return std::wstring();
        }
        if (length < buffer.size()) {
            return std::wstring(buffer.data(), length);
        }
        // Too small: length is the size needed, terminating zero included.
        buffer.resize(length);
    }
}

} // namespace

std::optional<std::string> environment_variable(std::string_view name) {
    auto value = raw_variable(name);
    if (!value) {
        return std::nullopt;
    }
    return windows::to_utf8(*value);
}

bool has_environment_variable(std::string_view name) {
    return raw_variable(name).has_value();
}

} // namespace kivo::os
