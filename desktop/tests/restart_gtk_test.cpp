// A restart after an installed update starts the new program file: a copy of this test program
// replaces its own file the way the installation does, restarts through the GTK shell, and the
// process that comes up must run the new file, not the replaced one.
//
// And the restart closes the documents first, as quitting does: a copy of this test program runs
// the application with a local window whose page holds unsaved changes, takes a signed update
// from a local update service, then a later one, and its page refuses the first close request and
// accepts the second. The first installation puts the new file in place but restarts nothing and
// says so; the second replaces the same program file again and restarts into it.

#include "app/menu.hpp"
#include "app/run.hpp"
#include "app/setup.hpp"
#include "configuration/app_context.hpp"
#include "configuration/module.hpp"
#include "local/close_guards.hpp"
#include "local/file_service.hpp"
#include "local/local_scheme.hpp"
#include "local/local_window.hpp"
#include "local/tokens.hpp"
#include "platform/attention.hpp"
#include "platform/update/check.hpp"
#include "platform/update/install.hpp"
#include "platform/update/pending.hpp"
#include "platform/update/updater.hpp"
#include "support/scheme_call.hpp"
#include "support/temp_dir.hpp"
#include "support/test_child.hpp"
#include "support/update_server.hpp"
#include "webshell/builder.hpp"
#include "webshell/gtk/gtk_window.hpp"
#include "webshell/single_instance.hpp"
#include "webshell/updater.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libjavascriptcoregtk-4.1.so\nleak:libdbus-1.so\n";
}

