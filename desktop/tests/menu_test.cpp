#include "app/menu.hpp"
#include "app/setup.hpp"
#include "os/system.hpp"
#include "platform/cloud_handoff.hpp"
#include "state/app_state.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

namespace kivo {
namespace {

using test::FakeShell;
using test::TempDir;

// System services that record what the menu asks of them.
class RecordingSystem final : public os::System {
public:
    std::expected<std::filesystem::path, std::string> app_data_dir() const override { return std::filesystem::path("/x"); }
    std::optional<std::filesystem::path> downloads_dir() const override { return std::nullopt; }
    std::optional<std::filesystem::path> documents_dir() const override { return std::nullopt; }
    std::filesystem::path temp_dir() const override { return "/tmp"; }
    std::expected<std::filesystem::path, std::string> program_path() const override { return std::filesystem::path("/x"); }
    std::expected<std::filesystem::path, std::string> resource_dir() const override { return std::filesystem::path("/x"); }
    std::expected<void, std::string> open_address(std::string_view address) override {
        record("open " + std::string(address));
        return {};
    }
    bool has_scheme_handler(std::string_view) override { return false; }
    std::expected<void, std::string> open_default_apps_settings(std::string_view product_name) override {
        record("default-apps " + std::string(product_name));
        if (settings_page) {
            return {};
        }
        return std::unexpected(std::string("Aucune page de réglages connue."));
    }
    // Whether the desktop has a default-applications settings page that opens.
    std::atomic<bool> settings_page{false};
    std::expected<void, std::string> open_microphone_settings() override { return {}; }
    void show_message(std::string_view caption, std::string_view text) override {
        record("message " + std::string(caption) + " | " + std::string(text));
    }
    std::expected<void, std::string> register_url_scheme(std::string_view, std::string_view) override { return {}; }

    // Waits until `count` calls were recorded (some come from threads of their own).
    std::vector<std::string> calls(std::size_t count) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_calls.size() >= count; });
        return m_calls;
    }

private:
    void record(std::string call) {
        {
            std::lock_guard lock(m_mutex);
            m_calls.push_back(std::move(call));
        }
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_calls;
};

class Menu : public ::testing::Test {
protected:
    void SetUp() override { set_handoff_system(system); }
    void TearDown() override { set_handoff_system(nullptr); }

    void start(bool standalone = false) {
        if (standalone) {
            dir.write("resources/standalone/pages/home.html", "<p>local</p>");
        }
        webshell::Builder builder;
        builder.menu(build_app_menu);
        builder.on_menu_event(handle_menu_event);
        builder.setup([](webshell::App& app) { return setup_application_with(app, SetupInputs{{"kivo-vuvedud"}, {}}); });
        ASSERT_TRUE(shell.build(std::move(builder)));
        ASSERT_TRUE(shell.run_setup());
        state = shell.state<AppState>();
    }

    void register_server() {
        std::lock_guard lock(state->settings_mutex);
        state->settings.active = "https://a.example/";
        state->settings.servers.push_back(ServerProfile{"https://a.example/", "", 1, 1, 0});
    }

    std::shared_ptr<test::FakeWindow> open(const std::string& label) {
        return shell.on_main([&] {
            webshell::WindowOptions options;
            options.label = label;
            options.url = "https://a.example/duziza/app/vuvedud/";
            auto created = shell.create_window(options);
            EXPECT_TRUE(created);
            return shell.fake_window(label);
        });
    }

    std::vector<std::string> launcher_scripts() const { return shell.fake_window("settings")->scripts(); }
    double stored_zoom() const { return settings_snapshot(*state).window.zoom; }

    std::shared_ptr<RecordingSystem> system = std::make_shared<RecordingSystem>();
    TempDir dir;
    FakeShell shell{dir.path()};
    std::shared_ptr<AppState> state;
};

