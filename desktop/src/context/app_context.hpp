#pragma once
// The compiled configuration handed to the window shell at start: identity, content security
// policy, component settings, the launcher page's files, the default window icon, the package
// identity, the permission data and the page API scripts. Built once on the context thread, never
// changed afterwards; any thread may read it.

#include "context/assets.hpp"
#include "context/permissions.hpp"
#include "context/version.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::context {

// An image of 4 bytes per pixel (red, green, blue, alpha), rows top to bottom.
struct RgbaImage {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The shell's application configuration.
struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    // Sent with the launcher page only, on HTML responses of the asset service.
    std::string content_security_policy;
    // Whether every page of the shell gets the page API object (`window.kivoShell`).
    bool global_page_api = true;
    // Relative to the `desktop` folder; its files are compiled in, nothing is read at run time.
    std::string front_end_folder;
    std::vector<std::string> bundle_icons;
    // Keys in order: "deep-link", then "updater".
    nlohmann::ordered_json component_settings;
};

struct PackageIdentity {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// One page-side script of the global page API.
struct PageApiScript {
    // The file's stem: "core", "deep-link", "notification", "updater".
    std::string_view name;
    std::string_view source;
};

struct AppContext {
    AppConfig config;
    // The asset provider, in a box of its own.
    std::unique_ptr<const AssetCatalog> assets;
    // Absent when the program's icon could not be read.
    std::optional<RgbaImage> default_window_icon;
    // No application icon bytes, no tray icon and no isolation page are configured.
    PackageIdentity package;
    std::unique_ptr<const PermissionAuthority> permissions;
    // The core API first, then the deep-link, notification and updater components' APIs.
    std::vector<PageApiScript> page_api_scripts;

    // Shortcuts into the component settings.
    [[nodiscard]] std::vector<std::string> deep_link_schemes() const;
    [[nodiscard]] std::string updater_public_key() const;
};

inline constexpr std::string_view PRODUCT_NAME = "KIVO Vuvedud";
inline constexpr std::string_view APP_VERSION = "0.2.4";
inline constexpr std::string_view APP_IDENTIFIER = "org.kivo.vuvedud.desktop";
inline constexpr std::string_view LAUNCHER_CSP =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'";
inline constexpr std::string_view DEEP_LINK_SCHEME = "kivo-vuvedud";
// Base64 of the minisign public key file (comment line and key line) that verifies updates.
extern const std::string_view UPDATER_PUBLIC_KEY;

// Builds the whole context; ends the process when a compiled constant fails to parse.
[[nodiscard]] AppContext build_app_context(AssetCatalog catalog);
// The package identity alone.
[[nodiscard]] PackageIdentity package_identity();

// The body of the context thread: builds the context from the catalogue and hands it back.
void app_context_thread_main(AssetCatalog catalog, std::optional<AppContext>& result);

// Runs app_context_thread_main on a new thread with an 8 MiB stack and waits for it. When the
// thread cannot be created the process ends with "unable to create thread with 8MiB stack" on the
// standard error stream.
[[nodiscard]] AppContext build_app_context_on_context_thread(AssetCatalog catalog);

// The page API scripts compiled in from webshell/page_api/*.js, in the order core, deep-link,
// notification, updater, then any other file by name (generated at build time).
[[nodiscard]] std::vector<PageApiScript> compiled_page_api_scripts();

} // namespace kivo::context
