/*
 * Builds the application menu and carries out its items. build_app_menu assembles five submenus
 * whose custom item ids are the strings handle_menu_event dispatches on. "page:" ids are found
 * with find_menu_page and opened by open_page, and the other ids go to the full platform, the
 * launcher, the update check, reload, zoom or the default-app helper. Page and full-platform
 * addresses are joined to the active server read from the shared AppState settings. Zoom edits
 * those settings under settings_mutex and saves them, and only then applies the zoom to the page
 * windows.
 */
#include "app/menu.hpp"

#include "configuration/module.hpp"
#include "launcher/launcher_window.hpp"
#include "local/close_guards.hpp"
#include "local/local_window.hpp"
#include "local/standalone.hpp"
#include "local/tokens.hpp"
#include "os/system.hpp"
#include "platform/cloud_handoff.hpp"
#include "platform/page_alert.hpp"
#include "platform/platform_window.hpp"
#include "platform/policies.hpp"
#include "platform/update/check.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"
#include "url/url.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>

namespace kivo {

using webshell::CustomItem;
using webshell::PredefinedItem;
using webshell::Separator;
using webshell::Submenu;

// The ids given here ("update", "server", "quit", "full", "reload", "zoom-…", "default-app",
// "page:" + key) must match the strings tested in handle_menu_event, or the item does nothing.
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
        // A MENU_PAGES row appears only when its key is among the flavour's spaces.
        if (std::find(FLAVOR.spaces.begin(), FLAVOR.spaces.end(), page.key) == FLAVOR.spaces.end()) {
            continue;
        }
        std::optional<std::string> accelerator;
        if (page.accelerator) {
            accelerator = std::string(*page.accelerator);
        }
        pages.items.push_back(CustomItem{"page:" + std::string(page.key), std::string(page.label), accelerator});
    }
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

namespace {

constexpr std::string_view PAGE_PREFIX = "page:";

// The platform address of a path on the active server, joined as a relative reference.
std::expected<std::string, std::string> active_server_address(webshell::App& app, std::string_view path) {
    auto state = app.state<AppState>();
    if (state == nullptr) {
        return std::unexpected(std::string("Réglages indisponibles."));
    }
    // The active server comes from a snapshot of the settings, and its error text is passed on
    // unchanged.
    auto server = current_server(settings_snapshot(*state).active);
    if (!server) {
        return std::unexpected(server.error());
    }
    auto joined = url::parse(path, &*server);
    if (!joined) {
        return std::unexpected(std::string("Page invalide."));
    }
    return joined->href();
}

// The cloud test uses the route without its query, but the whole route is joined to the server.
// Non-cloud pages try a local window only when no platform window exists and a standalone root is
// installed. After that they try the platform window, and they show the launcher with true only
// when that fails.
void open_page(webshell::App& app, const PageEntry& page) {
    const std::string route(page.route);
    const auto path = std::string_view(route).substr(0, route.find('?'));
    if (is_cloud_path(path)) {
        auto address = active_server_address(app, route);
        if (!address) {
            show_launcher(app, false);
            return;
        }
        start_cloud_handoff(*address);
        return;
    }
    // Without a platform window, the installed local pages stand in for the pages they have.
    if (app.window(PLATFORM_LABEL) == nullptr && standalone_root(app)) {
        // Here the whole route, query included, is looked up.
        if (auto local = local_path_for(route); local && open_local_window(app, *local)) {
            return;
        }
    }
    if (!open_platform_window(app, route)) {
        show_launcher(app, true);
    }
}

void open_full_platform(webshell::App& app) {
    auto address = active_server_address(app, "/dashboard/");
    if (!address) {
        show_launcher(app, false);
        return;
    }
    open_external(*address);
}

// The windows that take the zoom: the platform window, the local window, and any window whose
// label starts with "popup-".
bool is_page_window(const std::string& label) {
    return label == PLATFORM_LABEL || label == LOCAL_LABEL || label.starts_with("popup-");
}

void set_as_default_application(webshell::App& app) {
    auto system = handoff_system();
    // A desktop without such a settings page known to the program is told how to do it by hand.
    const bool opened = system->open_default_apps_settings(app.product_name()).has_value();
    try {
        // The message box runs on a detached thread so that the menu handler returns at once, and
        // the thread holds its own copy of the message.
        std::thread(show_default_app_message, default_app_message(opened)).detach();
    } catch (const std::system_error&) {
        // Without a thread for the box the message is dropped.
    }
}

} // namespace

