#pragma once
// The compiled configuration handed to the window shell at start: identity, content security
// policy, component settings, the launcher page's files, the default window icon, the package
// identity, the permission data and the page API scripts. Built once on the context thread, never
// changed afterwards; any thread may read it.

#include "configuration/assets.hpp"
#include "configuration/permissions.hpp"
#include "configuration/version.hpp"
#include "os/icon.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::context {

// An image of 4 bytes per pixel (red, green, blue, alpha), rows top to bottom.
using RgbaImage = os::RgbaImage;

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

// Builds the whole context from the compiled configuration; ends the process when a compiled
// constant fails to parse.
[[nodiscard]] AppContext build_app_context(AssetCatalog catalog);

// The application configuration and the package identity read from a configuration source (the
// text of config/app.json), or the sentence saying what is wrong with it.
[[nodiscard]] std::expected<std::pair<AppConfig, PackageIdentity>, std::string>
parse_app_config(std::string_view source);

// The body of the context thread: builds the context from the catalogue and hands it back.
void app_context_thread_main(AssetCatalog catalog, std::optional<AppContext>& result);

// Runs app_context_thread_main on a new thread with an 8 MiB stack and waits for it. When the
// thread cannot be created the process ends with "unable to create thread with 8MiB stack" on the
// standard error stream.
[[nodiscard]] AppContext build_app_context_on_context_thread(AssetCatalog catalog);

// The configuration sources compiled in as text at build time: config/app.json and
// config/capabilities/*.json (by file name). Generated.
[[nodiscard]] std::string_view compiled_app_config();
[[nodiscard]] std::vector<std::string_view> compiled_capabilities();

// The page API scripts compiled in from webshell/page_api/*.js, in the order core, deep-link,
// notification, updater, then any other file by name (generated at build time).
[[nodiscard]] std::vector<PageApiScript> compiled_page_api_scripts();

} // namespace kivo::context
