/*
 * Checks the permission model: a fixed catalogue of thirteen modules whose permissions pair an
 * allow and a deny for each command, the built-in authority that grants the core modules' default
 * sets to the settings window for local pages, capabilities parsed from JSON and resolved against
 * the catalogue into grants and denials, and glob patterns for window labels. The catalogue counts
 * feed the grant counts, since the nine core default sets add up to the 92 built-in grants, and a
 * resolved denial overrides a grant it matches. Error texts are compared character for character,
 * non-breaking spaces included.
 */
#include "configuration/permissions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace kivo::context {
namespace {

// Module order is part of the result, so rows are compared by index. The permission counts add up
// to 380; the umbrella module has no permissions of its own but a default set of nine entries.
TEST(Permissions, TheCatalogueHasThirteenModulesAndThreeHundredEightyPermissions) {
    const PermissionCatalog catalog = build_permission_catalog();
    struct Row {
        std::string_view module;
        std::size_t permissions;
        std::size_t default_set;
    };
    // In catalogue order: the umbrella module first, then the core modules, then the components.
    const Row rows[] = {
        {SHELL_UMBRELLA_MODULE, 0, 9}, {APP_MODULE, 32, 8},       {EVENT_MODULE, 8, 4},
        {IMAGE_MODULE, 10, 5},         {MENU_MODULE, 44, 22},     {PATH_MODULE, 16, 8},
        {RESOURCES_MODULE, 2, 1},      {TRAY_MODULE, 24, 12},     {WEBVIEW_MODULE, 36, 4},
        {WINDOW_MODULE, 158, 28},      {DEEP_LINK_MODULE, 8, 1},  {NOTIFICATION_MODULE, 34, 17},
        {UPDATER_MODULE, 8, 4},
    };
    // Asserting the count first keeps the indexed loop below from reading past the end of
    // modules().
    ASSERT_EQ(catalog.modules().size(), 13u);
    EXPECT_EQ(catalog.permission_count(), 380u);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].module);
        const auto& [name, module] = catalog.modules()[i];
        EXPECT_EQ(name, rows[i].module);
        EXPECT_EQ(module.permissions.size(), rows[i].permissions);
        EXPECT_EQ(module.default_set.size(), rows[i].default_set);
    }
}

TEST(Permissions, PermissionsComeInAllowDenyPairsAndDefaultsOnlyAllow) {
    const PermissionCatalog catalog = build_permission_catalog();
    for (const auto& [name, module] : catalog.modules()) {
        SCOPED_TRACE(name);
        std::map<std::string, int> per_command;
        std::set<std::string> identifiers;
        for (const Permission& permission : module.permissions) {
            EXPECT_EQ(permission.identifier, (permission.allow ? "allow-" : "deny-") + permission.command);
            EXPECT_TRUE(identifiers.insert(permission.identifier).second) << permission.identifier;
            // Allow adds 1 and deny adds 10, so 11 means exactly one of each per command: a
            // missing deny leaves 1, a duplicated allow gives 12.
            per_command[permission.command] += permission.allow ? 1 : 10;
        }
        for (const auto& [command, mark] : per_command) {
            EXPECT_EQ(mark, 11) << command;
        }
        // The umbrella has no permissions, so its default entries could not be found among its own
        // identifiers; it is skipped here.
        if (name == SHELL_UMBRELLA_MODULE) {
            continue;
        }
        for (const std::string& identifier : module.default_set) {
            EXPECT_TRUE(identifier.starts_with("allow-")) << identifier;
            EXPECT_TRUE(identifiers.contains(identifier)) << identifier;
        }
    }
}

// 92 is the sum of the nine core default sets from the first test, 28+22+12+8+8+5+4+4+1; the three
// components add nothing.
TEST(Permissions, TheLauncherGetsNinetyTwoLocalGrantsOfTheCoreDefaults) {
    const PermissionAuthority authority = build_permission_authority();
    const auto& grants = authority.grants();
    ASSERT_EQ(grants.size(), 92u);
    std::map<std::string, std::size_t> per_module;
    for (const CommandGrant& grant : grants) {
        ++per_module[grant.module];
        EXPECT_EQ(grant.context, PageOrigin::local);
        // Every built-in grant is bound to exactly one window label, settings, and to no webview.
        ASSERT_EQ(grant.windows.size(), 1u);
        EXPECT_EQ(grant.windows[0].text(), "settings");
        EXPECT_TRUE(grant.webviews.empty());
    }
    const std::map<std::string, std::size_t> expected{
        {std::string(WINDOW_MODULE), 28}, {std::string(MENU_MODULE), 22},   {std::string(TRAY_MODULE), 12},
        {std::string(APP_MODULE), 8},     {std::string(PATH_MODULE), 8},    {std::string(IMAGE_MODULE), 5},
        {std::string(EVENT_MODULE), 4},   {std::string(WEBVIEW_MODULE), 4}, {std::string(RESOURCES_MODULE), 1},
    };
    EXPECT_EQ(per_module, expected);
    // Grants are kept sorted by module, then command, and the webview list below comes out in that
    // alphabetical order.
    EXPECT_TRUE(std::is_sorted(grants.begin(), grants.end(), [](const CommandGrant& a, const CommandGrant& b) {
        return std::tie(a.module, a.command) < std::tie(b.module, b.command);
    }));
    for (const std::string_view component : {DEEP_LINK_MODULE, NOTIFICATION_MODULE, UPDATER_MODULE}) {
        EXPECT_TRUE(authority.granted_commands(component).empty()) << component;
    }
    const std::vector<std::string> webviews = authority.granted_commands(WEBVIEW_MODULE);
    EXPECT_EQ(webviews, (std::vector<std::string>{"get-all-webviews", "get-webview-position", "get-webview-size",
                                                  "internal-toggle-devtools"}));
}

