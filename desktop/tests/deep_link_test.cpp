/*
 * Tests how links of the kivo-vuvedud scheme are parsed and routed, and how a second launch of the
 * program hands over its arguments. The parsing tests call parse_deep_link and is_app_route
 * directly. The Frame fixture builds the application on a FakeShell in a temporary folder and runs
 * its setup. It then drives route_deep_link, the deep-link event, menu events and
 * handle_second_instance on the shell's main thread, and reads what the fake windows "main",
 * "local" and "settings" were sent. Close guards on the local window make the shell ask the page
 * first, and the page's answer comes back as a POST to the kivo-local __fichier__ routes.
 */
#include "app/deep_link.hpp"
#include "app/menu.hpp"
#include "app/pending_opens.hpp"
#include "app/second_start.hpp"
#include "app/setup.hpp"
#include "local/close_guards.hpp"
#include "local/local_scheme.hpp"
#include "local/local_window.hpp"
#include "local/tokens.hpp"
#include "state/app_state.hpp"
#include "support/fake_shell.hpp"
#include "support/scheme_call.hpp"
#include "support/temp_dir.hpp"
#include "webshell/deep_link.hpp"

#include <gtest/gtest.h>

namespace kivo {
namespace {

using test::FakeShell;
using test::TempDir;

// Used as the document segment of an accepted route; the refused cases show that 35 hex digits, or
// 36 with a non-hex one, are not taken as an identifier.
constexpr const char* DOC_ID = "01234567-89ab-cdef-0123-456789ABCDEF";

// ---- Parsing -----------------------------------------------------------------------------------

TEST(DeepLink, AcceptsTheAppRoutesOfTheEnabledModule) {
    // Pairs a raw link with the path parse_deep_link must return, already percent-decoded.
    struct Case {
        std::string link;
        std::string path;
    };
    const std::string doc = std::string("/duziza/vuvedud/") + DOC_ID + "/";
    // The cases show the rules. A fully encoded path decodes, so "%3Fonglet%3D2%23A1" gives
    // "?onglet=2#A1". A "+" becomes a space. The path parameter need not come first. Of two path
    // parameters the first wins. The scheme is matched without regard to case.
    const Case cases[] = {
        {"kivo-vuvedud://open?path=/duziza/app/vuvedud/", "/duziza/app/vuvedud/"},
        {"kivo-vuvedud://open?path=/duziza/vuvedud/nouveau/", "/duziza/vuvedud/nouveau/"},
        {"kivo-vuvedud://open?path=" + doc, doc},
        {"kivo-vuvedud://open?path=" + doc + "%3Fonglet%3D2%23A1", doc + "?onglet=2#A1"},
        {"kivo-vuvedud://open?path=%2Fduziza%2Fapp%2Fvuvedud%2F", "/duziza/app/vuvedud/"},
        {"kivo-vuvedud://open?path=%2Fduziza%2Fvuvedud%2Fnouveau%2F", "/duziza/vuvedud/nouveau/"},
        {"kivo-vuvedud://open?x=1&path=/duziza/vuvedud/nouveau/?a+b", "/duziza/vuvedud/nouveau/?a b"},
        {"kivo-vuvedud://open?path=/duziza/vuvedud/nouveau/&path=/ailleurs/", "/duziza/vuvedud/nouveau/"},
        {"KIVO-Vuvedud://open?path=/duziza/vuvedud/nouveau/", "/duziza/vuvedud/nouveau/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        auto path = parse_deep_link(c.link);
        // ASSERT leaves the whole test on the first unparsed link, so the dereference below never
        // sees an empty result.
        ASSERT_TRUE(path);
        EXPECT_EQ(*path, c.path);
    }
}

// The refusals cover several kinds of link. The host "open" is case-sensitive, and exactly "//"
// must follow the scheme. The path parameter must be present and non-empty. A module home must end
// in "/", and other modules are refused. Protocol-relative and relative paths are refused, as are
// ".." even in the query, backslashes and control characters (including U+0085). Bad identifiers,
// a trailing segment, a foreign first path parameter, other schemes and the empty string are
// refused too.
TEST(DeepLink, RefusesEverythingElse) {
    const std::string links[] = {
        "kivo-vuvedud://OPEN?path=/duziza/vuvedud/nouveau/",
        "kivo-vuvedud://ouvrir?path=/duziza/vuvedud/nouveau/",
        "kivo-vuvedud:open?path=/duziza/vuvedud/nouveau/",
        "kivo-vuvedud:///open?path=/duziza/vuvedud/nouveau/",
        "kivo-vuvedud://open",
        "kivo-vuvedud://open?chemin=/duziza/vuvedud/nouveau/",
        "kivo-vuvedud://open?path=",
        "kivo-vuvedud://open?path=/duziza/app/vuvedud",
        "kivo-vuvedud://open?path=/duziza/app/",
        "kivo-vuvedud://open?path=/duziza/docx/nouveau/",
        "kivo-vuvedud://open?path=/duziza/app/docx/",
        "kivo-vuvedud://open?path=//evil.example/duziza/vuvedud/nouveau/",
        "kivo-vuvedud://open?path=duziza/vuvedud/nouveau/",
        "kivo-vuvedud://open?path=/duziza/vuvedud/nouveau/../../admin/",
        "kivo-vuvedud://open?path=/duziza/vuvedud/nouveau/?x=..",
        "kivo-vuvedud://open?path=/duziza/vuvedud/nouveau/%5C",
        "kivo-vuvedud://open?path=/duziza/vuvedud/nouveau/%0A",
        "kivo-vuvedud://open?path=/duziza/vuvedud/nouveau/%7F",
        "kivo-vuvedud://open?path=/duziza/vuvedud/nouveau/%C2%85",
        "kivo-vuvedud://open?path=/duziza/vuvedud/0123456789abcdef0123456789abcdef012/",
        "kivo-vuvedud://open?path=/duziza/vuvedud/0123456789abcdef0123456789abcdef012g/",
        "kivo-vuvedud://open?path=/duziza/vuvedud/nouveau/x",
        "kivo-vuvedud://open?path=/ailleurs/&path=/duziza/vuvedud/nouveau/",
        "https://open?path=/duziza/vuvedud/nouveau/",
        "kivo-docx://open?path=/duziza/vuvedud/nouveau/",
        "not a link",
        "",
    };
    for (const auto& link : links) {
        SCOPED_TRACE(link);
        EXPECT_FALSE(parse_deep_link(link));
    }
}

// Three route shapes count for each listed module: /duziza/app/<m>/, /duziza/<m>/nouveau/ and
// /duziza/<m>/<id>/. An empty module list accepts nothing.
TEST(DeepLink, AppRoutesOfEachModule) {
    const std::string_view modules[] = {"docx", "vuvedud"};
    EXPECT_TRUE(is_app_route(modules, "/duziza/app/docx/"));
    EXPECT_TRUE(is_app_route(modules, "/duziza/docx/nouveau/"));
    EXPECT_TRUE(is_app_route(modules, std::string("/duziza/vuvedud/") + DOC_ID + "/"));
    EXPECT_FALSE(is_app_route(modules, "/duziza/pdf/nouveau/"));
    EXPECT_FALSE(is_app_route(modules, "/duziza/app/vuvedud/x"));
    EXPECT_FALSE(is_app_route({}, "/duziza/app/vuvedud/"));
    // Only vuvedud is enabled, which is why parse_deep_link refuses the docx routes that
    // is_app_route accepts here.
    EXPECT_EQ(enabled_modules(), std::vector<std::string_view>{"vuvedud"});
}

// ---- Routing, second start -------------------------------------------------------------------

class Frame : public ::testing::Test {
protected:
    // Tests that expect the local fallback pass true, so that the local window has a home page to
    // serve from resources/standalone.
    void start(bool standalone = false) {
        if (standalone) {
            dir.write("resources/standalone/pages/home.html", "<p>local</p>");
        }
        webshell::Builder builder;
        builder.setup([](webshell::App& app) { return setup_application_with(app, SetupInputs{{"kivo-vuvedud"}, {}}); });
        // Both steps are asserted, so a failed build ends the test before any window is looked up.
        ASSERT_TRUE(shell.build(std::move(builder)));
        ASSERT_TRUE(shell.run_setup());
    }

    void register_server() {
        auto state = shell.state<AppState>();
        // The settings are shared state, so they are changed only under their mutex.
        std::lock_guard lock(state->settings_mutex);
        state->settings.active = "https://a.example/";
        state->settings.servers.push_back(ServerProfile{"https://a.example/", "", 1, 1, 0});
    }

    void second_start(std::vector<std::string> arguments, std::string cwd = "/") {
        // Prepends the program path as argv[0], so the list matches what a second process would
        // receive; cwd is what relative arguments are resolved against.
        arguments.insert(arguments.begin(), "/usr/bin/kivo-vuvedud");
        shell.on_main([&] { handle_second_instance(shell, arguments, cwd); });
    }

    // The scripts the launcher was sent so far.
    std::size_t launcher_refreshes() const {
        std::size_t count = 0;
        for (const auto& script : shell.fake_window("settings")->scripts()) {
            // Each time the launcher is shown it gets this exact script once, so the count is the
            // number of times it was shown.
            count += script == "window.refreshDesktopState&&window.refreshDesktopState()";
        }
        return count;
    }

    // Writes a one-byte file under docs/ and returns its full path, as a document argument.
    std::string document(const std::string& name) const { return dir.write("docs/" + name, "x").string(); }

    // Where the local window was last sent.
    std::string local_address() const {
        auto local = shell.fake_window("local");
        if (local == nullptr) {
            // A window that was never created gives a readable value in failure messages instead
            // of a crash.
            return "(none)";
        }
        // Before its first navigation, a window is still at the address it was created with.
        return local->navigations().empty() ? local->options().url : local->navigations().back();
    }

    TempDir dir;
    // Declared after dir, so the shell is built on an existing folder and destroyed before it.
    FakeShell shell{dir.path()};
};

TEST_F(Frame, LinksOpenThePlatformWhenAServerIsActive) {
    start();
    register_server();
    shell.on_main([&] { route_deep_link(shell, "kivo-vuvedud://open?path=/duziza/vuvedud/nouveau/"); });
    auto main = shell.fake_window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_TRUE(main->options().url.starts_with("https://a.example/duziza/vuvedud/nouveau/")) << main->options().url;
}

TEST_F(Frame, WithoutServerALinkFallsBackToTheLocalPageOrTheLauncher) {
    start(true);
    shell.on_main([&] { route_deep_link(shell, "kivo-vuvedud://open?path=/duziza/vuvedud/nouveau/"); });
    // Without a server, /duziza/vuvedud/nouveau/ maps to /duziza/local/vuvedud/nouveau/ in the
    // local window.
    EXPECT_TRUE(local_address().ends_with("/duziza/local/vuvedud/nouveau/")) << local_address();

    // The module home has no local equivalent; a refused link shows the launcher as well.
    const auto before = launcher_refreshes();
    shell.on_main([&] { route_deep_link(shell, "kivo-vuvedud://open?path=/duziza/app/vuvedud/"); });
    // The upper-case host is refused by the parser; together with the accepted module home this
    // makes two launcher refreshes and no main window.
    shell.on_main([&] { route_deep_link(shell, "kivo-vuvedud://OPEN?path=/duziza/app/vuvedud/"); });
    EXPECT_EQ(launcher_refreshes(), before + 2);
    EXPECT_EQ(shell.fake_window("main"), nullptr);
}

TEST_F(Frame, TheDeepLinkEventRoutesEachLinkOfItsPayload) {
    start();
    register_server();
    shell.on_main([&] {
        // The payload is a JSON array of links, and each one is routed as route_deep_link would
        // route it.
        shell.emit(webshell::DEEP_LINK_EVENT, R"(["kivo-vuvedud://open?path=/duziza/app/vuvedud/"])");
    });
    auto main = shell.fake_window("main");
    ASSERT_NE(main, nullptr);
    // A payload that is not an array of addresses is ignored whole.
    const auto before = launcher_refreshes();
    // ["pas une adresse"] is well-formed JSON, so this also checks that a non-link string is
    // dropped rather than treated as a refused link.
    for (const char* payload : {"{}", "[1]", R"(["pas une adresse"])", "nope"}) {
        shell.on_main([&] { handle_deep_link_event(shell, payload); });
    }
    EXPECT_EQ(launcher_refreshes(), before);
}

TEST_F(Frame, ASecondStartWithADocumentOpensItInTheLocalWindow) {
    start(true);
    const auto path = document("budget.xlsx");
    second_start({path});
    auto files = shell.state<Files>();
    ASSERT_EQ(files->entries.size(), 1u);
    EXPECT_EQ(files->entries[0].path, path);
    // The local window is given the file's token, not its path.
    EXPECT_TRUE(local_address().ends_with("/duziza/local/vuvedud/?fichier=" + files->entries[0].token))
        << local_address();
}

TEST_F(Frame, TwoDocumentsOpenOneAfterTheOther) {
    start(true);
    const auto first = document("a.xlsx");
    const auto second = document("b.ods");
    // The "--nouveau" option between the files is skipped; both files are recorded in order, and
    // the window ends on the second one's token.
    second_start({first, "--nouveau", second});
    auto files = shell.state<Files>();
    ASSERT_EQ(files->entries.size(), 2u);
    auto local = shell.fake_window("local");
    ASSERT_NE(local, nullptr);
    ASSERT_FALSE(local->navigations().empty());
    EXPECT_TRUE(local->navigations().back().ends_with("?fichier=" + files->entries[1].token));
}

TEST_F(Frame, ARelativeDocumentIsOneOfTheNewStartsFolder) {
    start(true);
    const auto path = document("relatif.csv");
    // The relative name resolves against the folder of the new start, not against the folder this
    // test runs in.
    second_start({"relatif.csv"}, (dir / "docs").string());
    auto files = shell.state<Files>();
    ASSERT_EQ(files->entries.size(), 1u);
    EXPECT_EQ(files->entries[0].path, path);
}

TEST_F(Frame, AGuardedLocalPageIsHandedTheDocumentThroughItsHook) {
    start(true);
    shell.on_main([&] { ASSERT_TRUE(open_local_window(shell, std::nullopt)); });
    set_close_guard(*shell.state<Files>(), "local", true);
    auto local = shell.fake_window("local");
    // Minimized here so the end of the test can check that handing over a document restores the
    // window.
    local->set_minimized(true);
    second_start({document("a.xlsx")});
    const auto token = shell.state<Files>()->entries.at(0).token;
    ASSERT_FALSE(local->scripts().empty());
    // The token goes into a double-quoted literal for the page's openShellFile hook. Without that
    // hook the script asks closeRequested, and failing that it POSTs fermer?question=0. Nothing is
    // navigated.
    EXPECT_EQ(local->scripts().back(),
              "window.Duziza&&Duziza.File&&Duziza.File.openShellFile?Duziza.File.openShellFile(\"" + token +
                  "\"):(window.Duziza&&Duziza.File&&Duziza.File.closeRequested?Duziza.File.closeRequested():"
                  "fetch('/__fichier__/fermer?question=0',{method:'POST'}));");
    EXPECT_TRUE(local->navigations().empty());

    // A page without that hook is asked as a link asks it: its agreement takes it to the document,
    // which then stands in the window; its refusal keeps the page.
    for (const char* answer : {"annuler", "fermer"}) {
        SCOPED_TRACE(answer);
        (void)test::call_scheme(
            shell, serve_local_request,
            test::scheme_request(std::string("kivo-local://localhost/__fichier__/") + answer, "POST", {}, "local"));
        // Runs the main-thread work the answer queued, so the navigation is visible to the checks.
        shell.drain();
        if (std::string(answer) == "annuler") {
            EXPECT_TRUE(local->navigations().empty());
            second_start({document("a.xlsx")});
        } else {
            EXPECT_EQ(local->navigations(),
                      std::vector<std::string>{"kivo-local://localhost/duziza/local/vuvedud/?fichier=" + token});
        }
    }
    EXPECT_TRUE(is_close_guarded(*shell.state<Files>(), "local"));
    shell.on_main([&] { local->options().hooks.page_committed(local->navigations().back()); });
    // The guard outlives the navigation and is cleared only when the new page commits.
    EXPECT_FALSE(is_close_guarded(*shell.state<Files>(), "local"));
    set_close_guard(*shell.state<Files>(), "local", true);
    EXPECT_FALSE(*local->is_minimized());

    // When the page cannot be reached, the window is navigated instead.
    local->fail("eval", "Impossible.");
    second_start({document("b.xlsx")});
    // Two navigations: the one from "fermer" above and this one, made because eval failed.
    ASSERT_EQ(local->navigations().size(), 2u);
}

TEST_F(Frame, AGuardedLocalPageIsAskedBeforeALinkOrAMenuPageTakesItElsewhere) {
    start(true);
    shell.on_main([&] { ASSERT_TRUE(open_local_window(shell, std::nullopt)); });
    auto files = shell.state<Files>();
    auto local = shell.fake_window("local");
    // A link and a menu page both lead away from the page, so both must send the same leave
    // request.
    struct Trigger {
        const char* name;
        std::function<void()> run;
    };
    const std::vector<Trigger> triggers{
        {"a deep link", [&] { route_deep_link(shell, "kivo-vuvedud://open?path=/duziza/vuvedud/nouveau/"); }},
        {"a menu page", [&] { handle_menu_event(shell, "page:sheet"); }},
    };
    for (const auto& trigger : triggers) {
        for (const char* answer : {"annuler", "fermer"}) {
            SCOPED_TRACE(std::string(trigger.name) + ", the page answers " + answer);
            // Re-set each round, so every round starts from a guarded page whatever the last
            // answer left.
            set_close_guard(*files, "local", true);
            const auto scripts_before = local->scripts().size();
            const auto navigations_before = local->navigations().size();
            shell.on_main([&] { trigger.run(); });
            ASSERT_EQ(local->scripts().size(), scripts_before + 1);
            EXPECT_EQ(local->scripts().back(), LEAVE_REQUEST_SCRIPT);
            EXPECT_EQ(local->navigations().size(), navigations_before) << "navigated before the page answered";
            // Asked again while the page has not answered: the page is asked again, and its answer
            // goes to the latest address.
            shell.on_main([&] { trigger.run(); });
            ASSERT_EQ(local->scripts().size(), scripts_before + 2);

            auto answered = test::call_scheme(
                shell, serve_local_request,
                test::scheme_request(std::string("kivo-local://localhost/__fichier__/") + answer, "POST", {}, "local"));
            EXPECT_EQ(answered.status, 200);
            shell.drain();
            // Answering a leave request never closes the window; only a pending close does, as the
            // end of the test shows.
            EXPECT_TRUE(local->exists());
            if (std::string(answer) == "annuler") {
                EXPECT_EQ(local->navigations().size(), navigations_before);
                EXPECT_TRUE(is_close_guarded(*files, "local"));
            } else {
                ASSERT_EQ(local->navigations().size(), navigations_before + 1);
                // The menu's "page:sheet" leads to the same local address as the link.
                EXPECT_TRUE(local->navigations().back().ends_with("/duziza/local/vuvedud/nouveau/"));
            }
        }
    }
    // A close asked after a navigation is what the page's answer is for: the window closes.
    set_close_guard(*files, "local", true);
    shell.on_main([&] { route_deep_link(shell, "kivo-vuvedud://open?path=/duziza/vuvedud/nouveau/"); });
    // The close comes while the link's question is still pending, so the "fermer" answer below
    // closes the window and does not navigate.
    shell.on_main([&] { return local->user_close(); });
    const auto navigations_before = local->navigations().size();
    (void)test::call_scheme(shell, serve_local_request,
                            test::scheme_request("kivo-local://localhost/__fichier__/fermer", "POST", {}, "local"));
    shell.drain();
    EXPECT_FALSE(local->exists());
    EXPECT_EQ(local->navigations().size(), navigations_before);
}

TEST(SecondStart, ATokenIsWrittenAsAStringLiteralWhateverItHolds) {
    // Tokens read back from the token file are taken as they are.
    const auto script = open_shell_file_script("x');alert(1);('");
    // A token holding quotes comes out verbatim inside the double-quoted call.
    EXPECT_NE(script.find(R"(openShellFile("x');alert(1);('"))"), std::string::npos) << script;
    // In the document address, a space becomes %20 and "&" becomes %26.
    EXPECT_EQ(local_document_path("a b&c"), "/duziza/local/vuvedud/?fichier=a%20b%26c");
}

TEST_F(Frame, WithoutDocumentsASecondStartRoutesItsLinksOrBringsTheWindowForward) {
    start();
    register_server();
    // Not documents: another type, a folder, a missing file, an option, an address.
    dir.write("docs/notes.txt", "x");
    std::filesystem::create_directories(dir / "docs" / "dossier.xlsx");
    // With no document among them, these arguments give one launcher refresh for the whole start,
    // and no main window.
    second_start({(dir / "docs/notes.txt").string(), (dir / "docs/dossier.xlsx").string(),
                  (dir / "docs/absent.xlsx").string(), "--nouveau"});
    EXPECT_EQ(shell.fake_window("main"), nullptr);
    EXPECT_EQ(launcher_refreshes(), 1u);

    // Every link is routed in order, so the main window ends on the last one.
    second_start({"kivo-vuvedud://open?path=/duziza/app/vuvedud/", "kivo-vuvedud://open?path=/duziza/vuvedud/nouveau/"});
    auto main = shell.fake_window("main");
    ASSERT_NE(main, nullptr);
    ASSERT_FALSE(main->navigations().empty());
    EXPECT_TRUE(main->navigations().back().starts_with("https://a.example/duziza/vuvedud/nouveau/"));

    main->set_minimized(true);
    // An empty start only brings the main window forward: it is restored and made visible.
    second_start({});
    EXPECT_FALSE(*main->is_minimized());
    EXPECT_TRUE(main->visible());
}

TEST_F(Frame, AFileWinsOverALink) {
    start(true);
    register_server();
    // Once a document is among the arguments, the links are not routed, so no main window appears.
    second_start({document("a.xlsx"), "kivo-vuvedud://open?path=/duziza/app/vuvedud/"});
    EXPECT_NE(shell.fake_window("local"), nullptr);
    EXPECT_EQ(shell.fake_window("main"), nullptr);
}

TEST_F(Frame, DocumentsOfASecondStartBeforeSetupAreQueued) {
    const auto path = document("tôt.xlsx");
    // start() was never called, so setup has not run and the document is queued instead of opened.
    shell.on_main([&] { handle_second_instance(shell, {"kivo", path}, "/"); });
    {
        auto pending = lock_pending_opens();
        ASSERT_EQ(pending.paths, std::vector<std::string>{path});
        // Cleared while still locked, so the queue does not carry into other tests; the block
        // releases the lock.
        pending.paths.clear();
    }
}

} // namespace
} // namespace kivo