namespace kivo {
namespace {

constexpr const char* FOLDER_VARIABLE = "KIVO_RESTART_TEST_DIR";

[[maybe_unused]] std::string running_inode() {
    struct stat info {};
    if (::stat("/proc/self/exe", &info) != 0) {
        return "?";
    }
    return std::to_string(info.st_ino);
}

// Runs only inside the copy that the test below starts.
TEST(RestartChild, ReplaceThenRestart) {
    const char* folder_text = std::getenv(FOLDER_VARIABLE);
    if (folder_text == nullptr) {
        GTEST_SKIP() << "started by RestartAfterUpdate only";
    }
    const std::filesystem::path folder(folder_text);
    if (std::filesystem::exists(folder / "first")) {
        // The restarted process.
        std::ofstream(folder / "second") << running_inode();
        return;
    }
    std::ofstream(folder / "first") << running_inode();
    const auto program = folder / "programme";
    ASSERT_TRUE(update::replace_file_atomically(program, test::TempDir::read(program)));
    struct stat replaced {};
    ASSERT_EQ(::stat(program.c_str(), &replaced), 0);
    std::ofstream(folder / "installed") << replaced.st_ino;

    auto context = std::make_shared<const context::AppContext>(
        context::build_app_context(context::embedded_asset_catalog()));
    auto runner = webshell::build_application(webshell::Builder{}, shell_config_from(context));
    ASSERT_TRUE(runner) << runner.error();
    (*runner)->app().restart();
    FAIL() << "restart returned";
}

TEST(RestartAfterUpdate, RunsTheNewProgramFile) {
    if (std::getenv(FOLDER_VARIABLE) != nullptr) {
        GTEST_SKIP();
    }
    test::TempDir folder;
    const auto program = folder / "programme";
    std::filesystem::copy_file("/proc/self/exe", program);
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    const std::string command = std::string(FOLDER_VARIABLE) + "='" + folder.path().string() + "' '" +
                                program.string() + "' --gtest_filter=RestartChild.* >'" +
                                (folder / "log").string() + "' 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test::TempDir::read(folder / "log");
    const std::string first = test::TempDir::read(folder / "first");
    const std::string installed = test::TempDir::read(folder / "installed");
    const std::string second = test::TempDir::read(folder / "second");
    ASSERT_FALSE(installed.empty()) << test::TempDir::read(folder / "log");
    EXPECT_NE(first, installed);
    EXPECT_EQ(second, installed) << test::TempDir::read(folder / "log");
}

constexpr const char* HELD_VARIABLE = "KIVO_HELD_RESTART_TEST_DIR";

// Runs only inside the process that the test below starts: a restart while two pieces of work
// hold the end, one that ends after a second and one that never does.
TEST(HeldRestartChild, RestartWhileWorkIsInFlight) {
    const char* folder_text = std::getenv(HELD_VARIABLE);
    if (folder_text == nullptr) {
        GTEST_SKIP() << "started by RestartAfterUpdate only";
    }
    const std::filesystem::path folder(folder_text);
    if (std::filesystem::exists(folder / "started")) {
        // The restarted process: what had happened by the time the restart came.
        std::ofstream(folder / "restarted") << std::filesystem::exists(folder / "landed") << ' '
                                            << std::filesystem::exists(folder / "abandoned");
        return;
    }
    std::ofstream(folder / "started");
    auto context = std::make_shared<const context::AppContext>(
        context::build_app_context(context::embedded_asset_catalog()));
    auto runner = webshell::build_application(webshell::Builder{}, shell_config_from(context));
    ASSERT_TRUE(runner) << runner.error();
    auto& app = (*runner)->app();
    auto landing = app.hold_exit([folder]() -> std::optional<std::string> {
        std::ofstream(folder / "landing abandoned");
        return std::nullopt;
    });
    std::thread([folder, landing = std::move(landing)]() mutable {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::ofstream(folder / "landed");
        landing.reset();
    }).detach();
    auto stuck = app.hold_exit([folder]() -> std::optional<std::string> {
        std::ofstream(folder / "abandoned");
        return std::nullopt;
    });
    app.restart();
    FAIL() << "restart returned";
}

TEST(RestartAfterUpdate, LetsWorkInFlightEndAndAbandonsWhatCannotEndInTime) {
    if (std::getenv(HELD_VARIABLE) != nullptr) {
        GTEST_SKIP();
    }
    test::TempDir folder;
    const std::string command = std::string(HELD_VARIABLE) + "='" + folder.path().string() + "' '" +
                                std::filesystem::read_symlink("/proc/self/exe").string() +
                                "' --gtest_filter=HeldRestartChild.* >'" + (folder / "log").string() + "' 2>&1";
    const auto began = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test::TempDir::read(folder / "log");
    EXPECT_EQ(test::TempDir::read(folder / "restarted"), "1 1") << test::TempDir::read(folder / "log");
    EXPECT_FALSE(std::filesystem::exists(folder / "landing abandoned"));
    // The work that never ends held the restart for a few seconds, not forever.
    EXPECT_GE(took, std::chrono::seconds(4));
    EXPECT_LT(took, std::chrono::seconds(60));
}

constexpr const char* ENDED_RESTART_VARIABLE = "KIVO_ENDED_RESTART_TEST_DIR";

// Runs only inside the process that the test below starts, in the way named by the file "way":
// the system asks the program to end while a restart waits for a save ("signal in the restart"),
// or a restart comes while the end (the system asked for it) waits for a save, as the close-all
// sequence of an update goes on when a page agrees meanwhile ("restart in the end").
TEST(EndedRestartChild, EndAndRestartMeet) {
    const char* folder_text = std::getenv(ENDED_RESTART_VARIABLE);
    if (folder_text == nullptr) {
        GTEST_SKIP() << "started by RestartAfterUpdate only";
    }
    const std::filesystem::path folder(folder_text);
    if (std::filesystem::exists(folder / "started")) {
        std::ofstream(folder / "restarted");
        return;
    }
    std::ofstream(folder / "started");
    const auto way = test::TempDir::read(folder / "way");
    auto context = std::make_shared<const context::AppContext>(
        context::build_app_context(context::embedded_asset_catalog()));
    auto runner = webshell::build_application(webshell::Builder{}, shell_config_from(context));
    ASSERT_TRUE(runner) << runner.error();
    auto& app = (*runner)->app();
    // A save that never lands: the end waits for it as long as it may.
    auto stuck = app.hold_exit(nullptr);
    if (way == "signal in the restart") {
        // Taken by the shell's handler and heard in the restart's wait.
        ::raise(SIGTERM);
        app.restart();
        FAIL() << "restart returned";
    }
    ASSERT_EQ(way, "restart in the end");
    app.post([&app] {
        // Runs while the end waits for the save.
        app.post([&app] { app.restart(); });
        app.exit(0);
    });
    (*runner)->run();
}

TEST(RestartAfterUpdate, GivesWayToTheEndTheSystemAsked) {
    if (std::getenv(ENDED_RESTART_VARIABLE) != nullptr) {
        GTEST_SKIP();
    }
    for (const std::string way : {"signal in the restart", "restart in the end"}) {
        SCOPED_TRACE(way);
        test::TempDir folder;
        std::ofstream(folder / "way") << way;
        const int status = test::run_test_child(std::filesystem::read_symlink("/proc/self/exe"),
                                                ENDED_RESTART_VARIABLE, folder.path(), "EndedRestartChild.*");
        const auto log = test::TempDir::read(folder / "log");
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
        EXPECT_TRUE(std::filesystem::exists(folder / "started")) << log;
        // The session is ending: the program must not come back.
        EXPECT_FALSE(std::filesystem::exists(folder / "restarted")) << log;
    }
}

constexpr const char* GUARDED_VARIABLE = "KIVO_GUARDED_RESTART_TEST_DIR";
constexpr const char* CLOSE_ALL_VARIABLE = "KIVO_CLOSE_ALL_TEST_DIR";

// The application as the program assembles it, for the children below: the local scheme, the
// states and setup, which opens the local window on the standalone home page beside the program.
std::unique_ptr<webshell::Runner> build_local_application(webshell::Builder builder) {
    builder.scheme(LOCAL_SCHEME, serve_local_request);
    builder.scheme_body_limit(LOCAL_SCHEME, MAX_DOCUMENT_BYTES);
    builder.manage(std::make_shared<Attention>());
    builder.manage(std::make_shared<Pending>());
    builder.setup(setup_application);
    auto context = std::make_shared<const context::AppContext>(
        context::build_app_context(context::embedded_asset_catalog()));
    auto runner = webshell::build_application(std::move(builder), shell_config_from(context));
    if (!runner) {
        ADD_FAILURE() << runner.error();
        return nullptr;
    }
    return std::move(*runner);
}

// The local page: it reports unsaved changes, answers the first close request with "annuler" and
// the next with "fermer", and shows the update banners it receives in its title.
constexpr const char* GUARDED_PAGE = R"(<!doctype html>
<html lang="fr"><head><meta charset="utf-8"><title>classeur modifié</title></head><body>
<script>
let asked = 0;
window.Duziza = {File: {closeRequested() {
  asked += 1;
  fetch(asked === 1 ? '/__fichier__/annuler' : '/__fichier__/fermer', {method: 'POST'});
}}};
new MutationObserver(() => {
  const banner = document.getElementById('kivo-update-banner');
  if (banner) { document.title = 'demandes ' + asked + ' : ' + banner.textContent; }
}).observe(document.body, {childList: true});
fetch('/__fichier__/etat?modifie=1', {method: 'POST'});
</script></body></html>
)";

std::string inode_of(const std::filesystem::path& file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? std::to_string(info.st_ino) : "?";
}

// Appended to the second release's program file, which runs as well with it: the restarted
// process finds it at the end of its own file.
constexpr std::string_view SECOND_RELEASE_MARK = "\nkivo-paquet-9.0.1\n";

std::string running_file_end() {
    const std::string bytes = test::TempDir::read("/proc/self/exe");
    return bytes.substr(bytes.size() - std::min(bytes.size(), SECOND_RELEASE_MARK.size()));
}

// What the child does next, driven from the main loop.
struct GuardedRun {
    webshell::App* app = nullptr;
    std::filesystem::path folder;
    std::string origin;
    int step = 0;
    std::chrono::steady_clock::time_point deadline;
};

void check_and_install(GuardedRun& run) {
    check_update_with(*run.app, false, run.origin, [&run] { run.app->post([&run] { spawn_update_install(*run.app); }); });
}

gboolean drive_guarded_run(gpointer data) noexcept {
    auto& run = *static_cast<GuardedRun*>(data);
    auto& app = *run.app;
    auto files = app.state<Files>();
    auto local = app.window(LOCAL_LABEL);
    if (std::chrono::steady_clock::now() > run.deadline) {
        std::fprintf(stderr, "step %d, Files %s, local %s, title %s\n", run.step, files ? "yes" : "no",
                     local ? "yes" : "no", local ? local->title().value_or("?").c_str() : "");
        std::fflush(nullptr);
        std::_Exit(3);
    }
    if (files == nullptr || local == nullptr) {
        return G_SOURCE_CONTINUE;
    }
    const auto title = local->title().value_or("");
    if (run.step == 0 && is_close_guarded(*files, LOCAL_LABEL)) {
        run.step = 1;
        check_and_install(run);
    } else if (run.step == 1 && title.find("prochain démarrage") != std::string::npos) {
        // The page refused: this process still runs, the new file is in place. The service now
        // offers a later release, which this same process installs over it.
        std::ofstream(run.folder / "refused") << title;
        std::ofstream(run.folder / "installed") << inode_of(run.folder / "bin" / "programme");
        const auto server = nlohmann::json::parse(test::TempDir::read(run.folder / "server.json"));
        std::ofstream(server.at("routes_file").get<std::string>()) << server.at("later_routes").dump();
        run.step = 2;
        check_and_install(run);
    }
    return G_SOURCE_CONTINUE;
}

// Runs only inside the copy that the test below starts.
TEST(GuardedRestartChild, InstallTwice) {
    const char* folder_text = std::getenv(GUARDED_VARIABLE);
    if (folder_text == nullptr) {
        GTEST_SKIP() << "started by RestartAfterUpdate only";
    }
    const std::filesystem::path folder(folder_text);
    if (std::filesystem::exists(folder / "first")) {
        // The restarted process.
        std::ofstream(folder / "second") << running_inode();
        std::ofstream(folder / "second-end") << running_file_end();
        return;
    }
    std::ofstream(folder / "first") << running_inode();
    const auto server = nlohmann::json::parse(test::TempDir::read(folder / "server.json"));

    webshell::UpdaterSettings updater;
    updater.public_key = server.at("key").get<std::string>();
    updater.trust_anchors_pem = server.at("cert").get<std::string>();
    webshell::Builder builder;
    builder.component(std::make_shared<webshell::Updater>(updater));
    auto runner = build_local_application(std::move(builder));
    ASSERT_TRUE(runner);

    static GuardedRun run;
    run.app = &runner->app();
    run.folder = folder;
    run.origin = server.at("origin").get<std::string>();
    run.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    g_timeout_add(50, drive_guarded_run, &run);
    runner->run();
    FAIL() << "the loop returned";
}

TEST(RestartAfterUpdate, AsksTheGuardedWindowFirst) {
    if (std::getenv(FOLDER_VARIABLE) != nullptr || std::getenv(GUARDED_VARIABLE) != nullptr) {
        GTEST_SKIP();
    }
    test::UpdateTestServer server;
    test::MinisignKey key;
    test::TempDir folder;
    // The program in a folder of its own, with its standalone pages beside it.
    const auto program = folder / "bin" / "programme";
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::copy_file("/proc/self/exe", program);
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    folder.write("bin/standalone/pages/home.html", GUARDED_PAGE);
    const auto package = server.dir() / "paquet";
    std::filesystem::copy_file("/proc/self/exe", package);
    const auto later_package = server.dir() / "paquet-suivant";
    std::filesystem::copy_file("/proc/self/exe", later_package);
    std::ofstream(later_package, std::ios::app | std::ios::binary) << SECOND_RELEASE_MARK;
    auto routes = [&](const std::string& version, const std::filesystem::path& file) {
        return nlohmann::json{{"*", {{"body", nlohmann::json{{"version", version},
                                                             {"url", "/paquet"},
                                                             {"signature", test::base64(key.sign(file, "version:" + version))}}
                                                  .dump()}}},
                              {"/paquet", {{"file", file.string()}}}};
    };
    server.routes(routes("9.0.0", package));
    folder.write("server.json", nlohmann::json{{"origin", server.origin()},
                                               {"cert", server.cert_pem()},
                                               {"key", key.public_base64()},
                                               {"routes_file", (server.dir() / "routes.json").string()},
                                               {"later_routes", routes("9.0.1", later_package)}}
                                    .dump());

    const int status = test::run_test_child(program, GUARDED_VARIABLE, folder.path(), "GuardedRestartChild.*");
    const auto log = test::TempDir::read(folder / "log");
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;

    // The first installation replaced the file, restarted nothing and said when it applies.
    const auto refused = test::TempDir::read(folder / "refused");
    EXPECT_NE(refused.find("demandes 1 : KIVO VuvedudLa mise à jour est installée : elle s’appliquera au prochain "
                           "démarrage de KIVO Vuvedud."),
              std::string::npos)
        << refused << log;
    const std::string first = test::TempDir::read(folder / "first");
    const std::string installed = test::TempDir::read(folder / "installed");
    EXPECT_NE(first, installed) << log;
    // The second one replaced the same program file with the later release, and restarted into it
    // once the page had agreed.
    // Compared as a whole, not printed: tens of MiB.
    EXPECT_TRUE(test::TempDir::read(program) == test::TempDir::read(later_package))
        << "the program file is not the later release";
    EXPECT_EQ(test::TempDir::read(folder / "second"), inode_of(program)) << log;
    EXPECT_EQ(test::TempDir::read(folder / "second-end"), SECOND_RELEASE_MARK) << log;
    // Nothing else is left beside the program.
    std::vector<std::string> beside;
    for (const auto& entry : std::filesystem::directory_iterator(program.parent_path())) {
        beside.push_back(entry.path().filename().string());
    }
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{"programme", "standalone"}));
}