// Window matching is exact and case-sensitive, so settings2, Settings and the empty label are
// refused. Grants are per module and per command name: internal-toggle-maximize passes while
// toggle-maximize does not, and get-title asked of the menu or umbrella module is refused.
TEST(Permissions, OnlyTheLauncherPageMayCallGrantedQueries) {
    const PermissionAuthority authority = build_permission_authority();
    struct Case {
        std::string_view module;
        std::string_view command;
        std::string_view window;
        PageOrigin origin;
        bool allowed;
    };
    const Case cases[] = {
        // Granted queries from the launcher's own page.
        {WINDOW_MODULE, "get-title", "settings", PageOrigin::local, true},
        {WINDOW_MODULE, "is-maximized", "settings", PageOrigin::local, true},
        {WINDOW_MODULE, "internal-toggle-maximize", "settings", PageOrigin::local, true},
        {APP_MODULE, "get-version", "settings", PageOrigin::local, true},
        {PATH_MODULE, "join", "settings", PageOrigin::local, true},
        {RESOURCES_MODULE, "close", "settings", PageOrigin::local, true},
        // The same query from any other window.
        {WINDOW_MODULE, "get-title", "main", PageOrigin::local, false},
        {WINDOW_MODULE, "get-title", "local", PageOrigin::local, false},
        {WINDOW_MODULE, "get-title", "popup-1", PageOrigin::local, false},
        {WINDOW_MODULE, "get-title", "settings2", PageOrigin::local, false},
        {WINDOW_MODULE, "get-title", "Settings", PageOrigin::local, false},
        {WINDOW_MODULE, "get-title", "", PageOrigin::local, false},
        // A remote page in the launcher window.
        {WINDOW_MODULE, "get-title", "settings", PageOrigin::remote, false},
        {APP_MODULE, "get-name", "settings", PageOrigin::remote, false},
        // Commands that change a window, or that no default set holds.
        {WINDOW_MODULE, "close", "settings", PageOrigin::local, false},
        {WINDOW_MODULE, "hide", "settings", PageOrigin::local, false},
        {WINDOW_MODULE, "set-size", "settings", PageOrigin::local, false},
        {WINDOW_MODULE, "toggle-maximize", "settings", PageOrigin::local, false},
        {WEBVIEW_MODULE, "create-webview", "settings", PageOrigin::local, false},
        {APP_MODULE, "exit-app", "settings", PageOrigin::local, false},
        // The components, from anywhere.
        {DEEP_LINK_MODULE, "get-current", "settings", PageOrigin::local, false},
        {DEEP_LINK_MODULE, "register", "main", PageOrigin::remote, false},
        {NOTIFICATION_MODULE, "notify", "settings", PageOrigin::local, false},
        {NOTIFICATION_MODULE, "is-permission-granted", "main", PageOrigin::remote, false},
        {UPDATER_MODULE, "check", "settings", PageOrigin::local, false},
        {UPDATER_MODULE, "download-and-install", "popup-2", PageOrigin::local, false},
        // Unknown names, and a command asked of the wrong module.
        {WINDOW_MODULE, "no-such-command", "settings", PageOrigin::local, false},
        {"shell:unknown", "get-title", "settings", PageOrigin::local, false},
        {MENU_MODULE, "get-title", "settings", PageOrigin::local, false},
        {SHELL_UMBRELLA_MODULE, "get-title", "settings", PageOrigin::local, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.module) + " " + std::string(c.command) + " in " + std::string(c.window) +
                     (c.origin == PageOrigin::local ? " (local)" : " (remote)"));
        EXPECT_EQ(authority.allows(c.module, c.command, c.window, c.origin), c.allowed);
    }
}

