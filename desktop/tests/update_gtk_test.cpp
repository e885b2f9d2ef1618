// The download of an update package inside the real program, cut short by the program's end:
// killed, or quit from the menu while the package arrives. Nothing of the package stays beside
// the program file. A copy of this test program runs the application with the GTK shell, takes an
// update from a local update service whose package stalls halfway, and ends while it waits.

#include "app/menu.hpp"
#include "app/run.hpp"
#include "configuration/app_context.hpp"
#include "platform/update/check.hpp"
#include "platform/update/install.hpp"
#include "platform/update/pending.hpp"
#include "support/temp_dir.hpp"
#include "support/test_child.hpp"
#include "support/update_server.hpp"
#include "webshell/builder.hpp"
#include "webshell/updater.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libjavascriptcoregtk-4.1.so\nleak:libdbus-1.so\n";
}

namespace kivo {
namespace {

constexpr const char* FOLDER_VARIABLE = "KIVO_UPDATE_END_TEST_DIR";

// What the child does next, driven from the main loop.
struct DownloadRun {
    webshell::App* app = nullptr;
    std::filesystem::path requests_log;
    // "tué": the process is killed; "quitter": the user quits from the menu.
    std::string ending;
    bool started = false;
    std::optional<std::chrono::steady_clock::time_point> package_asked;
    std::chrono::steady_clock::time_point deadline;
};

gboolean drive_download(gpointer data) noexcept {
    auto& run = *static_cast<DownloadRun*>(data);
    auto& app = *run.app;
    if (std::chrono::steady_clock::now() > run.deadline) {
        std::fprintf(stderr, "the package was %sasked for\n", run.package_asked ? "" : "not ");
        std::fflush(nullptr);
        std::_Exit(3);
    }
    if (!run.package_asked && test::TempDir::read(run.requests_log).find("/paquet") != std::string::npos) {
        run.package_asked = std::chrono::steady_clock::now();
    }
    // Some time for the first half of the package to reach the file.
    if (run.package_asked && std::chrono::steady_clock::now() - *run.package_asked > std::chrono::milliseconds(500)) {
        if (run.ending == "tué") {
            std::raise(SIGKILL);
        }
        handle_menu_event(app, "quit");
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

// Runs only inside the copy that the test below starts.
TEST(DownloadEndChild, EndsWhileThePackageArrives) {
    const char* folder_text = std::getenv(FOLDER_VARIABLE);
    if (folder_text == nullptr) {
        GTEST_SKIP() << "started by UpdateDownload only";
    }
    const std::filesystem::path folder(folder_text);
    const auto server = nlohmann::json::parse(test::TempDir::read(folder / "server.json"));

    webshell::UpdaterSettings updater;
    updater.public_key = server.at("key").get<std::string>();
    updater.trust_anchors_pem = server.at("cert").get<std::string>();
    updater.install_target = (folder / "bin" / "programme").string();
    webshell::Builder builder;
    builder.component(std::make_shared<webshell::Updater>(updater));
    builder.manage(std::make_shared<Pending>());
    auto context = std::make_shared<const context::AppContext>(
        context::build_app_context(context::embedded_asset_catalog()));
    auto runner = webshell::build_application(std::move(builder), shell_config_from(context));
    ASSERT_TRUE(runner) << runner.error();

    static DownloadRun run;
    run.app = &(*runner)->app();
    run.requests_log = server.at("requests_log").get<std::string>();
    run.ending = test::TempDir::read(folder / "fin");
    run.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const std::string origin = server.at("origin").get<std::string>();
    check_update_with(*run.app, false, origin, [] { run.app->post([] { spawn_update_install(*run.app); }); });
    g_timeout_add(50, drive_download, &run);
    (*runner)->run();
    FAIL() << "the loop returned";
}

TEST(UpdateDownload, CutShortByTheProgramsEndLeavesNothingBesideTheProgram) {
    if (std::getenv(FOLDER_VARIABLE) != nullptr) {
        GTEST_SKIP();
    }
    test::UpdateTestServer server;
    test::MinisignKey key;
    const auto package = server.dir().write("paquet", "#!/bin/sh\necho 9.0.0\n" + std::string(4 << 20, 'x'));
    server.routes({{"*", {{"body", nlohmann::json{{"version", "9.0.0"},
                                                  {"url", "/paquet"},
                                                  {"signature", test::base64(key.sign(package, "version:9.0.0"))}}
                                       .dump()}}},
                   {"/paquet", {{"file", package.string()}, {"stall", 2 << 20}}}});

    const struct {
        const char* ending;
        bool killed;
    } cases[] = {{"tué", true}, {"quitter", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ending);
        test::TempDir folder;
        const auto program = folder.write("bin/programme", "#!/bin/sh\necho 0.2.4\n");
        folder.write("fin", c.ending);
        folder.write("server.json", nlohmann::json{{"origin", server.origin()},
                                                   {"cert", server.cert_pem()},
                                                   {"key", key.public_base64()},
                                                   {"requests_log", (server.dir() / "requests.log").string()}}
                                        .dump());
        const int status = test::run_test_child(std::filesystem::read_symlink("/proc/self/exe"), FOLDER_VARIABLE,
                                                folder.path(), "DownloadEndChild.*");
        const auto log = test::TempDir::read(folder / "log");
        if (c.killed) {
            // The shell between tells a killed child as the exit status 128 + the signal.
            EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
                        (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL))
                << log;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
        }
        std::vector<std::string> beside;
        for (const auto& entry : std::filesystem::directory_iterator(program.parent_path())) {
            beside.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(beside, std::vector<std::string>{"programme"}) << log;
        EXPECT_EQ(test::TempDir::read(program), "#!/bin/sh\necho 0.2.4\n");
        std::filesystem::remove(server.dir() / "requests.log");
    }
}

} // namespace
} // namespace kivo