// The local page of the close-all children: it reports unsaved changes and counts the close
// requests in its title; it never answers the first one and agrees to the next.
constexpr const char* SILENT_PAGE = R"(<!doctype html>
<html lang="fr"><head><meta charset="utf-8"><title>classeur modifié</title></head><body>
<script>
let asked = 0;
window.Duziza = {File: {closeRequested() {
  asked += 1;
  document.title = 'demandes ' + asked;
  if (asked > 1) fetch('/__fichier__/fermer', {method: 'POST'});
}}};
fetch('/__fichier__/etat?modifie=1', {method: 'POST'});
</script></body></html>
)";

// What the close-all child does next, driven from the main loop.
struct CloseAllRun {
    webshell::App* app = nullptr;
    // "arrêt": the asked page's web process ends, and nobody closes its window. "départ": the
    // asked page goes to another page of its own, which holds nothing, instead of answering.
    // "silence": the asked page says nothing, then the user quits from the menu.
    std::string scenario;
    int step = 0;
    std::chrono::steady_clock::time_point deadline;
};

gboolean drive_close_all(gpointer data) noexcept {
    auto& run = *static_cast<CloseAllRun*>(data);
    auto& app = *run.app;
    auto files = app.state<Files>();
    auto local = app.window(LOCAL_LABEL);
    const auto title = local ? local->title().value_or("") : std::string("(pas de fenêtre)");
    if (std::chrono::steady_clock::now() > run.deadline) {
        std::fprintf(stderr, "step %d, title %s\n", run.step, title.c_str());
        std::fflush(nullptr);
        std::_Exit(3);
    }
    if (files == nullptr || local == nullptr) {
        return G_SOURCE_CONTINUE;
    }
    if (run.step == 0 && is_close_guarded(*files, LOCAL_LABEL)) {
        // What the installation of an update does once the new program file is in place.
        run.step = 1;
        close_all_documents_then_restart(app);
    } else if (run.step == 1 && title.find("demandes 1") != std::string::npos) {
        run.step = 2;
        if (run.scenario == "arrêt") {
            webkit_web_view_terminate_web_process(static_cast<webshell::gtk::GtkShellWindow&>(*local).view());
        } else if (run.scenario == "départ") {
            (void)local->eval("location.href='/duziza/local/" + std::string(FLAVOR.id) + "/nouveau/'");
        } else {
            handle_menu_event(app, "quit");
        }
    }
    return G_SOURCE_CONTINUE;
}

