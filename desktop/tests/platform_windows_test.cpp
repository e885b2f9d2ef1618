/*
 * Tests the platform, local and popup windows against the fake shell of PlatformFixture, looking
 * at what the shell records rather than at a real screen. Each fixture's open helper runs
 * open_platform_window or open_local_window on the shell's main thread through on_main and returns
 * its std::expected result unchanged. The tests then read the fake window's options, operations,
 * navigations and evaluated scripts, the launcher's visibility, the fixture's state and the
 * settings file written under data_dir(). Loops destroy the window they made at the end of each
 * case, so the next open builds a new window instead of reusing the old one.
 */
#include "local/close_guards.hpp"
#include "local/local_window.hpp"
#include "platform/close_handling.hpp"
#include "platform/platform_window.hpp"
#include "platform/popups.hpp"
#include "platform/window_builder.hpp"
#include "state/settings.hpp"
#include "support/platform_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace kivo {
namespace {

using test::FakeWindow;
using test::PlatformFixture;
using test::TEST_SERVER;

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string, which
// parse_settings is then expected to refuse.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// --- The platform window ------------------------------------------------------------------------

class PlatformWindow : public PlatformFixture {
protected:
    // Runs open_platform_window on the shell's main thread and passes its result back as is;
    // std::nullopt asks for the default page.
    std::expected<void, std::string> open(std::optional<std::string_view> path) {
        return shell->on_main([&] { return open_platform_window(*shell, path); });
    }
};

TEST_F(PlatformWindow, FirstAddressOfANewWindowForEachPath) {
    struct Case {
        std::optional<std::string_view> path;
        std::string expected;
    };
    // The default page and "/duziza/app/" both become the "vuvedud" home; a query such as
    // "?dossier=1" comes before the added kivo_app pair, a fragment stays last, and the empty
    // query of "/cloud/?" leaves only kivo_app.
    const Case cases[] = {
        {std::nullopt, "https://plateforme.example/duziza/app/vuvedud/?kivo_app=duziza"},
        {"/duziza/app/", "https://plateforme.example/duziza/app/vuvedud/?kivo_app=duziza"},
        {"/duziza/app/?dossier=1", "https://plateforme.example/duziza/app/vuvedud/?dossier=1&kivo_app=duziza"},
        {"/duziza/app/x", "https://plateforme.example/duziza/app/x?kivo_app=duziza"},
        {"/duziza/app", "https://plateforme.example/duziza/app?kivo_app=duziza"},
        {"/", "https://plateforme.example/?kivo_app=duziza"},
        {"/cloud/?", "https://plateforme.example/cloud/?kivo_app=duziza"},
        {"/agenda/#semaine", "https://plateforme.example/agenda/?kivo_app=duziza#semaine"},
        {"/duziza/app/?view=shared#x", "https://plateforme.example/duziza/app/vuvedud/?view=shared&kivo_app=duziza#x"},
    };
    // Destroying main at the end of each case makes the next open create a window with a new first
    // address, rather than bring the old one forward.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path.value_or("(none)")));
        ASSERT_TRUE(open(c.path));
        auto main = shell->fake_window("main");
        ASSERT_NE(main, nullptr);
        EXPECT_EQ(main->options().url, c.expected);
        shell->on_main([&] { (void)main->destroy(); });
    }
}

TEST_F(PlatformWindow, InvalidPagesAndMissingServerCreateNothing) {
    // An empty path, a relative one and the "//" forms that would name another host are all
    // refused with the same sentence.
    for (std::string_view path : {"", "duziza/app/", "//autre/x", "//"}) {
        SCOPED_TRACE(std::string(path));
        auto opened = open(path);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), "Page invalide.");
    }
    // With no active server, even the default page cannot be built, and the error changes from an
    // invalid page to a missing server.
    state->settings.active.clear();
    auto opened = open(std::nullopt);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "Aucun serveur n’est encore configuré.");
    // A single created window after five failed opens shows that none of them added one, and the
    // launcher was never hidden.
    EXPECT_EQ(shell->created().size(), 1u);
    EXPECT_TRUE(launcher()->visible());
}

