#pragma once
// The Microsoft Office fonts installed on this computer, which the local pages may use through
// the local scheme's style sheet "/__polices__/office.css".

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

struct OfficeFont {
    std::filesystem::path path;
    std::string family;
    // A second family name of the same font; may equal `family`.
    std::string alt_family;
    // CSS weight.
    std::uint16_t weight = 400;
    bool italic = false;
    bool bold = false;
};

// Builds the font list from the folders it is looked for in. Called once, through office_fonts().
[[nodiscard]] std::vector<OfficeFont> load_office_fonts();

// The font list, built on first use and fixed for the life of the process; a font's index is its
// position. Any thread.
[[nodiscard]] const std::vector<OfficeFont>& office_fonts();

// One "@font-face" rule, with its line feed.
[[nodiscard]] std::string font_face_rule(std::string_view family, std::uint64_t index, std::uint16_t weight,
                                         bool italic);

// The style sheet: its comment line, then the rules of every font of the list.
[[nodiscard]] std::string office_fonts_css(const std::vector<OfficeFont>& fonts);

// The content type of a font file, by its extension lower-cased in ASCII.
[[nodiscard]] std::string_view font_content_type(const std::filesystem::path& path);

} // namespace kivo
