/*
 * Answers the launcher page's commands: each handler reads its JSON arguments, passes the
 * settings-window guard, then reads or changes the shared settings or opens a window, and replies
 * with compact JSON text or a French error sentence. dispatch_command routes by name. It answers
 * the plain commands at once on the calling thread and spawns the three probing ones onto the
 * async runtime, where probe_discovery completes them through their responder. Settings are read
 * and written only under AppState::settings_mutex, which is never held during a probe. Replies are
 * built from a copy of the settings taken under the lock, after the lock is released.
 */
#include "lib/commands.hpp"

#include "app_state.hpp"
#include "async_runtime.hpp"
#include "files/standalone.hpp"
#include "module.hpp"
#include "os/system.hpp"
#include "server_address.hpp"
#include "update/install.hpp"
#include "shell/launcher.hpp"
#include "shell/local_window.hpp"
#include "shell/platform_window.hpp"
#include "shell/policies.hpp"
#include "text/characters.hpp"
#include "text/utf8.hpp"
#include "url/url.hpp"
#include "webshell/builder.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace kivo {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The error sentence of every command that needs the shared AppState when the app has none
// registered.
constexpr const char* SETTINGS_UNAVAILABLE = "Réglages indisponibles.";
// Initial capacity of a reply buffer, so that small replies are written without reallocating.
constexpr std::size_t REPLY_RESERVE = 128;
// A user label longer than this is cut to its first 60 code points, not bytes, so a multi-byte
// character is never split.
constexpr std::size_t MAX_LABEL_CODE_POINTS = 60;
// The server list is kept newest first and cut to this many entries, so the oldest falls off the
// end.
constexpr std::size_t MAX_SERVERS = 12;
// check_active waits at most 5 seconds. probe_server and save_server wait 10.
constexpr std::uint64_t CHECK_TIMEOUT_SECS = 5;
constexpr std::uint64_t PROBE_TIMEOUT_SECS = 10;

// Builds the French error naming the offending argument, used for both an absent value and a value
// of the wrong JSON type.
std::string invalid_argument(const char* name) {
    return std::string("Argument « ") + name + " » manquant ou invalide.";
}

// The arguments of a call, already checked to be an object.
class Arguments {
public:
    // Owns the parsed object, so the accessors can be called after the request text is gone.
    explicit Arguments(json object) : m_object(std::move(object)) {}

    // Requires a JSON string. A number, a boolean or null under that name is refused just like an
    // absent key, with no conversion.
    [[nodiscard]] std::expected<std::string, std::string> text(const char* name) const {
        auto it = m_object.find(name);
        if (it == m_object.end() || !it->is_string()) {
            return std::unexpected(invalid_argument(name));
        }
        return it->get<std::string>();
    }

    // Absent and null give none.
    [[nodiscard]] std::expected<std::optional<std::string>, std::string> optional_text(const char* name) const {
        auto it = m_object.find(name);
        if (it == m_object.end() || it->is_null()) {
            return std::optional<std::string>();
        }
        // A present, non-null value of another type, such as 3 or false, is an error rather than
        // none.
        if (!it->is_string()) {
            return std::unexpected(invalid_argument(name));
        }
        return std::optional<std::string>(it->get<std::string>());
    }

    // Only JSON true or false is accepted. The string "true" or the number 1 is refused.
    [[nodiscard]] std::expected<bool, std::string> boolean(const char* name) const {
        auto it = m_object.find(name);
        if (it == m_object.end() || !it->is_boolean()) {
            return std::unexpected(invalid_argument(name));
        }
        return it->get<bool>();
    }

private:
    json m_object;
};

// An empty argument text counts as an empty object. Parsing runs with exceptions off, so malformed
// text comes back as a discarded value, and arrays or scalars are refused as well.
std::expected<Arguments, std::string> parse_arguments(const std::string& text) {
    auto object = json::parse(text.empty() ? std::string("{}") : text, nullptr, false);
    if (object.is_discarded() || !object.is_object()) {
        return std::unexpected(std::string("Arguments de commande invalides."));
    }
    return Arguments(std::move(object));
}

// ordered_json keeps the keys in insertion order, so every profile is written as url, label,
// last_ok, last_latency_ms, last_opened.
ordered_json profile_json(const ServerProfile& profile) {
    ordered_json object;
    object["url"] = profile.url;
    object["label"] = profile.label;
    object["last_ok"] = profile.last_ok;
    object["last_latency_ms"] = profile.last_latency_ms;
    object["last_opened"] = profile.last_opened;
    return object;
}