TEST_F(PlatformWindow, NewWindowTakesTheSavedGeometryStampsSavesAndHidesTheLauncher) {
    // Saved as width, height, maximized and zoom; all four must reach the new window's options and
    // its zoom.
    state->settings.window = WindowState{1600, 1000, true, 1.25};
    ASSERT_TRUE(open(std::nullopt));

    auto main = shell->fake_window("main");
    ASSERT_NE(main, nullptr);
    const auto& options = main->options();
    EXPECT_EQ(options.title, "KIVO Vuvedud");
    ASSERT_TRUE(options.inner_size && options.min_inner_size);
    EXPECT_EQ(options.inner_size->width, 1600);
    EXPECT_EQ(options.inner_size->height, 1000);
    // The minimum size of 860 by 640 does not come from the saved state.
    EXPECT_EQ(options.min_inner_size->width, 860);
    EXPECT_EQ(options.min_inner_size->height, 640);
    EXPECT_TRUE(options.maximized);
    EXPECT_EQ(options.initialization_script, injected_page_script());
    EXPECT_DOUBLE_EQ(main->zoom(), 1.25);
    EXPECT_FALSE(launcher()->visible());

    // Opening stamps the matching server's last_opened, and the file on disk must carry the same
    // stamp, so the save happens before open returns.
    EXPECT_GT(state->settings.servers[0].last_opened, 0u);
    auto saved = parse_settings(file_text(data_dir() / "desktop-settings.json"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->servers[0].last_opened, state->settings.servers[0].last_opened);
}

TEST_F(PlatformWindow, SettingsAreWrittenEvenWhenNoServerMatchesTheActiveAddress) {
    // The active address matches no saved server: the URL is still built from it, no server gets a
    // stamp, yet the settings file is still written.
    state->settings.active = "https://autre.example/";
    ASSERT_TRUE(open(std::nullopt));
    EXPECT_EQ(shell->fake_window("main")->options().url,
              "https://autre.example/duziza/app/vuvedud/?kivo_app=duziza");
    EXPECT_EQ(state->settings.servers[0].last_opened, 0u);
    EXPECT_TRUE(std::filesystem::exists(data_dir() / "desktop-settings.json"));
}

TEST_F(PlatformWindow, AnUnwritableSettingsFileStillOpensTheWindow) {
    // A plain file where the data folder should be makes the settings write fail; the window must
    // open and be stamped in memory all the same.
    dir.write("data", "a file where the data folder should be");
    ASSERT_TRUE(open(std::nullopt));
    EXPECT_NE(shell->fake_window("main"), nullptr);
    EXPECT_FALSE(launcher()->visible());
    EXPECT_GT(state->settings.servers[0].last_opened, 0u);
}

TEST_F(PlatformWindow, AFailedCreationReturnsTheShellsSentence) {
    // The shell's own error sentence is returned word for word, and the launcher stays on screen
    // since no window replaced it.
    shell->fail_window_creation("Fenêtre impossible.");
    auto opened = open(std::nullopt);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "Fenêtre impossible.");
    EXPECT_TRUE(launcher()->visible());
}

TEST_F(PlatformWindow, AnExistingWindowOfTheSameServerComesForward) {
    ASSERT_TRUE(open(std::nullopt));
    auto main = shell->fake_window("main");
    auto stamp = state->settings.servers[0].last_opened;
    // Setting the stamp to 1 shows below whether bringing the window forward stamps the server
    // again; it must not.
    state->settings.servers[0].last_opened = 1;
    shell->on_main([&] {
        (void)launcher()->show();
        main->set_minimized(true);
    });
    // Counts the operations so far, so only those of the second open are compared.
    auto before = main->operations().size();

    ASSERT_TRUE(open(std::nullopt));
    EXPECT_TRUE(main->navigations().empty());
    std::vector<std::string> steps(main->operations().begin() + static_cast<long>(before), main->operations().end());
    // The existing window is restored, shown and focused in this order, with no navigation when no
    // page is given, and the launcher is left as it is.
    EXPECT_EQ(steps, (std::vector<std::string>{"unminimize", "show", "set_focus"}));
    EXPECT_TRUE(launcher()->visible());
    EXPECT_EQ(state->settings.servers[0].last_opened, 1u);
    EXPECT_GT(stamp, 0u);

    // A page given to an existing window navigates it; the navigated address carries no kivo_app
    // pair, unlike the first address of a new window.
    ASSERT_TRUE(open("/duziza/app/?dossier=3"));
    EXPECT_EQ(main->navigations(),
              (std::vector<std::string>{"https://plateforme.example/duziza/app/vuvedud/?dossier=3"}));
}

