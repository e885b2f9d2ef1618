/*
 * Checks the flavor's module table: every space in FLAVOR.spaces has a menu page, and lookups
 * match keys exactly. Only the flavor's own module reports enabled, and PUBLIC_SERVER has a fixed
 * https shape.
 */
#include "configuration/module.hpp"

#include <gtest/gtest.h>

namespace kivo {
namespace {

TEST(Module, EveryShownSpaceIsAMenuPage) {
    for (auto key : FLAVOR.spaces) {
        SCOPED_TRACE(key);
        EXPECT_NE(find_menu_page(key), nullptr);
    }
}

TEST(Module, LookupIsExactAndOnlyTheFlavorModuleIsEnabled) {
    // Matching is exact, so an upper-case key or an empty key finds no page.
    EXPECT_EQ(find_menu_page("HOME"), nullptr);
    EXPECT_EQ(find_menu_page(""), nullptr);
    EXPECT_EQ(find_menu_page("seals")->route, "/sceaux/");
    EXPECT_TRUE(is_module_enabled("vuvedud"));
    for (auto other : {"docx", "slider", "pdf", "sheet", ""}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(is_module_enabled(other));
    }
}

TEST(Module, PublicServerIsAnHttpsAddressOfNineteenCharacters) {
    EXPECT_EQ(PUBLIC_SERVER.size(), 19u);
    EXPECT_TRUE(PUBLIC_SERVER.starts_with("https://"));
    EXPECT_TRUE(PUBLIC_SERVER.ends_with("/"));
}

} // namespace
} // namespace kivo
