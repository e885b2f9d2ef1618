// A restart after an installed update starts the new program file: a copy of this test program
// replaces its own file the way the installation does, restarts through the GTK shell, and the
// process that comes up must run the new file, not the replaced one.
//
// And the restart closes the documents first, as quitting does: a copy of this test program runs
// the application with a local window whose page holds unsaved changes, takes a signed update
// from a local update service twice, and its page refuses the first close request and accepts
// the second. The first installation puts the new file in place but restarts nothing and says
// so; the second restarts into the new file.

#include "app/run.hpp"
#include "app/setup.hpp"
#include "configuration/app_context.hpp"
#include "local/close_guards.hpp"
#include "local/file_service.hpp"
#include "local/local_scheme.hpp"
#include "local/local_window.hpp"
#include "platform/attention.hpp"
#include "platform/update/check.hpp"
#include "platform/update/install.hpp"
#include "platform/update/pending.hpp"
#include "platform/update/updater.hpp"
#include "support/temp_dir.hpp"
#include "support/update_server.hpp"
#include "webshell/builder.hpp"
#include "webshell/updater.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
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
    auto landing = app.hold_exit([folder] { std::ofstream(folder / "landing abandoned"); });
    std::thread([folder, landing = std::move(landing)]() mutable {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::ofstream(folder / "landed");
        landing.reset();
    }).detach();
    auto stuck = app.hold_exit([folder] { std::ofstream(folder / "abandoned"); });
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

constexpr const char* GUARDED_VARIABLE = "KIVO_GUARDED_RESTART_TEST_DIR";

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
        // The page refused: this process still runs, the new file is in place.
        std::ofstream(run.folder / "refused") << title;
        std::ofstream(run.folder / "installed") << inode_of(run.folder / "programme");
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
        return;
    }
    std::ofstream(folder / "first") << running_inode();
    const auto server = nlohmann::json::parse(test::TempDir::read(folder / "server.json"));

    webshell::UpdaterSettings updater;
    updater.public_key = server.at("key").get<std::string>();
    updater.trust_anchors_pem = server.at("cert").get<std::string>();
    webshell::Builder builder;
    builder.component(std::make_shared<webshell::Updater>(updater));
    builder.scheme(LOCAL_SCHEME, serve_local_request);
    builder.scheme_body_limit(LOCAL_SCHEME, MAX_DOCUMENT_BYTES);
    builder.manage(std::make_shared<Attention>());
    builder.manage(std::make_shared<Pending>());
    builder.setup(setup_application);
    auto context = std::make_shared<const context::AppContext>(
        context::build_app_context(context::embedded_asset_catalog()));
    auto runner = webshell::build_application(std::move(builder), shell_config_from(context));
    ASSERT_TRUE(runner) << runner.error();

    static GuardedRun run;
    run.app = &(*runner)->app();
    run.folder = folder;
    run.origin = server.at("origin").get<std::string>();
    run.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    g_timeout_add(50, drive_guarded_run, &run);
    (*runner)->run();
    FAIL() << "the loop returned";
}

TEST(RestartAfterUpdate, AsksTheGuardedWindowFirst) {
    if (std::getenv(FOLDER_VARIABLE) != nullptr || std::getenv(GUARDED_VARIABLE) != nullptr) {
        GTEST_SKIP();
    }
    test::UpdateTestServer server;
    test::MinisignKey key;
    test::TempDir folder;
    const auto program = folder / "programme";
    std::filesystem::copy_file("/proc/self/exe", program);
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    folder.write("standalone/pages/home.html", GUARDED_PAGE);
    const auto package = server.dir() / "paquet";
    std::filesystem::copy_file("/proc/self/exe", package);
    server.routes({{"*", {{"body", nlohmann::json{{"version", "9.0.0"},
                                                   {"url", "/paquet"},
                                                   {"signature", test::base64(key.sign(package, "version:9.0.0"))}}
                                        .dump()}}},
                   {"/paquet", {{"file", package.string()}}}});
    folder.write("server.json", nlohmann::json{{"origin", server.origin()},
                                               {"cert", server.cert_pem()},
                                               {"key", key.public_base64()}}
                                    .dump());

    std::string command = std::string(GUARDED_VARIABLE) + "='" + folder.path().string() + "'";
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
        std::filesystem::create_directories(folder / "maison" / name);
        command += std::string(" ") + name + "='" + (folder / "maison" / name).string() + "'";
    }
    command += " '" + program.string() + "' --gtest_filter=GuardedRestartChild.* >'" + (folder / "log").string() +
               "' 2>&1";
    const int status = std::system(command.c_str());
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
    // The second one restarted into the file it installed, once the page had agreed.
    const std::string second = test::TempDir::read(folder / "second");
    EXPECT_EQ(second, inode_of(program)) << log;
}

} // namespace
} // namespace kivo
