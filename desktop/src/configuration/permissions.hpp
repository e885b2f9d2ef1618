#pragma once
// The compiled permission data of the window shell: the catalogue of every command permission of
// the shell's modules and components, and the command grants resolved from the launcher window's
// capability. The data is built once and never changes; every query may run on any thread.

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::context {

// Whether a page is one of the program's own pages or a remote address.
enum class PageOrigin { local, remote };

// One permission: "allow-" or "deny-" and the command's name.
struct Permission {
    std::string identifier;
    std::string command;
    bool allow = true;
};

// One module of the catalogue.
struct PermissionModule {
    std::vector<Permission> permissions;
    // The default set ("default"): permission identifiers of this module, or for the umbrella
    // module the identifiers of other modules' default sets ("shell:window:default").
    std::vector<std::string> default_set;
};

// The module names of the catalogue: the umbrella module, the nine core modules, the three
// components.
inline constexpr std::string_view SHELL_UMBRELLA_MODULE = "shell";
inline constexpr std::string_view APP_MODULE = "shell:app";
inline constexpr std::string_view EVENT_MODULE = "shell:event";
inline constexpr std::string_view IMAGE_MODULE = "shell:image";
inline constexpr std::string_view MENU_MODULE = "shell:menu";
inline constexpr std::string_view PATH_MODULE = "shell:path";
inline constexpr std::string_view RESOURCES_MODULE = "shell:resources";
inline constexpr std::string_view TRAY_MODULE = "shell:tray";
inline constexpr std::string_view WEBVIEW_MODULE = "shell:webview";
inline constexpr std::string_view WINDOW_MODULE = "shell:window";
inline constexpr std::string_view DEEP_LINK_MODULE = "deep-link";
inline constexpr std::string_view NOTIFICATION_MODULE = "notification";
inline constexpr std::string_view UPDATER_MODULE = "updater";

// The catalogue, kept in the order in which it is built (umbrella first, then the core modules,
// then the components).
class PermissionCatalog {
public:
    void add_module(std::string name, PermissionModule module);

    [[nodiscard]] const PermissionModule* find(std::string_view module) const;
    [[nodiscard]] const std::vector<std::pair<std::string, PermissionModule>>& modules() const { return m_modules; }
    [[nodiscard]] std::size_t permission_count() const;

private:
    std::vector<std::pair<std::string, PermissionModule>> m_modules;
};

// A glob pattern over window labels ("*" any run of characters, "?" one character, "\" escapes
// the next character), compiled once.
class WindowPattern {
public:
    [[nodiscard]] static std::expected<WindowPattern, std::string> compile(std::string_view pattern);
    [[nodiscard]] bool matches(std::string_view label) const;
    [[nodiscard]] const std::string& text() const { return m_text; }

private:
    enum class TokenKind { literal, any_one, any_run };
    struct Token {
        TokenKind kind;
        char literal;
    };
    std::string m_text;
    std::vector<Token> m_tokens;
};

// One command that the capability allows.
struct CommandGrant {
    std::string module;
    std::string command;
    // Local grants only match the program's own pages.
    PageOrigin context = PageOrigin::local;
    std::vector<WindowPattern> windows;
    std::vector<WindowPattern> webviews;
};

// What the shell checks every page call of a shell or component command against.
class PermissionAuthority {
public:
    PermissionAuthority(PermissionCatalog catalog, std::vector<CommandGrant> grants,
                        std::vector<CommandGrant> denials = {});

    // Whether a page of this origin in the window of this label may call the command. Denials
    // (none in this data) win; otherwise a grant must name the command, match the window label
    // with one of its patterns, and match the page's origin.
    [[nodiscard]] bool allows(std::string_view module, std::string_view command, std::string_view window_label,
                              PageOrigin origin) const;

    // The commands of the module that some grant names, in command order (for the page API's routing).
    [[nodiscard]] std::vector<std::string> granted_commands(std::string_view module) const;

    [[nodiscard]] const PermissionCatalog& catalog() const { return m_catalog; }
    // Ordered by module (catalogue order) and command name.
    [[nodiscard]] const std::vector<CommandGrant>& grants() const { return m_grants; }

private:
    PermissionCatalog m_catalog;
    std::vector<CommandGrant> m_grants;
    // Commands refused even where a grant matches; the launcher capability denies nothing.
    std::vector<CommandGrant> m_denials;
};

// The catalogue of the shell's nine core modules and its three components.
[[nodiscard]] PermissionCatalog build_permission_catalog();

// A capability of the configuration sources (config/capabilities/*.json): which windows and pages
// get which permissions.
struct Capability {
    std::string identifier;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    // Whether the program's own pages get the permissions (remote address patterns are not supported).
    bool local = true;
    // "<module>:default" (a default set, which may name other default sets), or
    // "<module>:allow-<command>" and "<module>:deny-<command>".
    std::vector<std::string> permissions;
};

[[nodiscard]] std::expected<Capability, std::string> parse_capability(std::string_view source);

struct ResolvedGrants {
    // Ordered by module and command name, one per command.
    std::vector<CommandGrant> grants;
    std::vector<CommandGrant> denials;
};

// Resolves the capabilities against the catalogue; an unknown module or permission, or a window
// pattern that does not compile, is an error.
[[nodiscard]] std::expected<ResolvedGrants, std::string> resolve_grants(const PermissionCatalog& catalog,
                                                                       const std::vector<Capability>& capabilities);

// The catalogue and the grants of the compiled capabilities; ends the process when the compiled
// capabilities do not resolve.
[[nodiscard]] PermissionAuthority build_permission_authority();

} // namespace kivo::context
