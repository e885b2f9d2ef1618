// Downloads in a real WebKitGTK web view through the download hooks: the file lands in the user's
// Downloads folder under the name its server or page gives, an existing file is kept, and the page
// hears the start and the end through its KIVOAlerts object. The platform window, built by the
// program's own builder and policies against a fake platform server on 127.0.0.1, downloads what
// its page's download links and unshowable responses start, whatever their scheme, and keeps
// refusing the navigations its table refuses.

#include "app/run.hpp"
#include "configuration/app_context.hpp"
#include "local/tokens.hpp"
#include "platform/cloud_handoff.hpp"
#include "platform/downloads.hpp"
#include "platform/window_builder.hpp"
#include "state/app_state.hpp"
#include "support/main_loop.hpp"
#include "support/python_child.hpp"
#include "support/recording_system.hpp"
#include "support/single_page_config.hpp"
#include "support/temp_dir.hpp"
#include "webshell/builder.hpp"
#include "webshell/gtk/gtk_app.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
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

// The user's Downloads folder, named in a fresh XDG configuration.
std::filesystem::path use_downloads_folder(const test::TempDir& root) {
    const auto downloads = root / "Téléchargements";
    std::filesystem::create_directories(downloads);
    root.write("config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + downloads.string() + "\"\n");
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    g_reload_user_special_dirs_cache();
    return downloads;
}

