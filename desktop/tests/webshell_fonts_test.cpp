// The web process's font look-ups: the family names that name no installed font are taken out of
// every pattern after fontconfig's own rules, and no match and no fallback order changes.

#include "support/temp_dir.hpp"
#include "webshell/gtk/extension/font_families.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kivo {
namespace {

using webshell::gtk::fonts::absent_family_rules;

struct ConfigFree {
    void operator()(FcConfig* config) const { FcConfigDestroy(config); }
};
using Config = std::unique_ptr<FcConfig, ConfigFree>;

const std::vector<std::string> FONT_FILES = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationMono-Regular.ttf",
};

// Rules as a desktop system's configuration has them: metric aliases, generic lists naming
// families that are and are not installed (one twice, one with a name to escape, one spelled
// apart from an installed family), and the generic family appended to any other family.
constexpr const char* FIXTURE_RULES = R"(
  <match target="pattern">
    <test qual="all" name="family" compare="not_eq"><string>sans-serif</string></test>
    <test qual="all" name="family" compare="not_eq"><string>serif</string></test>
    <test qual="all" name="family" compare="not_eq"><string>monospace</string></test>
    <edit name="family" mode="append_last"><string>sans-serif</string></edit>
  </match>
  <alias binding="same"><family>Arial</family><accept><family>Liberation Sans</family></accept></alias>
  <alias><family>sans-serif</family><prefer>
    <family>Absent Sans</family><family>DejaVu Sans</family><family>Missing &amp; &lt;Grotesk&gt;</family>
    <family>liberationSANS</family><family>Absent Sans</family><family>Liberation Sans</family>
  </prefer></alias>
  <alias binding="strong"><family>sans-serif</family><default><family>Strong Absent</family></default></alias>
  <alias><family>serif</family><prefer><family>Absent Serif</family><family>DejaVu Serif</family></prefer></alias>
  <alias><family>monospace</family><prefer><family>Absent Mono</family><family>Liberation Mono</family></prefer></alias>
  <alias><family>Fancy</family><default><family>Fancy Fallback</family></default></alias>
)";

class FontFamilies : public ::testing::Test {
protected:
    // A configuration of the fixture's fonts and rules, with the absent names' rules added or not.
    Config configuration(const std::string& rules, bool without_absent) {
        std::string xml = "<?xml version=\"1.0\"?>\n<fontconfig>\n<dir>" + (dir / "fonts").string() +
                          "</dir>\n<cachedir>" + (dir / "cache").string() + "</cachedir>\n" + rules +
                          "</fontconfig>\n";
        Config config(FcConfigCreate());
        EXPECT_TRUE(FcConfigParseAndLoadFromMemory(config.get(), reinterpret_cast<const FcChar8*>(xml.c_str()),
                                                   FcTrue));
        EXPECT_TRUE(FcConfigBuildFonts(config.get()));
        if (without_absent) {
            const auto added = absent_family_rules(config.get());
            EXPECT_TRUE(FcConfigParseAndLoadFromMemory(config.get(), reinterpret_cast<const FcChar8*>(added.c_str()),
                                                       FcTrue))
                << added;
        }
        return config;
    }

    void SetUp() override {
        for (const auto& file : FONT_FILES) {
            ASSERT_TRUE(std::filesystem::exists(file)) << file;
            std::filesystem::create_directories(dir / "fonts");
            std::filesystem::copy_file(file, dir / "fonts" / std::filesystem::path(file).filename());
        }
    }

    test::TempDir dir;
};

std::vector<std::string> families_of(FcConfig* config, const char* family) {
    std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> pattern(FcPatternCreate(), FcPatternDestroy);
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
    FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
    std::vector<std::string> families;
    FcChar8* name = nullptr;
    for (int n = 0; FcPatternGetString(pattern.get(), FC_FAMILY, n, &name) == FcResultMatch; ++n) {
        families.emplace_back(reinterpret_cast<const char*>(name));
    }
    return families;
}

// What a page's text gets for a request: the best font and the whole fallback order, by file.
struct Request {
    const char* family;
    int weight;
    FcChar32 character; // 0: none asked for
    const char* language;
};

std::string answer(FcConfig* config, const Request& request) {
    std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> pattern(FcPatternCreate(), FcPatternDestroy);
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(request.family));
    FcPatternAddInteger(pattern.get(), FC_WEIGHT, request.weight);
    if (request.character != 0) {
        FcCharSet* characters = FcCharSetCreate();
        FcCharSetAddChar(characters, request.character);
        FcPatternAddCharSet(pattern.get(), FC_CHARSET, characters);
        FcCharSetDestroy(characters);
    }
    if (request.language != nullptr) {
        FcPatternAddString(pattern.get(), FC_LANG, reinterpret_cast<const FcChar8*>(request.language));
    }
    FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    std::string text;
    FcResult result;
    FcPattern* best = FcFontMatch(config, pattern.get(), &result);
    FcChar8* file = nullptr;
    if (best != nullptr && FcPatternGetString(best, FC_FILE, 0, &file) == FcResultMatch) {
        text += std::string(reinterpret_cast<const char*>(file)) + " | ";
    }
    // Whether the engine's font manager takes the best font for the family asked for: the font
    // must bear one of the pattern's names up to its last strong one (all of them when none is).
    if (best != nullptr) {
        int last_strong = -1;
        FcValue value;
        FcValueBinding binding;
        for (int n = 0; FcPatternGetWithBinding(pattern.get(), FC_FAMILY, n, &value, &binding) == FcResultMatch; ++n) {
            if (binding != FcValueBindingWeak) {
                last_strong = n;
            }
        }
        bool taken = false;
        FcChar8* wanted = nullptr;
        for (int n = 0; (last_strong < 0 || n <= last_strong) &&
                        FcPatternGetString(pattern.get(), FC_FAMILY, n, &wanted) == FcResultMatch;
             ++n) {
            FcChar8* borne = nullptr;
            for (int m = 0; FcPatternGetString(best, FC_FAMILY, m, &borne) == FcResultMatch; ++m) {
                taken = taken || FcStrCmpIgnoreCase(wanted, borne) == 0;
            }
        }
        text += taken ? "taken | " : "not taken | ";
        FcPatternDestroy(best);
    }
    FcFontSet* order = FcFontSort(config, pattern.get(), FcFalse, nullptr, &result);
    for (int i = 0; order != nullptr && i < order->nfont; ++i) {
        if (FcPatternGetString(order->fonts[i], FC_FILE, 0, &file) == FcResultMatch) {
            text += std::string(reinterpret_cast<const char*>(file)) + " ";
        }
    }
    if (order != nullptr) {
        FcFontSetDestroy(order);
    }
    return text;
}