// The servers array follows the settings order, newest registration first. The key order is fixed
// by insertion.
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
        // Appends rather than replaces, so a caller can write several values into one buffer, as
        // serialize_save_server_reply does.
        buffer += value.dump();
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
    return {};
}

// May be null when no AppState is registered. Every caller checks before dereferencing.
std::shared_ptr<AppState> app_state(webshell::App& app) {
    return app.state<AppState>();
}

// The reply of a command that succeeded with nothing to return: the JSON literal null.
webshell::CommandResult null_reply() {
    return std::string("null");
}

// Runs the writer into a fresh buffer. On a writer error, the partly written buffer is dropped and
// only the error text is returned.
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

// Turns a void success into the null reply and passes an error text through unchanged.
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
    // Whole seconds become the probe's total deadline, for example 5 becomes 5000 ms.
    options.deadline = std::chrono::seconds(timeout_secs);
    // Only a test registers LauncherProbeTrust. Otherwise the PEM stays empty and the compiled-in
    // set is used.
    if (auto trust = app.state<LauncherProbeTrust>()) {
        options.trust_anchors_pem = trust->pem;
    }
    return options;
}

// ---- The commands. Each takes its arguments, then runs the guard, then works. -----------------

webshell::CommandResult desktop_state_command(webshell::App& app, const webshell::CommandRequest& request) {
    // The state is fetched first but checked only after the guard, so an unauthorised caller gets
    // the guard's refusal, never the settings error.
    auto state = app_state(app);
    if (auto allowed = require_settings_window(request.window_label, request.page_url); !allowed) {
        return std::unexpected(allowed.error());
    }
    if (state == nullptr) {
        return std::unexpected(std::string(SETTINGS_UNAVAILABLE));
    }
    return command_state_response(desktop_state_snapshot(app, settings_snapshot(*state)));
}

// The probing commands answer through their responder once their probe has ended: the probe
// waits on the network loop, and what follows it runs on a worker of the async runtime.
using Responder = std::shared_ptr<webshell::CommandResponder>;

void check_active_command(webshell::App& app, const webshell::CommandRequest& request, Responder responder) {
    auto state = app_state(app);
    if (auto allowed = require_settings_window(request.window_label, request.page_url); !allowed) {
        // Each early exit both answers and returns, since respond returns void.
        return responder->respond(std::unexpected(allowed.error()));
    }
    if (state == nullptr) {
        return responder->respond(std::unexpected(std::string(SETTINGS_UNAVAILABLE)));
    }
    // Reads the active server from a snapshot. The lock is released again before the probe starts.
    auto address = current_server(settings_snapshot(*state).active);
    if (!address) {
        return responder->respond(std::unexpected(address.error()));
    }
    // The settings lock is not held during the probe.
    probe_discovery(*address, probe_options(app, CHECK_TIMEOUT_SECS),
                    [state, text = address->href(), responder](ProbeResult result) {
                        // Only a fully successful verdict stamps the profile. A partial success
                        // leaves the stored profile untouched.
                        if (result.address_ok && result.web_ok && result.backend_ok) {
                            std::lock_guard lock(state->settings_mutex);
                            auto& servers = state->settings.servers;
                            // The entry is looked up again under the lock, because it may have
                            // been removed while the probe ran. In that case nothing is stamped,
                            // but the settings are still saved.
                            auto it = std::ranges::find(servers, text, &ServerProfile::url);
                            if (it != servers.end()) {
                                it->last_ok = now_secs();
                                it->last_latency_ms = result.latency_ms;
                            }
                            // A failed stamp is never reported: the verdict is what the page asked for.
                            (void)save_settings(state->data_dir, state->settings);
                        }
                        // Answered after the lock guard's scope has ended, so the lock is not held
                        // while replying.
                        responder->respond(probe_result_response(std::move(result)));
                    });
}

// Needs no settings: the address is probed and the verdict returned, and nothing is stored.
// Argument errors are reported before the guard runs.
void probe_server_command(webshell::App& app, const webshell::CommandRequest& request, Responder responder) {
    auto arguments = parse_arguments(request.args);
    if (!arguments) {
        return responder->respond(std::unexpected(arguments.error()));
    }
    auto address_text = arguments->text("address");
    if (!address_text) {
        return responder->respond(std::unexpected(address_text.error()));
    }
    if (auto allowed = require_settings_window(request.window_label, request.page_url); !allowed) {
        return responder->respond(std::unexpected(allowed.error()));
    }
    // The probed address is the normalized form, so the verdict's url can differ from the typed
    // text.
    auto address = normalize_server_address(*address_text);
    if (!address) {
        return responder->respond(std::unexpected(address.error()));
    }
    probe_discovery(*address, probe_options(app, PROBE_TIMEOUT_SECS), [responder](ProbeResult result) {
        responder->respond(probe_result_response(std::move(result)));
    });
}