TEST_F(Menu, ZoomStepsAreRoundedToATenthAndHeldInRange) {
    struct Case {
        const char* item;
        double from;
        double to;
        const char* alert;
    };
    const Case cases[] = {
        {"zoom-in", 1.0, 1.1, "Zoom : 110 %"},   {"zoom-out", 1.0, 0.9, "Zoom : 90 %"},
        {"zoom-in", 2.0, 2.0, "Zoom : 200 %"},   {"zoom-out", 0.5, 0.5, "Zoom : 50 %"},
        {"zoom-in", 0.75, 0.9, "Zoom : 90 %"},   {"zoom-out", 0.75, 0.7, "Zoom : 70 %"},
        {"zoom-reset", 1.7, 1.0, "Zoom : 100 %"}, {"zoom-in", 1.9, 2.0, "Zoom : 200 %"},
    };
    start();
    auto main = open("main");
    auto local = open("local");
    auto popup = open("popup-3");
    auto launcher = shell.fake_window("settings");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.item) + " from " + std::to_string(c.from));
        {
            std::lock_guard lock(state->settings_mutex);
            state->settings.window.zoom = c.from;
        }
        shell.choose_menu_item(c.item);
        EXPECT_DOUBLE_EQ(stored_zoom(), c.to);
        EXPECT_DOUBLE_EQ(main->zoom(), c.to);
        EXPECT_DOUBLE_EQ(local->zoom(), c.to);
        EXPECT_DOUBLE_EQ(popup->zoom(), c.to);
        EXPECT_DOUBLE_EQ(launcher->zoom(), 1.0);
        ASSERT_FALSE(main->scripts().empty());
        EXPECT_NE(main->scripts().back().find(c.alert), std::string::npos) << main->scripts().back();
        EXPECT_DOUBLE_EQ(parse_settings(TempDir::read(state->data_dir / "desktop-settings.json"))->window.zoom, c.to);
    }
    EXPECT_TRUE(local->scripts().empty());
    EXPECT_TRUE(popup->scripts().empty());
}

TEST_F(Menu, ZoomWithoutPlatformWindowShowsNoAlert) {
    start();
    auto local = open("local");
    shell.choose_menu_item("zoom-in");
    EXPECT_DOUBLE_EQ(local->zoom(), 1.1);
    EXPECT_TRUE(local->scripts().empty());
}

TEST_F(Menu, ZoomThatCannotBeSavedStaysInMemoryOnly) {
    start();
    auto main = open("main");
    // The data folder cannot be made: a file stands in its place.
    dir.write("data-home/org.kivo.vuvedud.desktop", "x");
    shell.choose_menu_item("zoom-in");
    EXPECT_DOUBLE_EQ(stored_zoom(), 1.1);
    EXPECT_DOUBLE_EQ(main->zoom(), 1.0);
    EXPECT_TRUE(main->scripts().empty());
}

TEST_F(Menu, ReloadReloadsThePlatformElseTheLocalPage) {
    start();
    shell.choose_menu_item("reload");
    auto local = open("local");
    shell.choose_menu_item("reload");
    EXPECT_EQ(local->scripts(), std::vector<std::string>{"location.reload()"});
    auto main = open("main");
    shell.choose_menu_item("reload");
    EXPECT_EQ(main->scripts(), std::vector<std::string>{"location.reload()"});
    EXPECT_EQ(local->scripts().size(), 1u);
}

TEST_F(Menu, FullPlatformGoesToTheBrowserOrShowsTheLauncher) {
    start();
    shell.choose_menu_item("full");
    EXPECT_EQ(launcher_scripts(), std::vector<std::string>{"window.refreshDesktopState&&window.refreshDesktopState()"});
    register_server();
    shell.choose_menu_item("full");
    EXPECT_EQ(system->calls(1), std::vector<std::string>{"open https://a.example/dashboard/"});
}

TEST_F(Menu, ServerShowsTheLauncherWithItsSettings) {
    start(true);
    shell.choose_menu_item("server");
    EXPECT_EQ(launcher_scripts(), std::vector<std::string>{"window.showServerSettings&&window.showServerSettings()"});
    EXPECT_TRUE(shell.fake_window("settings")->visible());
}

