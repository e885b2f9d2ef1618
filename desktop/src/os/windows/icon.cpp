// The default window icon on Windows: icon group 32512 of the program file at the system's
// large-icon size, read as 32-bit pixels.

#include "os/icon.hpp"

#include "os/windows/win32.hpp"
#include "os/windows_pure.hpp"

namespace kivo::os {
namespace {

// Owns what GetIconInfo and LoadImageW gave; releases everything on every path.
struct IconParts {
    HICON icon = nullptr;
    ICONINFO info{};
    ~IconParts() {
        if (info.hbmColor != nullptr) {
            DeleteObject(info.hbmColor);
        }
        if (info.hbmMask != nullptr) {
            DeleteObject(info.hbmMask);
        }
        if (icon != nullptr) {
            DestroyIcon(icon);
        }
    }
};

// The bitmap as top-down 32-bit pixels of exactly width x height; none when fewer rows are read.
std::optional<std::vector<std::uint8_t>> read_bitmap(HBITMAP bitmap, std::uint32_t width,
                                                     std::uint32_t height) {
    HDC dc = CreateCompatibleDC(nullptr);
    if (dc == nullptr) {
        return std::nullopt;
    }
    BITMAPINFO format{};
    format.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    format.bmiHeader.biWidth = static_cast<LONG>(width);
    format.bmiHeader.biHeight = -static_cast<LONG>(height); // negative: rows from the top
    format.bmiHeader.biPlanes = 1;
    format.bmiHeader.biBitCount = 32;
    format.bmiHeader.biCompression = BI_RGB;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    const int rows = GetDIBits(dc, bitmap, 0, height, pixels.data(), &format, DIB_RGB_COLORS);
    DeleteDC(dc);
    if (rows <= 0 || static_cast<std::uint32_t>(rows) < height) {
        return std::nullopt;
    }
    return pixels;
}

} // namespace

std::optional<RgbaImage> default_window_icon() {
    const std::uint32_t width = windows::icon_size_or_default(GetSystemMetrics(SM_CXICON));
    const std::uint32_t height = windows::icon_size_or_default(GetSystemMetrics(SM_CYICON));
    HMODULE module = GetModuleHandleW(nullptr);
    if (module == nullptr) {
        return std::nullopt;
    }
    IconParts parts;
    parts.icon =
        static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(32512), IMAGE_ICON, static_cast<int>(width),
                                      static_cast<int>(height), LR_DEFAULTCOLOR));
    if (parts.icon == nullptr || !GetIconInfo(parts.icon, &parts.info)) {
        return std::nullopt;
    }
    // A monochrome icon has no colour bitmap.
    if (parts.info.hbmColor == nullptr) {
        return std::nullopt;
    }
    auto colour = read_bitmap(parts.info.hbmColor, width, height);
    if (!colour) {
        return std::nullopt;
    }
    auto rgba = windows::icon_pixels_to_rgba(std::move(*colour),
                                             [&] { return read_bitmap(parts.info.hbmMask, width, height); });
    if (!rgba) {
        return std::nullopt;
    }
    return RgbaImage{std::move(*rgba), width, height};
}

} // namespace kivo::os