TEST_F(PlatformWindow, AWindowOfAnotherServerIsLeftAlone) {
    ASSERT_TRUE(open(std::nullopt));
    auto main = shell->fake_window("main");
    // A different active server: the window of the first server is neither navigated nor brought
    // forward, and the user is told to close it.
    state->settings.active = "https://autre.example:8443/";
    auto opened = open("/agenda/");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "La plateforme d’un autre serveur est ouverte. Fermez-la après avoir enregistré "
                              "votre travail, puis réessayez.");
    EXPECT_TRUE(main->navigations().empty());

    // A page of no origin at all belongs to no server.
    state->settings.active = TEST_SERVER;
    // about:blank has no origin, so the window belongs to no server and opening fails even with
    // the test server active again.
    shell->on_main([&] { (void)main->navigate("about:blank"); });
    EXPECT_FALSE(open(std::nullopt));
}

TEST_F(PlatformWindow, ShellFailuresOfAnExistingWindowAreReturned) {
    ASSERT_TRUE(open(std::nullopt));
    auto main = shell->fake_window("main");
    // The failure of unminimize is not reported, while the later set_focus failure is the returned
    // error.
    main->fail("unminimize", "Ignorée.");
    main->fail("set_focus", "Pas de focus.");
    auto opened = open(std::nullopt);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "Pas de focus.");
    main->fail("navigate", "Navigation impossible.");
    opened = open("/agenda/");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "Navigation impossible.");
}

TEST(LocalPathFor, OnlyTheHomeAndTheNewDocumentPageHaveALocalCounterpart) {
    // Only the exact home and new-document paths map to a local page; a query, another path,
    // another case or an empty path gives no counterpart.
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"/duziza/app/", "/duziza/local/vuvedud/"},
        {"/duziza/vuvedud/nouveau/", "/duziza/local/vuvedud/nouveau/"},
        {"/duziza/app/?x=1", std::nullopt},
        {"/duziza/app/vuvedud/", std::nullopt},
        {"/duziza/vuvedud/nouveau/?x=1", std::nullopt},
        {"/duziza/docx/nouveau/", std::nullopt},
        {"/DUZIZA/app/", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(std::string(path));
        EXPECT_EQ(local_path_for(path), expected);
    }
}

// --- The window builder and the page script -----------------------------------------------------

TEST_F(PlatformFixture, InjectedScriptIsTheShellObjectThenTheLauncherFilesPageScript) {
    // The toolbar script must equal the file in src byte for byte; the empty check keeps a missing
    // file from matching an empty script.
    auto toolbar = file_text(test::repo_dir() / "src" / "platform-toolbar.js");
    ASSERT_FALSE(toolbar.empty());
    EXPECT_EQ(platform_toolbar_script(), toolbar);
    // The injected script is one line defining the frozen KIVODesktopShell object, then the
    // toolbar script unchanged.
    EXPECT_EQ(injected_page_script(), "window.KIVODesktopShell=Object.freeze({version:\"0.1.0\",os:\"linux\","
                                      "settingsRoute:\"/__kivo_desktop_server_settings__\"});\n" +
                                          toolbar);
}

TEST_F(PlatformFixture, LocalAddressesReachTheWebViewThroughTheShellsScheme) {
    // The http form of kivo-local.localhost on any port becomes the kivo-local scheme with path,
    // query and fragment kept; an https form and other hosts pass unchanged.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"http://kivo-local.localhost/duziza/local/vuvedud/", "kivo-local://localhost/duziza/local/vuvedud/"},
        {"http://kivo-local.localhost:8080/duziza/local/vuvedud/?fichier=ab#x",
         "kivo-local://localhost/duziza/local/vuvedud/?fichier=ab#x"},
        {"kivo-local://localhost/duziza/local/vuvedud/", "kivo-local://localhost/duziza/local/vuvedud/"},
        {"https://kivo-local.localhost/duziza/", "https://kivo-local.localhost/duziza/"},
        {"https://plateforme.example/duziza/app/", "https://plateforme.example/duziza/app/"},
    };
    for (const auto& [address, expected] : cases) {
        SCOPED_TRACE(std::string(address));
        auto parsed = url::parse(address);
        ASSERT_TRUE(parsed);
        auto options = platform_window_builder(*shell, "popup-9", *parsed, parsed->origin());
        EXPECT_EQ(options.label, "popup-9");
        EXPECT_EQ(options.url, expected);
        // Every window built this way carries all six hooks, whatever its address.
        EXPECT_TRUE(options.hooks.navigation && options.hooks.new_window && options.hooks.page_committed &&
                    options.hooks.title_changed && options.hooks.download_started &&
                    options.hooks.download_finished);
    }
}

