#include "app/second_start.hpp"

#include "app/deep_link.hpp"
#include "app/pending_opens.hpp"
#include "configuration/module.hpp"
#include "launcher/launcher_window.hpp"
#include "local/close_guards.hpp"
#include "local/local_window.hpp"
#include "local/tokens.hpp"
#include "os/diagnostics.hpp"
#include "platform/window_builder.hpp"
#include "url/percent_encoding.hpp"
#include "url/url.hpp"
#include "webshell/deep_link.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>

namespace kivo {

namespace {

void bring_forward(webshell::Window& window) {
    (void)window.unminimize();
    (void)window.show();
    (void)window.set_focus();
}

// The token as a JavaScript string literal: a token read back from the token file is taken as
// it is, so it is never put between quotes as raw text.
std::string script_literal(const std::string& token) {
    return nlohmann::json(token).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

std::string local_document_path(const std::string& token) {
    return "/duziza/local/" + std::string(FLAVOR.id) + "/?fichier=" + url::utf8_percent_encode(token, url::EncodeSet::Component);
}

std::string open_shell_file_script(const std::string& token) {
    auto leave = std::string(LEAVE_REQUEST_SCRIPT);
    if (leave.ends_with(';')) {
        leave.pop_back();
    }
    return "window.Duziza&&Duziza.File&&Duziza.File.openShellFile?Duziza.File.openShellFile(" +
           script_literal(token) + "):(" + leave + ");";
}

void handle_second_instance(webshell::App& app, std::vector<std::string> arguments, std::string working_directory) {
    // What the running copy received, as JSON in ASCII: one line, whatever the arguments hold and
    // whatever the character set of the terminal that shows it.
    if (os::diagnostics_enabled()) {
        nlohmann::json report{{"args", arguments}, {"cwd", working_directory}};
        os::diagnostic("second start: " +
                       report.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
    }

    // 1. A deep link among the arguments becomes the component's event, routed at once.
    for (const auto& component : app.components()) {
        if (auto* deep_link = dynamic_cast<webshell::DeepLink*>(component.get())) {
            deep_link->handle_cli_arguments(app, arguments);
        }
    }

    // 2. The documents of the new start. The arguments are data: only existing files of the
    // flavor's types are taken, and only links that parse_deep_link accepts are opened.
    std::vector<std::string> documents;
    auto candidates =
        document_argument(anchor_document_arguments(arguments, working_directory), 1, FLAVOR.id);
    while (auto path = candidates.next()) {
        documents.push_back(std::move(*path));
    }

    // 3. No document: the links, else the application comes forward.
    if (documents.empty()) {
        const std::string prefix = std::string(DEEP_LINK_SCHEME) + "://";
        std::vector<std::string> links;
        for (const auto& argument : arguments) {
            if (argument.starts_with(prefix)) {
                links.push_back(argument);
            }
        }
        if (!links.empty()) {
            for (const auto& link : links) {
                route_deep_link(app, link);
            }
            return;
        }
        auto window = app.window("main");
        if (window == nullptr) {
            window = app.window(LOCAL_LABEL);
        }
        if (window == nullptr) {
            show_launcher(app, false);
            return;
        }
        bring_forward(*window);
        return;
    }

    // 5. Setup has not run yet: it takes the documents with those of the first start.
    auto files = app.state<Files>();
    if (files == nullptr) {
        auto pending = lock_pending_opens();
        pending.paths.insert(pending.paths.end(), documents.begin(), documents.end());
        return;
    }

    // 4. Each document opens in the local window; a page with unsaved changes is handed the
    // document through its own hook, or asked first whether it may be left for it.
    for (const auto& path : documents) {
        const auto token = register_file(*files, path);
        if (auto local = app.window(LOCAL_LABEL)) {
            auto address = url::parse(std::string(LOCAL_ADDRESS_PREFIX) + local_document_path(token));
            if (address &&
                ask_before_navigating(app, *local, web_view_address(*address), open_shell_file_script(token))) {
                bring_forward(*local);
                continue;
            }
        }
        if (!open_local_window(app, local_document_path(token))) {
            show_launcher(app, false);
        }
    }
}

} // namespace kivo
