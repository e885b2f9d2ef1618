// The page alert and update banner scripts in a real WebKitGTK web view: escaping, the banner's
// structure, text kept as text, replacement of an older banner and the accept button's route.

#include "platform/page_alert.hpp"
#include "platform/update/banner.hpp"
#include "support/main_loop.hpp"
#include "support/single_page_config.hpp"
#include "webshell/builder.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

// The JavaScript engine and D-Bus keep a few allocations of their own until the process ends;
// they are theirs, not this program's.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libjavascriptcoregtk-4.1.so\nleak:libdbus-1.so\n";
}

namespace kivo {
namespace {

const char* const PAGE = R"(<!doctype html><html><head><title>essai</title></head><body><script>
window.KIVOAlerts = { info: (m) => { document.title = 'alerte:' + JSON.stringify(m); } };
document.title = 'pret';
</script></body></html>)";

// Reads the banner into the title as JSON.
const char* const INSPECT = R"(document.title = 'banniere:' + JSON.stringify((() => {
  const all = document.querySelectorAll('#kivo-update-banner');
  const b = all[0];
  if (!b) return {count: 0};
  const parts = b.children;
  return {count: all.length, role: b.getAttribute('role'), live: b.getAttribute('aria-live'),
          position: b.style.position, title: parts[0].textContent, titleHtml: parts[0].innerHTML,
          text: parts[1].textContent, markup: parts[1].children.length,
          buttons: Array.from(parts[2].querySelectorAll('button')).map(x => ({label: x.textContent, disabled: x.disabled}))};
})());)";

class PageScripts : public ::testing::Test {
protected:
    void SetUp() override {
        auto config = test::single_page_shell_config(PAGE);
        auto built = webshell::build_application(webshell::Builder{}, std::move(config));
        ASSERT_TRUE(built) << built.error();
        runner = std::move(*built);
        webshell::WindowOptions options;
        options.label = "main";
        options.url = "kivo-app://localhost/index.html";
        options.inner_size = webshell::LogicalSize{640, 480};
        options.hooks.title_changed = [this](const std::string& text) { title = text; };
        options.hooks.navigation = [this](const std::string& url) {
            navigations.push_back(url);
            return url.ends_with("/index.html") ? webshell::NavigationDecision::Allow
                                                : webshell::NavigationDecision::Refuse;
        };
        auto created = runner->app().create_window(options);
        ASSERT_TRUE(created) << created.error();
        window = *created;
        ASSERT_TRUE(test::pump_main_loop([&] { return title == "pret"; })) << title;
    }

    nlohmann::json inspect() {
        title.clear();
        EXPECT_TRUE(window->eval(INSPECT));
        EXPECT_TRUE(test::pump_main_loop([&] { return title.starts_with("banniere:"); })) << title;
        return nlohmann::json::parse(title.substr(9));
    }

    std::unique_ptr<webshell::Runner> runner;
    std::shared_ptr<webshell::Window> window;
    std::string title;
    std::vector<std::string> navigations;
};

TEST_F(PageScripts, AlertReachesThePageUnchanged) {
    const std::string message = "« a \"b\" \\ c\nd\te </script> » ’";
    page_alert(*window, "info", message);
    ASSERT_TRUE(test::pump_main_loop([&] { return title.starts_with("alerte:"); })) << title;
    EXPECT_EQ(nlohmann::json::parse(title.substr(7)), message);
    // A kind the page does not define does nothing and breaks nothing.
    page_alert(*window, "error", "x");
    page_alert(*window, "info", "encore");
    ASSERT_TRUE(test::pump_main_loop([&] { return title == "alerte:\"encore\""; })) << title;
}

TEST_F(PageScripts, BannerStructureAndAccept) {
    ASSERT_TRUE(window->eval(banner_script(UpdateBanner{"<b>Titre</b>", "Ligne 1\n<i>Ligne 2</i>", std::nullopt})));
    auto info = inspect();
    EXPECT_EQ(info["count"], 1);
    EXPECT_EQ(info["role"], "alertdialog");
    EXPECT_EQ(info["live"], "assertive");
    EXPECT_EQ(info["position"], "fixed");
    EXPECT_EQ(info["title"], "<b>Titre</b>");
    EXPECT_EQ(info["titleHtml"], "&lt;b&gt;Titre&lt;/b&gt;");
    EXPECT_EQ(info["text"], "Ligne 1\n<i>Ligne 2</i>");
    EXPECT_EQ(info["markup"], 0);
    EXPECT_EQ(info["buttons"], nlohmann::json::parse(R"([{"label":"Fermer","disabled":false}])"));

    // A new banner replaces the old one.
    ASSERT_TRUE(window->eval(banner_script(UpdateBanner{"Mise à jour de KIVO Vuvedud", "Version 0.3.0", "Mettre à jour"})));
    info = inspect();
    EXPECT_EQ(info["count"], 1);
    EXPECT_EQ(info["title"], "Mise à jour de KIVO Vuvedud");
    EXPECT_EQ(info["buttons"], nlohmann::json::parse(
                                   R"([{"label":"Plus tard","disabled":false},{"label":"Mettre à jour","disabled":false}])"));

    // Accepting sends the page to the installation route, which the navigation policy refuses.
    ASSERT_TRUE(window->eval("document.querySelectorAll('#kivo-update-banner button')[1].click();"));
    ASSERT_TRUE(test::pump_main_loop([&] { return !navigations.empty() && navigations.back().ends_with("/__kivo_update__/install"); }));
    EXPECT_EQ(navigations.back(), "kivo-app://localhost/__kivo_update__/install");
    info = inspect();
    EXPECT_EQ(info["buttons"][1], nlohmann::json::parse(R"({"label":"Préparation…","disabled":true})"));

    // "Plus tard" removes it.
    ASSERT_TRUE(window->eval("document.querySelectorAll('#kivo-update-banner button')[0].click();"));
    EXPECT_EQ(inspect()["count"], 0);
}

} // namespace
} // namespace kivo