TEST_F(PlatformFixture, AnAllowedHttpFormOfALocalPageIsLoadedThroughTheScheme) {
    auto first = url::parse("kivo-local://localhost/duziza/local/vuvedud/");
    auto origin = url::parse("http://kivo-local.localhost/")->origin();
    shell->on_main([&] { (void)shell->create_window(platform_window_builder(*shell, "local", *first, origin)); });
    auto local = shell->fake_window("local");
    // The http form of a local page is refused as a navigation; the shell then loads the same page
    // through the kivo-local scheme.
    auto decision = shell->on_main(
        [&] { return local->page_navigates("http://kivo-local.localhost:9000/duziza/local/vuvedud/nouveau/"); });
    EXPECT_EQ(decision, webshell::NavigationDecision::Refuse);
    // The redirected navigation is queued, so it appears only after the shell drains its pending
    // work.
    shell->drain();
    EXPECT_EQ(local->navigations(), (std::vector<std::string>{"kivo-local://localhost/duziza/local/vuvedud/nouveau/"}));
    // The scheme address itself is allowed, so the redirected load is not refused again.
    EXPECT_EQ(shell->on_main([&] { return local->page_navigates(local->navigations()[0]); }),
              webshell::NavigationDecision::Allow);
}

TEST_F(PlatformFixture, ANewPageDropsTheWindowsGuard) {
    auto first = url::parse("https://plateforme.example/duziza/app/vuvedud/");
    shell->on_main([&] { (void)shell->create_window(platform_window_builder(*shell, "popup-4", *first, first->origin())); });
    // A guard set for the window's label must be dropped by the page_committed hook once a new
    // page is committed.
    set_close_guard(*files, "popup-4", true);
    shell->on_main([&] { shell->fake_window("popup-4")->options().hooks.page_committed(first->href()); });
    EXPECT_FALSE(is_close_guarded(*files, "popup-4"));
}

// --- The local window ---------------------------------------------------------------------------

class LocalWindow : public PlatformFixture {
protected:
    std::expected<void, std::string> open(std::optional<std::string_view> path) {
        // Same as the platform helper, but for the local window, which needs the standalone pages
        // to be installed.
        return shell->on_main([&] { return open_local_window(*shell, path); });
    }
};

TEST_F(LocalWindow, WithoutTheStandalonePagesNothingOpens) {
    auto opened = open("/duziza/local/vuvedud/");
    ASSERT_FALSE(opened);
    // Without install_standalone_pages the request fails before any window named "local" exists.
    EXPECT_EQ(opened.error(), "Cette application n’embarque pas le mode sans compte.");
    EXPECT_EQ(shell->fake_window("local"), nullptr);
}

TEST_F(LocalWindow, PagesThatAreOrAreNotLocalEditorPages) {
    install_standalone_pages();
    struct Case {
        std::optional<std::string_view> path;
        std::optional<std::string> first_address;
    };
    // A missing path opens the local editor home; paths with a query or "nouveau/" keep them,
    // while static files, other paths and texts that would move the host are refused.
    const Case cases[] = {
        {std::nullopt, "kivo-local://localhost/duziza/local/vuvedud/"},
        {"/duziza/local/vuvedud/?fichier=0123456789abcdef0123456789abcdef",
         "kivo-local://localhost/duziza/local/vuvedud/?fichier=0123456789abcdef0123456789abcdef"},
        {"/duziza/local/vuvedud/nouveau/", "kivo-local://localhost/duziza/local/vuvedud/nouveau/"},
        {"/static/app.js", std::nullopt},
        {"/__polices__/office.css", std::nullopt},
        {"/ailleurs/", std::nullopt},
        // Texts that would change the host of the address are no local pages.
        {"@autre.example/duziza/local/vuvedud/", std::nullopt},
        {".autre.example/duziza/local/vuvedud/", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path.value_or("(none)")));
        auto opened = open(c.path);
        // A refused path must leave no local window behind for the next case.
        if (!c.first_address) {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error(), "Page invalide.");
            EXPECT_EQ(shell->fake_window("local"), nullptr);
            continue;
        }
        ASSERT_TRUE(opened) << opened.error();
        auto local = shell->fake_window("local");
        ASSERT_NE(local, nullptr);
        EXPECT_EQ(local->options().url, *c.first_address);
        // Destroying it with no other window on screen ends the application; start afresh.
        shell->on_main([&] { (void)local->destroy(); });
    }
}

