/*
 * Looks up compiled tables: a menu page by key, and whether a module id is listed and equals
 * FLAVOR.id, here only "vuvedud".
 */
#include "configuration/module.hpp"

#include <algorithm>

namespace kivo {

const PageEntry* find_menu_page(std::string_view key) {
    const auto* it = std::ranges::find(MENU_PAGES, key, &PageEntry::key);
    return it == MENU_PAGES.end() ? nullptr : it;
}

bool is_module_enabled(std::string_view module_id) {
    return std::ranges::find(MODULE_IDS, module_id) != MODULE_IDS.end() && module_id == FLAVOR.id;
}

} // namespace kivo
