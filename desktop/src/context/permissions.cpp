/*
 * Builds the permission catalogue from a fixed command table and answers whether a page may call a
 * command. build_permission_catalog turns each module's commands into allow and deny permissions
 * plus a default set. It also adds an umbrella module whose default set names the core modules'
 * sets. resolve_launcher_grants expands those sets into local-origin grants limited to windows
 * matching the launcher pattern, and build_permission_authority packs catalogue and grants
 * together. At call time, allows checks denials before grants, matching module, command, origin
 * and a glob on the window label.
 */
#include "context/permissions.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <tuple>

namespace kivo::context {

namespace {

// The commands of one module: those of its default set first, then the others.
struct ModuleCommands {
    std::string_view name;
    // These commands are granted through the module's default set, and the default set keeps this
    // order, unlike the sorted permission list.
    std::initializer_list<std::string_view> defaults;
    std::initializer_list<std::string_view> others;
};

// The shell's nine core modules in catalogue order, then the three components. Each command has
// an allow and a deny permission; a default set holds the allow permissions of its commands.
const ModuleCommands MODULES[] = {
    {APP_MODULE,
     {"get-name", "get-version", "get-identifier", "get-shell-version", "get-installer-kind",
      "supports-multiple-windows", "register-listener", "remove-listener"},
     {"app-show", "app-hide", "default-window-icon", "fetch-data-store-identifiers", "remove-data-store",
      "set-app-theme", "set-dock-visibility", "exit-app"}},
    {EVENT_MODULE, {"listen", "unlisten", "emit", "emit-to"}, {}},
    {IMAGE_MODULE, {"new", "from-bytes", "from-path", "rgba", "size"}, {}},
    {MENU_MODULE,
     {"new", "append", "prepend", "insert", "remove", "remove-at", "items", "get", "popup", "create-default",
      "set-as-app-menu", "set-as-window-menu", "set-as-windows-menu", "set-as-help-menu", "text", "set-text",
      "is-enabled", "set-enabled", "is-checked", "set-checked", "set-accelerator", "set-icon"},
     {}},
    {PATH_MODULE,
     {"resolve-directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is-absolute"},
     {}},
    {RESOURCES_MODULE, {"close"}, {}},
    {TRAY_MODULE,
     {"new", "get-by-id", "remove-by-id", "set-icon", "set-menu", "set-tooltip", "set-title", "set-visible",
      "set-temp-dir-path", "set-icon-as-template", "set-icon-with-template", "set-show-menu-on-left-click"},
     {}},
    {WEBVIEW_MODULE,
     {"get-all-webviews", "get-webview-position", "get-webview-size", "internal-toggle-devtools"},
     {"create-webview", "create-webview-window", "webview-close", "set-webview-size", "set-webview-position",
      "set-webview-focus", "set-webview-zoom", "set-webview-background-color", "webview-hide", "webview-show",
      "reparent", "clear-all-browsing-data", "set-webview-auto-resize", "print"}},
    {WINDOW_MODULE,
     {"get-all-windows", "get-inner-position", "get-outer-position", "get-inner-size", "get-outer-size",
      "get-scale-factor", "get-current-monitor", "get-primary-monitor", "get-available-monitors",
      "get-monitor-from-point", "get-cursor-position", "get-title", "get-theme", "get-activity-name",
      "get-scene-identifier", "is-fullscreen", "is-minimized", "is-maximized", "is-focused", "is-decorated",
      "is-resizable", "is-maximizable", "is-minimizable", "is-closable", "is-visible", "is-enabled",
      "is-always-on-top", "internal-toggle-maximize"},
     {"create", "center", "request-user-attention", "set-resizable", "set-maximizable", "set-minimizable",
      "set-closable", "set-title", "maximize", "unmaximize", "minimize", "unminimize", "show", "hide", "close",
      "destroy", "set-decorations", "set-shadow", "set-effects", "set-always-on-top", "set-always-on-bottom",
      "set-content-protected", "set-size", "set-min-size", "set-max-size", "set-size-constraints",
      "set-position", "set-fullscreen", "set-simple-fullscreen", "set-focus", "set-focusable", "set-enabled",
      "set-icon", "set-skip-taskbar", "set-cursor-grab", "set-cursor-visible", "set-cursor-icon",
      "set-cursor-position", "set-ignore-cursor-events", "start-dragging", "start-resize-dragging",
      "set-progress-bar", "set-badge-count", "set-badge-label", "set-overlay-icon",
      "set-visible-on-all-workspaces", "set-title-bar-style", "set-theme", "set-background-color",
      "toggle-maximize", "set-prevent-overflow"}},
    {DEEP_LINK_MODULE, {"get-current"}, {"register", "unregister", "is-registered"}},
    {NOTIFICATION_MODULE,
     {"is-permission-granted", "request-permission", "notify", "register-action-types", "register-listener",
      "cancel", "cancel-all", "get-pending", "remove-active", "get-active", "check-permissions", "show", "batch",
      "list-channels", "delete-channel", "create-channel", "permission-state"},
     {}},
    {UPDATER_MODULE, {"check", "download", "install", "download-and-install"}, {}},
};

// The nine core modules whose default sets make up the umbrella module's default set.
constexpr std::size_t CORE_MODULE_COUNT = 9;

// The launcher capability: its windows and permissions.
constexpr std::string_view LAUNCHER_WINDOW_PATTERN = "settings";

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::abort();
}

// Appends ":default" to the module name; resolve_launcher_grants strips it again at the last
// colon.
std::string default_set_identifier(std::string_view module) { return std::string(module) + ":default"; }

} // namespace