// The registration that follows a verified probe of save_server.
webshell::CommandResult register_server(webshell::App& app, AppState& state, const url::URL& address,
                                        const std::optional<std::string>& label_argument, ProbeResult result) {
    // A failed probe is still a successful reply. It carries the diagnostic and the unchanged
    // state, so the page can show why nothing was saved.
    if (!(result.address_ok && result.web_ok && result.backend_ok)) {
        SaveServerReply reply{std::move(result), desktop_state_snapshot(app, settings_snapshot(state))};
        return written(reply, serialize_save_server_reply);
    }

    // Filled under the lock, so that the reply's snapshot is built after the lock is released.
    Settings copy;
    {
        std::lock_guard lock(state.settings_mutex);
        auto& settings = state.settings;
        const auto text = address.href();

        // Surrounding white space is trimmed first. An empty or blank label falls back to the
        // server's display label, so "  Bureau  " is stored as "Bureau".
        auto label = text::trim_white_space(label_argument.value_or(std::string()));
        label = label.empty() ? server_display_label(address) : text::first_code_points(label, MAX_LABEL_CODE_POINTS);

        // Re-registering an existing url keeps its last_opened time. A new server starts at 0.
        std::uint64_t last_opened = 0;
        if (auto it = std::ranges::find(settings.servers, text, &ServerProfile::url); it != settings.servers.end()) {
            last_opened = it->last_opened;
        }
        // last_ok is stamped now, with the latency just measured.
        ServerProfile profile{text, std::move(label), now_secs(), result.latency_ms, last_opened};

        // The old entry is removed before the new one goes to the front. A server saved again
        // therefore moves to the top and never appears twice.
        std::erase_if(settings.servers, [&](const ServerProfile& server) { return server.url == text; });
        settings.servers.insert(settings.servers.begin(), std::move(profile));
        // Drops from the end, so with 12 entries already stored, saving a new server discards the
        // oldest.
        if (settings.servers.size() > MAX_SERVERS) {
            settings.servers.resize(MAX_SERVERS);
        }
        // The newly saved server always becomes the active one.
        settings.active = text;
        // A failed save is the answer; the registration stays in memory for the next save.
        if (auto saved = save_settings(state.data_dir, settings); !saved) {
            return std::unexpected(saved.error());
        }
        copy = settings;
    }
    SaveServerReply reply{std::move(result), desktop_state_snapshot(app, copy)};
    return written(reply, serialize_save_server_reply);
}

// The label is validated before the guard. A non-string label is refused even when the page is
// allowed.
void save_server_command(webshell::App& app, const webshell::CommandRequest& request, Responder responder) {
    auto state = app_state(app);
    auto arguments = parse_arguments(request.args);
    if (!arguments) {
        return responder->respond(std::unexpected(arguments.error()));
    }
    auto address_text = arguments->text("address");
    if (!address_text) {
        return responder->respond(std::unexpected(address_text.error()));
    }
    auto label_argument = arguments->optional_text("label");
    if (!label_argument) {
        return responder->respond(std::unexpected(label_argument.error()));
    }
    if (auto allowed = require_settings_window(request.window_label, request.page_url); !allowed) {
        return responder->respond(std::unexpected(allowed.error()));
    }
    if (state == nullptr) {
        return responder->respond(std::unexpected(std::string(SETTINGS_UNAVAILABLE)));
    }
    auto address = normalize_server_address(*address_text);
    if (!address) {
        return responder->respond(std::unexpected(address.error()));
    }
    // Probed without holding the settings lock.
    probe_discovery(*address, probe_options(app, PROBE_TIMEOUT_SECS),
                    [&app, state, address = *address, label = *label_argument, responder](ProbeResult result) {
                        responder->respond(register_server(app, *state, address, label, std::move(result)));
                    });
}

// The guard, then the change of the live settings, saved under the settings lock; answers the new
// state.
template <typename Change>
webshell::CommandResult guarded_settings_change(webshell::App& app, const webshell::CommandRequest& request,
                                                Change change) {
    if (auto allowed = require_settings_window(request.window_label, request.page_url); !allowed) {
        return std::unexpected(allowed.error());
    }
    auto shared_state = app_state(app);
    if (shared_state == nullptr) {
        return std::unexpected(std::string(SETTINGS_UNAVAILABLE));
    }
    AppState& state = *shared_state;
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
    return command_state_response(desktop_state_snapshot(app, copy));
}

