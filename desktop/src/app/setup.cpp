#include "app/setup.hpp"

#include "app/deep_link.hpp"
#include "app/pending_opens.hpp"
#include "app/second_start.hpp"
#include "configuration/module.hpp"
#include "launcher/commands.hpp"
#include "launcher/launcher_window.hpp"
#include "local/local_window.hpp"
#include "local/standalone.hpp"
#include "local/tokens.hpp"
#include "os/diagnostics.hpp"
#include "platform/update/check.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"
#include "webshell/deep_link.hpp"
#include "webshell/process.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

namespace kivo {

std::expected<std::filesystem::path, std::string> resolve_data_dir(const webshell::App& app) {
    auto base = app.folder(webshell::Folder::AppData);
    if (!base) {
        return std::unexpected(base.error());
    }
    return std::filesystem::path(*base) / app.identifier();
}

std::expected<void, std::string> create_launcher_window(webshell::App& app) {
    webshell::WindowOptions options;
    options.label = LAUNCHER_LABEL;
    options.url = LAUNCHER_ADDRESS;
    options.title = std::string(FLAVOR.product_name);
    options.inner_size = webshell::LogicalSize{980, 680};
    options.min_inner_size = webshell::LogicalSize{420, 560};
    options.visible = !standalone_root(app).has_value();
    options.centered = true;
    options.hooks.navigation = [&app](const std::string& url) {
        return filter_launcher_navigation(app, url) ? webshell::NavigationDecision::Allow
                                                    : webshell::NavigationDecision::Refuse;
    };
    auto window = app.create_window(std::move(options));
    if (!window) {
        return std::unexpected(window.error());
    }
    return {};
}

void handle_launcher_window_event(webshell::App& app, const webshell::WindowEvent& event) {
    if (event.kind != webshell::WindowEventKind::CloseRequested) {
        return;
    }
    auto platform = app.window("main");
    if (platform == nullptr) {
        platform = app.window("local");
    }
    if (platform == nullptr) {
        return;
    }
    event.prevent_close();
    if (auto launcher = app.window(LAUNCHER_LABEL)) {
        (void)launcher->hide();
    }
}

namespace {

std::shared_ptr<webshell::DeepLink> deep_link_component(webshell::App& app) {
    for (const auto& component : app.components()) {
        if (auto deep_link = std::dynamic_pointer_cast<webshell::DeepLink>(component)) {
            return deep_link;
        }
    }
    return nullptr;
}

// The registration rewrites files of the desktop at every start (the application's entry, the
// type cache, the default applications), each synced to disk when it exists already. The launcher
// shows none of it, so it runs on a thread of its own, beside the launcher's first paint; when no
// thread can start, it runs here.
void register_deep_links(std::shared_ptr<webshell::DeepLink> deep_link, const std::string& product_name) {
    try {
        std::thread([deep_link, product_name] { (void)deep_link->register_all(product_name); }).detach();
    } catch (const std::system_error&) {
        (void)deep_link->register_all(product_name);
    }
}

// Automatic opening is ready: on, a valid active server, and that server's platform was opened
// on this computer before.
bool automatic_opening_ready(const Settings& settings) {
    if (!settings.auto_open || !current_server(settings.active)) {
        return false;
    }
    return std::ranges::any_of(settings.servers, [&](const ServerProfile& server) {
        return server.url == settings.active && server.last_opened != 0;
    });
}

} // namespace

SetupInputs process_setup_inputs() {
    return SetupInputs{webshell::process_arguments(), delayed_update_check, webshell::current_directory()};
}

std::expected<void, std::string> setup_application(webshell::App& app) {
    return setup_application_with(app, process_setup_inputs());
}

std::expected<void, std::string> setup_application_with(webshell::App& app, SetupInputs inputs) {
    // 1. The data folder; it is not created here.
    auto data_dir = resolve_data_dir(app);
    if (!data_dir) {
        return std::unexpected(data_dir.error());
    }

    // 2. The file tokens.
    auto store_path = *data_dir / "fichiers.json";
    app.manage(std::make_shared<Files>(store_path, read_file_entries(store_path)));

    // 3. The settings, repaired; nothing is written.
    auto settings = load_settings(*data_dir);

    // 4. The shared application state.
    app.manage(std::make_shared<AppState>(*data_dir, std::move(settings)));

    // 5. The launcher window.
    if (auto launcher = create_launcher_window(app); !launcher) {
        return launcher;
    }
    os::diagnostic("start-up: launcher window created");

    // 6. Whether the launcher page will open the platform by itself.
    auto state = app.state<AppState>();
    const bool auto_ready = automatic_opening_ready(settings_snapshot(*state));

    // 7. The documents of the command line, then those of second starts that came before Files.
    const std::string flavor(FLAVOR.id);
    std::vector<std::string> documents;
    // Stored absolute, as a second start stores them: a token names the same file after a restart
    // from another folder.
    auto arguments =
        document_argument(anchor_document_arguments(inputs.arguments, inputs.working_directory), 1, flavor);
    while (auto path = arguments.next()) {
        documents.push_back(std::move(*path));
    }
    {
        auto pending = lock_pending_opens();
        documents.insert(documents.end(), pending.paths.begin(), pending.paths.end());
        pending.paths.clear();
    }

    // 8. The local start page; only the first document opens. A document is registered even when
    // the local pages are absent.
    const std::string local_home = "/duziza/local/" + flavor + "/";
    std::string start_path = local_home;
    if (!documents.empty()) {
        auto files = app.state<Files>();
        start_path = local_document_path(register_file(*files, documents.front()));
    } else if (inputs.arguments.size() > 1 &&
               std::find(inputs.arguments.begin() + 1, inputs.arguments.end(), "--nouveau") != inputs.arguments.end()) {
        start_path = local_home + "nouveau/";
    }

    // 9. The first window: the launcher (already visible when the local pages are absent), or
    // the local window.
    if (standalone_root(app)) {
        if (auto_ready && documents.empty()) {
            show_launcher(app, false);
        } else if (!open_local_window(app, start_path)) {
            show_launcher(app, false);
        }
    }

    // 10-12. Deep links: the scheme's registration (a failure changes nothing for this run), the
    // listener of later links, and the links of this start.
    auto deep_link = deep_link_component(app);
    if (deep_link != nullptr) {
        register_deep_links(deep_link, app.product_name());
    }
    app.listen(webshell::DEEP_LINK_EVENT, [&app](const std::string& payload) { handle_deep_link_event(app, payload); });
    if (deep_link != nullptr) {
        for (const auto& link : deep_link->current()) {
            route_deep_link(app, link);
        }
    }

    // 13. The automatic update check waits on a thread of its own.
    if (inputs.update_check) {
        try {
            std::thread(inputs.update_check, std::ref(app)).detach();
        } catch (const std::system_error& error) {
            return std::unexpected(std::string("Le contrôle des mises à jour ne peut pas démarrer."));
        }
    }

    // 14. The launcher's close handler.
    if (auto launcher = app.window(LAUNCHER_LABEL)) {
        launcher->on_window_event(
            [&app](const webshell::WindowEvent& event) { handle_launcher_window_event(app, event); });
    }
    return {};
}

} // namespace kivo