TEST_F(LocalWindow, ANewWindowHasTheSavedGeometryHidesTheLauncherAndSavesNothing) {
    install_standalone_pages();
    // The local window takes the same saved size, maximized state and zoom as the platform window.
    state->settings.window = WindowState{1000, 700, true, 0.75};
    ASSERT_TRUE(open(std::nullopt));
    auto local = shell->fake_window("local");
    const auto& options = local->options();
    EXPECT_EQ(options.title, "KIVO Vuvedud");
    EXPECT_EQ(options.inner_size->width, 1000);
    EXPECT_EQ(options.inner_size->height, 700);
    EXPECT_EQ(options.min_inner_size->width, 860);
    EXPECT_EQ(options.min_inner_size->height, 640);
    EXPECT_TRUE(options.maximized);
    EXPECT_EQ(options.initialization_script, injected_page_script());
    EXPECT_DOUBLE_EQ(local->zoom(), 0.75);
    EXPECT_FALSE(launcher()->visible());
    // Unlike the platform window, opening the local window writes no settings file.
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "desktop-settings.json"));
}

TEST_F(LocalWindow, AnOpenWindowIsNavigatedOnlyWhenAPageIsGiven) {
    install_standalone_pages();
    ASSERT_TRUE(open(std::nullopt));
    auto local = shell->fake_window("local");
    shell->on_main([&] { (void)launcher()->show(); });
    // A second open without a page leaves the window where it is and does not hide the launcher
    // shown just before.
    ASSERT_TRUE(open(std::nullopt));
    EXPECT_TRUE(local->navigations().empty());
    EXPECT_TRUE(launcher()->visible());
    ASSERT_TRUE(open("/duziza/local/vuvedud/nouveau/"));
    EXPECT_EQ(local->navigations(), (std::vector<std::string>{"kivo-local://localhost/duziza/local/vuvedud/nouveau/"}));
    // Two created windows, against the one that stood when nothing opened, show that three opens
    // made only one local window.
    EXPECT_EQ(shell->created().size(), 2u);
}

// --- Popup windows ------------------------------------------------------------------------------

TEST_F(PlatformFixture, PopupsAreNumberedOnceEachAlsoAfterACloseOrAFailure) {
    auto address = url::parse("https://plateforme.example/duziza/vuvedud/fiche/");
    auto origin = address->origin();

    // Two opens give popup-1 and popup-2; closing the first must not free its number.
    ASSERT_TRUE(open_popup_window(*shell, *address, origin));
    ASSERT_TRUE(open_popup_window(*shell, *address, origin));
    auto first = shell->fake_window("popup-1");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(shell->fake_window("popup-2"), nullptr);
    EXPECT_TRUE(shell->on_main([&] { return first->user_close(); }));

    // A window that takes the next label makes the creation fail; the number is used up all the same.
    shell->on_main([&] {
        webshell::WindowOptions squatter;
        squatter.label = "popup-3";
        (void)shell->create_window(std::move(squatter));
    });
    auto failed = open_popup_window(*shell, *address, origin);
    ASSERT_FALSE(failed);
    // The window already named popup-3 makes creation fail with the shell's sentence, yet number 3
    // is spent.
    EXPECT_EQ(failed.error(), "Une fenêtre « popup-3 » existe déjà.");

    ASSERT_TRUE(open_popup_window(*shell, *address, origin));
    EXPECT_NE(shell->fake_window("popup-4"), nullptr);
    // Four numbers used so far: popup-1, popup-2, the failed popup-3 and popup-4.
    EXPECT_EQ(state->popup_counter.load(), 4u);
}

