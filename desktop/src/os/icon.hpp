#pragma once
// The icon that windows get when they set none of their own, taken from the program's own icon
// (Windows: icon group 32512 of the program file at the system's large-icon size; Linux: the
// flavor's 32 x 32 icon, built into the program).
//
// Thread: any.

#include <cstdint>
#include <optional>
#include <vector>

namespace kivo::os {

// An image of 4 bytes per pixel in the order red, green, blue, alpha, rows from top to bottom.
struct RgbaImage {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

// The default window icon; none when it cannot be read (the failure is not reported).
[[nodiscard]] std::optional<RgbaImage> default_window_icon();

} // namespace kivo::os
