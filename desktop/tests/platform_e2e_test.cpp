// The platform window end to end: the real GTK and WebKitGTK shell against a fake platform server
// on 127.0.0.1 over HTTPS. The window "main" opens with the injected page script, the page's
// window.open becomes the window "popup-1", a frame from another site inside the page loads there,
// and the page's own ways to that site and to an outside address end at the system's handler (a
// recording double here) while the window keeps its page. The page's refused ways out (a link, a
// form post, a slow site, a dead site, a redirect back to the platform) reach the handler at once
// and send no request to the site they name; frames of every kind load in their frames, the local
// host's http form never reaches the network, and a local page loads no frame of another origin.

#include "app/run.hpp"
#include "configuration/app_context.hpp"
#include "local/local_scheme.hpp"
#include "local/tokens.hpp"
#include "platform/cloud_handoff.hpp"
#include "platform/platform_window.hpp"
#include "platform/window_builder.hpp"
#include "state/app_state.hpp"
#include "support/main_loop.hpp"
#include "support/recording_system.hpp"
#include "support/temp_dir.hpp"
#include "webshell/gtk/gtk_app.hpp"
#include "webshell/gtk/gtk_window.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kivo {
namespace {

// The fake platform server process: started with its folder, ended by closing its input.
class FakePlatform {
public:
    explicit FakePlatform(const std::filesystem::path& folder) {
        int to_child[2];
        int from_child[2];
        // Close-on-exec: the web view's own processes, started later, must not hold the pipes.
        if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        auto script = test::repo_dir() / "desktop" / "tests" / "e2e" / "fake_platform.py";
        m_pid = fork();
        if (m_pid == 0) {
            dup2(to_child[0], STDIN_FILENO);
            dup2(from_child[1], STDOUT_FILENO);
            close(to_child[1]);
            close(from_child[0]);
            execlp("python3", "python3", script.c_str(), folder.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(to_child[0]);
        close(from_child[1]);
        m_input = to_child[1];
        std::string line;
        char c = 0;
        while (read(from_child[0], &c, 1) == 1 && c != '\n') {
            line.push_back(c);
        }
        close(from_child[0]);
        auto ready = nlohmann::json::parse(line);
        port = ready.at("port").get<std::uint16_t>();
        other_port = ready.at("other_port").get<std::uint16_t>();
        slow_port = ready.at("slow_port").get<std::uint16_t>();
        dead_port = ready.at("dead_port").get<std::uint16_t>();
        proxy_port = ready.at("proxy_port").get<std::uint16_t>();
        certificate = ready.at("cert").get<std::string>();
        log = folder / "requests.log";
    }
    ~FakePlatform() {
        close(m_input);
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
    }

    // The requests seen so far, one path and query a line.
    [[nodiscard]] std::vector<std::string> requests() const {
        std::ifstream in(log);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    // The requests seen so far, as one text.
    [[nodiscard]] std::string log_text() const {
        std::string text;
        for (const auto& line : requests()) {
            text += line + '\n';
        }
        return text;
    }
    // The JSON report the page sent to /__rapport__/<name> (of the other site: site "other:"), if
    // it came.
    [[nodiscard]] std::optional<nlohmann::json> report(const std::string& name, const std::string& site = "") const {
        const std::string prefix = site + "/__rapport__/" + name + "?";
        for (const auto& line : requests()) {
            if (line.starts_with(prefix)) {
                g_autofree char* text = g_uri_unescape_string(line.substr(prefix.size()).c_str(), nullptr);
                return nlohmann::json::parse(text);
            }
        }
        return std::nullopt;
    }

    std::uint16_t port = 0;
    std::uint16_t other_port = 0;
    std::uint16_t slow_port = 0;
    std::uint16_t dead_port = 0;
    std::uint16_t proxy_port = 0;
    std::filesystem::path certificate;
    std::filesystem::path log;

private:
    pid_t m_pid = -1;
    int m_input = -1;
};

// The user's XDG folders, made anew under the test's folder.
void use_fresh_xdg_folders(const test::TempDir& dir) {
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
        std::filesystem::create_directories(dir / name);
        setenv(name, (dir / name).c_str(), 1);
    }
}

// Test only: the web view trusts the fake server's certificate for 127.0.0.1. The program
// itself never does this.
void trust_fake_platform(webshell::gtk::GtkApp& app, const std::filesystem::path& certificate_file) {
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_file(certificate_file.c_str(), &error);
    ASSERT_NE(certificate, nullptr) << (error != nullptr ? error->message : "");
    webkit_web_context_allow_tls_certificate_for_host(app.web_context(), certificate, "127.0.0.1");
    g_object_unref(certificate);
}

// Settings whose active server is the fake platform at this address.
Settings settings_for(const std::string& server) {
    Settings settings;
    settings.active = server;
    settings.servers = {ServerProfile{server, "127.0.0.1", 0, 0, 0}};
    return settings;
}

// The program's shell with this state and no document, trusting the fake platform, with the
// launcher window open on a blank page. Null, with a test failure, when it cannot be built.
std::unique_ptr<webshell::Runner> platform_shell(const FakePlatform& platform, std::shared_ptr<AppState> state) {
    webshell::Builder builder;
    const auto data = state->data_dir;
    builder.manage(std::move(state));
    builder.manage(std::make_shared<Files>(data / "fichiers.json", std::vector<FileEntry>{}));
    auto context = std::make_shared<const context::AppContext>(
        context::build_app_context(context::embedded_asset_catalog()));
    auto runner = webshell::build_application(std::move(builder), shell_config_from(context));
    if (!runner) {
        ADD_FAILURE() << runner.error();
        return nullptr;
    }
    auto& app = dynamic_cast<webshell::gtk::GtkApp&>((*runner)->app());
    trust_fake_platform(app, platform.certificate);
    webshell::WindowOptions launcher;
    launcher.label = "settings";
    launcher.url = "about:blank";
    if (!app.create_window(launcher)) {
        ADD_FAILURE() << "no launcher window";
        return nullptr;
    }
    return std::move(*runner);
}

TEST(PlatformEndToEnd, MainWindowWithThePageScriptAPopupAndAnOutsideAddress) {
    // This thread owns the main context for the whole test, as the running event loop does in the
    // program: work posted from other threads then waits for this thread's iterations.
    ASSERT_TRUE(g_main_context_acquire(nullptr));
    test::TempDir dir;
    use_fresh_xdg_folders(dir);
    std::filesystem::create_directories(dir / "serveur");
    FakePlatform platform(dir / "serveur");
    const std::string server = "https://127.0.0.1:" + std::to_string(platform.port) + "/";

    auto system = std::make_shared<test::RecordingSystem>();
    set_handoff_system(system);

    auto state = std::make_shared<AppState>(dir / "donnees", settings_for(server));
    auto runner = platform_shell(platform, state);
    ASSERT_NE(runner, nullptr);
    auto& app = dynamic_cast<webshell::gtk::GtkApp&>(runner->app());

    auto opened = open_platform_window(app, std::nullopt);
    ASSERT_TRUE(opened) << opened.error();
    auto main = app.window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_FALSE(*app.window("settings")->is_visible());

    const std::string outside = "https://ailleurs.example/page?x=1";
    const std::string other_site = "https://127.0.0.1:" + std::to_string(platform.other_port) + "/";
    auto done = [&] {
        auto opened_addresses = system->opened();
        return platform.report("main") && platform.report("popup") && platform.report("cadre", "other:") &&
               app.window("popup-1") != nullptr &&
               std::find(opened_addresses.begin(), opened_addresses.end(), outside) != opened_addresses.end();
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline && !done()) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The last title change may still be queued.
    for (int i = 0; i < 50; ++i) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    auto requests = platform.requests();
    std::ostringstream seen;
    for (const auto& line : requests) {
        seen << line << '\n';
    }
    SCOPED_TRACE("requests:\n" + seen.str());
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front(), "/duziza/app/vuvedud/?kivo_app=duziza");

    auto report = platform.report("main");
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["shell"], "object");
    EXPECT_EQ((*report)["version"], "0.1.0");
    EXPECT_EQ((*report)["os"], "linux");
    EXPECT_EQ((*report)["route"], "/__kivo_desktop_server_settings__");
    EXPECT_EQ((*report)["frozen"], true);
    EXPECT_EQ((*report)["link"], "/__kivo_desktop_server_settings__");
    EXPECT_EQ((*report)["linkText"], "Connexion serveur…");
    EXPECT_EQ((*report)["linkBefore"], "Déconnexion");
    EXPECT_EQ((*report)["popupRefused"], true);
    EXPECT_EQ(*main->title(), "Plateforme d’essai — KIVO Vuvedud");

