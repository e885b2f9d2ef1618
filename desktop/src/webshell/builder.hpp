#pragma once
// The application builder: what the program registers before the shell builds the application
// (components, custom schemes, managed states, menu, command handler, setup hook), and the
// configuration the shell is built with.

#include "webshell/app.hpp"
#include "webshell/components.hpp"
#include "webshell/menu.hpp"

#include <map>
#include <optional>
#include <set>
#include <typeinfo>

namespace kivo::webshell {

// The shell's asset service answers its own scheme with this; path is the request's path.
using AssetService = std::function<SchemeResponse(const std::string& path)>;

// Whether a page may call a shell or component command: (module, command, window label, page
// origin). Any thread.
using PermissionCheck =
    std::function<bool(const std::string& module, const std::string& command, const std::string& window_label,
                       const std::string& origin)>;

// What the shell reads of the compiled configuration.
struct ShellConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    // The version the shell reports of itself.
    std::string shell_version;
    // The kind of installer that delivered the program ("deb", "msi", ...), when it says.
    std::optional<std::string> installer_kind;
    AssetService assets;
    // The page API scripts, core first; injected into every page of the shell's windows.
    std::vector<std::string> page_api_scripts;
    PermissionCheck allows;
    // Deep-link schemes the deep-link component registers.
    std::vector<std::string> deep_link_schemes;
    std::optional<RgbaImage> window_icon;
};

// The shell's own scheme, from which the launcher page is served.
inline constexpr const char* ASSET_SCHEME = "kivo-app";
inline constexpr const char* ASSET_ORIGIN = "kivo-app://localhost";

using MenuBuilder = std::function<std::expected<Menu, std::string>(App& app)>;
using MenuListener = std::function<void(App& app, const std::string& item_id)>;
using SetupHook = std::function<std::expected<void, std::string>(App& app)>;
// The system asks the program to end: on Linux the signals SIGTERM (the session ends, a shutdown,
// `kill`), SIGINT (Ctrl+C in a terminal) and SIGHUP (its terminal went away). Main thread.
using EndRequestHandler = std::function<void(App& app)>;

class Builder {
public:
    Builder& component(std::shared_ptr<Component> component);
    Builder& scheme(std::string name, SchemeHandler handler);
    // Stops reading request bodies of the scheme once they hold more than `max_bytes`: the handler
    // then sees the first max_bytes + 1 bytes, enough to refuse the request as too large, and a
    // page cannot make the program hold an unbounded body in memory.
    Builder& scheme_body_limit(const std::string& name, std::size_t max_bytes);
    // Hands the scheme's request bodies over as a stream (SchemeRequest::body_stream) as soon as
    // the request arrives, instead of the whole body once read; the body limit still ends the
    // stream one byte past it.
    Builder& scheme_streamed_bodies(const std::string& name);
    template <typename T>
    Builder& manage(std::shared_ptr<T> value) {
        m_registrations.push_back(std::string("state:") + typeid(T).name());
        m_states.emplace_back([value = std::move(value)](App& app) { app.manage<T>(value); });
        return *this;
    }
    Builder& menu(MenuBuilder builder);
    Builder& on_menu_event(MenuListener listener);
    Builder& command_handler(CommandHandler handler);
    Builder& setup(SetupHook hook);
    // Without a handler the shell exits with code 0 when the system asks.
    Builder& on_end_request(EndRequestHandler handler);

    // For the shells that build from it.
    [[nodiscard]] const std::vector<std::shared_ptr<Component>>& components() const { return m_components; }
    [[nodiscard]] const std::vector<std::pair<std::string, SchemeHandler>>& schemes() const { return m_schemes; }
    [[nodiscard]] std::optional<std::size_t> body_limit_of(const std::string& scheme) const;
    [[nodiscard]] bool streams_bodies_of(const std::string& scheme) const;
    void install_states(App& app) const;
    [[nodiscard]] const MenuBuilder& menu_builder() const { return m_menu_builder; }
    [[nodiscard]] const std::vector<MenuListener>& menu_listeners() const { return m_menu_listeners; }
    [[nodiscard]] const CommandHandler& commands() const { return m_command_handler; }
    [[nodiscard]] const SetupHook& setup_hook() const { return m_setup; }
    [[nodiscard]] const EndRequestHandler& end_request_handler() const { return m_end_request; }
    // Every registration in order, as "component:NAME", "scheme:NAME", "state:TYPE", "menu",
    // "menu-listener", "command-handler", "setup", "end-request".
    [[nodiscard]] const std::vector<std::string>& registrations() const { return m_registrations; }

private:
    std::vector<std::shared_ptr<Component>> m_components;
    std::vector<std::pair<std::string, SchemeHandler>> m_schemes;
    std::map<std::string, std::size_t> m_body_limits;
    std::set<std::string> m_streamed_bodies;
    std::vector<std::function<void(App&)>> m_states;
    MenuBuilder m_menu_builder;
    std::vector<MenuListener> m_menu_listeners;
    CommandHandler m_command_handler;
    SetupHook m_setup;
    EndRequestHandler m_end_request;
    std::vector<std::string> m_registrations;
};

// A built application, ready to run.
class Runner {
public:
    virtual ~Runner() = default;
    [[nodiscard]] virtual App& app() = 0;
    // Runs the event loop; the process ends inside it.
    [[noreturn]] virtual void run() = 0;
};

// Builds the application on this system's window shell (GTK 3 and WebKitGTK): event loop, menu,
// components in registration order. Main thread.
[[nodiscard]] std::expected<std::unique_ptr<Runner>, std::string> build_application(Builder builder,
                                                                                   ShellConfig config);

} // namespace kivo::webshell
