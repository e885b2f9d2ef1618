/*
 * Drives handle_program_command on a FakeShell as the launcher page would, covering the guard that
 * admits only the launcher page in the "settings" window, argument parsing, the JSON replies,
 * server registration after a probe of a local HTTPS test server, selection, removal, automatic
 * opening and the opening of pages. Commands::SetUp builds the shell with the program's setup and
 * command handler, runs that setup, makes the probe trust the test server's authority and keeps
 * the AppState. call_with_text runs a command on the main thread and waits for the single answer
 * its Responder keeps. Tests place settings directly in AppState under its mutex and read them
 * back from memory or from the settings file in the temporary data folder.
 */
#include "app/run.hpp"
#include "app/setup.hpp"
#include "launcher/commands.hpp"
#include "state/app_state.hpp"
#include "state/server_address.hpp"
#include "state/settings.hpp"
#include "support/fake_shell.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace kivo {
namespace {

using nlohmann::json;
using test::FakeShell;
using test::TempDir;

// The page address the guard accepts, and the default page of every call.
constexpr const char* LAUNCHER_PAGE = "kivo-app://localhost/index.html";
// Health bodies the test server returns: both services reachable, or the web service reachable
// while the data service is not.
constexpr std::string_view POSITIVE = R"({"service":"kivo-web","reachable":true,"backend_reachable":true})";
constexpr std::string_view BACKEND_DOWN = R"({"service":"kivo-web","reachable":true,"backend_reachable":false})";

// One HTTPS test server for the whole suite: it makes its certificate authorities once.
test::HttpsTestServer& server() {
    // Built on first use and kept for the whole process, so every test shares one server and its
    // authorities.
    static test::HttpsTestServer instance;
    return instance;
}

class Responder final : public webshell::CommandResponder {
public:
    void respond(webshell::CommandResult result) override {
        // Only the first answer reaches the promise: a second set_value would throw
        // std::future_error, and the atomic exchange also keeps two threads from both setting it.
        if (!m_answered.exchange(true)) {
            m_promise.set_value(std::move(result));
        }
    }
    // May be called once per Responder; a second get_future throws.
    std::future<webshell::CommandResult> future() { return m_promise.get_future(); }

private:
    std::promise<webshell::CommandResult> m_promise;
    std::atomic<bool> m_answered{false};
};

class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        webshell::Builder builder;
        builder.setup([](webshell::App& app) { return setup_application_with(app, SetupInputs{{"kivo-vuvedud"}, {}}); });
        builder.command_handler(handle_program_command);
        ASSERT_TRUE(shell.build(std::move(builder)));
        ASSERT_TRUE(shell.run_setup());
        // Lets the probe accept the test server's certificates; a server started with an untrusted
        // certificate then yields a verdict rather than a success.
        shell.manage(std::make_shared<LauncherProbeTrust>(LauncherProbeTrust{server().ca_pem()}));
        state = shell.state<AppState>();
    }

    webshell::CommandResult call(const std::string& command, const json& args = json::object(),
                                 const std::string& label = "settings", const std::string& page = LAUNCHER_PAGE) {
        // Arguments are sent as compact JSON text; label and page default to the pair the guard
        // accepts.
        return call_with_text(command, args.dump(), label, page);
    }

    // The argument text as the page sent it, which need not be JSON.
    webshell::CommandResult call_with_text(const std::string& command, const std::string& args,
                                           const std::string& label = "settings",
                                           const std::string& page = LAUNCHER_PAGE) {
        auto responder = std::make_shared<Responder>();
        auto answer = responder->future();
        webshell::CommandRequest request{command, args, label, page};
        // The handler runs on the main thread but may answer later from elsewhere, so the answer
        // is awaited through the future.
        shell.on_main([&] { handle_program_command(shell, request, responder); });
        // A command that never responds fails the test after 30 seconds instead of hanging it, and
        // yields an error text of this helper's own.
        if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << command << " never answered";
            return std::unexpected(std::string("(no answer)"));
        }
        return answer.get();
    }

    json reply(const std::string& command, const json& args = json::object()) {
        auto result = call(command, args);
        if (!result) {
            ADD_FAILURE() << command << ": " << result.error();
            return json();
        }
        // A successful answer is expected to be JSON text; a failure is recorded and gives a null
        // JSON value.
        return json::parse(*result);
    }

    std::string refusal(const std::string& command, const json& args = json::object()) {
        auto result = call(command, args);
        if (result) {
            ADD_FAILURE() << command << " answered " << *result;
            return {};
        }
        // The opposite of reply: success is recorded as a failure, and the refusal sentence is
        // returned for comparison.
        return result.error();
    }

    // The folder where tests look for the settings file the commands write.
    std::filesystem::path data_dir() const { return dir / "data-home" / "org.kivo.vuvedud.desktop"; }
    std::filesystem::path settings_file() const { return data_dir() / "desktop-settings.json"; }

    void set_settings(const Settings& settings) {
        // Writes only the in-memory settings under the program's mutex; no file is written, so a
        // file's presence shows a command wrote it.
        std::lock_guard lock(state->settings_mutex);
        state->settings = settings;
    }
    Settings live() const { return settings_snapshot(*state); }

    // The normalized form tests compare registrations with: https scheme, loopback host, port and
    // a trailing slash.
    static std::string address(std::uint16_t port) { return "https://127.0.0.1:" + std::to_string(port) + "/"; }
    // Starts serving a positive health body on a fresh port and returns that port.
    static std::uint16_t healthy() { return server().serve({{"body", POSITIVE}}); }

    TempDir dir;
    FakeShell shell{dir.path()};
    std::shared_ptr<AppState> state;
};