    auto popup = app.window("popup-1");
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(*popup->url(), server + "duziza/vuvedud/fiche/");
    auto popup_report = platform.report("popup");
    ASSERT_TRUE(popup_report);
    EXPECT_EQ((*popup_report)["shell"], "object");
    EXPECT_EQ((*popup_report)["button"], "fixed");

    // The frame from the other site loaded inside the page, and was not handed over.
    auto framed = platform.report("cadre", "other:");
    ASSERT_TRUE(framed);
    EXPECT_EQ((*framed)["inFrame"], true);

    // The page's own ways to the other site and to the outside address left for the system's
    // handler; "main" stayed on the platform.
    EXPECT_EQ(system->opened(), (std::vector<std::string>{other_site + "autre/", outside}));
    EXPECT_EQ(*main->url(), server + "duziza/app/vuvedud/?kivo_app=duziza");
    EXPECT_GT(state->settings.servers[0].last_opened, 0u);

    // A click on the injected link stays in "main" and brings the launcher back.
    auto launcher_window = app.window("settings");
    ASSERT_TRUE(main->eval("document.getElementById('kivo-desktop-server').click()"));
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && !launcher_window->is_visible().value_or(false)) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(launcher_window->is_visible().value_or(false));
    EXPECT_EQ(*main->url(), server + "duziza/app/vuvedud/?kivo_app=duziza");
    EXPECT_EQ(system->opened().size(), 2u);

