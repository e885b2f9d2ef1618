// A platform window whose own page cannot load, in a real WebKitGTK web view built by the
// program's builder and policies: it shows a short French page naming the cause (no network, an
// unreachable server, a refused certificate, a port the engine blocks) instead of the engine's
// English text or a blank page, its button loads the page again, and its other button brings the
// launcher back. Screenshots of the pages go to tests/artifacts/.

#include "app/run.hpp"
#include "configuration/app_context.hpp"
#include "local/tokens.hpp"
#include "platform/cloud_handoff.hpp"
#include "platform/load_error_page.hpp"
#include "platform/window_builder.hpp"
#include "state/app_state.hpp"
#include "support/https_server.hpp"
#include "support/main_loop.hpp"
#include "support/python_child.hpp"
#include "support/recording_system.hpp"
#include "support/temp_dir.hpp"
#include "webshell/gtk/gtk_app.hpp"
#include "webshell/gtk/gtk_window.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libjavascriptcoregtk-4.1.so\nleak:libdbus-1.so\n";
}

namespace kivo {
namespace {

TEST(LoadErrorPage, NamesEachCauseInFrenchWithBothButtons) {
    const std::pair<webshell::LoadFailure, const char*> cases[] = {
        {webshell::LoadFailure::NoNetwork, "Pas de connexion au réseau"},
        {webshell::LoadFailure::Unreachable, "Serveur injoignable"},
        {webshell::LoadFailure::Certificate, "Certificat refusé"},
        {webshell::LoadFailure::BlockedPort, "Port refusé"},
    };
    for (const auto& [failure, title] : cases) {
        SCOPED_TRACE(title);
        const auto page = load_error_page(failure);
        EXPECT_NE(page.find(std::string("<title>") + title + "</title>"), std::string::npos);
        EXPECT_NE(page.find("onclick=\"location.reload()\">Réessayer</button>"), std::string::npos);
        EXPECT_NE(page.find("href=\"/__kivo_desktop_server_settings__\">Ouvrir le lanceur</a>"), std::string::npos);
        // A no-break space before each colon, none of the ordinary kind.
        EXPECT_EQ(page.find(" :"), std::string::npos);
    }
}

class LoadErrors : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
            std::filesystem::create_directories(root / name);
            ::setenv(name, (root / name).c_str(), 1);
        }
        std::filesystem::create_directories(root / "serveur");
        platform = std::make_unique<test::PythonChild>(
            test::repo_dir() / "desktop" / "tests" / "e2e" / "fake_platform.py", (root / "serveur").string());
        auto ready = nlohmann::json::parse(platform->read_line());
        platform_port = ready.at("port").get<int>();

        system = std::make_shared<test::RecordingSystem>();
        set_handoff_system(system);
        webshell::Builder builder;
        builder.manage(std::make_shared<AppState>(root / "donnees", Settings{}));
        builder.manage(std::make_shared<Files>(root / "donnees" / "fichiers.json", std::vector<FileEntry>{}));
        auto context = std::make_shared<const context::AppContext>(
            context::build_app_context(context::embedded_asset_catalog()));
        auto built = webshell::build_application(std::move(builder), shell_config_from(context));
        ASSERT_TRUE(built) << built.error();
        runner = std::move(*built);
        app = &dynamic_cast<webshell::gtk::GtkApp&>(runner->app());
        // Test only: the web view trusts the fake platform's certificate for 127.0.0.1.
        GTlsCertificate* certificate =
            g_tls_certificate_new_from_file(ready.at("cert").get<std::string>().c_str(), nullptr);
        ASSERT_NE(certificate, nullptr);
        webkit_web_context_allow_tls_certificate_for_host(app->web_context(), certificate, "127.0.0.1");
        g_object_unref(certificate);