std::string repeat(const std::string& piece, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += piece;
    }
    return text;
}

ServerProfile profile(std::string url, std::string label = "", std::uint64_t last_opened = 0) {
    // last_ok 10 and latency 20 mark an entry no probe has stamped, so tests can tell stamped
    // entries apart.
    return ServerProfile{std::move(url), std::move(label), 10, 20, last_opened};
}

// ---- Guard and dispatch ------------------------------------------------------------------------

TEST_F(Commands, EveryCommandRefusesOtherWindowsAndOtherPages) {
    // Every command, each with arguments that pass parsing, is called from each wrong window or
    // page; an empty page gets its own sentence. Afterwards no file exists, the one server remains
    // and no platform or local window was opened, so refusal comes before any effect.
    const std::vector<std::pair<std::string, json>> commands{
        {"desktop_state", json::object()},
        {"check_active", json::object()},
        {"probe_server", {{"address", "https://127.0.0.1:1/"}}},
        {"save_server", {{"address", "https://127.0.0.1:1/"}}},
        {"select_server", {{"url", "https://a.example/"}}},
        {"remove_server", {{"url", "https://a.example/"}}},
        {"set_auto_open", {{"enabled", false}}},
        {"open_platform", json::object()},
        {"module_info", json::object()},
        {"open_signup", json::object()},
        {"open_local", json::object()},
    };
    struct Caller {
        const char* label;
        const char* page;
        const char* sentence;
    };
    const Caller callers[] = {
        {"main", LAUNCHER_PAGE, "Commande réservée aux réglages locaux."},
        {"local", LAUNCHER_PAGE, "Commande réservée aux réglages locaux."},
        {"popup-1", LAUNCHER_PAGE, "Commande réservée aux réglages locaux."},
        {"settings", "https://kivo.example/index.html", "Commande réservée aux réglages locaux."},
        // The Windows pseudo-host is an ordinary loopback name here: whoever listens there is no
        // page of the program.
        {"settings", "http://kivo-app.localhost/index.html", "Commande réservée aux réglages locaux."},
        {"settings", "http://localhost/index.html", "Commande réservée aux réglages locaux."},
        {"settings", "kivo-local://localhost/duziza/local/vuvedud/", "Commande réservée aux réglages locaux."},
        {"settings", "not an address", "Commande réservée aux réglages locaux."},
        {"settings", "", "Fenêtre locale indisponible."},
    };
    set_settings(Settings{1, "https://a.example/", true, {profile("https://a.example/")}, {}});
    for (const auto& [command, args] : commands) {
        for (const auto& caller : callers) {
            SCOPED_TRACE(command + " from " + caller.label + " " + caller.page);
            auto result = call(command, args, caller.label, caller.page);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), caller.sentence);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
    EXPECT_EQ(live().servers.size(), 1u);
    EXPECT_EQ(shell.fake_window("main"), nullptr);
    EXPECT_EQ(shell.fake_window("local"), nullptr);
}

TEST_F(Commands, GuardAcceptsOnlyTheLauncherPageInTheLauncherWindow) {
    // The label must match exactly, without case folding or trimming, while a query and fragment
    // on the launcher page are accepted.
    EXPECT_TRUE(require_settings_window("settings", "kivo-app://localhost/index.html"));
    EXPECT_TRUE(require_settings_window("settings", "kivo-app://localhost/index.html?x#y"));
    EXPECT_FALSE(require_settings_window("Settings", "kivo-app://localhost/index.html"));
    EXPECT_FALSE(require_settings_window("settings ", "kivo-app://localhost/index.html"));
    EXPECT_EQ(require_settings_window("", "kivo-app://localhost/index.html").error(), "Fenêtre locale indisponible.");
}

// Called from a foreign window and page, yet the argument sentence is the answer: arguments are
// checked before the guard.
TEST_F(Commands, MissingOrMistypedArgumentsAreRefusedBeforeTheGuard) {
    struct Case {
        const char* command;
        json args;
        const char* sentence;
    };
    const Case cases[] = {
        {"probe_server", json::object(), "Argument « address » manquant ou invalide."},
        {"save_server", {{"address", 5}}, "Argument « address » manquant ou invalide."},
        {"save_server", {{"address", "https://a.example/"}, {"label", 3}}, "Argument « label » manquant ou invalide."},
        {"select_server", {{"url", nullptr}}, "Argument « url » manquant ou invalide."},
        {"remove_server", json::object(), "Argument « url » manquant ou invalide."},
        {"set_auto_open", {{"enabled", "true"}}, "Argument « enabled » manquant ou invalide."},
        {"open_platform", {{"target", 1}}, "Argument « target » manquant ou invalide."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        auto result = call(c.command, c.args, "main", "https://kivo.example/");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.sentence);
    }
}

