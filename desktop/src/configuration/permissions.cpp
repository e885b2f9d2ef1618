/*
 * Builds the shell's permission catalogue from the command table, turns the compiled capability
 * texts into grants and denials, and answers whether a page may call a command.
 * build_permission_authority drives the whole path: it builds the catalogue, parses each
 * capability's JSON, resolves its permission references against the catalogue (expanding default
 * sets recursively), merges the grants per command, and moves everything into a
 * PermissionAuthority. Any parse or resolution failure ends the process. Queries then compare
 * module, command, page origin and window label, the label through compiled WindowPattern globs.
 */
#include "configuration/permissions.hpp"

#include "configuration/app_context.hpp"

#include <nlohmann/json.hpp>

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
    // Commands whose allow permissions form the module's default set, in the order listed.
    std::initializer_list<std::string_view> defaults;
    // Commands that get permissions but stay out of the default set; empty for eight of the twelve
    // modules.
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

// Writes the message and a newline to stderr and aborts without unwinding, so no partly built
// authority is ever returned.
[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::abort();
}

// "shell:window" gives "shell:window:default", a reference that expand resolves through that
// module's default set.
std::string default_set_identifier(std::string_view module) { return std::string(module) + ":default"; }

} // namespace

// Generated with the embedded files: the text of config/capabilities/*.json.
std::vector<std::string_view> compiled_capabilities();

namespace {

} // namespace

// Appends without checking for duplicates, and find returns the first module of a name. Pointers
// that find returned may dangle once a later add reallocates m_modules.
void PermissionCatalog::add_module(std::string name, PermissionModule module) {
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

// The umbrella module adds nothing because it has only a default set; every other module holds two
// permissions per command.
std::size_t PermissionCatalog::permission_count() const {
    std::size_t count = 0;
    for (const auto& [name, module] : m_modules) {
        count += module.permissions.size();
    }
    return count;
}

// Tokenises left to right: "a**b" becomes literal a, one any_run, literal b, and "\*" becomes a
// literal star. m_text keeps the source, which sort_unique compares. An empty pattern yields no
// tokens and so matches only the empty label.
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
            // A backslash as the last character has nothing to escape, which makes the whole
            // pattern invalid.
            if (++i == pattern.size()) {
                return std::unexpected("Motif de fenêtre invalide : « " + std::string(pattern) + " ».");
            }
            compiled.m_tokens.push_back({TokenKind::literal, pattern[i]});
        } else {
            compiled.m_tokens.push_back({TokenKind::literal, c});
        }
    }
    return compiled;
}

// Pattern "*b" on "abb": the star is noted at 0 and 'a' fails, so the star absorbs it and matching
// restarts at 1. The first 'b' matches, then the last 'b' finds no token left, so the star retries
// from 2 and matches it. All tokens are used, so the result is true.
bool WindowPattern::matches(std::string_view label) const {
    // Greedy matching that backtracks to the last star only: linear in practice, and exact.
    std::size_t token = 0;
    std::size_t at = 0;
    std::optional<std::size_t> star_token;
    std::size_t star_at = 0;
    while (at < label.size()) {
        // Records where the latest star began, so that a later mismatch can retry with the star
        // absorbing one more character.
        if (token < m_tokens.size() && m_tokens[token].kind == TokenKind::any_run) {
            star_token = token++;
            star_at = at;
        } else if (token < m_tokens.size() &&
                   (m_tokens[token].kind == TokenKind::any_one || m_tokens[token].literal == label[at])) {
            ++token;
            ++at;
        } else if (star_token) {
            // On a mismatch, the last star's run grows by one character and the tokens after it
            // are tried again.
            token = *star_token + 1;
            at = ++star_at;
        } else {
            return false;
        }
    }
    // Leftover stars match an empty rest, so "main-*" still matches "main-".
    while (token < m_tokens.size() && m_tokens[token].kind == TokenKind::any_run) {
        ++token;
    }
    return token == m_tokens.size();
}

// Takes ownership of the catalogue and both lists as given; it neither sorts nor merges them.
PermissionAuthority::PermissionAuthority(PermissionCatalog catalog, std::vector<CommandGrant> grants,
                                         std::vector<CommandGrant> denials)
    : m_catalog(std::move(catalog)), m_grants(std::move(grants)), m_denials(std::move(denials)) {}

