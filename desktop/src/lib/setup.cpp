#include "lib/setup.hpp"

#include "app_state.hpp"
#include "files/standalone.hpp"
#include "files/tokens.hpp"
#include "module.hpp"
#include "settings.hpp"
#include "shell/launcher.hpp"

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
    // FIXME: the launcher's navigation filter comes with the launcher commands; until then the
    // window keeps the shell's default navigation.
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

std::expected<void, std::string> setup_application(webshell::App& app) {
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

    // FIXME: steps 6 to 13 (the first window, document paths, deep links, the delayed update
    // check) come with the local window, the second start and the update check.

    // 14. The launcher's close handler.
    if (auto launcher = app.window(LAUNCHER_LABEL)) {
        launcher->on_window_event(
            [&app](const webshell::WindowEvent& event) { handle_launcher_window_event(app, event); });
    }
    return {};
}

} // namespace kivo