// Since the guard runs after parsing, PASSES shows a case cleared argument reading. Cases show an
// empty text counts as an empty object, extra keys are ignored, absent or null is none only for
// optional text, arguments are checked in their declared order, and a command without arguments
// never parses the text.
TEST_F(Commands, EachArgumentTypeTakesOnlyItsOwnValues) {
    // Called from another window: an argument text that passes meets the guard's refusal.
    constexpr const char* PASSES = "Commande réservée aux réglages locaux.";
    constexpr const char* NOT_AN_OBJECT = "Arguments de commande invalides.";
    struct Case {
        const char* command;
        const char* args;
        const char* sentence;
    };
    const Case cases[] = {
        // Text (select_server's url).
        {"select_server", R"({"url":""})", PASSES},
        {"select_server", R"({"url":"x","other":1})", PASSES},
        {"select_server", R"({})", "Argument « url » manquant ou invalide."},
        {"select_server", R"({"url":null})", "Argument « url » manquant ou invalide."},
        {"select_server", R"({"url":false})", "Argument « url » manquant ou invalide."},
        {"select_server", R"({"url":["x"]})", "Argument « url » manquant ou invalide."},
        {"select_server", R"({"url":{}})", "Argument « url » manquant ou invalide."},
        // Optional text (open_platform's target): absent and null are none.
        {"open_platform", R"({})", PASSES},
        {"open_platform", R"({"target":null})", PASSES},
        {"open_platform", R"({"target":"x"})", PASSES},
        {"open_platform", R"({"target":false})", "Argument « target » manquant ou invalide."},
        {"open_platform", R"({"target":["x"]})", "Argument « target » manquant ou invalide."},
        // Boolean (set_auto_open's enabled).
        {"set_auto_open", R"({"enabled":false})", PASSES},
        {"set_auto_open", R"({})", "Argument « enabled » manquant ou invalide."},
        {"set_auto_open", R"({"enabled":null})", "Argument « enabled » manquant ou invalide."},
        {"set_auto_open", R"({"enabled":0})", "Argument « enabled » manquant ou invalide."},
        {"set_auto_open", R"({"enabled":"false"})", "Argument « enabled » manquant ou invalide."},
        // Arguments are read in their declared order.
        {"save_server", R"({"label":3,"address":4})", "Argument « address » manquant ou invalide."},
        // The argument text is an object; an empty text is an empty one.
        {"open_platform", "", PASSES},
        {"set_auto_open", "", "Argument « enabled » manquant ou invalide."},
        {"open_platform", "[]", NOT_AN_OBJECT},
        {"open_platform", "null", NOT_AN_OBJECT},
        {"probe_server", "\"x\"", NOT_AN_OBJECT},
        {"probe_server", "{", NOT_AN_OBJECT},
        // A command that takes no arguments does not read the text.
        {"module_info", "{", PASSES},
        {"check_active", "[]", PASSES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        auto result = call_with_text(c.command, c.args, "main");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.sentence);
    }
}

TEST_F(Commands, OtherNamesAreNotDispatched) {
    // dispatch_command returns false for any name that is not an exact command name; letter case
    // and trailing blanks count.
    for (const char* name : {"desktop_state ", "Desktop_state", "open_external", ""}) {
        SCOPED_TRACE(name);
        auto responder = std::make_shared<Responder>();
        webshell::CommandRequest request{name, "{}", "settings", LAUNCHER_PAGE};
        EXPECT_FALSE(shell.on_main([&] { return dispatch_command(shell, request, responder); }));
    }
    // Through handle_program_command an unknown name is answered with a sentence quoting it.
    auto result = call("desktop_state_x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "La commande « desktop_state_x » n’existe pas dans cette application.");
}

// ---- Replies -----------------------------------------------------------------------------------

TEST_F(Commands, DesktopStateIsCompactJsonInKeyOrder) {
    // The reply lists active, auto_open and servers, each server with its five fields, then
    // version, OS and three window flags; the label's quote and newline are escaped and its
    // accented letter kept as UTF-8.
    set_settings(Settings{1,
                          "https://b.example/",
                          false,
                          {profile("https://b.example/", "Ministère \"B\"\n", 7), profile("https://a.example:8443/")},
                          {}});
    auto result = call("desktop_state");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result,
              R"({"active":"https://b.example/","auto_open":false,"servers":[)"
              R"({"url":"https://b.example/","label":"Ministère \"B\"\n","last_ok":10,"last_latency_ms":20,"last_opened":7},)"
              R"({"url":"https://a.example:8443/","label":"","last_ok":10,"last_latency_ms":20,"last_opened":0}],)"
              R"("version":"0.1.0","os":"Linux","platform_open":false,"local_available":false,"local_open":false})");
}