namespace {

// Every field must agree: exact module and command, equal origin, and at least one window pattern
// matching the label. A grant with no window patterns never matches.
bool grant_matches(const CommandGrant& grant, std::string_view module, std::string_view command,
                   std::string_view window_label, PageOrigin origin) {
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
    for (const CommandGrant& denial : m_denials) {
        if (grant_matches(denial, module, command, window_label, origin)) {
            return false;
        }
    }
    // Without a matching grant the call is refused, so an empty grant list allows nothing.
    return std::any_of(m_grants.begin(), m_grants.end(), [&](const CommandGrant& grant) {
        return grant_matches(grant, module, command, window_label, origin);
    });
}

// Keeps the first occurrence of each command in m_grants order, so a command named by several
// grants, for example of different origins, appears once.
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

// Builds the umbrella module "shell" first, then one module per MODULES row in table order. For
// "shell:event", four commands give eight permissions sorted by command (allow-emit, deny-emit,
// allow-emit-to, ...), while its default set keeps table order: allow-listen, allow-unlisten,
// allow-emit, allow-emit-to.
PermissionCatalog build_permission_catalog() {
    PermissionCatalog catalog;
    PermissionModule umbrella;
    // Relies on the core modules filling the first nine rows of MODULES. The umbrella's set holds
    // "shell:app:default" but no "updater:default", because the components come after them.
    for (std::size_t i = 0; i < CORE_MODULE_COUNT; ++i) {
        umbrella.default_set.push_back(default_set_identifier(MODULES[i].name));
    }
    catalog.add_module(std::string(SHELL_UMBRELLA_MODULE), std::move(umbrella));

    for (const ModuleCommands& entry : MODULES) {
        PermissionModule module;
        std::vector<std::string_view> commands(entry.defaults);
        commands.insert(commands.end(), entry.others.begin(), entry.others.end());
        // Sorting by name fixes the permission order inside each module, whatever the order of
        // defaults and others in the table.
        std::sort(commands.begin(), commands.end());
        for (std::string_view command : commands) {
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

namespace {

using Json = nlohmann::ordered_json;

std::string capability_error(std::string_view what) {
    return "Capacit\u00e9 compil\u00e9e invalide\u00a0: " + std::string(what) + ".";
}

// Returns nullopt when the key is missing, is not an array, or holds any non-string item. An empty
// array gives an empty list, which callers accept.
std::optional<std::vector<std::string>> string_list(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_array()) {
        return std::nullopt;
    }
    std::vector<std::string> list;
    for (const Json& item : *found) {
        if (!item.is_string()) {
            return std::nullopt;
        }
        list.push_back(item.get<std::string>());
    }
    return list;
}

// Collects the grants and denials that one permission reference stands for.
std::expected<void, std::string> expand(const PermissionCatalog& catalog, const std::string& reference,
                                        std::vector<std::pair<std::string, const Permission*>>& out, int depth) {
    // rfind splits at the last colon, so module names that contain colons work:
    // "shell:window:default" gives module "shell:window" and name "default". A reference with no
    // colon is rejected, and so is nesting deeper than eight levels, which stops default sets that
    // name each other from recursing forever.
    const std::size_t colon = reference.rfind(':');
    if (colon == std::string::npos || depth > 8) {
        return std::unexpected(capability_error("permission \u00ab\u00a0" + reference + "\u00a0\u00bb inconnue"));
    }
    const std::string module_name = reference.substr(0, colon);
    const std::string name = reference.substr(colon + 1);
    const PermissionModule* module = catalog.find(module_name);
    if (module == nullptr) {
        return std::unexpected(capability_error("module \u00ab\u00a0" + module_name + "\u00a0\u00bb inconnu"));
    }
    // "shell:default" walks the umbrella's entries, such as "shell:app:default", and each of those
    // walks the allow- identifiers of its own module.
    if (name == "default") {
        for (const std::string& entry : module->default_set) {
            // An entry with a module of its own names another module's set or permission.
            const std::string nested = entry.find(':') == std::string::npos ? module_name + ":" + entry : entry;
            // The first failing entry stops the expansion. Entries already appended to out stay
            // there, but resolve_grants discards them along with the error.
            auto expanded = expand(catalog, nested, out, depth + 1);
            if (!expanded) {
                return expanded;
            }
        }
        return {};
    }
    // Otherwise the name must equal a permission identifier exactly, such as "allow-listen" or
    // "deny-listen".
    const auto permission = std::find_if(module->permissions.begin(), module->permissions.end(),
                                         [&](const Permission& candidate) { return candidate.identifier == name; });
    if (permission == module->permissions.end()) {
        return std::unexpected(capability_error("permission \u00ab\u00a0" + reference + "\u00a0\u00bb inconnue"));
    }
    // The pointer refers into the catalogue, so it stays valid only while the catalogue is
    // unchanged; resolve_grants copies what it needs before returning.
    out.emplace_back(module_name, &*permission);
    return {};
}

// stable_sort compares the module strings and then the command strings lexicographically, and
// keeps capability order among equal pairs, so the grant kept for a command is the one from the
// earliest capability. The context is not part of the sort key but is required for merging.
void sort_unique(std::vector<CommandGrant>& grants) {
    std::stable_sort(grants.begin(), grants.end(), [](const CommandGrant& a, const CommandGrant& b) {
        return std::tie(a.module, a.command) < std::tie(b.module, b.command);
    });
    // One grant per command: the window patterns of later capabilities join the first grant.
    std::vector<CommandGrant> merged;
    for (CommandGrant& grant : grants) {
        if (!merged.empty() && merged.back().module == grant.module && merged.back().command == grant.command &&
            merged.back().context == grant.context) {
            // Patterns are compared by their source text, so the same glob from two capabilities
            // is kept once.
            for (WindowPattern& pattern : grant.windows) {
                const bool known = std::any_of(merged.back().windows.begin(), merged.back().windows.end(),
                                               [&](const WindowPattern& p) { return p.text() == pattern.text(); });
                if (!known) {
                    merged.back().windows.push_back(std::move(pattern));
                }
            }
            continue;
        }
        merged.push_back(std::move(grant));
    }
    grants = std::move(merged);
}

} // namespace

std::expected<Capability, std::string> parse_capability(std::string_view source) {
    // With exceptions disabled, the parse overload returns a discarded value on malformed text.
    const Json root = Json::parse(source, nullptr, false);
    if (root.is_discarded() || !root.is_object()) {
        return std::unexpected(capability_error("texte illisible"));
    }
    Capability capability;
    const auto identifier = root.find("identifier");
    if (identifier == root.end() || !identifier->is_string()) {
        return std::unexpected(capability_error("identifiant absent"));
    }
    capability.identifier = identifier->get<std::string>();
    auto windows = string_list(root, "windows");
    auto webviews = string_list(root, "webviews");
    auto remote = string_list(root, "remote");
    auto permissions = string_list(root, "permissions");
    const auto local = root.find("local");
    // All five fields are required: four string arrays and the boolean local. A missing or
    // mistyped field reports the capability's identifier as the error detail.
    if (!windows || !webviews || !remote || !permissions || local == root.end() || !local->is_boolean()) {
        return std::unexpected(capability_error(capability.identifier));
    }
    if (!remote->empty()) {
        return std::unexpected(capability_error("adresses distantes non prises en charge"));
    }
    capability.windows = std::move(*windows);
    capability.webviews = std::move(*webviews);
    capability.local = local->get<bool>();
    capability.permissions = std::move(*permissions);
    return capability;
}

std::expected<ResolvedGrants, std::string> resolve_grants(const PermissionCatalog& catalog,
                                                          const std::vector<Capability>& capabilities) {
    ResolvedGrants resolved;
    for (const Capability& capability : capabilities) {
        if (!capability.local) {
            // Without local pages and without remote patterns, the capability grants nothing.
            continue;
        }
        // Both lists are compiled once per capability, and the first glob that fails to compile
        // fails the whole resolution, not just this capability.
        std::vector<WindowPattern> windows;
        std::vector<WindowPattern> webviews;
        for (const auto& [texts, patterns] : {std::pair{&capability.windows, &windows},
                                              std::pair{&capability.webviews, &webviews}}) {
            for (const std::string& text : *texts) {
                auto pattern = WindowPattern::compile(text);
                if (!pattern) {
                    return std::unexpected(pattern.error());
                }
                patterns->push_back(std::move(*pattern));
            }
        }
        // A capability with windows ["main"] and permissions ["shell:event:default"] expands here
        // to four permissions, giving four local grants on "shell:event", each with pattern
        // "main"; after sorting they read emit, emit-to, listen, unlisten.
        std::vector<std::pair<std::string, const Permission*>> permissions;
        for (const std::string& reference : capability.permissions) {
            auto expanded = expand(catalog, reference, permissions, 0);
            if (!expanded) {
                return std::unexpected(expanded.error());
            }
        }
        // Each grant gets its own copy of the compiled patterns. An allow permission sends the
        // grant to grants, a deny permission to denials.
        for (const auto& [module, permission] : permissions) {
            CommandGrant grant;
            grant.module = module;
            grant.command = permission->command;
            grant.context = PageOrigin::local;
            grant.windows = windows;
            grant.webviews = webviews;
            (permission->allow ? resolved.grants : resolved.denials).push_back(std::move(grant));
        }
    }
    // Merging happens after all capabilities are read, so grants for one command from different
    // capabilities end up as one grant with their window patterns combined.
    sort_unique(resolved.grants);
    sort_unique(resolved.denials);
    return resolved;
}

// A capability that fails to parse or resolve ends the process through fail, so a returned
// authority reflects every compiled capability.
PermissionAuthority build_permission_authority() {
    PermissionCatalog catalog = build_permission_catalog();
    std::vector<Capability> capabilities;
    for (std::string_view source : compiled_capabilities()) {
        auto capability = parse_capability(source);
        if (!capability) {
            fail(capability.error());
        }
        capabilities.push_back(std::move(*capability));
    }
    auto resolved = resolve_grants(catalog, capabilities);
    if (!resolved) {
        fail(resolved.error());
    }
    // Grants hold copies of module and command names rather than pointers into the catalogue, so
    // moving the catalogue here leaves them intact.
    return PermissionAuthority(std::move(catalog), std::move(resolved->grants), std::move(resolved->denials));
}

} // namespace kivo::context
