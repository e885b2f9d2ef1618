// Downloads in a real WebKitGTK web view through the download hooks: the file lands in the user's
// Downloads folder under a free name, an existing file is kept, and the page hears the start and
// the end through its KIVOAlerts object.

#include "app_state.hpp"
#include "shell/downloads.hpp"
#include "support/single_page_config.hpp"
#include "support/temp_dir.hpp"
#include "webshell/builder.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <thread>

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libjavascriptcoregtk-4.1.so\nleak:libdbus-1.so\n";
}

namespace kivo {
namespace {

const char* const PAGE = R"(<!doctype html><html><head><title>essai</title></head><body><script>
const alerts = [];
const note = (kind) => (m) => { alerts.push([kind, m]); document.title = 'alertes:' + JSON.stringify(alerts); };
window.KIVOAlerts = { info: note('info'), success: note('success'), error: note('error') };
document.title = 'pret';
</script></body></html>)";

template <typename Done>
bool pump(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && !done()) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

TEST(DownloadsInAWebView, FreeNameInTheDownloadsFolderAndPageAlerts) {
    test::TempDir root;
    const auto downloads = root / "Téléchargements";
    root.write("config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + downloads.string() + "\"\n");
    root.write("Téléchargements/telechargement-kivo", "ancien");
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);

    auto config = test::single_page_shell_config(PAGE);
    auto runner = webshell::build_application(webshell::Builder{}, std::move(config));
    ASSERT_TRUE(runner) << runner.error();
    webshell::App& app = (*runner)->app();
    app.manage(std::make_shared<AppState>(root / "data", Settings{}));

    std::string title;
    std::shared_ptr<webshell::Window> window;
    std::optional<webshell::DownloadFinished> finished;
    webshell::WindowOptions options;
    options.label = "main";
    options.url = "kivo-app://localhost/index.html";
    options.inner_size = webshell::LogicalSize{640, 480};
    options.hooks.title_changed = [&](const std::string& text) { title = text; };
    options.hooks.navigation = [](const std::string&) { return webshell::NavigationDecision::Allow; };
    options.hooks.download_started = [&](webshell::DownloadStarted& event) {
        return handle_download(app, *window, event);
    };
    options.hooks.download_finished = [&](const webshell::DownloadFinished& event) {
        finished = event;
        (void)handle_download(app, *window, event);
    };
    auto created = app.create_window(options);
    ASSERT_TRUE(created) << created.error();
    window = *created;
    ASSERT_TRUE(pump([&] { return title == "pret"; })) << title;

    ASSERT_TRUE(window->eval(R"(
const link = document.createElement('a');
link.href = URL.createObjectURL(new Blob(['contenu téléchargé'], {type: 'application/octet-stream'}));
link.download = 'rapport.txt';
document.body.appendChild(link);
link.click();)"));
    ASSERT_TRUE(pump([&] { return finished.has_value() && title.find("success") != std::string::npos; })) << title;

    EXPECT_TRUE(finished->success);
    EXPECT_EQ(test::TempDir::read(downloads / "telechargement-kivo"), "ancien");
    EXPECT_EQ(test::TempDir::read(downloads / "telechargement-kivo (1)"), "contenu téléchargé");
    const auto alerts = nlohmann::json::parse(title.substr(8));
    EXPECT_EQ(alerts, nlohmann::json::parse(R"([
        ["info", "Téléchargement de « telechargement-kivo (1) » dans votre dossier Téléchargements…"],
        ["success", "« telechargement-kivo (1) » est enregistré dans Téléchargements."]])"));
    window.reset();
}

} // namespace
} // namespace kivo