TEST_F(PlatformFixture, APopupHasItsOwnSizeTheSavedZoomAndTheOpenersOrigin) {
    state->settings.window = WindowState{1600, 1000, true, 1.5};
    // "main" asks for a local editor page: the popup keeps the server's origin in its hooks.
    auto address = url::parse("kivo-local://localhost/duziza/local/vuvedud/nouveau/");
    auto server_origin = url::parse(TEST_SERVER)->origin();
    // The origin passed in is the server's, not the kivo-local address the popup is opened on.
    ASSERT_TRUE(open_popup_window(*shell, *address, server_origin));

    auto popup = shell->fake_window("popup-1");
    ASSERT_NE(popup, nullptr);
    const auto& options = popup->options();
    EXPECT_EQ(options.url, "kivo-local://localhost/duziza/local/vuvedud/nouveau/");
    EXPECT_EQ(options.title, "KIVO Vuvedud");
    // A popup has a fixed 1200 by 800 size with a 640 by 480 minimum and is never maximized,
    // whatever the saved state; only the zoom of 1.5 comes from settings.
    EXPECT_EQ(options.inner_size->width, 1200);
    EXPECT_EQ(options.inner_size->height, 800);
    EXPECT_EQ(options.min_inner_size->width, 640);
    EXPECT_EQ(options.min_inner_size->height, 480);
    EXPECT_FALSE(options.maximized);
    EXPECT_EQ(options.initialization_script, injected_page_script());
    EXPECT_DOUBLE_EQ(popup->zoom(), 1.5);
    // Opening a popup leaves the launcher on screen.
    EXPECT_TRUE(launcher()->visible());

    // A page of the server is the popup's own; with the local origin it would leave for the browser.
    EXPECT_EQ(shell->on_main([&] { return popup->page_navigates("https://plateforme.example/duziza/app/vuvedud/"); }),
              webshell::NavigationDecision::Allow);
    // Nothing was handed to the system browser, so the server page stayed in the popup.
    EXPECT_TRUE(system->opened().empty());
}

// --- Closing windows ----------------------------------------------------------------------------

class Closing : public PlatformFixture {
protected:
    std::shared_ptr<FakeWindow> open_main() {
        // Opens main on the shell's main thread, checks that it succeeded and returns the fake
        // window, or nullptr if it is missing.
        EXPECT_TRUE(shell->on_main([&] { return open_platform_window(*shell, std::nullopt); }));
        return shell->fake_window("main");
    }
    std::shared_ptr<FakeWindow> open_popup(const std::string& label) {
        // Each call opens one popup on the same server page; the label passed must be the number
        // the counter gives next.
        auto address = url::parse("https://plateforme.example/duziza/vuvedud/fiche/");
        EXPECT_TRUE(open_popup_window(*shell, *address, address->origin()));
        return shell->fake_window(label);
    }
};

TEST_F(Closing, MainSavesItsGeometryAndBringsTheLauncherBack) {
    struct Case {
        const char* name;
        bool maximized;
        webshell::PhysicalSize inner;
        double scale;
        WindowState expected;
    };
    // Saved sizes are logical: 2160 by 1380 at a scale of 1.5 becomes 1440 by 920; a scale of 0
    // counts as 1; a maximized window keeps the 1300 by 900 saved before; the zoom of 1.25 is
    // never changed by closing.
    const Case cases[] = {
        {"normal at 150 %", false, {2160, 1380}, 1.5, {1440, 920, false, 1.25}},
        {"normal at 100 %", false, {1000, 700}, 1.0, {1000, 700, false, 1.25}},
        {"maximized keeps the size saved before", true, {3000, 2000}, 1.0, {1300, 900, true, 1.25}},
        {"no readable factor counts as 100 %", false, {1200, 800}, 0.0, {1200, 800, false, 1.25}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset before each case so the maximized case can tell the previously saved size from the
        // current one.
        state->settings.window = WindowState{1300, 900, false, 1.25};
        auto main = open_main();
        ASSERT_NE(main, nullptr);
        main->set_maximized(c.maximized);
        main->set_geometry(c.inner, c.scale);
        // Counts the launcher's scripts first, so exactly one new script from this close can be
        // checked.
        auto launcher_scripts = launcher()->scripts().size();

        EXPECT_TRUE(shell->on_main([&] { return main->user_close(); }));
        EXPECT_EQ(state->settings.window, c.expected);
        auto saved = parse_settings(file_text(data_dir() / "desktop-settings.json"));
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->window, c.expected);
        EXPECT_TRUE(launcher()->visible());
        // Closing main evaluates exactly one script in the launcher, the refresh call, which does
        // nothing if the page has no such function.
        ASSERT_EQ(launcher()->scripts().size(), launcher_scripts + 1);
        EXPECT_EQ(launcher()->scripts().back(), "window.refreshDesktopState&&window.refreshDesktopState()");
    }
}

