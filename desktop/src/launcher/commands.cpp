#include "launcher/commands.hpp"

#include "configuration/module.hpp"
#include "launcher/launcher_window.hpp"
#include "local/local_window.hpp"
#include "local/standalone.hpp"
#include "os/system.hpp"
#include "platform/platform_window.hpp"
#include "platform/policies.hpp"
#include "platform/update/install.hpp"
#include "runtime/async_runtime.hpp"
#include "state/app_state.hpp"
#include "state/server_address.hpp"
#include "text/characters.hpp"
#include "text/utf8.hpp"
#include "url/url.hpp"
#include "webshell/builder.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cassert>
#include <string_view>
#include <variant>
#include <vector>

namespace kivo {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* SETTINGS_UNAVAILABLE = "Réglages indisponibles.";
constexpr std::size_t REPLY_RESERVE = 128;
constexpr std::size_t MAX_LABEL_CODE_POINTS = 60;
constexpr std::size_t MAX_SERVERS = 12;
constexpr std::uint64_t CHECK_TIMEOUT_SECS = 5;
constexpr std::uint64_t PROBE_TIMEOUT_SECS = 10;

// ---- How a command is declared ------------------------------------------------------------------
//
// Every command is one row of the table `commands()` below: its name, the thread it runs on, the
// arguments it takes, its guard and its body. The preamble they share (`prepare_call`) reads the
// arguments and runs the guard before the body sees the call, so a body holds only its own work.

enum class Thread {
    // The main thread, inside dispatch_command.
    main,
    // As a task of the async runtime. The probing commands start there; their probe then waits on
    // the network loop, not on the worker.
    async_runtime,
};

enum class ArgumentType {
    // A string.
    text,
    // A string; null or absent give none.
    optional_text,
    // true or false.
    boolean,
};

struct ArgumentDeclaration {
    const char* name;
    ArgumentType type;
};

// Every command is refused outside the launcher window (require_settings_window); some also need
// the shared settings.
enum class Guard {
    launcher_window,
    launcher_window_and_settings,
};

// The values of a command's declared arguments, read and checked by the preamble.
class ArgumentValues {
public:
    using Value = std::variant<std::string, std::optional<std::string>, bool>;

    void add(std::string_view name, Value value) { m_values.emplace_back(name, std::move(value)); }

    // A body reads only the arguments its command declares, with their declared type.
    [[nodiscard]] const std::string& text(std::string_view name) const { return get<std::string>(name); }
    [[nodiscard]] const std::optional<std::string>& optional_text(std::string_view name) const {
        return get<std::optional<std::string>>(name);
    }
    [[nodiscard]] bool boolean(std::string_view name) const { return get<bool>(name); }

private:
    template <typename T>
    const T& get(std::string_view name) const {
        auto it = std::ranges::find(m_values, name, &std::pair<std::string_view, Value>::first);
        assert(it != m_values.end() && std::holds_alternative<T>(it->second));
        return std::get<T>(it->second);
    }