// Changes nothing but the active server.
webshell::CommandResult select_server_command(webshell::App& app, const webshell::CommandRequest& request) {
    auto arguments = parse_arguments(request.args);
    if (!arguments) {
        return std::unexpected(arguments.error());
    }
    auto url = arguments->text("url");
    if (!url) {
        return std::unexpected(url.error());
    }
    return guarded_settings_change(app, request, [&](Settings& settings) -> std::expected<void, std::string> {
        // The argument is normalized inside the lock so that it is compared in the same href form
        // as the stored urls.
        auto address = normalize_server_address(*url);
        if (!address) {
            return std::unexpected(address.error());
        }
        auto text = address->href();
        // Only a registered server can become active. Any other address gives UNKNOWN_SERVER and
        // nothing is saved.
        if (std::ranges::find(settings.servers, text, &ServerProfile::url) == settings.servers.end()) {
            return std::unexpected(std::string(UNKNOWN_SERVER));
        }
        settings.active = std::move(text);
        return {};
    });
}

webshell::CommandResult remove_server_command(webshell::App& app, const webshell::CommandRequest& request) {
    auto arguments = parse_arguments(request.args);
    if (!arguments) {
        return std::unexpected(arguments.error());
    }
    auto url = arguments->text("url");
    if (!url) {
        return std::unexpected(url.error());
    }
    return guarded_settings_change(app, request, [&](Settings& settings) -> std::expected<void, std::string> {
        // A text that does not normalize removes the entries stored under exactly that text.
        auto address = normalize_server_address(*url);
        const std::string key = address ? address->href() : *url;
        std::erase_if(settings.servers, [&](const ServerProfile& server) { return server.url == key; });
        // When the active server is removed, the first remaining one becomes active, or the empty
        // text if none is left. For example, with [A, B] and A active, removing A makes B active.
        if (settings.active == key) {
            settings.active = settings.servers.empty() ? std::string() : settings.servers.front().url;
        }
        // Removing an unknown url succeeds and still saves the unchanged settings.
        return {};
    });
}

webshell::CommandResult set_auto_open_command(webshell::App& app, const webshell::CommandRequest& request) {
    auto arguments = parse_arguments(request.args);
    if (!arguments) {
        return std::unexpected(arguments.error());
    }
    auto enabled = arguments->boolean("enabled");
    if (!enabled) {
        return std::unexpected(enabled.error());
    }
    return guarded_settings_change(app, request, [&](Settings& settings) -> std::expected<void, std::string> {
        // Stores the flag as given. Nothing is opened here.
        settings.auto_open = *enabled;
        return {};
    });
}

webshell::CommandResult open_platform_command(webshell::App& app, const webshell::CommandRequest& request) {
    auto arguments = parse_arguments(request.args);
    if (!arguments) {
        return std::unexpected(arguments.error());
    }
    // An absent or null target opens the home page.
    auto target = arguments->optional_text("target");
    if (!target) {
        return std::unexpected(target.error());
    }
    if (auto allowed = require_settings_window(request.window_label, request.page_url); !allowed) {
        return std::unexpected(allowed.error());
    }
    // Every row counts, also those this build does not show.
    const auto* page = find_menu_page(target->value_or(std::string("home")));
    if (page == nullptr) {
        return std::unexpected(std::string(UNKNOWN_DESTINATION));
    }
    // Opens or shows the platform window on the route of the page found.
    return result_of(open_platform_window(app, page->route));
}

// Uses no app state, so it works even when no settings are loaded.
webshell::CommandResult module_info_command(const webshell::CommandRequest& request) {
    if (auto allowed = require_settings_window(request.window_label, request.page_url); !allowed) {
        return std::unexpected(allowed.error());
    }
    return written(module_info(), serialize_module_info);
}

webshell::CommandResult open_signup_command(webshell::App& app, const webshell::CommandRequest& request) {
    if (auto allowed = require_settings_window(request.window_label, request.page_url); !allowed) {
        return std::unexpected(allowed.error());
    }
    // A blank PUBLIC_SERVER means signup cannot be offered, and no window is opened.
    if (text::trim_white_space(PUBLIC_SERVER).empty()) {
        return std::unexpected(std::string(SIGNUP_UNAVAILABLE));
    }
    // The signup route carries this build's flavor id as its query value.
    return result_of(open_platform_window(app, "/inscription/?outil=" + std::string(FLAVOR.id)));
}

webshell::CommandResult open_local_command(webshell::App& app, const webshell::CommandRequest& request) {
    if (auto allowed = require_settings_window(request.window_label, request.page_url); !allowed) {
        return std::unexpected(allowed.error());
    }
    // Passes no value as the window's argument.
    return result_of(open_local_window(app, std::nullopt));
}

