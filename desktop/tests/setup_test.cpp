/*
 * Tests the application's setup hook against a fake shell. The cases cover the states and launcher
 * window that a first start creates, what the launcher does when closed, how show_launcher brings
 * it back, and which first window follows from settings, command-line documents, queued documents
 * and deep links. Each test gives a webshell builder a setup hook that calls
 * setup_application_with, runs it through FakeShell, and then inspects the shell's states, fake
 * windows and their recorded operations and scripts. Window work goes through shell.on_main so it
 * runs on the shell's main thread. StartWindow adds a deep-link component configured with
 * SchemeRecorder, which records scheme registrations made from another thread.
 */
#include "app/pending_opens.hpp"
#include "app/setup.hpp"
#include "launcher/launcher_window.hpp"
#include "local/tokens.hpp"
#include "os/system.hpp"
#include "state/app_state.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"
#include "webshell/deep_link.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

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
    // A failed build is returned unchanged, and run_setup is then never reached, so the hook does
    // not run.
    if (auto built = shell.build(std::move(builder)); !built) {
        return built;
    }
    return shell.run_setup();
}

// Each test gets a fresh temporary directory and a FakeShell rooted in it, and the shell resolves
// its data home under that directory; data_dir() is where setup is expected to point its state.
class Setup : public ::testing::Test {
protected:
    std::filesystem::path data_dir() const { return dir / "data-home" / "org.kivo.vuvedud.desktop"; }
    // Installing the home page under resources/standalone makes setup treat local pages as
    // present; the launcher then starts hidden, as the second test checks.
    void install_standalone_pages() const { dir.write("resources/standalone/pages/home.html", "<p>local</p>"); }

    // dir is declared before shell, so members are built in that order and the directory exists
    // when the shell's initializer reads dir.path().
    TempDir dir;
    FakeShell shell{dir.path()};
};

// An empty temporary directory stands for a first start: default settings with auto_open on and no
// servers, an empty token list, and a single visible launcher labelled "settings", 980 by 680 with
// a 420 by 560 minimum, centred and with no initialization script.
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

    // Setup only reads; neither the settings file nor the token file is written, so the data
    // folder is still absent after a first start.
    EXPECT_FALSE(std::filesystem::exists(data_dir()));
}

TEST_F(Setup, LauncherStartsHiddenWhenTheStandalonePagesAreInstalled) {
    install_standalone_pages();
    ASSERT_TRUE(run_setup(shell));
    auto launcher = shell.fake_window("settings");
    ASSERT_NE(launcher, nullptr);
    EXPECT_FALSE(launcher->options().visible);
}

// fichiers.json holds an array of [token, path] pairs. The settings file's bytes are kept before
// setup and compared afterwards, so loading must not rewrite it even when it parses.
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

// fail_folder makes the AppData lookup fail. Setup returns that message unchanged and creates no
// window, so the launcher is only built once the data folder is known.
TEST_F(Setup, FailsWithoutAWindowWhenTheDataFolderCannotBeResolved) {
    shell.fail_folder(webshell::Folder::AppData, "Le dossier des données est introuvable.");
    auto done = run_setup(shell);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Le dossier des données est introuvable.");
    EXPECT_TRUE(shell.created().empty());
}

// An error from window creation becomes setup's own error, word for word.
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
        // ASSERT_TRUE inside this void lambda leaves only the lambda, so a failed creation is
        // recorded but the calling test goes on.
        ASSERT_TRUE(shell.create_window(options));
    });
}

// Each label gets its own TempDir and FakeShell, so the second pass starts without the first
// pass's window. user_close returning false means the close was prevented: the launcher is kept
// but hidden, and no exit code is set.
TEST_F(Setup, ClosingTheLauncherHidesItWhilePlatformOrLocalIsOpen) {
    for (const char* other : {"main", "local"}) {
        SCOPED_TRACE(other);
        TempDir root;
        FakeShell fresh(root.path());
        ASSERT_TRUE(run_setup(fresh));
        open_window(fresh, other);
        auto launcher = fresh.fake_window("settings");
        // user_close passes the close request through the launcher's event handler; its result
        // says whether the window really closed.
        bool closed = fresh.on_main([&] { return launcher->user_close(); });
        EXPECT_FALSE(closed);
        EXPECT_TRUE(launcher->exists());
        EXPECT_FALSE(launcher->visible());
        EXPECT_FALSE(fresh.exit_code().has_value());
    }
}

// A window labelled "popup-1" does not keep the launcher alive: the close goes through and the
// shell no longer finds a "settings" window.
TEST_F(Setup, ClosingTheLauncherClosesItWhenOnlyPopupsRemain) {
    ASSERT_TRUE(run_setup(shell));
    open_window(shell, "popup-1");
    auto launcher = shell.fake_window("settings");
    EXPECT_TRUE(shell.on_main([&] { return launcher->user_close(); }));
    EXPECT_FALSE(launcher->exists());
    EXPECT_EQ(shell.fake_window("settings"), nullptr);
}

