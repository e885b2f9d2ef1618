/*
 * Checks how the desktop application is assembled and what its host-facing pieces answer.
 * assemble_application returns a builder that records each registration in order, so the tests can
 * read back that order, the local scheme's limits and whether each hook is present. A FakeShell
 * rooted in a TempDir hosts the calls to install_states, serve_local_request and build_app_menu,
 * and Capture collects the scheme responses. The shell configuration is built from an app context
 * over the embedded asset catalogue. The tests then check the product identity, the page scripts,
 * the launcher page with its policy and the permission rule. The menu tests fix submenu titles,
 * item positions and accelerators, and parse_accelerator is checked against a table of strings.
 */
#include "app/menu.hpp"
#include "app/run.hpp"
#include "local/file_service.hpp"
#include "local/local_scheme.hpp"
#include "platform/attention.hpp"
#include "platform/update/pending.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace kivo {
namespace {

using webshell::CustomItem;
using webshell::PredefinedItem;
using webshell::Separator;

// The expected list fixes the full registration order: the four components, the local scheme, the
// two states, the menu and its listener, then the three handlers. Moving any call in
// assemble_application fails this test even when every item is still registered.
TEST(Assembly, RegistersInOrder) {
    auto builder = assemble_application();
    const std::vector<std::string> expected{
        "component:single-instance",
        "component:deep-link",
        "component:notification",
        "component:updater",
        "scheme:kivo-local",
        std::string("state:") + typeid(Attention).name(),
        std::string("state:") + typeid(Pending).name(),
        "menu",
        "menu-listener",
        "command-handler",
        "setup",
        "end-request",
    };
    EXPECT_EQ(builder.registrations(), expected);
    // The kivo-local scheme must cap request bodies at MAX_DOCUMENT_BYTES and must stream them
    // rather than buffer them.
    EXPECT_EQ(builder.body_limit_of("kivo-local"), MAX_DOCUMENT_BYTES);
    EXPECT_TRUE(builder.streams_bodies_of("kivo-local"));
    EXPECT_TRUE(builder.commands());
    EXPECT_TRUE(builder.setup_hook());
    EXPECT_TRUE(builder.end_request_handler());
}

// install_states must leave both shared states in the shell with nothing pending: no unread count,
// no call flag and no stored update.
TEST(Assembly, StatesStartEmpty) {
    test::TempDir dir;
    test::FakeShell shell(dir.path());
    auto builder = assemble_application();
    builder.install_states(shell);
    auto attention = shell.state<Attention>();
    ASSERT_NE(attention, nullptr);
    EXPECT_EQ(attention->unread.load(), 0);
    EXPECT_FALSE(attention->call.load());
    auto pending = shell.state<Pending>();
    ASSERT_NE(pending, nullptr);
    std::lock_guard lock(pending->mutex);
    EXPECT_FALSE(pending->update.has_value());
}

// Capture keeps every response handed to it, so a test can check that a request was answered
// exactly once and then inspect that single answer.
class Capture final : public webshell::SchemeResponder {
public:
    void respond(webshell::SchemeResponse response) override { answers.push_back(std::move(response)); }
    std::vector<webshell::SchemeResponse> answers;
};

// Three differently shaped paths (a page folder, a static script and a styles path) must all get
// the same 404 plain-text answer with the no-cache and nosniff headers.
TEST(Assembly, LocalSchemeAnswersEveryPathAsAbsentWithoutStandalonePages) {
    test::TempDir dir;
    test::FakeShell shell(dir.path());
    for (const char* url : {"kivo-local://localhost/duziza/local/vuvedud/", "kivo-local://localhost/static/a.js",
                            "kivo-local://localhost/__polices__/office.css"}) {
        SCOPED_TRACE(url);
        auto capture = std::make_shared<Capture>();
        serve_local_request(shell, {url, "GET", {}, {}, "local"}, capture);
        // ASSERT rather than EXPECT: if the responder was not called exactly once, answers[0]
        // below must not be read.
        ASSERT_EQ(capture->answers.size(), 1u);
        const auto& answer = capture->answers[0];
        EXPECT_EQ(answer.status, 404);
        EXPECT_EQ(answer.body, "Page absente de l'application.");
        EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(answer.header("Cache-Control"), "no-cache");
        EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff");
    }
}

// The context is built from the compiled-in asset catalogue. The config must carry the product
// identity, exactly one deep-link scheme and four page API scripts, the first of which mentions
// kivoShell.
TEST(Assembly, ShellConfigServesTheLauncherPageWithItsPolicy) {
    auto context = std::make_shared<const context::AppContext>(
        context::build_app_context(context::embedded_asset_catalog()));
    auto config = shell_config_from(context);
    EXPECT_EQ(config.product_name, "KIVO Vuvedud");
    EXPECT_EQ(config.version, "0.2.4");
    EXPECT_EQ(config.identifier, "org.kivo.vuvedud.desktop");
    EXPECT_EQ(config.shell_version, "0.1.0");
    EXPECT_EQ(config.deep_link_schemes, std::vector<std::string>{"kivo-vuvedud"});
    ASSERT_EQ(config.page_api_scripts.size(), 4u);
    EXPECT_NE(config.page_api_scripts[0].find("kivoShell"), std::string::npos);

    // The HTML answer carries a policy whose script-src lists 'self', 'unsafe-inline' and then at
    // least one sha256 source. The script answer carries no policy at all.
    auto page = config.assets("/index.html");
    EXPECT_EQ(page.status, 200);
    ASSERT_TRUE(page.header("Content-Security-Policy").has_value());
    EXPECT_NE(page.header("Content-Security-Policy")->find("script-src 'self' 'unsafe-inline' 'sha256-"),
              std::string::npos);
    EXPECT_NE(page.body.find("<html"), std::string::npos);
    auto script = config.assets("/main.js");
    EXPECT_EQ(script.status, 200);
    EXPECT_FALSE(script.header("Content-Security-Policy").has_value());
}

TEST(Assembly, PermissionCheckGrantsQueriesToTheLauncherPageOnly) {
    auto context = std::make_shared<const context::AppContext>(
        context::build_app_context(context::embedded_asset_catalog()));
    auto config = shell_config_from(context);
    struct Case {
        const char* module;
        const char* command;
        const char* label;
        const char* origin;
        bool allowed;
    };
    const Case cases[] = {
        {"shell:window", "get-title", "settings", "kivo-app://localhost", true},
        {"shell:app", "get-version", "settings", "kivo-app://localhost", true},
        {"shell:window", "get-title", "main", "kivo-app://localhost", false},
        {"shell:window", "get-title", "settings", "https://kivo.example", false},
        {"shell:window", "close", "settings", "kivo-app://localhost", false},
        {"notification", "notify", "settings", "kivo-app://localhost", false},
        {"deep-link", "get-current", "settings", "kivo-app://localhost", false},
    };
    for (const auto& c : cases) {
        // The trace joins module|command, label and origin, so a failure names its row of the
        // table.
        SCOPED_TRACE(std::string(c.module) + "|" + c.command + " " + c.label + " " + c.origin);
        EXPECT_EQ(config.allows(c.module, c.command, c.label, c.origin), c.allowed);
    }
}

TEST(AppMenu, FiveSubmenusInOrder) {
    test::TempDir dir;
    test::FakeShell shell(dir.path());
    auto menu = build_app_menu(shell);
    ASSERT_TRUE(menu);
    ASSERT_EQ(menu->submenus.size(), 5u);
    const char* titles[] = {"KIVO Vuvedud", "Édition", "Duziza", "Affichage", "Fenêtre"};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(menu->submenus[i].title, titles[i]);
    }