// Two capabilities are resolved together: the launcher takes the whole shell default, while popups
// take single window permissions, the notification defaults and one deny, all for windows matching
// popup-*.
TEST(Permissions, CapabilitiesResolveToGrantsAndDenials) {
    const PermissionCatalog catalog = build_permission_catalog();
    const auto launcher = parse_capability(R"({"identifier": "launcher", "windows": ["settings"], "webviews": [],
                                               "local": true, "remote": [], "permissions": ["shell:default"]})");
    const auto popups = parse_capability(R"({"identifier": "popups", "windows": ["popup-*"], "webviews": [],
        "local": true, "remote": [],
        "permissions": ["shell:window:allow-get-title", "shell:window:allow-close", "notification:default",
                        "shell:window:deny-get-title"]})");
    ASSERT_TRUE(launcher.has_value()) << launcher.error();
    ASSERT_TRUE(popups.has_value()) << popups.error();
    const auto resolved = resolve_grants(catalog, {*launcher, *popups});
    ASSERT_TRUE(resolved.has_value()) << resolved.error();
    // The launcher's 92, plus close and the notification defaults; the title joins the existing grant.
    EXPECT_EQ(resolved->grants.size(), 92u + 1u + 17u);
    // The only denial is the deny-get-title of popups; it stays apart from the grants and is
    // handed to the authority alongside them.
    ASSERT_EQ(resolved->denials.size(), 1u);
    const PermissionAuthority authority(catalog, resolved->grants, resolved->denials);
    // The denial for popups wins wherever it matches, here also over the launcher's own grant.
    EXPECT_FALSE(authority.allows(WINDOW_MODULE, "get-title", "popup-3", PageOrigin::local));
    // Settings still gets the title, since the denial's pattern popup-* does not match it.
    EXPECT_TRUE(authority.allows(WINDOW_MODULE, "get-title", "settings", PageOrigin::local));
    EXPECT_TRUE(authority.allows(WINDOW_MODULE, "close", "popup-3", PageOrigin::local));
    // Close came only from popups, so the settings window has no grant for it.
    EXPECT_FALSE(authority.allows(WINDOW_MODULE, "close", "settings", PageOrigin::local));
    EXPECT_TRUE(authority.allows(NOTIFICATION_MODULE, "notify", "popup-1", PageOrigin::local));
    // Popups allow local pages and list no remote addresses, so a remote page is refused even in a
    // matching window.
    EXPECT_FALSE(authority.allows(NOTIFICATION_MODULE, "notify", "popup-1", PageOrigin::remote));
}

// Each broken source must fail with the given text, either when parsed or when resolved against
// the catalogue; the loop accepts either stage.
TEST(Permissions, BrokenCapabilitiesAreRefused) {
    const PermissionCatalog catalog = build_permission_catalog();
    struct Case {
        const char* source;
        const char* error;
    };
    const Case cases[] = {
        {"[]", "Capacité compilée invalide\u00a0: texte illisible."},
        {R"({"windows": []})", "Capacité compilée invalide\u00a0: identifiant absent."},
        {R"({"identifier": "x", "windows": "settings", "webviews": [], "local": true, "remote": [], "permissions": []})",
         "Capacité compilée invalide\u00a0: x."},
        {R"({"identifier": "x", "windows": [], "webviews": [], "local": true, "remote": ["https://*"], "permissions": []})",
         "Capacité compilée invalide\u00a0: adresses distantes non prises en charge."},
        {R"({"identifier": "x", "windows": ["a"], "webviews": [], "local": true, "remote": [], "permissions": ["nowhere:default"]})",
         "Capacité compilée invalide\u00a0: module «\u00a0nowhere\u00a0» inconnu."},
        {R"({"identifier": "x", "windows": ["a"], "webviews": [], "local": true, "remote": [], "permissions": ["shell:window:allow-fly"]})",
         "Capacité compilée invalide\u00a0: permission «\u00a0shell:window:allow-fly\u00a0» inconnue."},
        {R"({"identifier": "x", "windows": ["a\\"], "webviews": [], "local": true, "remote": [], "permissions": []})",
         "Motif de fenêtre invalide\u00a0: «\u00a0a\\\u00a0»."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const auto capability = parse_capability(c.source);
        if (!capability) {
            EXPECT_EQ(capability.error(), c.error);
            continue;
        }
        const auto resolved = resolve_grants(catalog, {*capability});
        // A capability that parses must then fail resolution with the same message.
        ASSERT_FALSE(resolved.has_value());
        EXPECT_EQ(resolved.error(), c.error);
    }
}

// Patterns match the whole label: * matches any run including an empty one, ? exactly one
// character, and a backslash makes the next character literal. For a*b*c against aXbYbZc the first
// star can take X and the second YbZ; aXbYc- fails because nothing may follow the final c. The
// empty pattern matches only the empty label.
TEST(Permissions, WindowPatternsAreGlobs) {
    struct Case {
        std::string_view pattern;
        std::string_view label;
        bool matches;
    };
    const Case cases[] = {
        {"settings", "settings", true},   {"settings", "setting", false},  {"settings", "settingss", false},
        {"popup-*", "popup-1", true},     {"popup-*", "popup-", true},     {"popup-*", "popup", false},
        {"*", "", true},                  {"**", "anything", true},        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYc-", false},       {"?ain", "main", true},          {"?ain", "ain", false},
        {"\\*", "*", true},               {"\\*", "x", false},             {"", "", true},
        {"", "x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.label));
        const auto pattern = WindowPattern::compile(c.pattern);
        ASSERT_TRUE(pattern.has_value());
        EXPECT_EQ(pattern->matches(c.label), c.matches);
    }
    // A trailing backslash has nothing to escape, so compiling the pattern fails.
    const auto broken = WindowPattern::compile("settings\\");
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error(), "Motif de fenêtre invalide : « settings\\ ».");
}

} // namespace
} // namespace kivo::context