// With the launcher as the only window, closing it ends the application with exit code 0.
TEST_F(Setup, ClosingTheLastWindowEndsTheApplication) {
    ASSERT_TRUE(run_setup(shell));
    auto launcher = shell.fake_window("settings");
    EXPECT_TRUE(shell.on_main([&] { return launcher->user_close(); }));
    EXPECT_EQ(shell.exit_code(), 0);
}

// A "main" window is open, so a close request would be prevented here. Calling the handler
// directly with every other kind shows that none sets the prevented flag or touches the launcher.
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

// When hiding fails the close is still prevented, so the launcher stays open and visible, and the
// hide error does not surface as a failure of the close.
TEST_F(Setup, HidingFailureOnAPreventedCloseIsIgnored) {
    ASSERT_TRUE(run_setup(shell));
    open_window(shell, "local");
    auto launcher = shell.fake_window("settings");
    launcher->fail("hide", "Impossible.");
    EXPECT_FALSE(shell.on_main([&] { return launcher->user_close(); }));
    EXPECT_TRUE(launcher->exists());
    EXPECT_TRUE(launcher->visible());
}

// Reuses the Setup fixture unchanged, only to group the show_launcher tests.
class ShowLauncher : public Setup {};

TEST_F(ShowLauncher, BringsTheLauncherBackAndTellsItsPage) {
    install_standalone_pages();
    ASSERT_TRUE(run_setup(shell));
    auto launcher = shell.fake_window("settings");
    launcher->set_minimized(true);
    // The local window that setup opened hid the launcher.
    const auto before = launcher->operations().size();
    // The false argument asks for the refresh script; the call with true below evaluates the
    // server-settings script instead, always after unminimize, show and set_focus.
    shell.on_main([&] { show_launcher(shell, false); });
    EXPECT_EQ(std::vector<std::string>(launcher->operations().begin() + before, launcher->operations().end()),
              (std::vector<std::string>{"unminimize", "show", "set_focus", "eval"}));
    EXPECT_TRUE(launcher->visible());
    EXPECT_FALSE(*launcher->is_minimized());
    ASSERT_EQ(launcher->scripts().size(), 1u);
    EXPECT_EQ(launcher->scripts()[0], "window.refreshDesktopState&&window.refreshDesktopState()");

    shell.on_main([&] { show_launcher(shell, true); });
    ASSERT_EQ(launcher->scripts().size(), 2u);
    EXPECT_EQ(launcher->scripts()[1], "window.showServerSettings&&window.showServerSettings()");
}

// With unminimize, show and set_focus all failing, each later step still runs and the script is
// still evaluated once, so one failed step never stops the sequence.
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

// Once the launcher is closed, show_launcher finds no "settings" window, and the old handle
// records no new operation.
TEST_F(ShowLauncher, DoesNothingWhenTheLauncherIsGone) {
    ASSERT_TRUE(run_setup(shell));
    open_window(shell, "popup-1");
    auto launcher = shell.fake_window("settings");
    ASSERT_TRUE(shell.on_main([&] { return launcher->user_close(); }));
    auto before = launcher->operations().size();
    shell.on_main([&] { show_launcher(shell, false); });
    EXPECT_EQ(launcher->operations().size(), before);
}


// ---- The first window, document arguments, deep links and the update check ---------------------

// Records the registrations of the deep-link scheme.
class SchemeRecorder final : public os::System {
public:
    // The path and setting answers are fixed values; only register_url_scheme records anything.
    std::expected<std::filesystem::path, std::string> app_data_dir() const override { return std::filesystem::path("/x"); }
    std::optional<std::filesystem::path> downloads_dir() const override { return std::nullopt; }
    std::optional<std::filesystem::path> documents_dir() const override { return std::nullopt; }
    std::filesystem::path temp_dir() const override { return "/tmp"; }
    std::expected<std::filesystem::path, std::string> program_path() const override { return std::filesystem::path("/x"); }
    std::expected<std::filesystem::path, std::string> resource_dir() const override { return std::filesystem::path("/x"); }
    std::expected<void, std::string> open_address(std::string_view) override { return {}; }
    bool has_scheme_handler(std::string_view) override { return false; }
    std::expected<void, std::string> open_default_apps_settings(std::string_view) override { return {}; }
    std::expected<void, std::string> open_microphone_settings() override { return {}; }
    void show_message(std::string_view, std::string_view) override {}
    // Registration runs on a thread of its own.
    std::expected<void, std::string> register_url_scheme(std::string_view scheme, std::string_view product) override {
        {
            std::lock_guard lock(m_mutex);
            m_registered.push_back(std::string(scheme) + " " + std::string(product));
        }
        m_changed.notify_all();
        // The refusal comes after the registration is recorded; start() still succeeds in the
        // deep-link test, so a failed registration does not fail setup.
        return std::unexpected(std::string("Refusé."));
    }
    // The registrations, once at least one was made (none after a long wait).
    std::vector<std::string> registered() const {
        std::unique_lock lock(m_mutex);
        // The predicate returns as soon as one registration exists; after 30 seconds the list is
        // returned as it is, possibly empty, so a missing registration fails the comparison
        // instead of hanging.
        m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return !m_registered.empty(); });
        return m_registered;
    }