    // The first submenu must hold exactly ten items. Only the indices below are pinned; items 5
    // and 8 are left unchecked.
    const auto& first = menu->submenus[0].items;
    ASSERT_EQ(first.size(), 10u);
    EXPECT_EQ(std::get<PredefinedItem>(first[0]), PredefinedItem::About);
    EXPECT_EQ(std::get<CustomItem>(first[1]).id, "update");
    EXPECT_EQ(std::get<CustomItem>(first[1]).text, "Rechercher une mise à jour…");
    EXPECT_TRUE(std::holds_alternative<Separator>(first[2]));
    EXPECT_EQ(std::get<CustomItem>(first[3]).text, "Définir comme application par défaut…");
    EXPECT_EQ(std::get<CustomItem>(first[4]).accelerator, "CmdOrCtrl+,");
    EXPECT_EQ(std::get<PredefinedItem>(first[6]), PredefinedItem::Hide);
    EXPECT_EQ(std::get<PredefinedItem>(first[7]), PredefinedItem::HideOthers);
    EXPECT_EQ(std::get<CustomItem>(first[9]).id, "quit");
    EXPECT_EQ(std::get<CustomItem>(first[9]).text, "Quitter KIVO Vuvedud");
    EXPECT_EQ(std::get<CustomItem>(first[9]).accelerator, "CmdOrCtrl+Q");

    const auto& edit = menu->submenus[1].items;
    ASSERT_EQ(edit.size(), 7u);
    EXPECT_TRUE(std::holds_alternative<Separator>(edit[2]));
    EXPECT_EQ(std::get<PredefinedItem>(edit[6]), PredefinedItem::SelectAll);