// Runs only inside the copy that the test below starts.
TEST(CloseAllChild, RestartThenAPageThatDoesNotAnswer) {
    const char* folder_text = std::getenv(CLOSE_ALL_VARIABLE);
    if (folder_text == nullptr) {
        GTEST_SKIP() << "started by RestartAfterUpdate only";
    }
    const std::filesystem::path folder(folder_text);
    if (std::filesystem::exists(folder / "first")) {
        // The restarted process.
        std::ofstream(folder / "restarted") << running_inode();
        return;
    }
    std::ofstream(folder / "first") << running_inode();
    auto runner = build_local_application(webshell::Builder{});
    ASSERT_TRUE(runner);
    static CloseAllRun run;
    run.app = &runner->app();
    run.scenario = test::TempDir::read(folder / "scenario");
    run.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    g_timeout_add(50, drive_close_all, &run);
    runner->run();
    FAIL() << "the loop returned";
}

// The restart after an update waits for the guarded page's answer. A page whose web process ended
// holds nothing any more and answers nothing: the restart goes on by itself, its window left as
// it is; so it does when the page left for another one that holds nothing. A page that never answered leaves "Quitter" a quit: the program ends, it does not
// restart.
TEST(RestartAfterUpdate, APageThatDoesNotAnswerNeitherStrandsNorTurnsQuittingIntoARestart) {
    if (std::getenv(FOLDER_VARIABLE) != nullptr || std::getenv(GUARDED_VARIABLE) != nullptr ||
        std::getenv(CLOSE_ALL_VARIABLE) != nullptr) {
        GTEST_SKIP();
    }
    const struct {
        const char* scenario;
        bool restarts;
    } cases[] = {{"arrêt", true}, {"départ", true}, {"silence", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        test::TempDir folder;
        const auto program = folder / "bin" / "programme";
        std::filesystem::create_directories(program.parent_path());
        std::filesystem::copy_file("/proc/self/exe", program);
        std::filesystem::permissions(program, std::filesystem::perms(0755));
        folder.write("bin/standalone/pages/home.html", SILENT_PAGE);
        folder.write("bin/standalone/pages/new.html",
                     "<!doctype html><html lang=\"fr\"><head><meta charset=\"utf-8\"><title>nouveau</title></head>"
                     "<body></body></html>");
        folder.write("scenario", c.scenario);
        const int status = test::run_test_child(program, CLOSE_ALL_VARIABLE, folder.path(), "CloseAllChild.*");
        const auto log = test::TempDir::read(folder / "log");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
        EXPECT_EQ(std::filesystem::exists(folder / "restarted"), c.restarts) << log;
    }
}

constexpr const char* ENDING_VARIABLE = "KIVO_ENDING_HAND_OVER_TEST_DIR";

// Runs only inside the process that the test below starts: the program ends while a save holds
// the end, and a new start comes meanwhile.
TEST(EndingHandOverChild, ANewStartWhileASaveHoldsTheEnd) {
    const char* folder_text = std::getenv(ENDING_VARIABLE);
    if (folder_text == nullptr) {
        GTEST_SKIP() << "started by TheEndOfTheProgram only";
    }
    const std::filesystem::path folder(folder_text);
    const auto runtime = folder / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    webshell::Builder builder;
    builder.component(std::make_shared<webshell::SingleInstance>(
        [folder](webshell::App&, std::vector<std::string> arguments, std::string) {
            std::ofstream(folder / "acted") << arguments.back();
        }));
    auto context = std::make_shared<const context::AppContext>(
        context::build_app_context(context::embedded_asset_catalog()));
    auto runner = webshell::build_application(std::move(builder), shell_config_from(context));
    ASSERT_TRUE(runner) << runner.error();
    auto& app = (*runner)->app();
    auto socket = webshell::single_instance_socket_path(app.identifier());
    ASSERT_TRUE(socket) << socket.error();
    auto save = app.hold_exit(nullptr);
    std::thread([folder, socket = *socket, save = std::move(save)]() mutable {
        // The end waits for the save by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto handed = webshell::hand_over_to_running_copy(
            socket, {"/usr/bin/kivo", "document.vuvedud"}, "/",
            std::chrono::steady_clock::now() + std::chrono::seconds(3));
        std::ofstream(folder / "hand-over") << (handed == webshell::HandOver::Delivered ? "delivered" : "not taken");
        save.reset();
    }).detach();
    app.exit(0);
    FAIL() << "exit returned";
}

