/*
 * Routes a page's command call. handle_page_call splits the name at its first "|" and sends a name
 * without one to the program's own handler. For a module command it checks config.allows with the
 * calling window's label and the page origin from origin_of. It then reads the arguments as a JSON
 * object and passes the call through shell_command to one function per module. Each function
 * answers JSON text on success or a French error message.
 */
#include "webshell/page_commands.hpp"

#include <nlohmann/json.hpp>

namespace kivo::webshell {

namespace {

using nlohmann::json;

// Both messages quote the call as "module|command", the way the page wrote it.
std::string refused(const std::string& module, const std::string& command) {
    return "La commande « " + module + "|" + command + " » n’est pas permise à cette page.";
}

std::string unsupported(const std::string& module, const std::string& command) {
    return "La commande « " + module + "|" + command + " » n’est pas prise en charge par cette application.";
}

// The window a window command is about: "label" in the arguments, else the calling window.
std::expected<std::shared_ptr<Window>, std::string> target_window(App& app, const json& args,
                                                                  const std::string& caller) {
    // Without a string "label" (missing, or a number), the target is the caller's own window. A
    // label that names no window is an error, with no fallback to the caller.
    std::string label = caller;
    if (args.contains("label") && args["label"].is_string()) {
        label = args["label"].get<std::string>();
    }
    auto window = app.window(label);
    if (window == nullptr) {
        return std::unexpected("La fenêtre « " + label + " » n’existe pas.");
    }
    return window;
}

// Serialises any value nlohmann::json can convert, so a true answer becomes "true" and a title
// becomes a quoted JSON string. An error passes through unchanged.
template <typename T>
CommandResult reply(const std::expected<T, std::string>& value) {
    if (!value) {
        return std::unexpected(value.error());
    }
    return json(*value).dump();
}

CommandResult size_reply(const std::expected<PhysicalSize, std::string>& size) {
    if (!size) {
        return std::unexpected(size.error());
    }
    // Default nlohmann objects sort their keys, so an 800 by 600 size goes out as
    // {"height":600,"width":800}.
    return json{{"width", size->width}, {"height", size->height}}.dump();
}

CommandResult position_reply(const std::expected<PhysicalPosition, std::string>& position) {
    if (!position) {
        return std::unexpected(position.error());
    }
    return json{{"x", position->x}, {"y", position->y}}.dump();
}

CommandResult window_command(App& app, const std::string& command, const json& args, const std::string& caller) {
    // Listing windows needs no target, so it is answered before the label lookup, which would fail
    // for an unknown label.
    if (command == "get-all-windows") {
        json labels = json::array();
        for (const auto& window : app.windows()) {
            labels.push_back(window->label());
        }
        return labels.dump();
    }
    auto window = target_window(app, args, caller);
    if (!window) {
        return std::unexpected(window.error());
    }
    auto& w = **window;
    if (command == "get-title") {
        return reply(w.title());
    }
    if (command == "get-inner-size") {
        return size_reply(w.inner_size());
    }
    if (command == "get-outer-size") {
        return size_reply(w.outer_size());
    }
    if (command == "get-inner-position" || command == "get-outer-position") {
        return position_reply(w.outer_position());
    }
    if (command == "get-scale-factor") {
        return reply(w.scale_factor());
    }
    if (command == "is-visible") {
        return reply(w.is_visible());
    }
    if (command == "is-focused") {
        return reply(w.is_focused());
    }
    if (command == "is-maximized") {
        return reply(w.is_maximized());
    }
    if (command == "is-minimized") {
        return reply(w.is_minimized());
    }
    if (command == "is-fullscreen") {
        return reply(w.is_fullscreen());
    }
    // The shell never changes these properties of its windows.
    if (command == "is-decorated" || command == "is-resizable" || command == "is-maximizable" ||
        command == "is-minimizable" || command == "is-closable" || command == "is-enabled") {
        return json(true).dump();
    }
    if (command == "is-always-on-top") {
        return json(false).dump();
    }
    // Any query not listed above ends here, including every command that would change a window.
    return std::unexpected(unsupported("shell:window", command));
}

CommandResult app_command(App& app, const ShellConfig& config, const std::string& command) {
    if (command == "get-name") {
        return json(app.product_name()).dump();
    }
    if (command == "get-version") {
        return json(app.version()).dump();
    }
    if (command == "get-identifier") {
        return json(app.identifier()).dump();
    }
    if (command == "get-shell-version") {
        return json(config.shell_version).dump();
    }
    if (command == "get-installer-kind") {
        // A missing installer kind answers JSON null rather than an error.
        return config.installer_kind ? json(*config.installer_kind).dump() : json(nullptr).dump();
    }
    if (command == "supports-multiple-windows") {
        return json(true).dump();
    }
    return std::unexpected(unsupported("shell:app", command));
}

CommandResult path_command(App& app, const std::string& command, const json& args) {
    if (command != "resolve-directory") {
        return std::unexpected(unsupported("shell:path", command));
    }
    // Only these five names map to folders. The match is exact and case-sensitive, so "AppData" is
    // unknown.
    static const std::pair<const char*, Folder> folders[] = {
        {"appData", Folder::AppData},     {"resource", Folder::Resources}, {"download", Folder::Downloads},
        {"document", Folder::Documents}, {"temp", Folder::Temporary},
    };
    // A missing or non-string "directory" becomes the empty name. It matches no key and reaches
    // the unknown-folder error.
    std::string name = args.contains("directory") && args["directory"].is_string() ? args["directory"].get<std::string>()
                                                                                 : std::string();
    for (const auto& [key, folder] : folders) {
        if (name == key) {
            return reply(app.folder(folder));
        }
    }
    return std::unexpected("Dossier inconnu : « " + name + " ».");
}

CommandResult event_command(App& app, const std::string& command, const json& args, const std::string& caller) {
    // This check runs before the command name is looked at. An unknown command sent without an
    // event therefore gets the missing-name error, not the unsupported one.
    if (!args.contains("event") || !args["event"].is_string() || args["event"].get<std::string>().empty()) {
        return std::unexpected(std::string("Nom d’évènement manquant."));
    }
    auto event = args["event"].get<std::string>();
    if (command == "listen") {
        // Listeners are registered under the caller's window label, so unlisten must come from the
        // same window to remove them.
        app.listen_from_page(caller, event);
        return json(nullptr).dump();
    }
    if (command == "unlisten") {
        app.unlisten_from_page(caller, event);
        return json(nullptr).dump();
    }
    if (command == "emit") {
        // The payload is serialised again as JSON text. A missing payload sends "null", so the
        // emitted text is always JSON.
        app.emit(event, args.contains("payload") ? args["payload"].dump() : std::string("null"));
        return json(nullptr).dump();
    }
    return std::unexpected(unsupported("shell:event", command));
}

CommandResult webview_command(App& app, const std::string& command) {
    if (command == "get-all-webviews") {
        json labels = json::array();
        // Webviews are listed by their windows' labels, one label per window.
        for (const auto& window : app.windows()) {
            labels.push_back(window->label());
        }
        return labels.dump();
    }
    return std::unexpected(unsupported("shell:webview", command));
}

CommandResult shell_command(App& app, const ShellConfig& config, const std::string& module,
                            const std::string& command, const json& args, const std::string& caller) {
    if (module == "shell:window") {
        return window_command(app, command, args, caller);
    }
    if (module == "shell:app") {
        return app_command(app, config, command);
    }
    if (module == "shell:path") {
        return path_command(app, command, args);
    }
    if (module == "shell:event") {
        return event_command(app, command, args, caller);
    }
    if (module == "shell:webview") {
        return webview_command(app, command);
    }
    return std::unexpected(unsupported(module, command));
}

} // namespace

std::string origin_of(const std::string& url) {
    auto scheme_end = url.find("://");
    // With no "://" (as in "about:blank") or an empty scheme, the origin is "null".
    if (scheme_end == std::string::npos || scheme_end == 0) {
        return "null";
    }
    auto rest = url.substr(scheme_end + 3);
    auto host_end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, host_end);
    if (auto at = authority.rfind('@'); at != std::string::npos) {
        authority = authority.substr(at + 1);
    }
    if (authority.empty()) {
        return "null";
    }
    std::string origin = url.substr(0, scheme_end) + "://" + authority;
    for (auto& c : origin) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return origin;
}