    // accelerator is an optional, so a page without a shortcut must yield std::nullopt, not an
    // empty string. Three pages have a shortcut and three have none.
    struct Page {
        const char* id;
        const char* text;
        std::optional<std::string> accelerator;
    };
    const Page pages[] = {
        {"page:home", "Accueil et modèles", "CmdOrCtrl+Shift+H"},
        {"page:sheet", "Nouveau classeur (KIVO Vuvedud)", "CmdOrCtrl+Shift+T"},
        {"page:collect", "Collecte : classeurs à remplir", "CmdOrCtrl+Shift+L"},
        {"page:outbox", "Collecte : mes envois", std::nullopt},
        {"page:parcels", "Collecte : recevoir des fiches", std::nullopt},
        {"page:shared", "Partagés avec moi", std::nullopt},
    };
    const auto& duziza = menu->submenus[2].items;
    // Nine items: the six page entries come first, index 6 is not checked, index 7 has the id
    // "full" and index 8 carries CmdOrCtrl+R.
    ASSERT_EQ(duziza.size(), 9u);
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(pages[i].id);
        const auto& item = std::get<CustomItem>(duziza[i]);
        EXPECT_EQ(item.id, pages[i].id);
        EXPECT_EQ(item.text, pages[i].text);
        EXPECT_EQ(item.accelerator, pages[i].accelerator);
    }
    EXPECT_EQ(std::get<CustomItem>(duziza[7]).id, "full");
    EXPECT_EQ(std::get<CustomItem>(duziza[8]).accelerator, "CmdOrCtrl+R");

    const auto& view = menu->submenus[3].items;
    ASSERT_EQ(view.size(), 5u);
    EXPECT_EQ(std::get<CustomItem>(view[0]).accelerator, "CmdOrCtrl+=");
    EXPECT_EQ(std::get<CustomItem>(view[1]).accelerator, "CmdOrCtrl+-");
    EXPECT_EQ(std::get<CustomItem>(view[2]).text, "Taille réelle");
    EXPECT_EQ(std::get<PredefinedItem>(view[4]), PredefinedItem::Fullscreen);

    const auto& window = menu->submenus[4].items;
    ASSERT_EQ(window.size(), 4u);
    EXPECT_EQ(std::get<PredefinedItem>(window[3]), PredefinedItem::CloseWindow);
}

// Every custom accelerator in the whole menu must parse and must set control, which means each one
// uses the CmdOrCtrl modifier.
TEST(AppMenu, EveryAcceleratorParses) {
    test::TempDir dir;
    test::FakeShell shell(dir.path());
    auto menu = build_app_menu(shell);
    ASSERT_TRUE(menu);
    for (const auto& submenu : menu->submenus) {
        for (const auto& item : submenu.items) {
            // get_if skips predefined items and separators, and the second condition skips custom
            // items that have no accelerator.
            if (const auto* custom = std::get_if<CustomItem>(&item); custom && custom->accelerator) {
                SCOPED_TRACE(*custom->accelerator);
                auto parsed = webshell::parse_accelerator(*custom->accelerator);
                ASSERT_TRUE(parsed);
                EXPECT_TRUE(parsed->control);
            }
        }
    }
}

// CmdOrCtrl maps to control. In "CmdOrCtrl++" the + after the separator is taken as the key. F11
// alone parses with no modifiers. An unknown modifier (Hyper) and the empty string both fail.
TEST(Accelerator, Parses) {
    struct Case {
        const char* text;
        bool valid;
        bool control, shift, alt;
        const char* key;
    };
    const Case cases[] = {
        {"CmdOrCtrl+Shift+H", true, true, true, false, "H"},
        {"CmdOrCtrl+,", true, true, false, false, ","},
        {"CmdOrCtrl+-", true, true, false, false, "-"},
        {"CmdOrCtrl+=", true, true, false, false, "="},
        {"CmdOrCtrl+Alt+H", true, true, false, true, "H"},
        {"F11", true, false, false, false, "F11"},
        {"CmdOrCtrl++", true, true, false, false, "+"},
        {"Hyper+X", false, false, false, false, ""},
        {"", false, false, false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = webshell::parse_accelerator(c.text);
        // If validity differs from the table, the case stops here so that the fields of an empty
        // optional are never read.
        ASSERT_EQ(parsed.has_value(), c.valid);
        if (parsed) {
            EXPECT_EQ(parsed->control, c.control);
            EXPECT_EQ(parsed->shift, c.shift);
            EXPECT_EQ(parsed->alt, c.alt);
            EXPECT_EQ(parsed->key, c.key);
        }
    }
}

} // namespace
} // namespace kivo