private:
    // Guards m_registered.
    mutable std::mutex m_mutex;
    // Notified after each registration is pushed, and waited on in registered().
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_registered;
};

// start() puts a program path first, as argv[0] would be, then builds the shell with a deep-link
// component and a setup hook that receives the arguments and the optional update-check callback.
class StartWindow : public Setup {
protected:
    std::expected<void, std::string> start(std::vector<std::string> arguments,
                                           std::function<void(webshell::App&)> update_check = {}) {
        arguments.insert(arguments.begin(), "/usr/bin/kivo-vuvedud");
        webshell::Builder builder;
        auto deep_link = std::make_shared<webshell::DeepLink>();
        // The component is configured with the scheme and the recorder before the builder takes
        // it, so the registrations reach the recorder.
        deep_link->configure({"kivo-vuvedud"}, system);
        builder.component(deep_link);
        builder.setup([arguments, update_check](webshell::App& app) {
            return setup_application_with(app, SetupInputs{arguments, update_check});
        });
        if (auto built = shell.build(std::move(builder)); !built) {
            return built;
        }
        return shell.run_setup();
    }

    void write_settings(bool auto_open, std::uint64_t last_opened) const {
        dir.write("data-home/org.kivo.vuvedud.desktop/desktop-settings.json",
                  R"({"version":1,"active":"https://a.example/","auto_open":)" + std::string(auto_open ? "true" : "false") +
                      R"(,"servers":[{"url":"https://a.example/","label":"","last_ok":1,"last_latency_ms":1,"last_opened":)" +
                      std::to_string(last_opened) +
                      R"(}],"window":{"width":1440,"height":920,"maximized":false,"zoom":1}})");
    }

    // Each document is a small file under docs/; its full path is used as a command-line argument.
    std::string document(const std::string& name) const { return dir.write("docs/" + name, "x").string(); }

    std::string local_url() const {
        auto local = shell.fake_window("local");
        // "(none)" makes a failed ends_with message show that no local window exists.
        return local ? local->options().url : std::string("(none)");
    }

    // Counts the launcher's refresh scripts, which show_launcher(false) evaluates once per call,
    // so each rise means the launcher was shown once more.
    std::size_t launcher_refreshes() const {
        std::size_t count = 0;
        for (const auto& script : shell.fake_window("settings")->scripts()) {
            count += script == "window.refreshDesktopState&&window.refreshDesktopState()";
        }
        return count;
    }

    std::shared_ptr<SchemeRecorder> system = std::make_shared<SchemeRecorder>();
};

// With local pages and auto_open off, the local window opens at the local home and the launcher
// stays hidden.
TEST_F(StartWindow, LocalPagesWithoutAutomaticOpeningOpenTheLocalHome) {
    install_standalone_pages();
    write_settings(false, 5);
    ASSERT_TRUE(start({}));
    EXPECT_TRUE(local_url().ends_with("/duziza/local/vuvedud/")) << local_url();
    EXPECT_FALSE(shell.fake_window("settings")->visible());
}

// With auto_open on and a server opened before (last_opened 5), no local window opens and the
// launcher is shown exactly once.
TEST_F(StartWindow, AutomaticOpeningReadyShowsTheLauncherUnlessADocumentIsGiven) {
    install_standalone_pages();
    write_settings(true, 5);
    ASSERT_TRUE(start({}));
    EXPECT_EQ(shell.fake_window("local"), nullptr);
    EXPECT_EQ(launcher_refreshes(), 1u);
    EXPECT_TRUE(shell.fake_window("settings")->visible());
}

// The document is registered in Files, and the local window's address carries its token as the
// fichier query parameter, even though auto_open is on.
TEST_F(StartWindow, ADocumentWinsOverAutomaticOpening) {
    install_standalone_pages();
    write_settings(true, 5);
    const auto path = document("budget.xlsx");
    ASSERT_TRUE(start({path}));
    auto files = shell.state<Files>();
    ASSERT_EQ(files->entries.size(), 1u);
    EXPECT_TRUE(local_url().ends_with("/duziza/local/vuvedud/?fichier=" + files->entries[0].token)) << local_url();
}