        webshell::WindowOptions launcher;
        launcher.label = "settings";
        launcher.url = "about:blank";
        launcher.visible = false;
        ASSERT_TRUE(app->create_window(launcher));
    }

    void TearDown() override {
        main.reset();
        set_handoff_system(nullptr);
    }

    void open_main(const std::string& address) {
        auto first = url::parse(address);
        ASSERT_TRUE(first);
        auto options = platform_window_builder(*app, "main", *first, first->origin());
        options.inner_size = webshell::LogicalSize{900, 640};
        auto created = app->create_window(options);
        ASSERT_TRUE(created) << created.error();
        main = std::dynamic_pointer_cast<webshell::gtk::GtkShellWindow>(*created);
    }

    // The page's title and visible text, once the script answers.
    [[nodiscard]] std::string page_text() {
        std::optional<std::string> text;
        webkit_web_view_evaluate_javascript(
            main->view(), "document.title + '\\n' + document.body.innerText", -1, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
                auto* out = static_cast<std::optional<std::string>*>(data);
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
                if (value == nullptr) {
                    *out = "";
                    return;
                }
                g_autofree char* chars = jsc_value_to_string(value);
                *out = chars != nullptr ? chars : "";
                g_object_unref(value);
            },
            &text);
        EXPECT_TRUE(test::pump_main_loop([&] { return text.has_value(); }));
        return text.value_or("");
    }

    [[nodiscard]] bool shows(const std::string& title) {
        return test::pump_main_loop([&] { return page_text().starts_with(title + "\n"); }, std::chrono::seconds(30));
    }

    void screenshot(const std::string& name) {
        const auto folder = test::repo_dir() / "tests" / "artifacts";
        std::filesystem::create_directories(folder);
        const auto file = (folder / name).string();
        bool done = false;
        struct Shot {
            std::string file;
            bool* done;
        } shot{file, &done};
        webkit_web_view_get_snapshot(
            main->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
                auto* shot = static_cast<Shot*>(data);
                if (cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
                    cairo_surface_write_to_png(surface, shot->file.c_str());
                    cairo_surface_destroy(surface);
                }
                *shot->done = true;
            },
            &shot);
        EXPECT_TRUE(test::pump_main_loop([&] { return done; }));
        EXPECT_TRUE(std::filesystem::exists(file)) << file;
    }

    test::TempDir root;
    std::unique_ptr<test::PythonChild> platform;
    int platform_port = 0;
    std::shared_ptr<test::RecordingSystem> system;
    std::unique_ptr<webshell::Runner> runner;
    webshell::gtk::GtkApp* app = nullptr;
    std::shared_ptr<webshell::gtk::GtkShellWindow> main;
};

TEST_F(LoadErrors, EachCauseHasItsFrenchPageWithoutTheEnginesText) {
    test::HttpsTestServer servers;
    const struct {
        std::uint16_t port;
        const char* title;
        const char* screenshot;
    } cases[] = {
        {servers.refused_port(), "Serveur injoignable", "load-error-unreachable.png"},
        {servers.serve({{"cert", "untrusted"}}), "Certificat refusé", "load-error-certificate.png"},
        // A port of another protocol, which the engine never connects to.
        {9, "Port refusé", "load-error-blocked-port.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        open_main("https://127.0.0.1:" + std::to_string(c.port) + "/duziza/app/vuvedud/");
        ASSERT_TRUE(shows(c.title)) << page_text();
        const auto text = page_text();
        EXPECT_NE(text.find("Réessayer"), std::string::npos) << text;
        EXPECT_NE(text.find("Ouvrir le lanceur"), std::string::npos) << text;
        for (const char* english : {"TLS", "certificate", "Could not", "connect", "Error", "failed"}) {
            EXPECT_EQ(text.find(english), std::string::npos) << english << " in " << text;
        }
        screenshot(c.screenshot);
        ASSERT_TRUE(main->destroy());
        main.reset();
        ASSERT_TRUE(test::pump_main_loop([&] { return app->window("main") == nullptr; }));
    }
    EXPECT_EQ(system->opened(), std::vector<std::string>{});
}

TEST_F(LoadErrors, TheButtonsReloadThePageAndShowTheLauncher) {
    // The server closes the first connection without an answer and answers the next ones.
    const std::string address = "https://127.0.0.1:" + std::to_string(platform_port) + "/duziza/app/vuvedud/coupe/";
    open_main(address);
    ASSERT_TRUE(shows("Serveur injoignable")) << page_text();
    EXPECT_EQ(main->url().value_or(""), address);

    ASSERT_TRUE(main->eval("document.getElementById('kivo-erreur-lanceur').click()"));
    EXPECT_TRUE(test::pump_main_loop([&] { return app->window("settings")->is_visible().value_or(false); }));
    EXPECT_TRUE(shows("Serveur injoignable"));

    ASSERT_TRUE(main->eval("document.getElementById('kivo-erreur-reessayer').click()"));
    EXPECT_TRUE(shows("Plateforme revenue")) << page_text();
    EXPECT_EQ(main->url().value_or(""), address);
}

} // namespace
} // namespace kivo
