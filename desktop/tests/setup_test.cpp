#include "app_state.hpp"
#include "files/tokens.hpp"
#include "lib/setup.hpp"
#include "shell/launcher.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace kivo {
namespace {

using test::FakeShell;
using test::TempDir;
using webshell::WindowEvent;
using webshell::WindowEventKind;

// Builds the shell with the setup hook alone (no start arguments, no update-check thread) and runs
// it on the shell's main thread.
std::expected<void, std::string> run_setup(FakeShell& shell) {
    webshell::Builder builder;
    builder.setup([](webshell::App& app) { return setup_application_with(app, SetupInputs{{"kivo-vuvedud"}, {}}); });
    if (auto built = shell.build(std::move(builder)); !built) {
        return built;
    }
    return shell.run_setup();
}

class Setup : public ::testing::Test {
protected:
    std::filesystem::path data_dir() const { return dir / "data-home" / "org.kivo.vuvedud.desktop"; }
    void install_standalone_pages() const { dir.write("resources/standalone/pages/home.html", "<p>local</p>"); }

    TempDir dir;
    FakeShell shell{dir.path()};
};

TEST_F(Setup, FirstStartCreatesStatesAndAVisibleCentredLauncherWithoutWriting) {
    ASSERT_TRUE(run_setup(shell));

    auto state = shell.state<AppState>();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->data_dir, data_dir());
    EXPECT_TRUE(state->settings.auto_open);
    EXPECT_TRUE(state->settings.servers.empty());
    EXPECT_EQ(state->popup_counter.load(), 0u);
    auto files = shell.state<Files>();
    ASSERT_NE(files, nullptr);
    EXPECT_EQ(files->store_path, data_dir() / "fichiers.json");
    EXPECT_TRUE(files->entries.empty());

    auto launcher = shell.fake_window("settings");
    ASSERT_NE(launcher, nullptr);
    const auto& options = launcher->options();
    EXPECT_EQ(options.url, "kivo-app://localhost/index.html");
    EXPECT_EQ(options.title, "KIVO Vuvedud");
    ASSERT_TRUE(options.inner_size && options.min_inner_size);
    EXPECT_EQ(options.inner_size->width, 980);
    EXPECT_EQ(options.inner_size->height, 680);
    EXPECT_EQ(options.min_inner_size->width, 420);
    EXPECT_EQ(options.min_inner_size->height, 560);
    EXPECT_TRUE(options.centered);
    EXPECT_TRUE(options.visible);
    EXPECT_TRUE(options.initialization_script.empty());
    EXPECT_EQ(shell.created().size(), 1u);

    EXPECT_FALSE(std::filesystem::exists(data_dir()));
}

TEST_F(Setup, LauncherStartsHiddenWhenTheStandalonePagesAreInstalled) {
    install_standalone_pages();
    ASSERT_TRUE(run_setup(shell));
    auto launcher = shell.fake_window("settings");
    ASSERT_NE(launcher, nullptr);
    EXPECT_FALSE(launcher->options().visible);
}

TEST_F(Setup, ReadsTheTokenListAndTheSettingsOfTheDataFolder) {
    dir.write("data-home/org.kivo.vuvedud.desktop/fichiers.json",
              R"([["0123456789abcdef0123456789abcdef","/tmp/a.xlsx"]])");
    dir.write("data-home/org.kivo.vuvedud.desktop/desktop-settings.json",
              R"({"version":1,"active":"https://kivo.example/","auto_open":false,"servers":[{"url":"https://kivo.example/","label":"Ex","last_ok":0,"last_latency_ms":0,"last_opened":0}],"window":{"width":1440,"height":920,"maximized":false,"zoom":1.0}})");
    auto before = TempDir::read(data_dir() / "desktop-settings.json");
    ASSERT_TRUE(run_setup(shell));
    auto files = shell.state<Files>();
    ASSERT_EQ(files->entries.size(), 1u);
    EXPECT_EQ(files->entries[0].path, "/tmp/a.xlsx");
    auto state = shell.state<AppState>();
    EXPECT_FALSE(state->settings.auto_open);
    ASSERT_EQ(state->settings.servers.size(), 1u);
    EXPECT_EQ(state->settings.active, "https://kivo.example/");
    EXPECT_EQ(TempDir::read(data_dir() / "desktop-settings.json"), before);
}

TEST_F(Setup, FailsWithoutAWindowWhenTheDataFolderCannotBeResolved) {
    shell.fail_folder(webshell::Folder::AppData, "Le dossier des données est introuvable.");
    auto done = run_setup(shell);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Le dossier des données est introuvable.");
    EXPECT_TRUE(shell.created().empty());
}

TEST_F(Setup, FailsWhenTheLauncherCannotBeBuilt) {
    shell.fail_window_creation("La fenêtre ne peut pas être créée.");
    auto done = run_setup(shell);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "La fenêtre ne peut pas être créée.");
}