    std::vector<std::pair<std::string_view, Value>> m_values;
};

// A call that its preamble let through.
struct Call {
    webshell::App& app;
    ArgumentValues arguments;
    // Not null when the command's guard asks for the settings; null otherwise.
    std::shared_ptr<AppState> state;
};

using Responder = std::shared_ptr<webshell::CommandResponder>;
// A body whose answer is ready when it returns.
using AnswerNow = webshell::CommandResult (*)(const Call& call);
// A body that answers through the responder later, when its probe has ended.
using AnswerLater = void (*)(const Call& call, Responder responder);

struct CommandDeclaration {
    std::string_view name;
    Thread thread;
    // Read in this order; a command that declares none does not read its argument text at all.
    std::vector<ArgumentDeclaration> arguments;
    Guard guard;
    std::variant<AnswerNow, AnswerLater> body;
};

std::string invalid_argument(const char* name) {
    return std::string("Argument « ") + name + " » manquant ou invalide.";
}

std::expected<ArgumentValues::Value, std::string> read_argument(const json& object,
                                                                const ArgumentDeclaration& declared) {
    auto it = object.find(declared.name);
    const bool absent = it == object.end();
    switch (declared.type) {
    case ArgumentType::text:
        if (!absent && it->is_string()) {
            return it->get<std::string>();
        }
        break;
    case ArgumentType::optional_text:
        if (absent || it->is_null()) {
            return std::optional<std::string>();
        }
        if (it->is_string()) {
            return std::optional<std::string>(it->get<std::string>());
        }
        break;
    case ArgumentType::boolean:
        if (!absent && it->is_boolean()) {
            return it->get<bool>();
        }
        break;
    }
    return std::unexpected(invalid_argument(declared.name));
}

// The preamble of every command, whose first failure is the answer: the declared arguments (the
// text must be a JSON object; an empty text is an empty object), then the window guard, then the
// settings for the commands that need them.
std::expected<Call, std::string> prepare_call(const CommandDeclaration& command, webshell::App& app,
                                              const webshell::CommandRequest& request) {
    ArgumentValues arguments;
    if (!command.arguments.empty()) {
        auto object = json::parse(request.args.empty() ? std::string("{}") : request.args, nullptr, false);
        if (object.is_discarded() || !object.is_object()) {
            return std::unexpected(std::string("Arguments de commande invalides."));
        }
        for (const auto& declared : command.arguments) {
            auto value = read_argument(object, declared);
            if (!value) {
                return std::unexpected(value.error());
            }
            arguments.add(declared.name, std::move(*value));
        }
    }
    if (auto allowed = require_settings_window(request.window_label, request.page_url); !allowed) {
        return std::unexpected(allowed.error());
    }
    std::shared_ptr<AppState> state;
    if (command.guard == Guard::launcher_window_and_settings) {
        state = app.state<AppState>();
        if (state == nullptr) {
            return std::unexpected(std::string(SETTINGS_UNAVAILABLE));
        }
    }
    return Call{app, std::move(arguments), std::move(state)};
}

// ---- Replies ------------------------------------------------------------------------------------

ordered_json profile_json(const ServerProfile& profile) {
    ordered_json object;
    object["url"] = profile.url;
    object["label"] = profile.label;
    object["last_ok"] = profile.last_ok;
    object["last_latency_ms"] = profile.last_latency_ms;
    object["last_opened"] = profile.last_opened;
    return object;
}

ordered_json desktop_state_json(const DesktopState& state) {
    ordered_json object;
    object["active"] = state.active;
    object["auto_open"] = state.auto_open;
    auto servers = ordered_json::array();
    for (const auto& profile : state.servers) {
        servers.push_back(profile_json(profile));
    }
    object["servers"] = std::move(servers);
    object["version"] = state.version;
    object["os"] = state.os;
    object["platform_open"] = state.platform_open;
    object["local_available"] = state.local_available;
    object["local_open"] = state.local_open;
    return object;
}

// Compact JSON: no white space, only the quotation mark, the backslash and control characters
// escaped, other characters written as they are. Invalid UTF-8 is the only failure.
std::expected<void, std::string> dump_into(const ordered_json& value, std::string& buffer) {
    try {
        buffer += value.dump();
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
    return {};
}

webshell::CommandResult null_reply() {
    return std::string("null");
}

template <typename T>
webshell::CommandResult written(const T& value,
                                std::expected<void, std::string> (*writer)(const T&, std::string&)) {
    std::string buffer;
    buffer.reserve(REPLY_RESERVE);
    if (auto done = writer(value, buffer); !done) {
        return std::unexpected(done.error());
    }
    return buffer;
}

webshell::CommandResult result_of(const std::expected<void, std::string>& done) {
    if (!done) {
        return std::unexpected(done.error());
    }
    return null_reply();
}

// The options of the probes made by the commands: the deadline, and the trust anchors a test
// gives through LauncherProbeTrust.
ProbeOptions probe_options(webshell::App& app, std::uint64_t timeout_secs) {
    ProbeOptions options;
    options.deadline = std::chrono::seconds(timeout_secs);
    if (auto trust = app.state<LauncherProbeTrust>()) {
        options.trust_anchors_pem = trust->pem;
    }
    return options;
}

// ---- The commands' bodies: each runs once its preamble let the call through. --------------------

webshell::CommandResult desktop_state_command(const Call& call) {
    return command_state_response(desktop_state_snapshot(call.app, settings_snapshot(*call.state)));
}

void check_active_command(const Call& call, Responder responder) {
    auto address = current_server(settings_snapshot(*call.state).active);
    if (!address) {
        return responder->respond(std::unexpected(address.error()));
    }
    // The settings lock is not held during the probe.
    probe_discovery(*address, probe_options(call.app, CHECK_TIMEOUT_SECS),
                    [state = call.state, text = address->href(), responder](ProbeResult result) {
                        if (result.address_ok && result.web_ok && result.backend_ok) {
                            std::lock_guard lock(state->settings_mutex);
                            auto& servers = state->settings.servers;
                            auto it = std::ranges::find(servers, text, &ServerProfile::url);
                            if (it != servers.end()) {
                                it->last_ok = now_secs();
                                it->last_latency_ms = result.latency_ms;
                            }
                            // A failed stamp is never reported: the verdict is what the page asked for.
                            (void)save_settings(state->data_dir, state->settings);
                        }
                        responder->respond(probe_result_response(std::move(result)));
                    });
}

void probe_server_command(const Call& call, Responder responder) {
    auto address = normalize_server_address(call.arguments.text("address"));
    if (!address) {
        return responder->respond(std::unexpected(address.error()));
    }
    probe_discovery(*address, probe_options(call.app, PROBE_TIMEOUT_SECS), [responder](ProbeResult result) {
        responder->respond(probe_result_response(std::move(result)));
    });
}

// Whether a platform window exists. While one does, the active server is the one it shows and no
// command changes it: a server registered meanwhile waits (Settings::pending_active), and a
// removed active server stays active until that window closes (settle_active_server). Main
// thread: only the main thread creates "main", so a look taken there under the settings lock
// holds until the lock is released.
bool platform_window_open(webshell::App& app) {
    return app.window(PLATFORM_LABEL) != nullptr;
}

// The registration that follows a verified probe of save_server.
webshell::CommandResult register_server(webshell::App& app, AppState& state, const url::URL& address,
                                        const std::optional<std::string>& label_argument, ProbeResult result) {
    if (!(result.address_ok && result.web_ok && result.backend_ok)) {
        SaveServerReply reply{std::move(result), desktop_state_snapshot(app, settings_snapshot(state))};
        return written(reply, serialize_save_server_reply);
    }

    const auto text = address.href();
    auto label = text::trim_white_space(label_argument.value_or(std::string()));
    label = label.empty() ? server_display_label(address) : text::first_code_points(label, MAX_LABEL_CODE_POINTS);

    // The look at the platform window and the change happen together on the main thread, under
    // the settings lock, so that no platform window opens between them.
    auto registered = app.run_on_main([&]() -> std::expected<std::pair<Settings, bool>, std::string> {
        std::lock_guard lock(state.settings_mutex);
        auto& settings = state.settings;

        std::uint64_t last_opened = 0;
        if (auto it = std::ranges::find(settings.servers, text, &ServerProfile::url); it != settings.servers.end()) {
            last_opened = it->last_opened;
        }
        ServerProfile profile{text, label, now_secs(), result.latency_ms, last_opened};

        std::erase_if(settings.servers, [&](const ServerProfile& server) { return server.url == text; });
        settings.servers.insert(settings.servers.begin(), std::move(profile));
        if (settings.servers.size() > MAX_SERVERS) {
            settings.servers.resize(MAX_SERVERS);
        }
        if (platform_window_open(app) && settings.active != text) {
            settings.pending_active = text;
        } else {
            settings.active = text;
            settings.pending_active.clear();
        }
        const bool activated = settings.active == text;
        // A failed save is the answer; the registration stays in memory for the next save.
        if (auto saved = save_settings(state.data_dir, settings); !saved) {
            return std::unexpected(saved.error());
        }
        return std::pair{settings, activated};
    });
    if (!registered) {
        return std::unexpected(registered.error());
    }
    SaveServerReply reply{std::move(result), desktop_state_snapshot(app, registered->first), registered->second};
    return written(reply, serialize_save_server_reply);
}

void save_server_command(const Call& call, Responder responder) {
    auto address = normalize_server_address(call.arguments.text("address"));
    if (!address) {
        return responder->respond(std::unexpected(address.error()));
    }
    // Probed without holding the settings lock.
    probe_discovery(*address, probe_options(call.app, PROBE_TIMEOUT_SECS),
                    [&app = call.app, state = call.state, address = *address,
                     label = call.arguments.optional_text("label"), responder](ProbeResult result) {
                        responder->respond(register_server(app, *state, address, label, std::move(result)));
                    });
}

// The change of the live settings, saved under the settings lock; answers the new state.
template <typename Change>
webshell::CommandResult change_settings(const Call& call, Change change) {
    AppState& state = *call.state;
    Settings copy;
    {
        std::lock_guard lock(state.settings_mutex);
        if (auto changed = change(state.settings); !changed) {
            return std::unexpected(changed.error());
        }
        if (auto saved = save_settings(state.data_dir, state.settings); !saved) {
            return std::unexpected(saved.error());
        }
        copy = state.settings;
    }
    return command_state_response(desktop_state_snapshot(call.app, copy));
}

webshell::CommandResult select_server_command(const Call& call) {
    const auto& url = call.arguments.text("url");
    return change_settings(call, [&](Settings& settings) -> std::expected<void, std::string> {
        auto address = normalize_server_address(url);
        if (!address) {
            return std::unexpected(address.error());
        }
        auto text = address->href();
        if (std::ranges::find(settings.servers, text, &ServerProfile::url) == settings.servers.end()) {
            return std::unexpected(std::string(UNKNOWN_SERVER));
        }
        if (text != settings.active && platform_window_open(call.app)) {
            return std::unexpected(std::string(CLOSE_PLATFORM_FIRST));
        }
        settings.active = std::move(text);
        settings.pending_active.clear();
        return {};
    });
}

webshell::CommandResult remove_server_command(const Call& call) {
    const auto& url = call.arguments.text("url");
    return change_settings(call, [&](Settings& settings) -> std::expected<void, std::string> {
        // A text that does not normalize removes the entries stored under exactly that text.
        auto address = normalize_server_address(url);
        const std::string key = address ? address->href() : url;
        std::erase_if(settings.servers, [&](const ServerProfile& server) { return server.url == key; });
        if (settings.pending_active == key) {
            settings.pending_active.clear();
        }
        // The platform window keeps the server it shows until it closes.
        if (settings.active == key && !platform_window_open(call.app)) {
            settings.active = settings.servers.empty() ? std::string() : settings.servers.front().url;
        }
        return {};
    });
}

webshell::CommandResult set_auto_open_command(const Call& call) {
    const bool enabled = call.arguments.boolean("enabled");
    return change_settings(call, [&](Settings& settings) -> std::expected<void, std::string> {
        settings.auto_open = enabled;
        return {};
    });
}

webshell::CommandResult open_platform_command(const Call& call) {
    // Every row counts, also those this build does not show.
    const auto* page = find_menu_page(call.arguments.optional_text("target").value_or(std::string("home")));
    if (page == nullptr) {
        return std::unexpected(std::string(UNKNOWN_DESTINATION));
    }
    return result_of(open_platform_window(call.app, page->route));
}

webshell::CommandResult module_info_command(const Call&) {
    return written(module_info(), serialize_module_info);
}

webshell::CommandResult open_signup_command(const Call& call) {
    if (text::trim_white_space(PUBLIC_SERVER).empty()) {
        return std::unexpected(std::string(SIGNUP_UNAVAILABLE));
    }
    return result_of(open_platform_window(call.app, "/inscription/?outil=" + std::string(FLAVOR.id)));
}

webshell::CommandResult open_local_command(const Call& call) {
    return result_of(open_local_window(call.app, std::nullopt));
}

// ---- The table ----------------------------------------------------------------------------------

// The launcher page's commands, looked up by name.
const std::vector<CommandDeclaration>& commands() {
    using enum ArgumentType;
    static const std::vector<CommandDeclaration> table{
        {
            .name = "desktop_state",
            .thread = Thread::main,
            .arguments = {},
            .guard = Guard::launcher_window_and_settings,
            .body = desktop_state_command,
        },
        {
            .name = "check_active",
            .thread = Thread::async_runtime,
            .arguments = {},
            .guard = Guard::launcher_window_and_settings,
            .body = check_active_command,
        },
        {
            .name = "probe_server",
            .thread = Thread::async_runtime,
            .arguments = {{"address", text}},
            .guard = Guard::launcher_window,
            .body = probe_server_command,
        },
        {
            .name = "save_server",
            .thread = Thread::async_runtime,
            .arguments = {{"address", text}, {"label", optional_text}},
            .guard = Guard::launcher_window_and_settings,
            .body = save_server_command,
        },
        {
            .name = "select_server",
            .thread = Thread::main,
            .arguments = {{"url", text}},
            .guard = Guard::launcher_window_and_settings,
            .body = select_server_command,
        },
        {
            .name = "remove_server",
            .thread = Thread::main,
            .arguments = {{"url", text}},
            .guard = Guard::launcher_window_and_settings,
            .body = remove_server_command,
        },
        {
            .name = "set_auto_open",
            .thread = Thread::main,
            .arguments = {{"enabled", boolean}},
            .guard = Guard::launcher_window_and_settings,
            .body = set_auto_open_command,
        },
        {
            .name = "open_platform",
            .thread = Thread::main,
            .arguments = {{"target", optional_text}},
            .guard = Guard::launcher_window,
            .body = open_platform_command,
        },
        {
            .name = "module_info",
            .thread = Thread::main,
            .arguments = {},
            .guard = Guard::launcher_window,
            .body = module_info_command,
        },
        {
            .name = "open_signup",
            .thread = Thread::main,
            .arguments = {},
            .guard = Guard::launcher_window,
            .body = open_signup_command,
        },
        {
            .name = "open_local",
            .thread = Thread::main,
            .arguments = {},
            .guard = Guard::launcher_window,
            .body = open_local_command,
        },
    };
    return table;
}

// The preamble, then the body; on the thread the caller is on.
void run_command(const CommandDeclaration& command, webshell::App& app,
                 const webshell::CommandRequest& request, Responder responder) {
    auto call = prepare_call(command, app, request);
    if (!call) {
        return responder->respond(std::unexpected(call.error()));
    }
    if (const auto* answer_now = std::get_if<AnswerNow>(&command.body)) {
        responder->respond((*answer_now)(*call));
    } else {
        std::get<AnswerLater>(command.body)(*call, std::move(responder));
    }
}

} // namespace

std::expected<void, std::string> require_settings_window(const std::string& window_label,
                                                         const std::string& page_url) {
    if (window_label.empty() || page_url.empty()) {
        return std::unexpected(std::string(GUARD_WINDOW_UNAVAILABLE));
    }
    auto address = url::parse(page_url);
    if (!address) {
        return std::unexpected(std::string(GUARD_REFUSED));
    }
    // Only the shell answers its own scheme, so a page of that scheme is one of the launcher's
    // embedded files. NOTE: on this system the shell has no pseudo-host in another scheme: a page
    // of http://kivo-app.localhost would come from whatever listens on the loopback, so no host
    // alone admits a caller.
    if (address->scheme() == webshell::ASSET_SCHEME && window_label == LAUNCHER_LABEL) {
        return {};
    }
    return std::unexpected(std::string(GUARD_REFUSED));
}

DesktopState desktop_state_snapshot(webshell::App& app, const Settings& settings) {
    DesktopState state;
    state.active = settings.active;
    state.auto_open = settings.auto_open;
    state.servers = settings.servers;
    state.version = std::string(SHELL_VERSION);
    state.os = std::string(os::system_name());
    // The shell is asked on the main thread.
    app.run_on_main([&app, &state] {
        state.platform_open = app.window(PLATFORM_LABEL) != nullptr;
        state.local_open = app.window(LOCAL_LABEL) != nullptr;
        state.local_available = standalone_root(app).has_value();
    });
    return state;
}

std::expected<void, std::string> serialize_desktop_state(const DesktopState& state, std::string& buffer) {
    return dump_into(desktop_state_json(state), buffer);
}

std::expected<void, std::string> serialize_save_server_reply(const SaveServerReply& reply, std::string& buffer) {
    buffer += "{\"diagnostic\":";
    if (auto done = serialize_probe_result(reply.diagnostic, buffer); !done) {
        return done;
    }
    buffer += ",\"state\":";
    if (auto done = serialize_desktop_state(reply.state, buffer); !done) {
        return done;
    }
    buffer += reply.activated ? ",\"activated\":true}" : ",\"activated\":false}";
    return {};
}

std::expected<void, std::string> serialize_module_info(const ModuleInfo& info, std::string& buffer) {
    ordered_json object;
    object["name"] = info.name;
    object["start"] = info.start;
    auto pages = ordered_json::array();
    for (const auto& [key, label] : info.pages) {
        pages.push_back(ordered_json::array({key, label}));
    }
    object["pages"] = std::move(pages);
    object["open_server"] = info.open_server ? ordered_json(*info.open_server) : ordered_json(nullptr);
    return dump_into(object, buffer);
}

webshell::CommandResult command_state_response(const std::expected<DesktopState, std::string>& state) {
    if (!state) {
        return std::unexpected(state.error());
    }
    return written(*state, serialize_desktop_state);
}

ModuleInfo module_info() {
    ModuleInfo info;
    info.name = std::string(FLAVOR.product_name);
    info.start = std::string(find_menu_page("home")->route);
    for (const auto& page : MENU_PAGES) {
        if (std::ranges::find(FLAVOR.spaces, page.key) != FLAVOR.spaces.end()) {
            info.pages.emplace_back(std::string(page.key), std::string(page.label));
        }
    }
    if (!text::trim_white_space(PUBLIC_SERVER).empty()) {
        info.open_server = std::string(PUBLIC_SERVER);
    }
    return info;
}

bool filter_launcher_navigation(webshell::App& app, const std::string& url) {
    auto address = url::parse(url);
    if (!address) {
        return false;
    }
    if (address->pathname() == UPDATE_INSTALL_ROUTE) {
        spawn_update_install(app);
        return false;
    }
    // Only the shell's own scheme; see require_settings_window for why no host admits an address.
    return address->scheme() == webshell::ASSET_SCHEME;
}

bool dispatch_command(webshell::App& app, const webshell::CommandRequest& request,
                      std::shared_ptr<webshell::CommandResponder> responder) {
    const auto& table = commands();
    auto command = std::ranges::find(table, request.command, &CommandDeclaration::name);
    if (command == table.end()) {
        return false;
    }
    if (command->thread == Thread::main) {
        run_command(*command, app, request, std::move(responder));
    } else {
        async_runtime::spawn([&app, &command = *command, request, responder = std::move(responder)] {
            run_command(command, app, request, responder);
        });
    }
    return true;
}

} // namespace kivo