TEST(DownloadsInAWebView, NamedByThePageInTheDownloadsFolderAndPageAlerts) {
    test::TempDir root;
    const auto downloads = use_downloads_folder(root);
    root.write("Téléchargements/rapport.txt", "ancien");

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
    ASSERT_TRUE(test::pump_main_loop([&] { return title == "pret"; })) << title;

    ASSERT_TRUE(window->eval(R"(
const link = document.createElement('a');
link.href = URL.createObjectURL(new Blob(['contenu téléchargé'], {type: 'application/octet-stream'}));
link.download = 'rapport.txt';
document.body.appendChild(link);
link.click();)"));
    ASSERT_TRUE(test::pump_main_loop([&] { return finished.has_value() && title.find("success") != std::string::npos; })) << title;

    EXPECT_TRUE(finished->success);
    EXPECT_EQ(test::TempDir::read(downloads / "rapport.txt"), "ancien");
    EXPECT_EQ(test::TempDir::read(downloads / "rapport (1).txt"), "contenu téléchargé");
    const auto alerts = nlohmann::json::parse(title.substr(8));
    EXPECT_EQ(alerts, nlohmann::json::parse(R"([
        ["info", "Téléchargement de « rapport (1).txt » dans votre dossier Téléchargements…"],
        ["success", "« rapport (1).txt » est enregistré dans Téléchargements."]])"));
    window.reset();
}

// The platform window "main" of the real program on the fake platform's page of download links.
class PlatformDownloads : public ::testing::Test {
protected:
    // The user's Downloads folder that the downloads go to, configured for the test.
    virtual std::filesystem::path configure_downloads_folder() { return use_downloads_folder(root); }

    // The platform window "main" on the page of download links.
    std::shared_ptr<webshell::Window> open_main() {
        auto first = url::parse(page);
        EXPECT_TRUE(first);
        auto options = platform_window_builder(runner->app(), "main", *first, first->origin());
        options.inner_size = webshell::LogicalSize{800, 600};
        auto created = runner->app().create_window(options);
        EXPECT_TRUE(created) << created.error();
        return created ? *created : nullptr;
    }

    void SetUp() override {
        downloads = configure_downloads_folder();
        for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
            std::filesystem::create_directories(root / name);
            ::setenv(name, (root / name).c_str(), 1);
        }
        std::filesystem::create_directories(root / "serveur");
        platform = std::make_unique<test::PythonChild>(
            test::repo_dir() / "desktop" / "tests" / "e2e" / "fake_platform.py", (root / "serveur").string());
        auto ready = nlohmann::json::parse(platform->read_line());
        server = "https://127.0.0.1:" + std::to_string(ready.at("port").get<int>());

        system = std::make_shared<test::RecordingSystem>();
        set_handoff_system(system);
        webshell::Builder builder;
        state = std::make_shared<AppState>(root / "donnees", Settings{});
        builder.manage(state);
        builder.manage(std::make_shared<Files>(root / "donnees" / "fichiers.json", std::vector<FileEntry>{}));
        auto context = std::make_shared<const context::AppContext>(
            context::build_app_context(context::embedded_asset_catalog()));
        auto built = webshell::build_application(std::move(builder), shell_config_from(context));
        ASSERT_TRUE(built) << built.error();
        runner = std::move(*built);
        auto& gtk = dynamic_cast<webshell::gtk::GtkApp&>(runner->app());
        // Test only: the web view trusts the fake server's certificate for 127.0.0.1.
        GTlsCertificate* certificate = g_tls_certificate_new_from_file(ready.at("cert").get<std::string>().c_str(), nullptr);
        ASSERT_NE(certificate, nullptr);
        webkit_web_context_allow_tls_certificate_for_host(gtk.web_context(), certificate, "127.0.0.1");
        g_object_unref(certificate);

        // A second window, so that closing "main" is not closing the last one.
        webshell::WindowOptions launcher;
        launcher.label = "settings";
        launcher.url = "about:blank";
        ASSERT_TRUE(gtk.create_window(launcher));

        page = server + "/duziza/app/vuvedud/exports/";
        main = open_main();
        ASSERT_TRUE(main);
        ASSERT_TRUE(test::pump_main_loop([&] { return requests_contain("/__rapport__/pret"); }));
    }

    void TearDown() override {
        main.reset();
        set_handoff_system(nullptr);
    }

    [[nodiscard]] std::vector<std::string> requests() const {
        std::ifstream in(root / "serveur" / "requests.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    // For failure messages: what the server saw and what was handed over.
    [[nodiscard]] std::string seen() const {
        std::string text = "requests:\n";
        for (const auto& line : requests()) {
            text += "  " + line + "\n";
        }
        text += "handed over:\n";
        for (const auto& address : system->opened()) {
            text += "  " + address + "\n";
        }
        return text;
    }
    [[nodiscard]] bool requests_contain(const std::string& prefix) const { return report_count(prefix) > 0; }
    [[nodiscard]] std::size_t report_count(const std::string& prefix) const {
        std::size_t count = 0;
        for (const auto& line : requests()) {
            count += line.starts_with(prefix) ? 1 : 0;
        }
        return count;
    }
    // The alerts the page received, in order.
    [[nodiscard]] std::vector<nlohmann::json> alerts() const {
        const std::string prefix = "/__rapport__/alerte?";
        // Each report is [kind, text, rank]; the requests may arrive in any order.
        std::map<int, nlohmann::json> ranked;
        for (const auto& line : requests()) {
            if (line.starts_with(prefix)) {
                g_autofree char* text = g_uri_unescape_string(line.substr(prefix.size()).c_str(), nullptr);
                auto report = nlohmann::json::parse(text);
                ranked[report.at(2).get<int>()] = nlohmann::json::array({report.at(0), report.at(1)});
            }
        }
        std::vector<nlohmann::json> found;
        for (auto& [rank, alert] : ranked) {
            found.push_back(std::move(alert));
        }
        return found;
    }
    // The alerts of that kind that any page received, counted request by request (the ranks of
    // two pages overlap).
    [[nodiscard]] std::size_t alerts_received(const std::string& kind) const {
        const std::string prefix = "/__rapport__/alerte?";
        std::size_t count = 0;
        for (const auto& line : requests()) {
            if (line.starts_with(prefix)) {
                g_autofree char* text = g_uri_unescape_string(line.substr(prefix.size()).c_str(), nullptr);
                count += nlohmann::json::parse(text).at(0) == kind ? 1 : 0;
            }
        }
        return count;
    }
    [[nodiscard]] std::size_t alerts_of(const std::string& kind) const {
        std::size_t count = 0;
        for (const auto& alert : alerts()) {
            count += alert[0] == kind ? 1 : 0;
        }
        return count;
    }
    // The files of the Downloads folder and their contents.
    [[nodiscard]] std::map<std::string, std::string> downloaded() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(downloads)) {
            files[entry.path().filename().string()] = test::TempDir::read(entry.path());
        }
        return files;
    }
    [[nodiscard]] bool downloads_in_progress() const {
        std::lock_guard lock(state->downloads_mutex);
        return !state->downloads.empty();
    }

    test::TempDir root;
    std::filesystem::path downloads;
    std::unique_ptr<test::PythonChild> platform;
    std::string server;
    std::string page;
    std::shared_ptr<test::RecordingSystem> system;
    std::shared_ptr<AppState> state;
    std::unique_ptr<webshell::Runner> runner;
    std::shared_ptr<webshell::Window> main;
};

