#include "app/run.hpp"

#include "app/menu.hpp"
#include "app/second_start.hpp"
#include "app/setup.hpp"
#include "configuration/asset_response.hpp"
#include "configuration/installer_kind.hpp"
#include "configuration/module.hpp"
#include "launcher/commands.hpp"
#include "local/file_service.hpp"
#include "local/local_scheme.hpp"
#include "os/diagnostics.hpp"
#include "os/system.hpp"
#include "platform/attention.hpp"
#include "platform/update/pending.hpp"
#include "webshell/deep_link.hpp"
#include "webshell/notification.hpp"
#include "webshell/single_instance.hpp"
#include "webshell/updater.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace kivo {

namespace {

constexpr const char* RUN_FAILURE = "Erreur pendant l’exécution de l’application KIVO dédiée";

} // namespace

namespace {

// Writes a diagnostic message for each answer of a command of the program: what the launcher page
// asked and what it was told. Replies are shown whole, so no command answers a token, a password
// or a document's content.
class DiagnosedResponder final : public webshell::CommandResponder {
public:
    DiagnosedResponder(std::string command, std::shared_ptr<webshell::CommandResponder> inner) :
        m_command(std::move(command)), m_inner(std::move(inner)) {}

    void respond(webshell::CommandResult result) override {
        // JSON in ASCII: one line, read the same whatever the terminal's character set.
        nlohmann::json report{{"command", m_command}, {"ok", result.has_value()},
                              {"reply", result ? *result : result.error()}};
        os::diagnostic("command answered: " +
                       report.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
        m_inner->respond(std::move(result));
    }

private:
    std::string m_command;
    std::shared_ptr<webshell::CommandResponder> m_inner;
};

} // namespace

void handle_program_command(webshell::App& app, const webshell::CommandRequest& request,
                            std::shared_ptr<webshell::CommandResponder> responder) {
    if (os::diagnostics_enabled()) {
        responder = std::make_shared<DiagnosedResponder>(request.command, std::move(responder));
    }
    if (!dispatch_command(app, request, responder)) {
        responder->respond(std::unexpected("La commande « " + request.command + " » n’existe pas dans cette application."));
    }
}

webshell::Builder assemble_application() {
    webshell::Builder builder;
    builder.component(std::make_shared<webshell::SingleInstance>(handle_second_instance));
    builder.component(std::make_shared<webshell::DeepLink>());
    builder.component(webshell::make_notification_component());
    builder.component(std::make_shared<webshell::Updater>());
    builder.scheme(LOCAL_SCHEME, serve_local_request);
    builder.scheme_body_limit(LOCAL_SCHEME, MAX_DOCUMENT_BYTES);
    builder.scheme_streamed_bodies(LOCAL_SCHEME);
    builder.manage(std::make_shared<Attention>());
    builder.manage(std::make_shared<Pending>());
    builder.menu(build_app_menu);
    builder.on_menu_event(handle_menu_event);
    builder.command_handler(handle_program_command);
    builder.setup(setup_application);
    builder.on_end_request(end_at_system_request);
    return builder;
}

void end_at_system_request(webshell::App& app) {
    // As quitting does, without asking the pages: nobody may be there to answer them. The shell
    // lets the saves under way land first.
    app.exit(0);
}

webshell::ShellConfig shell_config_from(std::shared_ptr<const context::AppContext> context) {
    webshell::ShellConfig config;
    config.product_name = context->config.product_name;
    config.version = context->config.version;
    config.identifier = context->config.identifier;
    config.shell_version = std::string(SHELL_VERSION);
    if (auto kind = context::installer_kind()) {
        config.installer_kind = std::string(context::installer_kind_name(*kind));
    }
    config.assets = [context](const std::string& path) {
        auto answer = context::asset_response(*context->assets, path, context->config.content_security_policy);
        webshell::SchemeResponse response;
        response.status = answer.status;
        response.headers = std::move(answer.headers);
        response.body.assign(answer.body.begin(), answer.body.end());
        return response;
    };
    for (const auto& script : context->page_api_scripts) {
        config.page_api_scripts.emplace_back(script.source);
    }
    config.allows = [context](const std::string& module, const std::string& command, const std::string& label,
                              const std::string& origin) {
        auto kind = origin == webshell::ASSET_ORIGIN ? context::PageOrigin::local : context::PageOrigin::remote;
        return context->permissions->allows(module, command, label, kind);
    };
    config.deep_link_schemes = context->deep_link_schemes();
    if (context->default_window_icon) {
        config.window_icon =
            webshell::RgbaImage{context->default_window_icon->pixels, context->default_window_icon->width,
                                context->default_window_icon->height};
    }
    return config;
}

void run() {
    run_assembled(assemble_application());
}

void run_assembled(webshell::Builder builder) {
    // The compiled configuration, built on a thread of 8 MiB that is joined at once.
    auto context = std::make_shared<const context::AppContext>(
        context::build_app_context_on_context_thread(context::embedded_asset_catalog()));
    os::diagnostic("start-up: configuration built");

    auto config = shell_config_from(context);
    // The components read their part of the configuration before the build step initialises them.
    std::shared_ptr<os::System> system = os::make_platform_system();
    for (const auto& component : builder.components()) {
        if (auto* deep_link = dynamic_cast<webshell::DeepLink*>(component.get())) {
            deep_link->configure(config.deep_link_schemes, system);
        } else if (auto* updater = dynamic_cast<webshell::Updater*>(component.get())) {
            updater->set_public_key(context->updater_public_key());
        }
    }

    auto runner = webshell::build_application(std::move(builder), std::move(config));
    if (!runner) {
        std::cerr << RUN_FAILURE << ": " << runner.error() << '\n';
        std::fflush(nullptr);
        std::_Exit(1);
    }
    (*runner)->run();
    // The loop ends the process itself; coming back here is a fault.
    std::abort();
}

void program_entry() {
    os::send_diagnostics_to_stderr();
    os::diagnostic("start-up: main");
    run();
}

} // namespace kivo