// Same settings as above but with last_opened 0, and the local window still opens first.
TEST_F(StartWindow, AServerNeverOpenedLeavesTheLocalWindowFirst) {
    install_standalone_pages();
    write_settings(true, 0);
    ASSERT_TRUE(start({}));
    EXPECT_TRUE(local_url().ends_with("/duziza/local/vuvedud/")) << local_url();
}

// Of an unknown option, a remote address, a directory, two documents and --nouveau, only the first
// document is registered and opened. The queued path is dropped from the queue without being
// registered.
TEST_F(StartWindow, OnlyTheFirstOfTheCommandLineAndQueuedDocumentsOpens) {
    install_standalone_pages();
    const auto first = document("a.xlsx");
    const auto queued = document("b.xlsx");
    // Filled before start() so setup sees the queued path next to the command line; afterwards the
    // queue must be empty.
    lock_pending_opens().paths.push_back(queued);
    ASSERT_TRUE(start({"-x", "https://a.example/c.xlsx", (dir / "docs").string(), first, "--nouveau", document("c.csv")}));
    auto files = shell.state<Files>();
    ASSERT_EQ(files->entries.size(), 1u);
    EXPECT_EQ(files->entries[0].path, first);
    EXPECT_TRUE(lock_pending_opens().paths.empty());
    EXPECT_TRUE(local_url().ends_with("?fichier=" + files->entries[0].token));
}

TEST_F(StartWindow, AQueuedDocumentOpensWhenTheCommandLineHasNone) {
    install_standalone_pages();
    const auto queued = document("b.xlsx");
    lock_pending_opens().paths.push_back(queued);
    ASSERT_TRUE(start({}));
    auto files = shell.state<Files>();
    ASSERT_EQ(files->entries.size(), 1u);
    EXPECT_EQ(files->entries[0].path, queued);
}

// --nouveau with no document opens the local new-document page.
TEST_F(StartWindow, NewDocumentPageForTheOptionAlone) {
    install_standalone_pages();
    ASSERT_TRUE(start({"--nouveau"}));
    EXPECT_TRUE(local_url().ends_with("/duziza/local/vuvedud/nouveau/")) << local_url();
}

TEST_F(StartWindow, ADocumentIsRegisteredEvenWithoutLocalPages) {
    const auto path = document("a.ods");
    ASSERT_TRUE(start({path}));
    EXPECT_EQ(shell.fake_window("local"), nullptr);
    EXPECT_NE(TempDir::read(data_dir() / "fichiers.json").find("a.ods"), std::string::npos);
    EXPECT_TRUE(shell.fake_window("settings")->visible());
}

TEST_F(StartWindow, DeepLinksAreRegisteredAndListenedTo) {
    ASSERT_TRUE(start({}));
    // Each registration is recorded as the scheme, a space, and the product name.
    EXPECT_EQ(system->registered(), std::vector<std::string>{"kivo-vuvedud KIVO Vuvedud"});
    const auto before = launcher_refreshes();
    // The deep-link payload is a JSON array holding one address string.
    shell.on_main([&] { shell.emit(webshell::DEEP_LINK_EVENT, R"(["kivo-vuvedud://open?path=/duziza/app/vuvedud/"])"); });
    // No server, no local equivalent: the launcher is shown.
    EXPECT_EQ(launcher_refreshes(), before + 1);
}

TEST_F(StartWindow, TheUpdateCheckRunsOnAThreadOfItsOwn) {
    std::promise<std::thread::id> ran;
    auto id = ran.get_future();
    // The callback sets the promise from whatever thread runs it; the test waits up to 10 seconds
    // and then compares that thread's id with the main thread's.
    ASSERT_TRUE(start({}, [&ran](webshell::App&) { ran.set_value(std::this_thread::get_id()); }));
    ASSERT_EQ(id.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(id.get(), shell.on_main([] { return std::this_thread::get_id(); }));
}

// A remote page is refused inside the launcher while its own app address is allowed.
TEST_F(StartWindow, TheLauncherRefusesToLeaveItsPages) {
    ASSERT_TRUE(start({}));
    auto launcher = shell.fake_window("settings");
    EXPECT_EQ(shell.on_main([&] { return launcher->page_navigates("https://kivo.example/"); }),
              webshell::NavigationDecision::Refuse);
    EXPECT_EQ(shell.on_main([&] { return launcher->page_navigates("kivo-app://localhost/index.html"); }),
              webshell::NavigationDecision::Allow);
}

} // namespace
} // namespace kivo
