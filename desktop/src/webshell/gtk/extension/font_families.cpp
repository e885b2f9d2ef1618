#include "webshell/gtk/extension/font_families.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kivo::webshell::gtk::fonts {

namespace {

// The families a style sheet may name without naming a font, and one that no font bears: what
// fontconfig's rules add to them is what they add to nearly every family a page asks for.
// The families most pages ask for come first (see `absent_family_rules`).
constexpr const char* PROBES[] = {"kivo-vuvedud-no-such-family", "sans-serif", "serif",     "monospace",
                                  "system-ui",                   "cursive",    "fantasy",   "emoji",
                                  "math",                        "fangsong",   "ui-serif",  "ui-sans-serif",
                                  "ui-monospace",                "ui-rounded"};

struct PatternFree {
    void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
struct FontSetFree {
    void operator()(FcFontSet* set) const { FcFontSetDestroy(set); }
};
struct ObjectSetFree {
    void operator()(FcObjectSet* set) const { FcObjectSetDestroy(set); }
};
struct StringFree {
    void operator()(FcChar8* text) const { FcStrFree(text); }
};

// A family name as fontconfig compares it with another: case folded, spaces left out (it skips
// only the space; leaving out every ASCII blank can only count more names as present).
std::string comparison_key(const FcChar8* name) {
    std::unique_ptr<FcChar8, StringFree> folded(FcStrDowncase(name));
    std::string key;
    if (folded == nullptr) {
        return key;
    }
    for (const FcChar8* c = folded.get(); *c != 0; ++c) {
        if (*c != ' ' && *c != '\t' && *c != '\n' && *c != '\r' && *c != '\f' && *c != '\v') {
            key.push_back(static_cast<char>(*c));
        }
    }
    return key;
}

std::unordered_set<std::string> installed_families(FcConfig* config) {
    std::unordered_set<std::string> families;
    std::unique_ptr<FcPattern, PatternFree> any(FcPatternCreate());
    std::unique_ptr<FcObjectSet, ObjectSetFree> family_only(FcObjectSetBuild(FC_FAMILY, nullptr));
    if (any == nullptr || family_only == nullptr) {
        return families;
    }
    std::unique_ptr<FcFontSet, FontSetFree> fonts(FcFontList(config, any.get(), family_only.get()));
    if (fonts == nullptr) {
        return families;
    }
    for (int i = 0; i < fonts->nfont; ++i) {
        FcChar8* name = nullptr;
        for (int n = 0; FcPatternGetString(fonts->fonts[i], FC_FAMILY, n, &name) == FcResultMatch; ++n) {
            families.insert(comparison_key(name));
        }
    }
    return families;
}

void append_escaped(std::string& xml, std::string_view text) {
    for (char c : text) {
        switch (c) {
        case '&':
            xml += "&amp;";
            break;
        case '<':
            xml += "&lt;";
            break;
        case '>':
            xml += "&gt;";
            break;
        case '"':
            xml += "&quot;";
            break;
        default:
            xml += c;
        }
    }
}

} // namespace

std::string absent_family_rules(FcConfig* config) {
    const auto installed = installed_families(config);
    std::unordered_set<std::string> probes;
    for (const char* probe : PROBES) {
        probes.insert(comparison_key(reinterpret_cast<const FcChar8*>(probe)));
    }
    // Each absent name, with the most times one pattern holds it (a rule takes out one value),
    // and whether a rule ever adds it with a strong binding.
    struct Absent {
        int most = 0;
        bool strong = false;
    };
    std::map<std::string, Absent> absent;
    // The names in the order the probes first hold them.
    std::vector<std::string> order;
    for (const char* probe : PROBES) {
        std::unique_ptr<FcPattern, PatternFree> pattern(FcPatternCreate());
        if (pattern == nullptr ||
            !FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(probe)) ||
            !FcConfigSubstitute(config, pattern.get(), FcMatchPattern)) {
            continue;
        }
        std::map<std::string, int> here;
        FcValue value;
        FcValueBinding binding;
        for (int n = 1; FcPatternGetWithBinding(pattern.get(), FC_FAMILY, n, &value, &binding) == FcResultMatch;
             ++n) {
            if (value.type != FcTypeString) {
                continue;
            }
            const auto key = comparison_key(value.u.s);
            if (installed.contains(key) || probes.contains(key)) {
                continue;
            }
            const std::string family = reinterpret_cast<const char*>(value.u.s);
            auto [entry, first_seen] = absent.try_emplace(family);
            if (first_seen) {
                order.push_back(family);
            }
            ++here[family];
            if (binding != FcValueBindingWeak) {
                entry->second.strong = true;
            }
        }
        for (const auto& [family, count] : here) {
            auto& entry = absent[family];
            entry.most = std::max(entry.most, count);
        }
    }

    // Each rule looks through the whole list of names for its own, and most find none: the names
    // of the longest, commonest lists are taken out first, in their order, so that the later rules
    // look through short lists.
    std::string xml = "<?xml version=\"1.0\"?>\n<fontconfig>\n";
    for (const auto& family : order) {
        const auto& entry = absent.at(family);
        // A strong value may be what the engine's font manager takes as the last family it must
        // find: only weak ones go.
        if (entry.strong) {
            continue;
        }
        for (int i = 0; i < entry.most; ++i) {
            // After every rule of the system's and the user's configuration; "not_first" leaves
            // the family the pattern asks for in place.
            xml += "<match target=\"pattern\"><test name=\"family\" qual=\"not_first\"><string>";
            append_escaped(xml, family);
            xml += "</string></test><edit name=\"family\" mode=\"delete\"/></match>\n";
        }
    }
    xml += "</fontconfig>\n";
    return xml;
}

void drop_absent_families() noexcept {
    try {
        FcConfig* config = FcConfigReference(nullptr);
        if (config == nullptr) {
            return;
        }
        const std::string rules = absent_family_rules(config);
        FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(rules.c_str()), FcFalse);
        FcConfigDestroy(config);
    } catch (...) {
    }
}

} // namespace kivo::webshell::gtk::fonts