TEST_F(Menu, PagesOpenLocallyWithoutPlatformWindowAndInThePlatformWindowOtherwise) {
    start(true);
    // No platform window, local pages installed: the home page and the new spreadsheet are local.
    shell.choose_menu_item("page:sheet");
    auto local = shell.fake_window("local");
    ASSERT_NE(local, nullptr);
    ASSERT_FALSE(local->navigations().empty());
    EXPECT_TRUE(local->navigations().back().ends_with("/duziza/local/vuvedud/nouveau/")) << local->navigations().back();

    // A page without local equivalent needs a server: the launcher opens on its settings.
    shell.choose_menu_item("page:collect");
    EXPECT_EQ(shell.fake_window("main"), nullptr);
    EXPECT_EQ(launcher_scripts().back(), "window.showServerSettings&&window.showServerSettings()");

    register_server();
    shell.choose_menu_item("page:collect");
    auto main = shell.fake_window("main");
    ASSERT_NE(main, nullptr);
    shell.choose_menu_item("page:home");
    ASSERT_FALSE(main->navigations().empty());
    EXPECT_TRUE(main->navigations().back().starts_with("https://a.example/duziza/app/")) << main->navigations().back();
    EXPECT_EQ(local->navigations().size(), 1u);

    // Unknown keys do nothing.
    const auto scripts = launcher_scripts().size();
    shell.choose_menu_item("page:Home");
    shell.choose_menu_item("page:");
    shell.choose_menu_item("inconnu");
    EXPECT_EQ(launcher_scripts().size(), scripts);
}

TEST_F(Menu, CloudPagesGoToTheCollaborationHandOff) {
    start();
    shell.choose_menu_item("page:cloud");
    EXPECT_EQ(launcher_scripts(), std::vector<std::string>{"window.refreshDesktopState&&window.refreshDesktopState()"});
    register_server();
    shell.choose_menu_item("page:cloud");
    // No collaboration application here: the page goes to the browser.
    auto calls = system->calls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], "open https://a.example/cloud/");
}

// The message says what happened: the settings page opened, or how to choose the program by hand
// on a desktop without one.
TEST_F(Menu, DefaultApplicationSaysWhatHappened) {
    start();
    const struct {
        bool settings_page;
        std::string message;
    } cases[] = {
        {true, "Linux a ouvert « Applications par défaut ». Choisissez KIVO Vuvedud pour les types .xlsx, .xlsm, "
               ".xls, .csv, .tsv, .ods (ou : clic droit sur un fichier › Ouvrir avec › Choisir une autre "
               "application › Toujours)."},
        {false, "Les réglages des applications par défaut de ce bureau n’ont pas pu être ouverts. Pour ouvrir les "
                "types .xlsx, .xlsm, .xls, .csv, .tsv, .ods avec KIVO Vuvedud : clic droit sur un fichier › Ouvrir "
                "avec › Choisir une autre application › KIVO Vuvedud › Toujours."},
    };
    std::size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings_page ? "settings page" : "no settings page");
        system->settings_page = c.settings_page;
        shell.choose_menu_item("default-app");
        seen += 2;
        auto calls = system->calls(seen);
        ASSERT_EQ(calls.size(), seen);
        EXPECT_EQ(calls[seen - 2], "default-apps KIVO Vuvedud");
        EXPECT_EQ(calls[seen - 1], "message Application par défaut | " + c.message);
    }
}

TEST_F(Menu, QuitWithoutGuardedWindowsExits) {
    start();
    open("main");
    shell.choose_menu_item("quit");
    shell.drain();
    EXPECT_EQ(shell.exit_code(), 0);
}

TEST_F(Menu, PlatformOrLocalWindow) {
    start();
    EXPECT_EQ(shell.on_main([&] { return platform_or_local_window(nullptr, shell); }), nullptr);
    auto local = open("local");
    EXPECT_EQ(shell.on_main([&] { return platform_or_local_window(shell.window("main"), shell); }), local);
    auto main = open("main");
    EXPECT_EQ(shell.on_main([&] { return platform_or_local_window(shell.window("main"), shell); }), main);
}

} // namespace
} // namespace kivo