TEST(TheEndOfTheProgram, TakesNoNewStartWhileItWaitsForASave) {
    if (std::getenv(ENDING_VARIABLE) != nullptr) {
        GTEST_SKIP();
    }
    test::TempDir folder;
    const int status = test::run_test_child(std::filesystem::read_symlink("/proc/self/exe"), ENDING_VARIABLE,
                                            folder.path(), "EndingHandOverChild.*");
    const auto log = test::TempDir::read(folder / "log");
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
    // A start that the ending program took would be lost with it: the new start must not be told
    // it was taken, so that it runs on its own.
    EXPECT_EQ(test::TempDir::read(folder / "hand-over"), "not taken") << log;
}


constexpr const char* LOST_SAVES_VARIABLE = "KIVO_LOST_SAVES_TEST_DIR";

// A document's new content whose first bytes arrive at once and whose end comes after the pause.
class PausedBody final : public webshell::SchemeBodyStream {
public:
    explicit PausedBody(std::chrono::seconds pause) : m_pause(pause) {}
    std::expected<std::string, std::string> next() override {
        if (m_chunks++ == 0) {
            return std::string(1024, 'n');
        }
        std::this_thread::sleep_for(m_pause);
        return std::string();
    }

private:
    std::chrono::seconds m_pause;
    int m_chunks = 0;
};