void handle_page_call(App& app, const ShellConfig& config, const CommandHandler& handler, const PageCall& call,
                      std::shared_ptr<CommandResponder> responder) {
    // Only the first "|" splits, so "a|b|c" is module "a" with command "b|c".
    auto bar = call.command.find('|');
    if (bar == std::string::npos) {
        // A program command with no handler set is answered with the fixed NO_COMMAND_HANDLER
        // message.
        if (!handler) {
            responder->respond(std::unexpected(std::string(NO_COMMAND_HANDLER)));
            return;
        }
        // Empty argument text becomes "{}", so the handler receives object text. Non-empty text
        // goes to the handler without being parsed here.
        CommandRequest request{call.command, call.args.empty() ? std::string("{}") : call.args, call.window_label,
                               call.page_url};
        handler(app, request, std::move(responder));
        return;
    }
    auto module = call.command.substr(0, bar);
    auto command = call.command.substr(bar + 1);
    // An unset allows function refuses every module command. The check comes before parsing, so a
    // refused call gets the refusal even when its arguments are malformed.
    if (!config.allows || !config.allows(module, command, call.window_label, origin_of(call.page_url))) {
        responder->respond(std::unexpected(refused(module, command)));
        return;
    }
    json args = json::object();
    if (!call.args.empty()) {
        // Parsing without exceptions gives a discarded value on bad JSON. Valid JSON that is not
        // an object is refused too, because the module functions read named fields.
        args = json::parse(call.args, nullptr, false);
        if (args.is_discarded() || !args.is_object()) {
            responder->respond(std::unexpected(std::string("Arguments de commande invalides.")));
            return;
        }
    }
    // The call's window label serves as the caller for default window targets and for event
    // listeners.
    responder->respond(shell_command(app, config, module, command, args, call.window_label));
}

} // namespace kivo::webshell
