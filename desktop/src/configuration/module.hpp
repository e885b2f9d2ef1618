#pragma once
// The tables compiled into this build: the platform pages that can be opened by key, the flavor
// of this build, the editor modules, and the maker's public server.

#include <array>
#include <optional>
#include <string_view>

namespace kivo {

// One platform page that the menu, its actions and the launcher commands can open by key.
struct PageEntry {
    std::string_view key;
    std::string_view label;
    // Platform path, possibly with a query.
    std::string_view route;
    std::optional<std::string_view> accelerator;
};

inline constexpr std::array<PageEntry, 13> MENU_PAGES{{
    {"home", "Accueil et modèles", "/duziza/app/", "CmdOrCtrl+Shift+H"},
    {"docx", "Nouveau document (KIVO docx)", "/duziza/docx/nouveau/", "CmdOrCtrl+Shift+D"},
    {"sheet", "Nouveau classeur (KIVO Vuvedud)", "/duziza/vuvedud/nouveau/", "CmdOrCtrl+Shift+T"},
    {"slides", "Nouvelle présentation (KIVO Slide)", "/duziza/slider/nouveau/", "CmdOrCtrl+Shift+S"},
    {"pdf", "Ouvrir / créer un PDF (KIVO PDF)", "/duziza/pdf/nouveau/", "CmdOrCtrl+Shift+P"},
    {"collect", "Collecte : classeurs à remplir", "/duziza/vuvedud/collecte/", "CmdOrCtrl+Shift+L"},
    {"outbox", "Collecte : mes envois", "/duziza/vuvedud/collecte/envois/", std::nullopt},
    {"parcels", "Collecte : recevoir des fiches", "/duziza/vuvedud/colis/", std::nullopt},
    {"shared", "Partagés avec moi", "/duziza/app/?view=shared", std::nullopt},
    {"cloud", "Mes fichiers (KIVO Cloud)", "/cloud/", std::nullopt},
    {"prompt", "KIVO Prompt : séances de réunion", "/prompt/", std::nullopt},
    {"agenda", "Agenda et audiences", "/agenda/", std::nullopt},
    {"seals", "Sceaux d'authenticité", "/sceaux/", std::nullopt},
}};

// The record of this build.
struct Flavor {
    std::string_view product_name;
    // The flavor key, used in platform and local paths.
    std::string_view id;
    // The MENU_PAGES keys this build shows, in menu order.
    std::array<std::string_view, 6> spaces;
};

inline constexpr Flavor FLAVOR{
    "KIVO Vuvedud", "vuvedud", {"home", "sheet", "collect", "outbox", "parcels", "shared"}};

// The editor modules; the enabled ones are those equal to FLAVOR.id.
inline constexpr std::array<std::string_view, 4> MODULE_IDS{"docx", "vuvedud", "slider", "pdf"};

// The https base address of the maker's public server: personal accounts and the update feed.
// Empty would build the program without sign-up.
inline constexpr std::string_view PUBLIC_SERVER = "https://kivo.cloud/";

// The version that the shell reports to pages and servers (the program's own identity version
// lives in the compiled configuration).
inline constexpr std::string_view SHELL_VERSION = "0.1.0";

// The row of MENU_PAGES with this key, if any.
[[nodiscard]] const PageEntry* find_menu_page(std::string_view key);

// Whether the editor module is enabled in this build.
[[nodiscard]] bool is_module_enabled(std::string_view module_id);

} // namespace kivo