const std::vector<Request> REQUESTS = {
    {"Nunito Sans", FC_WEIGHT_REGULAR, 0, nullptr},
    {"Nunito Sans", FC_WEIGHT_BOLD, 0, "fr"},
    {"-apple-system", FC_WEIGHT_SEMIBOLD, 0, nullptr},
    {"Segoe UI", FC_WEIGHT_REGULAR, 0x4E2D, "zh-cn"},
    {"Arial", FC_WEIGHT_BOLD, 0, nullptr},
    {"Helvetica", FC_WEIGHT_REGULAR, 0x0627, "ar"},
    {"sans-serif", FC_WEIGHT_REGULAR, 0x2192, nullptr},
    {"serif", FC_WEIGHT_BOLD, 0, "de"},
    {"monospace", FC_WEIGHT_REGULAR, 0x25A4, nullptr},
    {"system-ui", FC_WEIGHT_REGULAR, 0, nullptr},
    {"Fancy", FC_WEIGHT_REGULAR, 0, nullptr},
    {"DejaVu Sans", FC_WEIGHT_BOLD, 0x1F600, nullptr},
    {"Liberation Mono", FC_WEIGHT_REGULAR, 0, nullptr},
    {"Absent Sans", FC_WEIGHT_REGULAR, 0, nullptr},
    {"emoji", FC_WEIGHT_REGULAR, 0x1F600, nullptr},
};

TEST_F(FontFamilies, TakesOutOnlyTheNamesNoInstalledFontBearsAndKeepsTheOneAskedFor) {
    auto config = configuration(FIXTURE_RULES, true);
    using Families = std::vector<std::string>;
    // An unknown family: its own name, then the installed families of the sans-serif list (one
    // spelled apart from its font's name), the generic name and the strong absent name. The weak
    // absent names, one of them twice and one with characters to escape, are gone.
    EXPECT_EQ(families_of(config.get(), "Nunito Sans"),
              (Families{"Nunito Sans", "DejaVu Sans", "liberationSANS", "Liberation Sans", "sans-serif",
                        "Strong Absent"}));
    EXPECT_EQ(families_of(config.get(), "Arial"),
              (Families{"Arial", "Liberation Sans", "DejaVu Sans", "liberationSANS", "Liberation Sans", "sans-serif",
                        "Strong Absent"}));
    // The family asked for is never taken out, nor are its copies further on.
    EXPECT_EQ(families_of(config.get(), "Absent Sans"),
              (Families{"Absent Sans", "Absent Sans", "DejaVu Sans", "liberationSANS", "Absent Sans",
                        "Liberation Sans", "sans-serif", "Strong Absent"}));
    // What comes first stays first, even when a rule put it before the family asked for.
    EXPECT_EQ(families_of(config.get(), "serif"), (Families{"Absent Serif", "DejaVu Serif", "serif"}));
    // A name added only for one family is not among those the rules know, and stays.
    EXPECT_EQ(families_of(config.get(), "Fancy"),
              (Families{"Fancy", "DejaVu Sans", "liberationSANS", "Liberation Sans", "sans-serif", "Strong Absent",
                        "Fancy Fallback"}));
}

TEST_F(FontFamilies, NoMatchAndNoFallbackOrderChanges) {
    auto before = configuration(FIXTURE_RULES, false);
    auto after = configuration(FIXTURE_RULES, true);
    for (const auto& request : REQUESTS) {
        EXPECT_EQ(answer(before.get(), request), answer(after.get(), request)) << request.family;
    }
}

TEST_F(FontFamilies, TheSystemsOwnConfigurationGivesTheSameAnswersWithShortLists) {
    // The machine's configuration and fonts, as the web process finds them.
    Config before(FcInitLoadConfigAndFonts());
    Config after(FcInitLoadConfigAndFonts());
    ASSERT_TRUE(before && after);
    const auto rules = absent_family_rules(after.get());
    ASSERT_TRUE(FcConfigParseAndLoadFromMemory(after.get(), reinterpret_cast<const FcChar8*>(rules.c_str()), FcTrue));
    for (const auto& request : REQUESTS) {
        EXPECT_EQ(answer(before.get(), request), answer(after.get(), request)) << request.family;
        EXPECT_LE(families_of(after.get(), request.family).size(), families_of(before.get(), request.family).size());
    }
}

} // namespace
} // namespace kivo