TEST_F(Commands, DesktopStateTellsWhichWindowsExistAndWhetherLocalPagesAreInstalled) {
    // A standalone home page makes local_available true; the two windows created below make
    // platform_open and local_open true.
    dir.write("resources/standalone/pages/home.html", "<p>local</p>");
    for (const char* label : {"main", "local"}) {
        shell.on_main([&] {
            webshell::WindowOptions options;
            options.label = label;
            ASSERT_TRUE(shell.create_window(options));
        });
    }
    auto state_reply = reply("desktop_state");
    EXPECT_TRUE(state_reply["platform_open"]);
    EXPECT_TRUE(state_reply["local_available"]);
    EXPECT_TRUE(state_reply["local_open"]);
}

TEST_F(Commands, ModuleInfoOfThisBuild) {
    auto result = call("module_info");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, R"j({"name":"KIVO Vuvedud","start":"/duziza/app/","pages":[["home","Accueil et modèles"],)j"
                       R"j(["sheet","Nouveau classeur (KIVO Vuvedud)"],["collect","Collecte : classeurs à remplir"],)j"
                       R"j(["outbox","Collecte : mes envois"],["parcels","Collecte : recevoir des fiches"],)j"
                       R"j(["shared","Partagés avec moi"]],"open_server":"https://kivo.cloud/"})j");
}

TEST(CommandReplies, ModuleInfoWithoutPublicServerWritesNull) {
    ModuleInfo info{"N", "/s/", {}, std::nullopt};
    std::string buffer;
    // Without a public server the last key is written as JSON null.
    ASSERT_TRUE(serialize_module_info(info, buffer));
    EXPECT_EQ(buffer, R"({"name":"N","start":"/s/","pages":[],"open_server":null})");
}

TEST(CommandReplies, TextThatIsNotUtf8IsAFailureNotABrokenReply) {
    DesktopState state;
    // The 0xFF byte is not UTF-8, so building the reply fails instead of producing invalid JSON;
    // an incoming error is passed through unchanged.
    state.active = "https://a.example/\xff";
    EXPECT_FALSE(command_state_response(state));
    EXPECT_EQ(command_state_response(std::unexpected(std::string("Réglages indisponibles."))).error(),
              "Réglages indisponibles.");
}

// ---- Registration ------------------------------------------------------------------------------

TEST_F(Commands, SaveServerRegistersAProbedServerAndMakesItActive) {
    const auto port = healthy();
    set_settings(Settings{1, "https://a.example/", true, {profile("https://a.example/")}, {}});
    // An address without a scheme is normalized to https with a trailing slash, and the label is
    // trimmed of surrounding blanks.
    auto result = call("save_server", {{"address", "127.0.0.1:" + std::to_string(port)}, {"label", "  Rectorat  "}});
    ASSERT_TRUE(result) << result.error();
    // The reply begins with the diagnostic and ends with the activated flag, the state between
    // them.
    EXPECT_TRUE(result->starts_with(R"({"diagnostic":{)")) << *result;
    EXPECT_TRUE(result->ends_with(R"(},"activated":true})")) << *result;
    auto answer = json::parse(*result);

    const auto& diagnostic = answer["diagnostic"];
    EXPECT_EQ(diagnostic["url"], address(port));
    EXPECT_TRUE(diagnostic["backend_ok"]);
    const auto& servers = answer["state"]["servers"];
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0]["url"], address(port));
    EXPECT_EQ(servers[0]["label"], "Rectorat");
    EXPECT_EQ(servers[0]["last_opened"], 0);
    // A stamped last_ok is a current time in seconds, far above the profile's 10.
    EXPECT_GT(servers[0]["last_ok"].get<std::uint64_t>(), 1'700'000'000u);
    EXPECT_EQ(answer["state"]["active"], address(port));

    auto stored = parse_settings(TempDir::read(settings_file()));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->active, address(port));
    EXPECT_EQ(stored->servers, live().servers);
    // Registration probes the server exactly once.
    EXPECT_EQ(server().log(port).size(), 1u);
}