class Ignored final : public webshell::SchemeResponder {
public:
    void respond(webshell::SchemeResponse) override {}
};

bool has_temporary(const std::filesystem::path& folder) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().ends_with(".kivo-tmp")) {
            return true;
        }
    }
    return false;
}

// Saves the document with the file service on a thread of its own, as the local scheme does; the
// end of its content comes after the pause. Answers the flag set once the service has answered.
std::shared_ptr<std::atomic<bool>> start_paused_save(webshell::App& app, const std::string& token,
                                                     std::chrono::seconds pause) {
    auto request = test::scheme_request("kivo-local://localhost/__fichier__/ecrire?jeton=" + token, "POST");
    request.body_stream = std::make_shared<PausedBody>(pause);
    auto answered = std::make_shared<std::atomic<bool>>(false);
    std::thread([&app, request = std::move(request), answered] {
        serve_file_service(request, app, "local", std::make_shared<Ignored>());
        answered->store(true);
    }).detach();
    return answered;
}

// Waits until the save made its temporary file beside the document, or answered.
void wait_for_save(const std::filesystem::path& folder, const std::atomic<bool>& answered) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!has_temporary(folder) && !answered.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Starts a save once the end of the program has looked for the work that holds it (the
// components' exit hooks come after that look), and lets the process go once the save has made its
// temporary file, or answered. Its content ends two seconds after its first bytes: the exit would
// cut it in between.
class LateSave final : public webshell::Component {
public:
    LateSave(std::filesystem::path folder, std::string token) :
        m_folder(std::move(folder)), m_token(std::move(token)) {}
    [[nodiscard]] const char* name() const override { return "late-save"; }
    [[nodiscard]] std::expected<void, std::string> initialize(webshell::App& app) override {
        m_app = &app;
        return {};
    }
    void on_exit() override {
        auto answered = start_paused_save(*m_app, m_token, std::chrono::seconds(2));
        wait_for_save(m_folder, *answered);
    }

private:
    std::filesystem::path m_folder;
    std::string m_token;
    webshell::App* m_app = nullptr;
};

// Writes the text of the message box that the program shows, then closes it.
gboolean close_message_box(gpointer data) noexcept {
    const auto& folder = *static_cast<const std::filesystem::path*>(data);
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next) {
        if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
            gchar* text = nullptr;
            g_object_get(item->data, "text", &text, nullptr);
            std::ofstream(folder / "message", std::ios::app) << (text != nullptr ? text : "") << '\n';
            g_free(text);
            gtk_dialog_response(GTK_DIALOG(item->data), GTK_RESPONSE_OK);
        }
    }
    g_list_free(windows);
    return G_SOURCE_CONTINUE;
}