    set_handoff_system(nullptr);
}


// A local page for "main" once it is sent to the local host: frames of its own scheme, of the
// platform's other site and of a data address, and a report of the frames that spoke.
constexpr const char* LOCAL_PAGE = R"(<!doctype html>
<html lang="fr"><head><meta charset="utf-8"><title>Local</title></head>
<body>
<iframe src="/static/cadre.html"></iframe>
<iframe src="data:text/html,<script>parent.postMessage('data', '*')</script>"></iframe>
<iframe src="https://127.0.0.1:@OTHER@/cadre/?depuis=local"></iframe>
<script>
var seen = {};
addEventListener('message', function (event) { seen[event.data] = true; });
addEventListener('load', function () {
  setTimeout(function () { fetch('/__rapport__/local?' + encodeURIComponent(JSON.stringify(seen))); }, 1500);
});
</script>
</body></html>)";

constexpr const char* LOCAL_FRAME = "<!doctype html><p>cadre local</p><script>parent.postMessage('meme', '*')</script>";

TEST(PlatformEndToEnd, RefusedPageNavigationsSendNothingAndFramesStayInTheirFrames) {
    ASSERT_TRUE(g_main_context_acquire(nullptr));
    test::TempDir dir;
    use_fresh_xdg_folders(dir);
    std::filesystem::create_directories(dir / "serveur");
    FakePlatform platform(dir / "serveur");
    const std::string server = "https://127.0.0.1:" + std::to_string(platform.port) + "/";
    const std::string other = "https://127.0.0.1:" + std::to_string(platform.other_port) + "/";

    auto system = std::make_shared<test::RecordingSystem>();
    set_handoff_system(system);

    webshell::Builder builder;
    Settings settings;
    settings.active = server;
    settings.servers = {ServerProfile{server, "127.0.0.1", 0, 0, 0}};
    builder.manage(std::make_shared<AppState>(dir / "donnees", settings));
    builder.manage(std::make_shared<Files>(dir / "donnees" / "fichiers.json", std::vector<FileEntry>{}));
    // The local scheme, reduced to one page, one frame and a report route.
    auto local_requests = std::make_shared<std::vector<std::string>>();
    auto local_lock = std::make_shared<std::mutex>();
    const std::string local_page = [&] {
        std::string page = LOCAL_PAGE;
        page.replace(page.find("@OTHER@"), 7, std::to_string(platform.other_port));
        return page;
    }();
    builder.scheme(LOCAL_SCHEME, [=](webshell::App&, webshell::SchemeRequest request,
                                     std::shared_ptr<webshell::SchemeResponder> responder) {
        {
            std::lock_guard lock(*local_lock);
            local_requests->push_back(request.url);
        }
        const bool frame = request.url.find("/static/cadre.html") != std::string::npos;
        responder->respond({200, {{"Content-Type", "text/html; charset=utf-8"}}, frame ? LOCAL_FRAME : local_page});
    });
    auto context = std::make_shared<const context::AppContext>(
        context::build_app_context(context::embedded_asset_catalog()));
    auto runner = webshell::build_application(std::move(builder), shell_config_from(context));
    ASSERT_TRUE(runner) << runner.error();
    auto& app = dynamic_cast<webshell::gtk::GtkApp&>((*runner)->app());

    // Test only: the fake server's certificate, and a proxy for every host but 127.0.0.1, so that
    // a request for the local host's http form shows in the proxy's log.
    trust_fake_platform(app, platform.certificate);
    const std::string proxy = "http://127.0.0.1:" + std::to_string(platform.proxy_port);
    const char* direct[] = {"127.0.0.1", nullptr};
    auto* proxy_settings = webkit_network_proxy_settings_new(proxy.c_str(), direct);
    webkit_website_data_manager_set_network_proxy_settings(
        webkit_web_context_get_website_data_manager(app.web_context()), WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
        proxy_settings);
    webkit_network_proxy_settings_free(proxy_settings);

    auto opened = open_platform_window(app, "/duziza/nav/");
    ASSERT_TRUE(opened) << opened.error();
    auto main = app.window("main");
    ASSERT_NE(main, nullptr);
    const std::string page = server + "duziza/nav/?kivo_app=duziza";

    // Frames load in their frames, whatever the table says of them as pages, and open nothing.
    EXPECT_TRUE(test::pump_main_loop([&] { return platform.report("cadres") && platform.report("cadre", "other:"); },
                           std::chrono::seconds(30)))
        << platform.log_text();
    if (auto frames = platform.report("cadres")) {
        EXPECT_EQ(*frames, (nlohmann::json{{"carte", true}, {"srcdoc", true}, {"data", true}}));
    }
    ASSERT_TRUE(test::pump_main_loop([&] { return main->url().value_or("") == page; }, std::chrono::seconds(10)));

    // Each of the page's own ways out is handed to the system at once; the site it names sees no
    // request from the window, and the window keeps its page.
    struct Case {
        const char* name;
        const char* script;
        std::string handed_over;
        std::string never_logged;
    };
    const std::vector<Case> cases{
        {"link to the other site", "document.getElementById('autre').click()", other + "autre/?clic=1",
         "other:/autre/"},
        {"form posted to the other site", "document.getElementById('envoi').submit()", other + "recoit/",
         "other:POST"},
        {"link to a site that answers after 5 s", "document.getElementById('lent').click()",
         "https://127.0.0.1:" + std::to_string(platform.slow_port) + "/lent/", "slow:"},
        // WebKit itself opens a connection to a link's site as the page follows it, before it asks
        // the shell, so the dead site sees one (and cannot tell a request from it); what matters
        // there is the hand-over at once.
        {"link to a site that never answers", "document.getElementById('mort').click()",
         "https://127.0.0.1:" + std::to_string(platform.dead_port) + "/mort/", ""},
        {"link to the other site that redirects back to the platform",
         "document.getElementById('rebond').click()", other + "rebond/", "other:/rebond/"},
        {"link to a platform page that redirects to the other site",
         "document.getElementById('vers-autre').click()", other + "autre/?redirige=1", "redirige"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const auto before = system->opened().size();
        ASSERT_TRUE(main->eval(each.script));
        EXPECT_TRUE(test::pump_main_loop([&] { return system->opened().size() > before; }, std::chrono::seconds(4)));
        auto handed = system->opened();
        EXPECT_NE(std::find(handed.begin() + static_cast<std::ptrdiff_t>(before), handed.end(), each.handed_over),
                  handed.end());
        // Time for a request let through to arrive, and for a redirect to come back.
        test::pump_main_loop([] { return false; }, std::chrono::milliseconds(700));
        if (!each.never_logged.empty()) {
            auto log = platform.log_text();
            EXPECT_EQ(log.find(each.never_logged), std::string::npos) << log;
        }
        EXPECT_EQ(*main->url(), page);
    }
    EXPECT_EQ(platform.log_text().find("rebond=1"), std::string::npos);

    // Addresses the window refuses without handing them over stay refused, page and all.
    const std::vector<std::pair<const char*, const char*>> kept_refusals{
        {"data address", "location.href = 'data:text/html,<title>data</title>'"},
        {"file address", "location.href = 'file:///etc/hostname'"},
        {"new windows in a loop", "for (var i = 0; i < 5; i++) window.open('data:text/html,x' + i)"},
    };
    for (const auto& [name, script] : kept_refusals) {
        SCOPED_TRACE(name);
        const auto before = system->opened();
        ASSERT_TRUE(main->eval(script));
        test::pump_main_loop([] { return false; }, std::chrono::milliseconds(700));
        EXPECT_EQ(system->opened(), before);
        EXPECT_EQ(*main->url(), page);
        EXPECT_EQ(app.window("popup-1"), nullptr);
    }

    // The local host's http form: "main" goes to the local page through the shell's scheme.
    ASSERT_TRUE(main->eval("document.getElementById('local').click()"));
    const std::string local = "kivo-local://localhost/duziza/local/vuvedud/?x=1";
    EXPECT_TRUE(test::pump_main_loop([&] { return main->url().value_or("") == local; }, std::chrono::seconds(10)));

    // A page of the local scheme loads frames of its own origin only: the data frame and the other
    // site's frame are blocked, quietly.
    auto local_report = [&]() -> std::optional<std::string> {
        std::lock_guard lock(*local_lock);
        for (const auto& url : *local_requests) {
            if (url.find("/__rapport__/local?") != std::string::npos) {
                return url;
            }
        }
        return std::nullopt;
    };
    EXPECT_TRUE(test::pump_main_loop([&] { return local_report().has_value(); }, std::chrono::seconds(30)));
    if (auto report = local_report()) {
        g_autofree char* text = g_uri_unescape_string(report->substr(report->find('?') + 1).c_str(), nullptr);
        EXPECT_EQ(nlohmann::json::parse(text), (nlohmann::json{{"meme", true}}));
    }

    auto log = platform.log_text();
    EXPECT_EQ(log.find("proxy:"), std::string::npos) << log;
    EXPECT_EQ(log.find("depuis=local"), std::string::npos) << log;
    // Nothing but the five ways out went to the system: no frame was handed over.
    std::vector<std::string> expected;
    for (const auto& each : cases) {
        expected.push_back(each.handed_over);
    }
    EXPECT_EQ(system->opened(), expected);
    set_handoff_system(nullptr);
}

// A refusal leaves the page alone: a save the page started before the user followed a refused
// way out (a link handed to the system or to the collaboration application, the injected link, an
// address that sends no request) ends with the server's answer, in the same document.
TEST(PlatformEndToEnd, ARefusedNavigationLeavesThePageAndItsSaveUnderWay) {
    ASSERT_TRUE(g_main_context_acquire(nullptr));
    test::TempDir dir;
    use_fresh_xdg_folders(dir);
    std::filesystem::create_directories(dir / "serveur");
    FakePlatform platform(dir / "serveur");
    const std::string server = "https://127.0.0.1:" + std::to_string(platform.port) + "/";
    const std::string other = "https://127.0.0.1:" + std::to_string(platform.other_port) + "/";

    auto system = std::make_shared<test::RecordingSystem>();
    set_handoff_system(system);
    auto state = std::make_shared<AppState>(dir / "donnees", settings_for(server));
    auto runner = platform_shell(platform, state);
    ASSERT_NE(runner, nullptr);
    auto& app = dynamic_cast<webshell::gtk::GtkApp&>(runner->app());
    auto opened = open_platform_window(app, "/duziza/sauve/");
    ASSERT_TRUE(opened) << opened.error();
    auto main = app.window("main");
    ASSERT_NE(main, nullptr);
    const std::string page = server + "duziza/sauve/?kivo_app=duziza";
    ASSERT_TRUE(
        test::pump_main_loop([&] { return main->url().value_or("") == page; }, std::chrono::seconds(30)));
    // The page has loaded, and the injected link is in it.
    ASSERT_TRUE(test::pump_main_loop(
        [&] {
            auto requests = platform.requests();
            return std::ranges::find(requests, "/__rapport__/sauve-pret") != requests.end();
        },
        std::chrono::seconds(30)));

    struct Case {
        const char* name;
        const char* action;
        // What the refusal gives the system, if anything.
        std::string handed_over;
    };
    const std::vector<Case> cases{
        {"autre", "document.getElementById('autre').click()", other + "autre/?pendant=1"},
        {"courriel", "document.getElementById('courriel').click()", "mailto:equipe@example.org"},
        {"hors", "document.getElementById('hors').click()", server + "dashboard/"},
        {"nuage", "document.getElementById('nuage').click()", server + "cloud/"},
        {"connexion", "document.getElementById('kivo-desktop-server').click()", ""},
        {"srcdoc", "location.href = 'about:srcdoc'", ""},
        {"fragment", "location.href = 'about:blank#x'", ""},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const std::string report_name = std::string("sauvegarde-") + each.name;
        ASSERT_TRUE(main->eval(std::string("sauver('") + each.name + "'); setTimeout(function () { " +
                               each.action + "; }, 400);"));
        EXPECT_TRUE(test::pump_main_loop([&] { return platform.report(report_name).has_value(); },
                                         std::chrono::seconds(20)));
        // Every case runs, so that a failure names each way out that disturbs the page.
        if (auto report = platform.report(report_name)) {
            EXPECT_EQ(*report,
                      (nlohmann::json{
                          {"status", 200}, {"body", "enregistre"}, {"etat", "vivant"}, {"minuterie", true}}));
        } else {
            ADD_FAILURE() << "no report of the save\n" << platform.log_text();
        }
        EXPECT_EQ(main->url().value_or(""), page);
        if (!each.handed_over.empty()) {
            EXPECT_TRUE(test::pump_main_loop(
                [&] {
                    auto handed = system->opened();
                    return std::ranges::find(handed, each.handed_over) != handed.end();
                },
                std::chrono::seconds(10)));
        }
    }
    // The other site never saw the link that was refused.
    for (const auto& line : platform.requests()) {
        EXPECT_FALSE(line.starts_with("other:/autre/")) << line;
    }
    EXPECT_TRUE(app.window("settings")->is_visible().value_or(false));
    set_handoff_system(nullptr);
}

TEST(PlatformEndToEnd, APageThatClosesMainClosesItAsTheUserDoes) {
    ASSERT_TRUE(g_main_context_acquire(nullptr));
    test::TempDir dir;
    use_fresh_xdg_folders(dir);
    std::filesystem::create_directories(dir / "serveur");
    FakePlatform platform(dir / "serveur");
    const std::string server = "https://127.0.0.1:" + std::to_string(platform.port) + "/";

    auto settings = settings_for(server);
    settings.window.width = 900;
    settings.window.height = 700;
    auto state = std::make_shared<AppState>(dir / "donnees", settings);
    auto runner = platform_shell(platform, state);
    ASSERT_NE(runner, nullptr);
    auto& app = dynamic_cast<webshell::gtk::GtkApp&>(runner->app());
    auto launcher = app.window("settings");
    auto opened = open_platform_window(app, "/duziza/app/vuvedud/exports/");
    ASSERT_TRUE(opened) << opened.error();
    auto main = app.window("main");
    ASSERT_NE(main, nullptr);
    auto ready = [&] {
        auto requests = platform.requests();
        return std::find(requests.begin(), requests.end(), "/__rapport__/pret") != requests.end();
    };
    ASSERT_TRUE(test::pump_main_loop(ready, std::chrono::seconds(30)));
    EXPECT_FALSE(launcher->is_visible().value_or(true));
    const auto size = main->inner_size();
    ASSERT_TRUE(size);
    const double scale = main->scale_factor().value_or(1.0);
    {
        // What the close must write again.
        std::lock_guard lock(state->settings_mutex);
        state->settings.window.width = 1000;
        state->settings.window.height = 1000;
        ASSERT_TRUE(save_settings(state->data_dir, state->settings));
    }

    // The page's own close, as a page's "Fermer" button does it: its window closes as the user's
    // close does, remembering its size and bringing the launcher back.
    ASSERT_TRUE(main->eval("setTimeout(function () { window.close(); }, 0)"));
    EXPECT_TRUE(test::pump_main_loop([&] { return !main->exists(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(launcher->is_visible().value_or(false));
    const auto saved = load_settings(dir / "donnees");
    EXPECT_FALSE(saved.window.maximized);
    EXPECT_EQ(saved.window.width, size->width / scale);
    EXPECT_EQ(saved.window.height, size->height / scale);
}

// One run of the program's shell, in a process of its own (the caller forks): "main" opens at the
// address and the run waits until its page has the title, or 60 s. The title seen is written to
// `seen`; the child's exit code is 0 when the title came. The run lingers `linger` after that, so
// that the engine keeps what the page stored, then ends the way the program does.
[[noreturn]] void one_run(const std::filesystem::path& certificate_file, const std::string& address,
                          const std::string& title, const std::filesystem::path& seen,
                          std::chrono::milliseconds linger) {
    int code = 1;
    try {
        webshell::Builder builder;
        builder.manage(std::make_shared<AppState>(seen.parent_path() / "donnees", Settings{}));
        builder.manage(std::make_shared<Files>(seen.parent_path() / "donnees" / "fichiers.json", std::vector<FileEntry>{}));
        auto context = std::make_shared<const context::AppContext>(
            context::build_app_context(context::embedded_asset_catalog()));
        auto runner = webshell::build_application(std::move(builder), shell_config_from(context));
        if (!runner) {
            _exit(2);
        }
        auto& app = dynamic_cast<webshell::gtk::GtkApp&>((*runner)->app());
        // Test only: the web view trusts the fake server's certificate for 127.0.0.1.
        GTlsCertificate* certificate = g_tls_certificate_new_from_file(certificate_file.c_str(), nullptr);
        if (certificate != nullptr) {
            webkit_web_context_allow_tls_certificate_for_host(app.web_context(), certificate, "127.0.0.1");
            g_object_unref(certificate);
        }
        auto first = url::parse(address);
        auto options = platform_window_builder(app, "main", *first, first->origin());
        auto created = app.create_window(options);
        if (!created) {
            _exit(3);
        }
        auto* view = dynamic_cast<webshell::gtk::GtkShellWindow&>(**created).view();
        auto seen_title = [&] {
            const char* now = webkit_web_view_get_title(view);
            return std::string(now != nullptr ? now : "");
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline && seen_title() != title) {
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::ofstream(seen) << seen_title();
        code = seen_title() == title ? 0 : 1;
        const auto until = std::chrono::steady_clock::now() + linger;
        while (std::chrono::steady_clock::now() < until) {
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    } catch (...) {
        code = 4;
    }
    std::fflush(nullptr);
    _exit(code);
}

int run_in_child(const std::function<void()>& run) {
    const pid_t child = fork();
    if (child == 0) {
        run();
        _exit(5);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PlatformEndToEnd, TheOfflineShellOfThePlatformOpensWithoutTheServerInALaterRun) {
    // Forked runs: this process itself never starts GTK or WebKit.
    test::TempDir dir;
    use_fresh_xdg_folders(dir);
    std::filesystem::create_directories(dir / "serveur");
    std::filesystem::create_directories(dir / "runs");
    auto platform = std::make_unique<FakePlatform>(dir / "serveur");
    const std::string address = "https://127.0.0.1:" + std::to_string(platform->port) + "/duziza/app/vuvedud/horsligne/";
    const auto certificate = platform->certificate;

    // First run, online: the page keeps its shell.
    EXPECT_EQ(run_in_child([&] {
                  one_run(certificate, address, "Plateforme hors ligne", dir / "runs" / "premier", std::chrono::seconds(3));
              }),
              0);
    bool kept = false;
    for (const auto& line : platform->requests()) {
        kept = kept || line == "/__rapport__/horsligne?pret";
    }
    ASSERT_TRUE(kept) << test::TempDir::read(dir / "serveur" / "requests.log");

    // The engine keeps it in the program's own WebKit data folder.
    const auto webkit_data = dir / "XDG_STATE_HOME" / "org.kivo.vuvedud.desktop" / "webkit";
    EXPECT_TRUE(std::filesystem::exists(webkit_data / "serviceworkers")) << webkit_data;
    EXPECT_TRUE(std::filesystem::exists(webkit_data / "CacheStorage")) << webkit_data;

    // Second run, the server gone and the user's cache folder emptied (the system may clear it at
    // any time; what the platform keeps for offline use is not in it): the page comes from what
    // the first run kept.
    platform.reset();
    std::filesystem::remove_all(dir / "XDG_CACHE_HOME");
    std::filesystem::create_directories(dir / "XDG_CACHE_HOME");
    EXPECT_EQ(run_in_child([&] {
                  one_run(certificate, address, "Plateforme hors ligne", dir / "runs" / "second", std::chrono::milliseconds(0));
              }),
              0)
        << "title seen: " << test::TempDir::read(dir / "runs" / "second");
}

} // namespace
} // namespace kivo