TEST_F(PlatformDownloads, DownloadLinksAndUnshowableResponsesAreDownloadsOfTheirGivenName) {
    const struct {
        const char* script;
        const char* name;
        const char* contents;
    } cases[] = {
        {"telecharger(blobAddress('export blob'), 'rapport.txt')", "rapport.txt", "export blob"},
        {"telecharger('data:text/plain,export%20data', 'donnees.txt')", "donnees.txt", "export data"},
        // A link that is not in the document, as export code often makes.
        {"telecharger(blobAddress('sans nom'), '', true)", "telechargement-kivo", "sans nom"},
        // The server's name, for an address outside the application routes.
        {"telecharger('/exports/rapport', '')", "Rapport annuel.pdf", "%PDF-rapport"},
        {"location.href = '/duziza/app/vuvedud/fichier.bin'", "fichier.bin", "contenu binaire"},
    };
    std::size_t done = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        ASSERT_TRUE(main->eval(c.script));
        ++done;
        EXPECT_TRUE(test::pump_main_loop([&] { return alerts_of("success") + alerts_of("error") == done; }, std::chrono::seconds(20)));
        EXPECT_EQ(downloaded()[c.name], c.contents) << seen();
        if (!alerts().empty()) {
            EXPECT_EQ(alerts().back(), nlohmann::json::array(
                                           {"success", std::string("« ") + c.name + " » est enregistré dans Téléchargements."}));
        }
    }
    EXPECT_EQ(downloaded().size(), std::size(cases));
    EXPECT_EQ(alerts_of("error"), 0u);
    // Nothing left for the system's browser, and the page stayed.
    EXPECT_EQ(system->opened(), std::vector<std::string>{});
    EXPECT_EQ(main->url().value_or(""), page);
    EXPECT_FALSE(downloads_in_progress());
}

TEST_F(PlatformDownloads, RealNavigationsKeepTheirRefusals) {
    // Top-level navigations to data: and blob: addresses and a link without download attribute
    // to a download address of another origin than the page's: refused as before, nothing saved.
    ASSERT_TRUE(main->eval("location.href = 'data:text/html,<p>page</p>'"));
    ASSERT_TRUE(main->eval("setTimeout(function () { location.href = blobAddress('page'); }, 200)"));
    ASSERT_TRUE(main->eval("setTimeout(function () { telecharger('https://ailleurs.example/x.bin', 'x.bin'); }, 400)"));
    ASSERT_TRUE(main->eval("setTimeout(function () { fetch('/__rapport__/fin'); }, 1500)"));
    ASSERT_TRUE(test::pump_main_loop([&] { return requests_contain("/__rapport__/fin"); }));
    for (int i = 0; i < 100; ++i) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(downloaded().size(), 0u);
    EXPECT_EQ(alerts().size(), 0u);
    EXPECT_EQ(main->url().value_or(""), page);
    // The download attribute does not count for another site's address: the link goes to the
    // system's handler, as the table says.
    EXPECT_EQ(system->opened(), std::vector<std::string>{"https://ailleurs.example/x.bin"});
}