TEST_F(Commands, SaveServerWhileThePlatformWindowIsOpenRegistersWithoutSwitching) {
    const auto port = healthy();
    set_settings(Settings{1, "https://a.example/", true, {profile("https://a.example/")}, {}});
    shell.on_main([&] {
        webshell::WindowOptions options;
        options.label = "main";
        ASSERT_TRUE(shell.create_window(options));
    });
    // With the platform window open, the new server is listed first and saved, but the active
    // server stays and activated is false.
    auto result = call("save_server", {{"address", address(port)}});
    ASSERT_TRUE(result) << result.error();
    // The new key comes last: the diagnostic and the state keep their places.
    EXPECT_TRUE(result->ends_with(R"("local_open":false},"activated":false})")) << *result;
    auto answer = json::parse(*result);
    EXPECT_EQ(answer["state"]["active"], "https://a.example/");
    ASSERT_EQ(answer["state"]["servers"].size(), 2u);
    EXPECT_EQ(answer["state"]["servers"][0]["url"], address(port));
    auto stored = parse_settings(TempDir::read(settings_file()));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->active, "https://a.example/");
    EXPECT_EQ(stored->servers.size(), 2u);

    // Registering again the server that the window shows keeps it active.
    set_settings(Settings{1, address(port), true, {profile(address(port))}, {}});
    auto again = reply("save_server", {{"address", address(port)}, {"label", "Rectorat"}});
    EXPECT_TRUE(again["activated"]);
    EXPECT_EQ(again["state"]["active"], address(port));
    EXPECT_EQ(live().servers.at(0).label, "Rectorat");
}

