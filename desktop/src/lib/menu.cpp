/*
 * Builds the application's menu bar as five submenus in a fixed order: the product menu, editing,
 * the pages, view and window. The pages submenu lists only the MENU_PAGES entries whose key
 * appears in FLAVOR.spaces, and it always ends with the same two fixed items. Each custom item
 * carries an id string, and that id is what handle_menu_event receives when the item is chosen.
 */
#include "lib/menu.hpp"

#include "module.hpp"

#include <algorithm>

namespace kivo {

using webshell::CustomItem;
using webshell::PredefinedItem;
using webshell::Separator;
using webshell::Submenu;

// No path here returns an error; the expected only leaves room for one.
std::expected<webshell::Menu, std::string> build_app_menu(webshell::App&) {
    const std::string product(FLAVOR.product_name);
    webshell::Menu menu;

    menu.submenus.push_back(Submenu{
        product,
        {
            PredefinedItem::About,
            CustomItem{"update", "Rechercher une mise à jour…", std::nullopt},
            Separator{},
            CustomItem{"default-app", "Définir comme application par défaut…", std::nullopt},
            CustomItem{"server", "Se connecter à un serveur KIVO…", "CmdOrCtrl+,"},
            Separator{},
            PredefinedItem::Hide,
            PredefinedItem::HideOthers,
            Separator{},
            CustomItem{"quit", "Quitter " + product, "CmdOrCtrl+Q"},
        }});

    menu.submenus.push_back(Submenu{"Édition",
                                    {PredefinedItem::Undo, PredefinedItem::Redo, Separator{}, PredefinedItem::Cut,
                                     PredefinedItem::Copy, PredefinedItem::Paste, PredefinedItem::SelectAll}});

    Submenu pages{"Duziza", {}};
    for (const auto& page : MENU_PAGES) {
        // A page whose key is not among the flavor's spaces is skipped. For example, with spaces
        // {"a"} only the page keyed "a" gets an item.
        if (std::find(FLAVOR.spaces.begin(), FLAVOR.spaces.end(), page.key) == FLAVOR.spaces.end()) {
            continue;
        }
        // The page's optional accelerator view is copied into an owned string. A page without one
        // gets no shortcut.
        std::optional<std::string> accelerator;
        if (page.accelerator) {
            accelerator = std::string(*page.accelerator);
        }
        // The "page:" prefix keeps page ids apart from fixed ids such as "full" or "reload" when
        // the listener matches them.
        pages.items.push_back(CustomItem{"page:" + std::string(page.key), std::string(page.label), accelerator});
    }
    // These trailing items are added even when no page passed the filter, so the submenu is never
    // empty.
    pages.items.push_back(Separator{});
    pages.items.push_back(CustomItem{"full", "Ouvrir la plateforme KIVO complète", std::nullopt});
    pages.items.push_back(CustomItem{"reload", "Recharger la page", "CmdOrCtrl+R"});
    menu.submenus.push_back(std::move(pages));

    menu.submenus.push_back(Submenu{"Affichage",
                                    {
                                        CustomItem{"zoom-in", "Agrandir", "CmdOrCtrl+="},
                                        CustomItem{"zoom-out", "Réduire", "CmdOrCtrl+-"},
                                        CustomItem{"zoom-reset", "Taille réelle", "CmdOrCtrl+0"},
                                        Separator{},
                                        PredefinedItem::Fullscreen,
                                    }});

    menu.submenus.push_back(Submenu{
        "Fenêtre", {PredefinedItem::Minimize, PredefinedItem::Maximize, Separator{}, PredefinedItem::CloseWindow}});
    return menu;
}

void handle_menu_event(webshell::App&, const std::string&) {
    // FIXME: the items' actions (pages, zoom, reload, quit, update, default application) arrive
    // with the operations they call; until then a chosen item does nothing.
}

} // namespace kivo