// Opens another window on the shell's main thread, as the platform or local window would be.
void open_window(FakeShell& shell, const std::string& label) {
    shell.on_main([&] {
        webshell::WindowOptions options;
        options.label = label;
        options.url = "https://kivo.example/";
        ASSERT_TRUE(shell.create_window(options));
    });
}

TEST_F(Setup, ClosingTheLauncherHidesItWhilePlatformOrLocalIsOpen) {
    for (const char* other : {"main", "local"}) {
        SCOPED_TRACE(other);
        TempDir root;
        FakeShell fresh(root.path());
        ASSERT_TRUE(run_setup(fresh));
        open_window(fresh, other);
        auto launcher = fresh.fake_window("settings");
        bool closed = fresh.on_main([&] { return launcher->user_close(); });
        EXPECT_FALSE(closed);
        EXPECT_TRUE(launcher->exists());
        EXPECT_FALSE(launcher->visible());
        EXPECT_FALSE(fresh.exit_code().has_value());
    }
}

TEST_F(Setup, ClosingTheLauncherClosesItWhenOnlyPopupsRemain) {
    ASSERT_TRUE(run_setup(shell));
    open_window(shell, "popup-1");
    auto launcher = shell.fake_window("settings");
    EXPECT_TRUE(shell.on_main([&] { return launcher->user_close(); }));
    EXPECT_FALSE(launcher->exists());
    EXPECT_EQ(shell.fake_window("settings"), nullptr);
}

TEST_F(Setup, ClosingTheLastWindowEndsTheApplication) {
    ASSERT_TRUE(run_setup(shell));
    auto launcher = shell.fake_window("settings");
    EXPECT_TRUE(shell.on_main([&] { return launcher->user_close(); }));
    EXPECT_EQ(shell.exit_code(), 0);
}

TEST_F(Setup, LauncherHandlerIgnoresEveryOtherEvent) {
    ASSERT_TRUE(run_setup(shell));
    open_window(shell, "main");
    auto launcher = shell.fake_window("settings");
    shell.on_main([&] {
        for (auto kind : {WindowEventKind::Resized, WindowEventKind::Moved, WindowEventKind::Focused,
                          WindowEventKind::Destroyed, WindowEventKind::ScaleFactorChanged,
                          WindowEventKind::ThemeChanged, WindowEventKind::FileDrop}) {
            bool prevented = false;
            handle_launcher_window_event(shell, WindowEvent(kind, &prevented));
            EXPECT_FALSE(prevented);
        }
    });
    EXPECT_TRUE(launcher->visible());
    EXPECT_TRUE(launcher->operations().empty());
}

TEST_F(Setup, HidingFailureOnAPreventedCloseIsIgnored) {
    ASSERT_TRUE(run_setup(shell));
    open_window(shell, "local");
    auto launcher = shell.fake_window("settings");
    launcher->fail("hide", "Impossible.");
    EXPECT_FALSE(shell.on_main([&] { return launcher->user_close(); }));
    EXPECT_TRUE(launcher->exists());
    EXPECT_TRUE(launcher->visible());
}

class ShowLauncher : public Setup {};

TEST_F(ShowLauncher, BringsTheLauncherBackAndTellsItsPage) {
    install_standalone_pages();
    ASSERT_TRUE(run_setup(shell));
    auto launcher = shell.fake_window("settings");
    launcher->set_minimized(true);
    shell.on_main([&] { show_launcher(shell, false); });
    EXPECT_EQ(launcher->operations(), (std::vector<std::string>{"unminimize", "show", "set_focus", "eval"}));
    EXPECT_TRUE(launcher->visible());
    EXPECT_FALSE(*launcher->is_minimized());
    ASSERT_EQ(launcher->scripts().size(), 1u);
    EXPECT_EQ(launcher->scripts()[0], "window.refreshDesktopState&&window.refreshDesktopState()");

    shell.on_main([&] { show_launcher(shell, true); });
    ASSERT_EQ(launcher->scripts().size(), 2u);
    EXPECT_EQ(launcher->scripts()[1], "window.showServerSettings&&window.showServerSettings()");
}

TEST_F(ShowLauncher, EachStepRunsWhenTheOneBeforeFails) {
    ASSERT_TRUE(run_setup(shell));
    auto launcher = shell.fake_window("settings");
    for (const char* step : {"unminimize", "show", "set_focus"}) {
        launcher->fail(step, "Impossible.");
    }
    shell.on_main([&] { show_launcher(shell, true); });
    EXPECT_EQ(launcher->operations(), (std::vector<std::string>{"unminimize", "show", "set_focus", "eval"}));
    EXPECT_EQ(launcher->scripts().size(), 1u);
}

TEST_F(ShowLauncher, DoesNothingWhenTheLauncherIsGone) {
    ASSERT_TRUE(run_setup(shell));
    open_window(shell, "popup-1");
    auto launcher = shell.fake_window("settings");
    ASSERT_TRUE(shell.on_main([&] { return launcher->user_close(); }));
    auto before = launcher->operations().size();
    shell.on_main([&] { show_launcher(shell, false); });
    EXPECT_EQ(launcher->operations().size(), before);
}

} // namespace
} // namespace kivo