// Lists the flavour's extensions other than "kivo", each with a dot and separated by commas; e.g.
// {"kivo", "abc", "xyz"} gives ".abc, .xyz". If the settings page did not open, the text gives the
// manual steps; if it did, the text points to the page that opened.
std::string default_app_message(bool settings_opened) {
    std::string types;
    for (auto extension : flavor_extensions(FLAVOR.id)) {
        if (extension == "kivo") {
            continue;
        }
        if (!types.empty()) {
            types += ", ";
        }
        types += "." + std::string(extension);
    }
    const std::string product(FLAVOR.product_name);
    if (!settings_opened) {
        return "Les réglages des applications par défaut de ce bureau n’ont pas pu être ouverts. Pour ouvrir "
               "les types " + types + " avec " + product +
               " : clic droit sur un fichier › Ouvrir avec › Choisir une autre application › " + product +
               " › Toujours.";
    }
    return std::string(os::system_name()) + " a ouvert « Applications par défaut ». Choisissez " + product +
           " pour les types " + types +
           " (ou : clic droit sur un fichier › Ouvrir avec › Choisir une autre application › Toujours).";
}

void show_default_app_message(const std::string& message) {
    handoff_system()->show_message("Application par défaut", message);
}

// Prefers the platform window and otherwise returns the local window, which may itself be null.
std::shared_ptr<webshell::Window> platform_or_local_window(std::shared_ptr<webshell::Window> main,
                                                           webshell::App& app) {
    if (main != nullptr) {
        return main;
    }
    return app.window(LOCAL_LABEL);
}

// With no window, or when the script fails and the window has no address, nothing happens.
void reload_page(const std::shared_ptr<webshell::Window>& window) {
    if (window == nullptr) {
        return;
    }
    // A page that cannot run the script has stopped: loading its address again is its reload.
    if (!window->eval("location.reload()")) {
        if (auto address = window->url()) {
            (void)window->navigate(*address);
        }
    }
}

// A relative change adds the step to the stored zoom, rounds to one decimal and clamps to 0.5–2.0;
// e.g. 2.0 + 0.1 gives 2.1, which is clamped back to 2.0, and 0.5 − 0.1 gives 0.4, which becomes
// 0.5. A reset ignores the step and sets 1.0. Rounding keeps repeated 0.1 steps from drifting.
void apply_zoom(webshell::App& app, bool relative, double step) {
    auto state = app.state<AppState>();
    if (state == nullptr) {
        return;
    }
    double zoom = 1.0;
    {
        // The lock covers the read, the change and the save, so two zoom changes cannot
        // interleave. Windows are changed only after it is released.
        std::lock_guard lock(state->settings_mutex);
        if (relative) {
            // std::round takes halves away from zero.
            zoom = std::round((step + state->settings.window.zoom) * 10.0) / 10.0;
        }
        zoom = std::clamp(zoom, 0.5, 2.0);
        state->settings.window.zoom = zoom;
        // A failed save keeps the zoom in memory for the next save and changes no window.
        if (!save_settings(state->data_dir, state->settings)) {
            return;
        }
    }
    for (const auto& window : app.windows()) {
        if (is_page_window(window->label())) {
            (void)window->set_zoom(zoom);
        }
    }
    if (auto main = app.window(PLATFORM_LABEL)) {
        // The alert shows the zoom in whole percent; e.g. 1.1 gives "Zoom : 110 %".
        const auto percent = static_cast<long long>(std::round(zoom * 100.0));
        page_alert(*main, "info", "Zoom : " + std::to_string(percent) + " %");
    }
}

// Ids that match no branch are ignored.
void handle_menu_event(webshell::App& app, const std::string& item_id) {
    if (item_id.starts_with(PAGE_PREFIX)) {
        // Every row counts, also those this build's menu does not show.
        if (const auto* page = find_menu_page(std::string_view(item_id).substr(PAGE_PREFIX.size()))) {
            open_page(app, *page);
        }
    } else if (item_id == "quit") {
        close_all_documents_then_exit(app);
    } else if (item_id == "full") {
        open_full_platform(app);
    } else if (item_id == "server") {
        show_launcher(app, true);
    } else if (item_id == "update") {
        check_for_update(app, true);
    } else if (item_id == "reload") {
        // Reload acts on the platform window if there is one, else on the local window.
        reload_page(platform_or_local_window(app.window(PLATFORM_LABEL), app));
    } else if (item_id == "zoom-in") {
        apply_zoom(app, true, 0.1);
    } else if (item_id == "zoom-out") {
        apply_zoom(app, true, -0.1);
    } else if (item_id == "zoom-reset") {
        apply_zoom(app, false, 0.0);
    } else if (item_id == "default-app") {
        set_as_default_application(app);
    }
}

} // namespace kivo