// The look at the platform window and the change of the settings are one step: a platform window
// that opens while a registration waits for the settings lock is seen by it. The opening below
// notes the active server the settings file names at that moment; the server it would show must
// be the active one once both are done. The pauses only give the registration time to reach the
// lock; the outcome asked for does not depend on them.
TEST_F(Commands, APlatformWindowOpeningDuringARegistrationKeepsItsServer) {
    // The active server is also written to the file, which the posted window opening below reads.
    const auto port = healthy();
    Settings settings{1, "https://a.example/", true, {profile("https://a.example/")}, {}};
    set_settings(settings);
    ASSERT_TRUE(save_settings(data_dir(), settings));

    auto responder = std::make_shared<Responder>();
    auto answer = responder->future();
    std::string shown_by_the_window;
    {
        // Holding the settings mutex stops the registration once it needs the settings, after its
        // probe has reached the server.
        std::unique_lock lock(state->settings_mutex);
        webshell::CommandRequest request{"save_server", json{{"address", address(port)}}.dump(), "settings",
                                         LAUNCHER_PAGE};
        shell.on_main([&] { handle_program_command(shell, request, responder); });
        // Waits up to about 30 seconds for the probe's request to be logged.
        for (int i = 0; i < 3000 && server().log(port).empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(server().log(port).size(), 1u);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Posted while the mutex is still held: the opening records the active server the file
        // names, then creates the platform window.
        shell.post([&] {
            shown_by_the_window = parse_settings(TempDir::read(settings_file()))->active;
            webshell::WindowOptions options;
            options.label = "main";
            ASSERT_TRUE(shell.create_window(options));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_TRUE(answer.get());
    // Runs an empty task on the main thread so the posted opening has finished before the check.
    shell.on_main([] {});
    EXPECT_EQ(live().active, shown_by_the_window);
}

TEST_F(Commands, SaveServerStoresNothingWhenTheDataServiceIsDown) {
    const auto port = server().serve({{"body", BACKEND_DOWN}});
    const Settings before{1, "https://a.example/", true, {profile("https://a.example/")}, {}};
    set_settings(before);
    // The web service answers but the data service does not: the diagnostic says so, and neither
    // memory nor file changes.
    auto answer = reply("save_server", {{"address", address(port)}});
    EXPECT_TRUE(answer["diagnostic"]["web_ok"]);
    EXPECT_FALSE(answer["diagnostic"]["backend_ok"]);
    EXPECT_EQ(answer["state"]["active"], "https://a.example/");
    EXPECT_EQ(answer["state"]["servers"].size(), 1u);
    EXPECT_EQ(live(), before);
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

TEST_F(Commands, SaveServerOfAnUntrustedServerShowsTheVerdict) {
    // A certificate of an authority the probe does not trust is a verdict, not a failure.
    const auto port = server().serve({{"body", POSITIVE}, {"cert", "untrusted"}});
    auto answer = reply("save_server", {{"address", address(port)}});
    EXPECT_TRUE(answer["diagnostic"]["address_ok"]);
    EXPECT_FALSE(answer["diagnostic"]["web_ok"]);
    EXPECT_FALSE(answer["diagnostic"]["message"].get<std::string>().empty());
    EXPECT_TRUE(answer["state"]["servers"].empty());
}

TEST_F(Commands, RegisteringAgainInAnotherFormMovesTheServerToTheFront) {
    const auto port = healthy();
    set_settings(Settings{1,
                          "https://a.example/",
                          true,
                          {profile("https://a.example/"), profile(address(port), "Ancien", 1234)},
                          {}});
    // An upper-case scheme and a path still normalize to the listed address, so the entry moves to
    // the front. A null label gives the host:port label, replacing the old one, while last_opened
    // 1234 is kept and last_ok is stamped again.
    auto answer = reply("save_server", {{"address", "HTTPS://127.0.0.1:" + std::to_string(port) + "/chemin"},
                                        {"label", nullptr}});
    const auto servers = live().servers;
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].url, address(port));
    EXPECT_EQ(servers[0].label, "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(servers[0].last_opened, 1234u);
    EXPECT_NE(servers[0].last_ok, 10u);
    EXPECT_EQ(servers[1].url, "https://a.example/");
}

TEST_F(Commands, TheRegistryKeepsTwelveServers) {
    const auto port = healthy();
    Settings full;
    // Twelve servers fill the list; a thirteenth pushes out the last one, s11, leaving s10 last.
    for (int i = 0; i < 12; ++i) {
        full.servers.push_back(profile("https://s" + std::to_string(i) + ".example/"));
    }
    full.active = full.servers[0].url;
    set_settings(full);
    reply("save_server", {{"address", address(port)}});
    auto servers = live().servers;
    ASSERT_EQ(servers.size(), 12u);
    EXPECT_EQ(servers.front().url, address(port));
    EXPECT_EQ(servers.back().url, "https://s10.example/");

    // A server already listed in a full list drops nothing.
    full.servers[5].url = address(port);
    set_settings(full);
    reply("save_server", {{"address", address(port)}});
    servers = live().servers;
    ASSERT_EQ(servers.size(), 12u);
    EXPECT_EQ(servers.front().url, address(port));
    EXPECT_EQ(servers.back().url, "https://s11.example/");
}

TEST_F(Commands, LabelsAreTrimmedAndCutToSixtyCharacters) {
    const auto port = healthy();
    const std::string sixty_with_space = std::string(59, 'a') + " ";
    struct Case {
        const char* name;
        json label;
        std::string expected;
    };
    // Labels are trimmed of blanks including U+00A0 and U+3000, fall back to host:port when empty,
    // and are cut to 60 characters after trimming without a second trim. Twenty "x" and 45 "é"
    // make 65 characters, cut to 20 "x" and 40 "é".
    const Case cases[] = {
        {"absent", json(), "127.0.0.1:" + std::to_string(port)},
        {"white space only", "  \t\u00a0\u3000 ", "127.0.0.1:" + std::to_string(port)},
        {"trimmed", "\u00a0 Préfecture du Nord \n", "Préfecture du Nord"},
        {"cut after trimming, may end with a space", " " + sixty_with_space + "b ", sixty_with_space},
        {"cut counts characters, not bytes", repeat("x", 20) + repeat("é", 45), repeat("x", 20) + repeat("é", 40)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json args{{"address", address(port)}};
        if (!c.label.is_null()) {
            args["label"] = c.label;
        }
        auto answer = reply("save_server", args);
        EXPECT_EQ(answer["state"]["servers"][0]["label"], c.expected);
    }
}

TEST_F(Commands, SaveFailureIsTheAnswerAndTheRegistrationStaysInMemory) {
    const auto port = healthy();
    // The data folder cannot be made: a file stands in its place.
    dir.write("data-home/org.kivo.vuvedud.desktop", "x");
    auto result = call("save_server", {{"address", address(port)}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Répertoire de configuration indisponible.");
    // The save failure is the answer, yet the in-memory registration and activation remain.
    EXPECT_EQ(live().active, address(port));
}

TEST_F(Commands, ProbeServerStoresNothing) {
    const auto port = healthy();
    auto result = reply("probe_server", {{"address", address(port)}});
    EXPECT_TRUE(result["backend_ok"]);
    EXPECT_TRUE(live().servers.empty());
    EXPECT_FALSE(std::filesystem::exists(settings_file()));

    // Probe and save refuse an empty, plain http, non-https or credential-bearing address with the
    // same sentence normalize_server_address gives.
    for (const char* bad : {"", "http://a.example/", "ftp://x", "https://user@a.example/"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(refusal("probe_server", {{"address", bad}}), normalize_server_address(bad).error());
        EXPECT_EQ(refusal("save_server", {{"address", bad}}), normalize_server_address(bad).error());
    }
}

// ---- Check of the active server ----------------------------------------------------------------

TEST_F(Commands, CheckActiveWithoutServerProbesNothing) {
    // With no active server, the check is refused without probing.
    EXPECT_EQ(refusal("check_active"), "Aucun serveur n’est encore configuré.");
}

TEST_F(Commands, CheckActiveStampsTheFirstEntryOfTheActiveServerAfterASuccess) {
    const auto port = healthy();
    // The active server is the second entry: only it is stamped with the time and the reply's
    // latency, the first keeps last_ok 10, and the file is written.
    set_settings(Settings{1, address(port), true, {profile("https://a.example/"), profile(address(port))}, {}});
    auto result = reply("check_active");
    EXPECT_TRUE(result["backend_ok"]);
    auto servers = live().servers;
    EXPECT_EQ(servers[0].last_ok, 10u);
    EXPECT_GT(servers[1].last_ok, 1'700'000'000u);
    EXPECT_EQ(servers[1].last_latency_ms, result["latency_ms"].get<std::uint64_t>());
    EXPECT_TRUE(std::filesystem::exists(settings_file()));
}

TEST_F(Commands, CheckActiveOfAnUnreachableServerChangesNothing) {
    // A port that refuses connections: the reply says web_ok is false, and neither memory nor file
    // changes.
    const auto port = server().refused_port();
    const Settings before{1, address(port), true, {profile(address(port))}, {}};
    set_settings(before);
    auto result = reply("check_active");
    EXPECT_FALSE(result["web_ok"]);
    EXPECT_EQ(live(), before);
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

// ---- Selection, removal, automatic opening -----------------------------------------------------

TEST_F(Commands, SelectServer) {
    set_settings(Settings{1, "https://a.example/", true, {profile("https://a.example/"), profile("https://b.example/")}, {}});
    // An unknown server and an address that does not normalize are both refused, and no file is
    // written.
    EXPECT_EQ(refusal("select_server", {{"url", "https://c.example/"}}), "Serveur inconnu sur ce poste.");
    EXPECT_EQ(refusal("select_server", {{"url", "http://b.example/"}}), normalize_server_address("http://b.example/").error());
    EXPECT_FALSE(std::filesystem::exists(settings_file()));

    auto answer = reply("select_server", {{"url", "B.example"}});
    EXPECT_EQ(answer["active"], "https://b.example/");
    EXPECT_EQ(parse_settings(TempDir::read(settings_file()))->active, "https://b.example/");
}

TEST_F(Commands, RemoveServer) {
    struct Case {
        const char* name;
        std::vector<std::string> servers;
        std::string active;
        std::string url;
        std::vector<std::string> remaining;
        std::string active_after;
    };
    // Removing the active server makes the first remaining one active; removing the last leaves no
    // active server; an unknown address changes nothing; text that does not normalize removes an
    // entry with exactly that text.
    const Case cases[] = {
        {"the active one: the first remaining becomes active",
         {"https://a.example/", "https://b.example/", "https://c.example/"},
         "https://b.example/",
         "b.example",
         {"https://a.example/", "https://c.example/"},
         "https://a.example/"},
        {"the only one", {"https://a.example/"}, "https://a.example/", "https://a.example/", {}, ""},
        {"an unknown one", {"https://a.example/"}, "https://a.example/", "https://z.example/", {"https://a.example/"},
         "https://a.example/"},
        {"a text that does not normalize removes that exact text",
         {"https://a.example/", "http://old.example/"},
         "https://a.example/",
         "http://old.example/",
         {"https://a.example/"},
         "https://a.example/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Deleted before each case so the existence check below sees this case's write.
        std::filesystem::remove(settings_file());
        Settings settings;
        settings.active = c.active;
        for (const auto& url : c.servers) {
            settings.servers.push_back(profile(url));
        }
        set_settings(settings);
        auto answer = reply("remove_server", {{"url", c.url}});
        std::vector<std::string> remaining;
        for (const auto& server : live().servers) {
            remaining.push_back(server.url);
        }
        EXPECT_EQ(remaining, c.remaining);
        EXPECT_EQ(live().active, c.active_after);
        EXPECT_EQ(answer["active"], c.active_after);
        // The file is written even when nothing was removed.
        EXPECT_TRUE(std::filesystem::exists(settings_file()));
    }
}

// While the platform window shows the active server, no command switches it: a registered server
// waits, a removed active server stays active, another selection is refused; "Revenir à la
// plateforme" keeps working, and closing the window (or the next start) settles the active server.
TEST_F(Commands, TheActiveServerStaysWhileThePlatformWindowShowsIt) {
    const std::string a = "https://a.example/";
    const std::string b = "https://b.example/";
    // A healthy server address used as the registration made while the platform window is open.
    const auto waiting = address(healthy());
    struct Case {
        const char* name;
        std::vector<std::string> servers;
        std::function<void()> act;
        std::vector<std::string> servers_while_open;
        std::string pending;
        std::string active_after_close;
    };
    const Case cases[] = {
        {"a registration waits", {a, b}, [&] { EXPECT_FALSE(reply("save_server", {{"address", waiting}})["activated"]); },
         {waiting, a, b}, waiting, waiting},
        {"the active server removed", {a, b}, [&] { EXPECT_EQ(reply("remove_server", {{"url", a}})["active"], a); },
         {b}, "", b},
        {"the only server removed", {a}, [&] { EXPECT_EQ(reply("remove_server", {{"url", a}})["active"], a); },
         {}, "", ""},
        {"the active server removed, then a registration", {a, b},
         [&] {
             (void)reply("remove_server", {{"url", a}});
             (void)reply("save_server", {{"address", waiting}});
         },
         {waiting, b}, waiting, waiting},
        {"a waiting server removed waits no more", {a, b},
         [&] {
             (void)reply("save_server", {{"address", waiting}});
             (void)reply("remove_server", {{"url", waiting}});
         },
         {a, b}, "", a},
        {"another server selected", {a, b},
         [&] {
             EXPECT_EQ(refusal("select_server", {{"url", b}}),
                       "Fermez d’abord la fenêtre de la plateforme pour changer de serveur.");
         },
         {a, b}, "", a},
        {"the shown server selected again", {a, b},
         [&] {
             (void)reply("save_server", {{"address", waiting}});
             EXPECT_EQ(reply("select_server", {{"url", a}})["active"], a);
         },
         {waiting, a, b}, "", a},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings;
        settings.active = a;
        for (const auto& url : c.servers) {
            settings.servers.push_back(profile(url));
        }
        set_settings(settings);
        // Opening the platform creates the "main" window showing server a, which every case then
        // tries to change.
        ASSERT_TRUE(call("open_platform"));
        ASSERT_NE(shell.fake_window("main"), nullptr);

        c.act();
        std::vector<std::string> urls;
        for (const auto& server : live().servers) {
            urls.push_back(server.url);
        }
        EXPECT_EQ(urls, c.servers_while_open);
        // Whatever the case did, the active server stays a while the window is open; a later
        // choice is kept as pending_active.
        EXPECT_EQ(live().active, a);
        EXPECT_EQ(live().pending_active, c.pending);
        // "Revenir à la plateforme".
        auto back = call("open_platform");
        EXPECT_TRUE(back) << back.error();
        // A quit now: the next start keeps the promise.
        EXPECT_EQ(load_settings(data_dir()).active, c.active_after_close.empty() ? "" : c.active_after_close);

        bool closed = false;
        // Closing the window as a user would settles the active server, clears pending_active and
        // saves the result.
        shell.on_main([&] { closed = shell.fake_window("main")->user_close(); });
        ASSERT_TRUE(closed);
        EXPECT_EQ(live().active, c.active_after_close);
        EXPECT_EQ(live().pending_active, "");
        EXPECT_EQ(parse_settings(TempDir::read(settings_file()))->active, c.active_after_close);
    }
}

TEST_F(Commands, SetAutoOpen) {
    auto answer = reply("set_auto_open", {{"enabled", false}});
    // The reply is the state after the change, and the file is written on each change.
    EXPECT_FALSE(answer["auto_open"]);
    EXPECT_FALSE(parse_settings(TempDir::read(settings_file()))->auto_open);
    answer = reply("set_auto_open", {{"enabled", true}});
    EXPECT_TRUE(answer["auto_open"]);
}

// ---- Opening pages -----------------------------------------------------------------------------

TEST_F(Commands, OpenPlatformLooksTheKeyUpAmongEveryPage) {
    // Targets are page keys matched exactly, so "Home" and an empty key are unknown, and that
    // refusal comes before the server check.
    EXPECT_EQ(refusal("open_platform", {{"target", "Home"}}), "Destination inconnue.");
    EXPECT_EQ(refusal("open_platform", {{"target", ""}}), "Destination inconnue.");
    // Without a server the platform window cannot open: its sentence is the answer.
    EXPECT_EQ(refusal("open_platform"), "Aucun serveur n’est encore configuré.");
    // A known target, and signup as well, fail while no server is configured, and no window is
    // opened.
    EXPECT_EQ(refusal("open_platform", {{"target", "cloud"}}), "Aucun serveur n’est encore configuré.");
    EXPECT_EQ(refusal("open_signup"), "Aucun serveur n’est encore configuré.");
    EXPECT_EQ(shell.fake_window("main"), nullptr);
}

TEST_F(Commands, OpenPlatformOpensTheRouteOnTheActiveServer) {
    set_settings(Settings{1, "https://a.example/", true, {profile("https://a.example/")}, {}});
    auto result = call("open_platform", {{"target", "collect"}});
    ASSERT_TRUE(result) << result.error();
    // Success answers JSON null; the "collect" key opens its route under the active server's
    // address.
    EXPECT_EQ(*result, "null");
    auto main = shell.fake_window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_TRUE(main->options().url.starts_with("https://a.example/duziza/vuvedud/collecte/")) << main->options().url;
}

TEST_F(Commands, OpenLocalWithoutTheStandalonePagesAnswersWhy) {
    EXPECT_EQ(refusal("open_local"), "Cette application n’embarque pas le mode sans compte.");
}

// ---- Navigation of the launcher window -----------------------------------------------------------

TEST_F(Commands, LauncherWindowStaysOnItsOwnPages) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"kivo-app://localhost/index.html", true},
        {"kivo-app://localhost/assets/logo.svg#x", true},
        {"https://kivo.example/", false},
        {"http://kivo-app.localhost/index.html", false},
        {"kivo-local://localhost/duziza/local/vuvedud/", false},
        {"javascript:alert(1)", false},
        {"data:text/html,x", false},
        {"about:blank", false},
        {"", false},
        {"kivo-app://localhost/__kivo_update__/install", false},
        {"https://kivo.example/__kivo_update__/install", false},
    };
    auto launcher = shell.fake_window("settings");
    ASSERT_NE(launcher, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(filter_launcher_navigation(shell, c.url), c.allowed);
        EXPECT_EQ(shell.on_main([&] { return launcher->page_navigates(c.url); }),
                  c.allowed ? webshell::NavigationDecision::Allow : webshell::NavigationDecision::Refuse);
    }
}

} // namespace
} // namespace kivo