TEST_F(Closing, AGuardedPopupAsksItsPageAndStaysOpen) {
    auto guarded = open_popup("popup-1");
    auto plain = open_popup("popup-2");
    auto unreachable = open_popup("popup-3");
    set_close_guard(*files, "popup-1", true);
    set_close_guard(*files, "popup-3", true);
    // popup-3 is guarded, but evaluating its close request will fail.
    unreachable->fail("eval", "Page injoignable.");

    // A guarded window refuses the close, keeps existing, gets the close request script once and
    // is focused.
    EXPECT_FALSE(shell->on_main([&] { return guarded->user_close(); }));
    EXPECT_TRUE(guarded->exists());
    EXPECT_EQ(guarded->scripts(), (std::vector<std::string>{std::string(CLOSE_REQUEST_SCRIPT)}));
    EXPECT_TRUE(shell->on_main([&] { return guarded->is_focused().value_or(false); }));

    // An unguarded popup closes at once without any script.
    EXPECT_TRUE(shell->on_main([&] { return plain->user_close(); }));
    EXPECT_TRUE(plain->scripts().empty());

    // A page that cannot be asked does not keep its window.
    EXPECT_TRUE(shell->on_main([&] { return unreachable->user_close(); }));
    // When the close request cannot reach the page, the window closes and its guard is removed.
    EXPECT_FALSE(is_close_guarded(*files, "popup-3"));

    // The page's "fermer" destroys it; no guard outlives its window.
    shell->on_main([&] { (void)guarded->destroy(); });
    // Destroying the guarded window drops its guard, and no guard of any label is left.
    EXPECT_FALSE(is_close_guarded(*files, "popup-1"));
    EXPECT_TRUE(files->guarded.empty());
}

TEST_F(Closing, TheLocalWindowEndsTheApplicationOnlyWhenNothingElseIsOnScreen) {
    install_standalone_pages();
    struct Case {
        const char* name;
        bool main;
        bool popup;
        bool launcher_visible;
        bool exits;
    };
    // Only the first case, where nothing but a hidden launcher remains, ends the application when
    // the local window closes.
    const Case cases[] = {
        {"only the hidden launcher", false, false, false, true},
        {"main is open", true, false, false, false},
        {"a popup is open", false, true, false, false},
        {"the launcher is visible", false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds its own shell and AppState from the fixture's settings, so an exit in
        // one case cannot affect the next; the guard files are shared.
        test::FakeShell app(dir.path());
        auto app_state = std::make_shared<AppState>(data_dir(), state->settings);
        app.manage(app_state);
        app.manage(files);
        app.on_main([&] {
            // A window labelled "settings" stands in for the launcher and is hidden unless the
            // case shows it.
            webshell::WindowOptions options;
            options.label = "settings";
            (void)app.create_window(std::move(options));
            if (c.main) {
                (void)open_platform_window(app, std::nullopt);
            }
            if (c.popup) {
                webshell::WindowOptions options;
                options.label = "popup-7";
                (void)app.create_window(std::move(options));
            }
            ASSERT_TRUE(open_local_window(app, std::nullopt));
            if (c.launcher_visible) {
                (void)app.window("settings")->show();
            }
            EXPECT_TRUE(app.fake_window("local")->user_close());
        });
        // Whether an exit code was set tells if closing the local window ended the application.
        EXPECT_EQ(app.exit_code().has_value(), c.exits);
    }
}

} // namespace
} // namespace kivo
