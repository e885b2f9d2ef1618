// The default window icon on Linux: the flavor's 32 x 32 icon, whose pixels the build decodes and
// compiles into the program (desktop/tools/embed_icon_pixels.py). The Windows build reads the
// program's icon resource instead (os/windows/icon.cpp).

#include "os/icon.hpp"

#include <cstddef>

namespace kivo::os {
namespace detail {
extern const std::uint32_t embedded_icon_width;
extern const std::uint32_t embedded_icon_height;
extern const std::size_t embedded_icon_size;
extern const std::uint8_t embedded_icon_pixels[];
} // namespace detail

std::optional<RgbaImage> default_window_icon() {
    using namespace detail;
    if (embedded_icon_size != std::size_t{embedded_icon_width} * embedded_icon_height * 4) {
        return std::nullopt;
    }
    return RgbaImage{{embedded_icon_pixels, embedded_icon_pixels + embedded_icon_size},
                     embedded_icon_width,
                     embedded_icon_height};
}

} // namespace kivo::os
