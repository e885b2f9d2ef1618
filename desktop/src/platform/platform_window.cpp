#include "platform/platform_window.hpp"

#include "configuration/module.hpp"
#include "launcher/launcher_window.hpp"
#include "platform/close_handling.hpp"
#include "platform/window_builder.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"

namespace kivo {

namespace {

constexpr std::string_view DEFAULT_PAGE = "/duziza/app/";
constexpr const char* INVALID_PAGE = "Page invalide.";
constexpr const char* OTHER_SERVER_OPEN =
    "La plateforme d’un autre serveur est ouverte. Fermez-la après avoir enregistré votre travail, puis réessayez.";
constexpr double MIN_PLATFORM_WIDTH = 860;
constexpr double MIN_PLATFORM_HEIGHT = 640;

// The default page and its queries stand for the flavor's editor home.
std::string choose_page(std::optional<std::string_view> path) {
    std::string page(path.value_or(DEFAULT_PAGE));
    if (page == DEFAULT_PAGE || page.starts_with(std::string(DEFAULT_PAGE) + "?")) {
        return std::string(DEFAULT_PAGE) + std::string(FLAVOR.id) + "/" + page.substr(DEFAULT_PAGE.size());
    }
    return page;
}

// The form-encoded pair that tells the platform it runs in the desktop application, after any
// query of the address; a fragment stays at the end.
void add_app_marker(url::URL& address) {
    const std::string pair = "kivo_app=duziza";
    const auto& query = address.query();
    address.set_search(query && !query->empty() ? *query + "&" + pair : pair);
}

std::expected<void, std::string> bring_forward(webshell::Window& window, const url::URL& target,
                                               const url::Origin& platform_origin, bool navigate) {
    auto current = window.url();
    if (!current) {
        return std::unexpected(current.error());
    }
    auto shown = url::parse(*current);
    if (!shown || !(shown->origin() == platform_origin)) {
        return std::unexpected(std::string(OTHER_SERVER_OPEN));
    }
    if (navigate) {
        if (auto done = window.navigate(target.href()); !done) {
            return done;
        }
    }
    (void)window.unminimize();
    if (auto done = window.show(); !done) {
        return done;
    }
    return window.set_focus();
}

} // namespace

std::expected<void, std::string> open_platform_window(webshell::App& app, std::optional<std::string_view> path) {
    auto state = app.state<AppState>();
    if (state == nullptr) {
        return std::unexpected(std::string("Réglages indisponibles."));
    }
    // 1. The active server, from a copy of the settings.
    auto settings = settings_snapshot(*state);
    auto server = current_server(settings.active);
    if (!server) {
        return std::unexpected(server.error());
    }

    // 2 and 3. The page, checked, then joined to the server's address.
    auto page = choose_page(path);
    if (page.empty() || page.front() != '/' || (page.size() > 1 && page.starts_with("//"))) {
        return std::unexpected(std::string(INVALID_PAGE));
    }
    auto target = url::parse(page, &*server);
    if (!target) {
        return std::unexpected(std::string(INVALID_PAGE));
    }
    auto platform_origin = target->origin();

    // 4. An existing "main" of the same server is only navigated and brought forward.
    if (auto main = app.window(PLATFORM_LABEL)) {
        return bring_forward(*main, *target, platform_origin, path.has_value());
    }

    // 5. A new "main".
    add_app_marker(*target);
    auto options = platform_window_builder(app, PLATFORM_LABEL, *target, platform_origin);
    options.title = std::string(FLAVOR.product_name);
    options.inner_size = webshell::LogicalSize{settings.window.width, settings.window.height};
    options.min_inner_size = webshell::LogicalSize{MIN_PLATFORM_WIDTH, MIN_PLATFORM_HEIGHT};
    options.maximized = settings.window.maximized;
    auto created = app.create_window(std::move(options));
    if (!created) {
        return std::unexpected(created.error());
    }
    auto window = *created;
    (void)window->set_zoom(settings.window.zoom);

    {
        std::lock_guard lock(state->settings_mutex);
        for (auto& profile : state->settings.servers) {
            if (profile.url == state->settings.active) {
                profile.last_opened = now_secs();
                break;
            }
        }
        (void)save_settings(state->data_dir, state->settings);
    }

    // The handler is owned by the window, so the window outlives every call of it.
    webshell::Window* main = window.get();
    window->on_window_event(
        [&app, main](const webshell::WindowEvent& event) { handle_main_window_event(app, *main, event); });

    if (auto launcher = app.window(LAUNCHER_LABEL)) {
        (void)launcher->hide();
    }
    return {};
}

std::optional<std::string> local_path_for(std::string_view path) {
    const std::string flavor(FLAVOR.id);
    if (path == DEFAULT_PAGE) {
        return "/duziza/local/" + flavor + "/";
    }
    if (path == "/duziza/" + flavor + "/nouveau/") {
        return "/duziza/local/" + flavor + "/nouveau/";
    }
    return std::nullopt;
}

} // namespace kivo