void PermissionCatalog::add_module(std::string name, PermissionModule module) {
    // Appends without any uniqueness check, so find returns the first module added under a
    // repeated name.
    m_modules.emplace_back(std::move(name), std::move(module));
}

const PermissionModule* PermissionCatalog::find(std::string_view module) const {
    for (const auto& [name, entry] : m_modules) {
        if (name == module) {
            return &entry;
        }
    }
    return nullptr;
}

std::size_t PermissionCatalog::permission_count() const {
    std::size_t count = 0;
    for (const auto& [name, module] : m_modules) {
        // Counts every permission of every module; the umbrella module built here contributes
        // none.
        count += module.permissions.size();
    }
    return count;
}

// Compiles a glob on window labels: '*' matches any run of characters, including an empty one, and
// '?' matches exactly one. A backslash makes the next character literal, so the pattern a\*
// compiles to the literals a and *, and a pattern ending in a lone backslash is rejected.
std::expected<WindowPattern, std::string> WindowPattern::compile(std::string_view pattern) {
    WindowPattern compiled;
    compiled.m_text = pattern;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '*') {
            // Runs of stars match what one star matches.
            if (compiled.m_tokens.empty() || compiled.m_tokens.back().kind != TokenKind::any_run) {
                compiled.m_tokens.push_back({TokenKind::any_run, 0});
            }
        } else if (c == '?') {
            compiled.m_tokens.push_back({TokenKind::any_one, 0});
        } else if (c == '\\') {
            if (++i == pattern.size()) {
                return std::unexpected("Motif de fenêtre invalide : « " + std::string(pattern) + " ».");
            }
            compiled.m_tokens.push_back({TokenKind::literal, pattern[i]});
        } else {
            compiled.m_tokens.push_back({TokenKind::literal, c});
        }
    }
    return compiled;
}

bool WindowPattern::matches(std::string_view label) const {
    // Greedy matching that backtracks to the last star only: linear in practice, and exact.
    std::size_t token = 0;
    std::size_t at = 0;
    std::optional<std::size_t> star_token;
    std::size_t star_at = 0;
    while (at < label.size()) {
        if (token < m_tokens.size() && m_tokens[token].kind == TokenKind::any_run) {
            star_token = token++;
            star_at = at;
        } else if (token < m_tokens.size() &&
                   (m_tokens[token].kind == TokenKind::any_one || m_tokens[token].literal == label[at])) {
            ++token;
            ++at;
        } else if (star_token) {
            token = *star_token + 1;
            at = ++star_at;
        } else {
            return false;
        }
    }
    // Only stars may remain once the label is used up. So an empty pattern matches only an empty
    // label, and "*" matches any label.
    while (token < m_tokens.size() && m_tokens[token].kind == TokenKind::any_run) {
        ++token;
    }
    return token == m_tokens.size();
}

PermissionAuthority::PermissionAuthority(PermissionCatalog catalog, std::vector<CommandGrant> grants,
                                         std::vector<CommandGrant> denials)
    : m_catalog(std::move(catalog)), m_grants(std::move(grants)), m_denials(std::move(denials)) {}

namespace {

bool grant_matches(const CommandGrant& grant, std::string_view module, std::string_view command,
                   std::string_view window_label, PageOrigin origin) {
    // Module and command must match exactly, then the origin, then at least one window pattern; a
    // grant with no patterns matches nothing.
    if (grant.module != module || grant.command != command) {
        return false;
    }
    // A local grant matches only the program's own pages; a remote page is never local.
    if (grant.context != origin) {
        return false;
    }
    return std::any_of(grant.windows.begin(), grant.windows.end(),
                       [&](const WindowPattern& pattern) { return pattern.matches(window_label); });
}

} // namespace