// Runs only inside the process that the test below starts. "tardif": the program ends while no
// save runs, and a save starts just after the end looked for saves. "les deux": besides, a save
// whose content never ends runs when the program begins to end.
TEST(LostSavesChild, SavesAtTheEnd) {
    const char* folder_text = std::getenv(LOST_SAVES_VARIABLE);
    if (folder_text == nullptr) {
        GTEST_SKIP() << "started by TheEndOfTheProgram only";
    }
    static const std::filesystem::path folder(folder_text);
    auto files = std::make_shared<Files>(folder / "fichiers.json", std::vector<FileEntry>{});
    const auto early = register_file(*files, (folder / "un" / "un.xlsx").string());
    const auto late = register_file(*files, (folder / "deux" / "deux.xlsx").string());
    webshell::Builder builder;
    builder.component(std::make_shared<LateSave>(folder / "deux", late));
    builder.manage(files);
    auto context = std::make_shared<const context::AppContext>(
        context::build_app_context(context::embedded_asset_catalog()));
    auto runner = webshell::build_application(std::move(builder), shell_config_from(context));
    ASSERT_TRUE(runner) << runner.error();
    auto& app = (*runner)->app();
    if (test::TempDir::read(folder / "scenario") == "les deux") {
        auto answered = start_paused_save(app, early, std::chrono::hours(1));
        wait_for_save(folder / "un", *answered);
        ASSERT_TRUE(has_temporary(folder / "un")) << "the first save made no temporary file";
    }
    g_timeout_add(50, close_message_box, const_cast<std::filesystem::path*>(&folder));
    app.exit(0);
    FAIL() << "exit returned";
}