// The probing commands start on a worker of the async runtime; their probe then waits on the
// network loop, not on the worker.
void run_as_task(webshell::App& app, const webshell::CommandRequest& request, Responder responder,
                 void (*command)(webshell::App&, const webshell::CommandRequest&, Responder)) {
    // The request is copied into the task because the caller's request may end before the task
    // runs. The responder is moved in. app is captured by reference.
    async_runtime::spawn([&app, request, responder = std::move(responder), command] {
        command(app, request, responder);
    });
}

} // namespace

// Both a window label and a page url are required. Then both the asset scheme and the launcher's
// label must match. A launcher window showing a page of another scheme is refused, and so is
// another window on an asset page.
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

// Copies the settings given, usually a copy taken under the lock, and adds the shell version and
// system name.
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

// Written by hand as {"diagnostic":…,"state":…} so that the two serializers can be reused. On a
// failure the buffer holds partial text, which written discards.
std::expected<void, std::string> serialize_save_server_reply(const SaveServerReply& reply, std::string& buffer) {
    buffer += "{\"diagnostic\":";
    if (auto done = serialize_probe_result(reply.diagnostic, buffer); !done) {
        return done;
    }
    buffer += ",\"state\":";
    if (auto done = serialize_desktop_state(reply.state, buffer); !done) {
        return done;
    }
    buffer += '}';
    return {};
}

// Pages are written as [key, label] pairs in list order. open_server is JSON null when the build
// has no public server.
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

// A failed snapshot passes its error through. Otherwise the state is serialized as the reply.
webshell::CommandResult command_state_response(const std::expected<DesktopState, std::string>& state) {
    if (!state) {
        return std::unexpected(state.error());
    }
    return written(*state, serialize_desktop_state);
}

ModuleInfo module_info() {
    ModuleInfo info;
    info.name = std::string(FLAVOR.product_name);
    // The start route is always the home page's route.
    info.start = std::string(find_menu_page("home")->route);
    // Pages keep MENU_PAGES order, but only those whose key is among the flavor's spaces are
    // listed.
    for (const auto& page : MENU_PAGES) {
        if (std::ranges::find(FLAVOR.spaces, page.key) != FLAVOR.spaces.end()) {
            info.pages.emplace_back(std::string(page.key), std::string(page.label));
        }
    }
    // A blank PUBLIC_SERVER leaves open_server empty, so it is written as null.
    if (!text::trim_white_space(PUBLIC_SERVER).empty()) {
        info.open_server = std::string(PUBLIC_SERVER);
    }
    return info;
}

// Decides whether the launcher may navigate to the url. Unparsable text is refused.
bool filter_launcher_navigation(webshell::App& app, const std::string& url) {
    auto address = url::parse(url);
    if (!address) {
        return false;
    }
    // The update route starts the install and cancels the navigation, whatever the url's scheme,
    // because it is checked before the scheme.
    if (address->pathname() == UPDATE_INSTALL_ROUTE) {
        spawn_update_install(app);
        return false;
    }
    // Only the shell's own scheme; see require_settings_window for why no host admits an address.
    return address->scheme() == webshell::ASSET_SCHEME;
}

// Returns false without answering for an unknown name. Otherwise each request gets exactly one
// answer: at once for the plain commands, or later from a task for check_active, probe_server and
// save_server.
bool dispatch_command(webshell::App& app, const webshell::CommandRequest& request,
                      std::shared_ptr<webshell::CommandResponder> responder) {
    const auto& name = request.command;
    if (name == "check_active") {
        run_as_task(app, request, std::move(responder), check_active_command);
    } else if (name == "probe_server") {
        run_as_task(app, request, std::move(responder), probe_server_command);
    } else if (name == "save_server") {
        run_as_task(app, request, std::move(responder), save_server_command);
    } else if (name == "desktop_state") {
        responder->respond(desktop_state_command(app, request));
    } else if (name == "select_server") {
        responder->respond(select_server_command(app, request));
    } else if (name == "remove_server") {
        responder->respond(remove_server_command(app, request));
    } else if (name == "set_auto_open") {
        responder->respond(set_auto_open_command(app, request));
    } else if (name == "open_platform") {
        responder->respond(open_platform_command(app, request));
    } else if (name == "module_info") {
        responder->respond(module_info_command(request));
    } else if (name == "open_signup") {
        responder->respond(open_signup_command(app, request));
    } else if (name == "open_local") {
        responder->respond(open_local_command(app, request));
    } else {
        return false;
    }
    return true;
}

} // namespace kivo