bool PermissionAuthority::allows(std::string_view module, std::string_view command, std::string_view window_label,
                                 PageOrigin origin) const {
    // Any matching denial overrides every grant, and with no matching grant the answer is also
    // false.
    for (const CommandGrant& denial : m_denials) {
        if (grant_matches(denial, module, command, window_label, origin)) {
            return false;
        }
    }
    return std::any_of(m_grants.begin(), m_grants.end(), [&](const CommandGrant& grant) {
        return grant_matches(grant, module, command, window_label, origin);
    });
}

// Returns the module's distinct commands in first-grant order, whatever their origin or windows.
std::vector<std::string> PermissionAuthority::granted_commands(std::string_view module) const {
    std::vector<std::string> commands;
    for (const CommandGrant& grant : m_grants) {
        if (grant.module == module &&
            std::find(commands.begin(), commands.end(), grant.command) == commands.end()) {
            commands.push_back(grant.command);
        }
    }
    return commands;
}

PermissionCatalog build_permission_catalog() {
    PermissionCatalog catalog;
    PermissionModule umbrella;
    // Only the first nine entries of MODULES feed the umbrella. The deep-link, notification and
    // updater defaults therefore never become launcher grants.
    for (std::size_t i = 0; i < CORE_MODULE_COUNT; ++i) {
        umbrella.default_set.push_back(default_set_identifier(MODULES[i].name));
    }
    // Added before the others, so it sits first in the catalogue.
    catalog.add_module(std::string(SHELL_UMBRELLA_MODULE), std::move(umbrella));

    for (const ModuleCommands& entry : MODULES) {
        PermissionModule module;
        std::vector<std::string_view> commands(entry.defaults);
        commands.insert(commands.end(), entry.others.begin(), entry.others.end());
        // Permissions follow sorted command order, allow before deny. The event row yields
        // allow-emit, deny-emit, allow-emit-to, deny-emit-to, then listen and unlisten. The
        // default set below keeps table order instead.
        std::sort(commands.begin(), commands.end());
        for (std::string_view command : commands) {
            // Each command yields exactly two permissions, so a module's permission count is twice
            // its command count.
            module.permissions.push_back({"allow-" + std::string(command), std::string(command), true});
            module.permissions.push_back({"deny-" + std::string(command), std::string(command), false});
        }
        for (std::string_view command : entry.defaults) {
            module.default_set.push_back("allow-" + std::string(command));
        }
        catalog.add_module(std::string(entry.name), std::move(module));
    }
    return catalog;
}

std::vector<CommandGrant> resolve_launcher_grants(const PermissionCatalog& catalog) {
    auto pattern = WindowPattern::compile(LAUNCHER_WINDOW_PATTERN);
    if (!pattern) {
        fail(pattern.error());
    }
    // The umbrella is the only source of grants here; without it the process ends.
    const PermissionModule* umbrella = catalog.find(SHELL_UMBRELLA_MODULE);
    if (umbrella == nullptr) {
        fail("permission catalogue without its umbrella module");
    }

    std::vector<CommandGrant> grants;
    for (const std::string& set : umbrella->default_set) {
        // "<module>:default" names the default set of that module.
        const std::string module_name = set.substr(0, set.rfind(':'));
        const PermissionModule* module = catalog.find(module_name);
        if (module == nullptr) {
            fail("default set of an unknown module: " + set);
        }
        for (const std::string& identifier : module->default_set) {
            const auto permission =
                std::find_if(module->permissions.begin(), module->permissions.end(),
                             [&](const Permission& candidate) { return candidate.identifier == identifier; });
            // Only allow permissions may appear in a default set; a deny entry or an unknown name
            // ends the process.
            if (permission == module->permissions.end() || !permission->allow) {
                fail("default set names an unknown permission: " + module_name + ":" + identifier);
            }
            CommandGrant grant;
            grant.module = module_name;
            grant.command = permission->command;
            // Every launcher grant covers local pages only, and only windows whose labels the
            // launcher pattern accepts.
            grant.context = PageOrigin::local;
            grant.windows.push_back(*pattern);
            grants.push_back(std::move(grant));
        }
    }
    // Sorted by module then command so that unique can drop grants naming the same pair, keeping
    // the first grant of each run.
    std::sort(grants.begin(), grants.end(), [](const CommandGrant& a, const CommandGrant& b) {
        return std::tie(a.module, a.command) < std::tie(b.module, b.command);
    });
    grants.erase(std::unique(grants.begin(), grants.end(),
                             [](const CommandGrant& a, const CommandGrant& b) {
                                 return a.module == b.module && a.command == b.command;
                             }),
                 grants.end());
    return grants;
}

PermissionAuthority build_permission_authority() {
    PermissionCatalog catalog = build_permission_catalog();
    std::vector<CommandGrant> grants = resolve_launcher_grants(catalog);
    // The catalogue is built first because resolving the grants reads its modules and default
    // sets.
    return PermissionAuthority(std::move(catalog), std::move(grants));
}

} // namespace kivo::context
