/*
 * Turns the process-wide Office font list into a style sheet of @font-face rules whose URLs carry
 * each font's list position, and gives the content type for serving a font file.
 */
#include "local/office_fonts.hpp"

#include <mutex>

namespace kivo {

std::vector<OfficeFont> load_office_fonts() {
    // NOTE: no font folder is searched, so the list is empty: the style sheet holds its comment
    // line alone and every font index is absent. Serving handles whatever entries the list holds.
    return {};
}

const std::vector<OfficeFont>& office_fonts() {
    static std::once_flag once;
    static std::vector<OfficeFont> fonts;
    // call_once builds the list a single time even when threads race; every later call returns the
    // same vector.
    std::call_once(once, [] { fonts = load_office_fonts(); });
    return fonts;
}

std::string font_face_rule(std::string_view family, std::uint64_t index, std::uint16_t weight, bool italic) {
    std::string rule = "@font-face{font-family:\"";
    for (char c : family) {
        // Dropping double quotes keeps the family from closing its quoted CSS string early.
        if (c != '"') {
            rule += c;
        }
    }
    // For "Calibri", index 2, weight 700, upright:
    // font-family:"Calibri";src:url("/__polices__/2");font-weight:700;font-style:normal.
    rule += "\";src:url(\"/__polices__/" + std::to_string(index) + "\");font-weight:" + std::to_string(weight) +
            ";font-style:" + (italic ? "italic" : "normal") + ";font-display:swap}\n";
    return rule;
}

std::string office_fonts_css(const std::vector<OfficeFont>& fonts) {
    std::string css = "/* Polices de Microsoft Office trouvées sur cet ordinateur (office_fonts) */\n";
    for (std::size_t i = 0; i < fonts.size(); ++i) {
        const auto& font = fonts[i];
        css += font_face_rule(font.family, i, font.weight, font.italic);
        if (font.alt_family != font.family) {
            // The second name points at the same index, so both families load one file, with
            // weight 700 or 400 taken from bold.
            css += font_face_rule(font.alt_family, i, font.bold ? 700 : 400, font.italic);
        }
    }
    return css;
}

std::string_view font_content_type(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    if (!extension.empty()) {
        // extension() keeps the leading dot, so ".TTC" becomes "ttc" here; any other extension, or
        // none, falls to font/ttf.
        extension.erase(0, 1);
    }
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (extension == "otf") {
        return "font/otf";
    }
    if (extension == "ttc") {
        return "font/collection";
    }
    return "font/ttf";
}

} // namespace kivo