// A save that starts once the end of the program has begun never begins; one that cannot end in
// time is given up. Neither leaves a trace beside its document, the document keeps its content,
// and the user is told.
TEST(TheEndOfTheProgram, GivesUpSavesWithoutATraceAndSaysSo) {
    if (std::getenv(LOST_SAVES_VARIABLE) != nullptr) {
        GTEST_SKIP();
    }
    const std::string late_lost = "L’enregistrement de « deux.xlsx » n’a pas pu se terminer avant la fermeture : "
                                  "les dernières modifications de ce document ne sont pas enregistrées.";
    const std::string early_lost = "L’enregistrement de « un.xlsx » n’a pas pu se terminer avant la fermeture : "
                                   "les dernières modifications de ce document ne sont pas enregistrées.";
    const struct {
        const char* scenario;
        std::string message;
    } cases[] = {{"tardif", late_lost + "\n"}, {"les deux", early_lost + "\n\n" + late_lost + "\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        test::TempDir folder;
        folder.write("un/un.xlsx", "ancien un");
        folder.write("deux/deux.xlsx", "ancien deux");
        folder.write("scenario", c.scenario);
        const int status = test::run_test_child(std::filesystem::read_symlink("/proc/self/exe"),
                                                LOST_SAVES_VARIABLE, folder.path(), "LostSavesChild.*");
        const auto log = test::TempDir::read(folder / "log");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
        for (const std::string name : {"un", "deux"}) {
            std::vector<std::string> left;
            for (const auto& entry : std::filesystem::directory_iterator(folder / name)) {
                left.push_back(entry.path().filename().string());
            }
            EXPECT_EQ(left, std::vector<std::string>{name + ".xlsx"}) << log;
            EXPECT_EQ(test::TempDir::read(folder / name / (name + ".xlsx")), "ancien " + name);
        }
        EXPECT_EQ(test::TempDir::read(folder / "message"), c.message) << log;
    }
}

constexpr const char* SIGNALLED_VARIABLE = "KIVO_SIGNALLED_TEST_DIR";

// Runs only inside the process that the test below starts: SIGTERM comes while a dialog of the
// program waits for the user, in a loop of its own inside the main one.
TEST(SignalledChild, WhileADialogWaits) {
    const char* folder_text = std::getenv(SIGNALLED_VARIABLE);
    if (folder_text == nullptr) {
        GTEST_SKIP() << "started by TheEndOfTheProgram only";
    }
    auto context = std::make_shared<const context::AppContext>(
        context::build_app_context(context::embedded_asset_catalog()));
    auto runner = webshell::build_application(webshell::Builder{}, shell_config_from(context));
    ASSERT_TRUE(runner) << runner.error();
    g_idle_add(
        [](gpointer) noexcept -> gboolean {
            auto* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK,
                                                  "Personne ne répond.");
            g_signal_connect(dialog, "map", G_CALLBACK(+[](GtkWidget*, gpointer) noexcept { ::raise(SIGTERM); }),
                             nullptr);
            gtk_dialog_run(GTK_DIALOG(dialog));
            std::fprintf(stderr, "the dialog was closed\n");
            std::_Exit(4);
        },
        nullptr);
    g_timeout_add_seconds(
        30,
        [](gpointer) noexcept -> gboolean {
            std::fprintf(stderr, "still running 30 s after SIGTERM\n");
            std::_Exit(3);
        },
        nullptr);
    (*runner)->run();
}

TEST(TheEndOfTheProgram, SigtermEndsItWhileADialogWaits) {
    if (std::getenv(SIGNALLED_VARIABLE) != nullptr) {
        GTEST_SKIP();
    }
    test::TempDir folder;
    const int status = test::run_test_child(std::filesystem::read_symlink("/proc/self/exe"), SIGNALLED_VARIABLE,
                                            folder.path(), "SignalledChild.*");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test::TempDir::read(folder / "log");
}

} // namespace
} // namespace kivo