TEST_F(PlatformDownloads, SimultaneousDownloadsOfOneNameGetTwoNames) {
    // Two frames of the page click their links at the same moment: the web view asks for both
    // destinations before it creates either file.
    ASSERT_TRUE(main->eval(R"(
var loaded = 0;
[1, 2].forEach(function (n) {
  var frame = document.createElement('iframe');
  frame.src = '/duziza/app/vuvedud/exports/?cadre=' + n;
  frame.onload = function () {
    if (++loaded === 2) {
      frames[0].telecharger('/duziza/app/vuvedud/lent/x.bin?n=1', '');
      frames[1].telecharger('/duziza/app/vuvedud/lent/x.bin?n=2', '');
    }
  };
  document.body.appendChild(frame);
});)"));
    EXPECT_TRUE(test::pump_main_loop([&] { return alerts_of("success") + alerts_of("error") == 2; })) << seen();
    EXPECT_EQ(alerts_of("success"), 2u) << seen();
    auto files = downloaded();
    EXPECT_EQ(files.size(), 2u);
    for (const char* name : {"x.bin", "x (1).bin"}) {
        EXPECT_TRUE(files[name] == std::string(100000, 'x')) << name << ": " << files[name].size() << " bytes";
    }
}

TEST_F(PlatformDownloads, ADownloadOutlivesItsWindow) {
    ASSERT_TRUE(main->eval("telecharger('/duziza/app/vuvedud/lent/long.bin', '')"));
    ASSERT_TRUE(test::pump_main_loop([&] { return downloads_in_progress(); }));
    ASSERT_TRUE(main->destroy());
    main.reset();
    // It goes on without its window, ends and is forgotten: the whole file is there, under its
    // name, and nothing else.
    EXPECT_TRUE(test::pump_main_loop([&] { return !downloads_in_progress(); }, std::chrono::seconds(20)));
    const auto files = downloaded();
    ASSERT_EQ(files.size(), 1u) << seen();
    EXPECT_EQ(files.begin()->first, "long.bin");
    EXPECT_TRUE(files.begin()->second == std::string(200000, 'L')) << files.begin()->second.size() << " bytes";
}

TEST_F(PlatformDownloads, EveryDownloadAPageStartsInOneTurnIsSaved) {
    // Export code that saves several files at once clicks its links one after the other, in one
    // turn of its script.
    ASSERT_TRUE(main->eval("telecharger(blobAddress('un'), 'un.txt');"
                           "telecharger(blobAddress('deux'), 'deux.txt', true);"
                           "telecharger('data:text/plain,trois', 'trois.txt');"
                           "telecharger('/exports/rapport', '');"));
    EXPECT_TRUE(test::pump_main_loop([&] { return alerts_of("success") + alerts_of("error") >= 4; },
                                     std::chrono::seconds(30)))
        << seen();
    const std::map<std::string, std::string> expected{
        {"un.txt", "un"}, {"deux.txt", "deux"}, {"trois.txt", "trois"}, {"Rapport annuel.pdf", "%PDF-rapport"}};
    EXPECT_EQ(downloaded(), expected) << seen();
    EXPECT_EQ(alerts_of("success"), 4u) << seen();
    EXPECT_EQ(main->url().value_or(""), page);
    // The page is left as it was: the frames that carried the downloads are gone.
    ASSERT_TRUE(main->eval("fetch('/__rapport__/cadres?' + document.querySelectorAll('iframe').length)"));
    ASSERT_TRUE(test::pump_main_loop([&] { return requests_contain("/__rapport__/cadres?"); })) << seen();
    EXPECT_TRUE(requests_contain("/__rapport__/cadres?0")) << seen();
}

TEST_F(PlatformDownloads, DownloadLinksOfAnotherSiteInOneTurnAreAllHandedOver) {
    // Links with a download attribute to another site's addresses, clicked one after the other in
    // one turn, with a download of the page's own between them: each link goes to the system's
    // handler, as a single one does, and the page's download is saved.
    ASSERT_TRUE(main->eval("telecharger('https://ailleurs.example/x.bin', 'x.bin');"
                           "telecharger(blobAddress('un'), 'un.txt');"
                           "telecharger('https://ailleurs.example/y.bin', 'y.bin', true);"));
    const std::vector<std::string> expected{"https://ailleurs.example/x.bin", "https://ailleurs.example/y.bin"};
    EXPECT_TRUE(test::pump_main_loop([&] { return system->opened().size() >= 2 && alerts_of("success") >= 1; },
                                     std::chrono::seconds(20)))
        << seen();
    EXPECT_EQ(system->opened(), expected) << seen();
    EXPECT_EQ(downloaded(), (std::map<std::string, std::string>{{"un.txt", "un"}})) << seen();
    EXPECT_EQ(main->url().value_or(""), page);

    // A frame's own script that says its click is the page's is not believed: its frame loads
    // another site's page as frames do, and nothing more is handed over.
    ASSERT_TRUE(main->eval("window.webkit.messageHandlers.kivoDownloadClick.postMessage("
                           "  {href: 'https://ailleurs.example/cadre', name: 'c', page: '1'});"
                           "var cadre = document.createElement('iframe');"
                           "cadre.src = 'https://ailleurs.example/cadre'; document.body.appendChild(cadre);"
                           "setTimeout(function () { fetch('/__rapport__/fin'); }, 1000);"));
    ASSERT_TRUE(test::pump_main_loop([&] { return requests_contain("/__rapport__/fin"); })) << seen();
    test::pump_main_loop([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(system->opened(), expected) << seen();
}

TEST_F(PlatformDownloads, ADownloadsEndIsToldOnlyToThePageThatStartedIt) {
    // The page that started the download is gone before it ends: its window was closed and the
    // user opened the platform again, or the window went on to another page (here the same
    // address loaded anew). Neither new page started the download.
    for (const bool reopened : {true, false}) {
        SCOPED_TRACE(reopened ? "window closed and opened again" : "another page in the window");
        const auto pages_before = report_count("/__rapport__/pret");
        const auto alerts_before = alerts_received("success") + alerts_received("error");
        const auto ends_before = report_count("/__rapport__/fin");
        const auto infos_before = alerts_received("info");
        ASSERT_TRUE(main->eval("telecharger('/duziza/app/vuvedud/lent/long.bin', '')"));
        ASSERT_TRUE(test::pump_main_loop([&] {
            return downloads_in_progress() && alerts_received("info") == infos_before + 1;
        }));
        if (reopened) {
            ASSERT_TRUE(main->destroy());
            main.reset();
            main = open_main();
            ASSERT_TRUE(main);
        } else {
            ASSERT_TRUE(main->navigate(page));
        }
        ASSERT_TRUE(test::pump_main_loop([&] { return report_count("/__rapport__/pret") == pages_before + 1; }))
            << seen();
        EXPECT_TRUE(test::pump_main_loop([&] { return !downloads_in_progress(); }, std::chrono::seconds(20)));
        // An alert would be sent before this request, from the same page.
        ASSERT_TRUE(main->eval("fetch('/__rapport__/fin')"));
        ASSERT_TRUE(test::pump_main_loop([&] { return report_count("/__rapport__/fin") == ends_before + 1; }))
            << seen();
        test::pump_main_loop([] { return false; }, std::chrono::milliseconds(500));
        EXPECT_EQ(alerts_received("success") + alerts_received("error"), alerts_before) << seen();
    }
    const auto files = downloaded();
    EXPECT_TRUE(files.at("long.bin") == std::string(200000, 'L'));
    EXPECT_TRUE(files.at("long (1).bin") == std::string(200000, 'L'));
}

// No XDG Downloads folder is configured (no user-dirs.dirs, where GLib then names none).
class PlatformDownloadsWithoutUserDirs : public PlatformDownloads {
protected:
    std::filesystem::path configure_downloads_folder() override {
        for (const char* name : {"maison", "config", "tmp"}) {
            std::filesystem::create_directories(root / name);
        }
        ::setenv("HOME", (root / "maison").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
        g_reload_user_special_dirs_cache();
        return root / "maison" / "Downloads";
    }
};

TEST_F(PlatformDownloadsWithoutUserDirs, DownloadsGoToAPrivateDownloadsFolderInTheHomeFolder) {
    ASSERT_TRUE(main->eval("telecharger(blobAddress('export'), 'rapport.txt')"));
    ASSERT_TRUE(test::pump_main_loop([&] { return alerts_of("success") + alerts_of("error") == 1; },
                                     std::chrono::seconds(20)))
        << seen();
    EXPECT_EQ(test::TempDir::read(downloads / "rapport.txt"), "export") << seen();
    // Made for the user alone, and nothing in the shared temporary folder.
    EXPECT_EQ(std::filesystem::status(downloads).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_FALSE(std::filesystem::exists(root / "tmp" / "rapport.txt"));
    EXPECT_EQ(alerts(), (std::vector<nlohmann::json>{
                            nlohmann::json::array({"info", "Téléchargement de « rapport.txt » dans votre dossier Téléchargements…"}),
                            nlohmann::json::array({"success", "« rapport.txt » est enregistré dans Téléchargements."})}));
}

} // namespace
} // namespace kivo
