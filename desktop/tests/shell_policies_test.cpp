/*
 * Tests how platform and local windows answer navigation and new-window requests, and the path and
 * address predicates behind those answers. Each table row gives a window, an address, whether
 * navigation is allowed, and the side effect expected: the launcher shown with the server-settings
 * script, the address given to the system, a cloud hand-off, a popup, or an update. Policies
 * builds a PolicyContext from the shell and the window's origin, runs the handler on the main
 * thread, and check_action compares launcher scripts, the system's opened addresses and its
 * handler questions, then clears the system's records for the next row.
 */
#include "platform/policies.hpp"
#include "platform/update/pending.hpp"
#include "support/platform_fixture.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kivo {
namespace {

using test::PlatformFixture;
using test::TEST_SERVER;

// The script the launcher evaluates when it is brought back on its server settings; check_action
// expects it as the last script of any launcher show.
constexpr const char* OPEN_SETTINGS = "window.showServerSettings&&window.showServerSettings()";

// What a hook did besides its answer.
enum class Action { None, Launcher, External, Handoff, Popup, Update };

struct Case {
    const char* window;  // "main" (the server's origin) or "local"
    std::string_view address;
    bool allowed;  // navigation answer; new-window requests are always refused
    Action action;
    // External and Handoff: what reaches the system's handler.
    std::string_view opened = {};
};

class Policies : public PlatformFixture {
protected:
    PolicyContext context_of(const char* window) {
        auto origin = std::string_view(window) == "local" ? url::parse("http://kivo-local.localhost/")->origin()
                                                          : url::parse(TEST_SERVER)->origin();
        return PolicyContext{shell.get(), origin};
    }

    // Checks what one request did; the hand-off's and the popup's effects arrive later.
    void check_action(const Case& c, std::size_t launcher_scripts_before) {
        // A show is detected by a larger script count than before the request, since the launcher
        // keeps every script it has evaluated.
        auto launcher_scripts = launcher()->scripts();
        bool launcher_shown = launcher_scripts.size() > launcher_scripts_before;
        EXPECT_EQ(launcher_shown, c.action == Action::Launcher);
        if (launcher_shown) {
            EXPECT_EQ(launcher_scripts.back(), OPEN_SETTINGS);
        }
        if (c.action == Action::Handoff) {
            // A hand-off first asks the system about the "kivo-team" handler; with none there,
            // exactly one address is opened, which is what the case's opened field gives.
            ASSERT_TRUE(system->wait_opened(1));
            EXPECT_EQ(system->handler_questions(), std::vector<std::string>{"kivo-team"});
        }
        if (c.action == Action::Popup) {
            // Popups are numbered from 1 in the order the cases create them, and the popup loads
            // web_view_address of the requested address.
            auto label = "popup-" + std::to_string(++m_popups);
            ASSERT_TRUE(wait_for_window(label));
            EXPECT_EQ(shell->fake_window(label)->options().url, web_view_address(*url::parse(c.address)));
        }
        if (c.opened.empty()) {
            EXPECT_TRUE(system->opened().empty());
        } else {
            EXPECT_EQ(system->opened(), std::vector<std::string>{std::string(c.opened)});
        }
        // A handler question is allowed only in a hand-off case; any other case must leave the
        // list empty.
        EXPECT_TRUE(system->handler_questions().empty() || c.action == Action::Handoff);
        // Clearing here keeps one case's records out of the next case's checks.
        system->clear();
    }

    int m_popups = 0;
};

TEST_F(Policies, NavigationRequests) {
    const Case cases[] = {
        // The update banner's route, on the window's origin or local; elsewhere a foreign address.
        {"main", "https://plateforme.example/__kivo_update__/install", false, Action::Update},
        {"main", "kivo-local://localhost/__kivo_update__/install", false, Action::Update},
        {"main", "https://autre.example/__kivo_update__/install", false, Action::External,
         "https://autre.example/__kivo_update__/install"},
        // The injected link.
        {"main", "https://plateforme.example/__kivo_desktop_server_settings__", false, Action::Launcher},
        {"main", "https://plateforme.example/__kivo_desktop_server_settings__?x=1", false, Action::Launcher},
        // The platform's own pages.
        {"main", "https://plateforme.example/duziza/app/vuvedud/", true, Action::None},
        {"main", "https://plateforme.example/login/", true, Action::None},
        {"main", "https://plateforme.example/", true, Action::None},
        {"main", "https://plateforme.example:443/static/app.css", true, Action::None},
        {"main", "https://plateforme.example/collaboration/cloud/api/x", true, Action::None},
        {"main", "https://plateforme.example/collaboration/cloud/file/x", true, Action::None},
        // Cloud pages go to the collaboration application (here absent: the browser).
        {"main", "https://plateforme.example/cloud/", false, Action::Handoff, "https://plateforme.example/cloud/"},
        {"main", "https://plateforme.example/collaboration/cloud/?dossier=2#x", false, Action::Handoff,
         "https://plateforme.example/cloud/?dossier=2"},
        {"main", "https://plateforme.example/collaboration/cloud", false, Action::Handoff,
         "https://plateforme.example/cloud/"},
        // Other pages of the server, and addresses crafted to look like the platform's.
        {"main", "https://plateforme.example/dashboard/", false, Action::External,
         "https://plateforme.example/dashboard/"},
        {"main", "https://plateforme.example/collaboration/cloudy", false, Action::External,
         "https://plateforme.example/collaboration/cloudy"},
        {"main", "https://plateforme.example/Duziza/app/", false, Action::External,
         "https://plateforme.example/Duziza/app/"},
        {"main", "https://plateforme.example/duziza/../dashboard/", false, Action::External,
         "https://plateforme.example/duziza/../dashboard/"},
        {"main", "https://plateforme.example/duziza/%2e%2e/dashboard/", false, Action::External,
         "https://plateforme.example/duziza/%2e%2e/dashboard/"},
        {"main", "http://plateforme.example/duziza/app/", false, Action::External,
         "http://plateforme.example/duziza/app/"},
        {"main", "https://plateforme.example:8443/duziza/", false, Action::External,
         "https://plateforme.example:8443/duziza/"},
        {"main", "https://plateforme.example.autre.example/duziza/", false, Action::External,
         "https://plateforme.example.autre.example/duziza/"},
        {"main", "https://plateforme.example@autre.example/duziza/", false, Action::External,
         "https://plateforme.example@autre.example/duziza/"},
        // Addresses of no origin.
        {"main", "about:blank", true, Action::None},
        {"main", "about:blank#x", false, Action::None},
        {"main", "about:srcdoc", false, Action::None},
        {"main", "data:text/html,<p>x</p>", false, Action::None},
        {"main", "blob:https://plateforme.example/0b6c1c5e", false, Action::None},
        {"main", "javascript:alert(1)", false, Action::None},
        {"main", "ftp://plateforme.example/", false, Action::None},
        {"main", "pas une adresse", false, Action::None},
        // Mail, telephone, other sites.
        {"main", "mailto:contact@plateforme.example", false, Action::External, "mailto:contact@plateforme.example"},
        {"main", "tel:+33100000000", false, Action::External, "tel:+33100000000"},
        {"main", "https://autre.example/page", false, Action::External, "https://autre.example/page"},
        // Local addresses, in every window.
        {"main", "kivo-local://localhost/duziza/local/vuvedud/", true, Action::None},
        {"main", "kivo-local://localhost/static/app.js", false, Action::None},
        {"main", "kivo-local://localhost/login/x", false, Action::Launcher},
        {"local", "kivo-local://localhost/duziza/local/vuvedud/nouveau/", true, Action::None},
        {"local", "http://kivo-local.localhost/duziza/local/vuvedud/", true, Action::None},
        {"local", "kivo-local://localhost/static/app.js", false, Action::None},
        {"local", "kivo-local://localhost/__polices__/office.css", false, Action::None},
        {"local", "kivo-local://localhost/login/", false, Action::Launcher},
        {"local", "http://kivo-local.localhost/__kivo_desktop_server_settings__", false, Action::Launcher},
        {"local", "https://kivo-local.localhost/duziza/local/vuvedud/", false, Action::External,
         "https://kivo-local.localhost/duziza/local/vuvedud/"},
        {"local", "https://plateforme.example/duziza/app/", false, Action::External,
         "https://plateforme.example/duziza/app/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.window) + " " + std::string(c.address));
        auto before = launcher()->scripts().size();
        auto context = context_of(c.window);
        // The verdict holds the decision and an optional effect that the handler does not run
        // itself.
        auto verdict = shell->on_main([&] { return handle_navigation(context, c.address); });
        EXPECT_EQ(verdict.decision == webshell::NavigationDecision::Allow, c.allowed);
        // Deciding does nothing by itself: the shell runs the effect for a top-level navigation
        // only, and an allowed navigation has none.
        EXPECT_TRUE(verdict.effect || c.action == Action::None);
        // An allowed navigation never carries an effect, and every case with an action must carry
        // one.
        EXPECT_FALSE(c.allowed && verdict.effect);
        // Checked as Action::None first, so deciding alone must show no launcher, open nothing and
        // ask no question; the real action is checked after the effect runs.
        check_action(Case{c.window, c.address, c.allowed, Action::None}, before);
        if (verdict.effect) {
            shell->on_main([&] { verdict.effect(); });
        }
        check_action(c, before);
    }
}

// New-window requests are always refused, and handle_new_window performs its effect directly, so
// each case is checked just once after the call.
TEST_F(Policies, NewWindowRequests) {
    const Case cases[] = {
        {"main", "https://plateforme.example/duziza/vuvedud/fiche/", false, Action::Popup},
        {"main", "kivo-local://localhost/duziza/local/vuvedud/nouveau/", false, Action::Popup},
        {"local", "http://kivo-local.localhost/duziza/local/vuvedud/", false, Action::Popup},
        {"main", "kivo-local://localhost/static/app.js", false, Action::None},
        {"main", "kivo-local://localhost/login/", false, Action::Launcher},
        {"main", "https://plateforme.example/cloud/partage/x", false, Action::Handoff,
         "https://plateforme.example/cloud/partage/x"},
        {"main", "https://autre.example/", false, Action::External, "https://autre.example/"},
        {"main", "https://plateforme.example/dashboard/", false, Action::External,
         "https://plateforme.example/dashboard/"},
        // The reserved routes are no application paths here.
        {"main", "https://plateforme.example/__kivo_desktop_server_settings__", false, Action::External,
         "https://plateforme.example/__kivo_desktop_server_settings__"},
        {"main", "https://plateforme.example/__kivo_update__/install", false, Action::External,
         "https://plateforme.example/__kivo_update__/install"},
        // Given to the system, which takes no such address.
        {"main", "about:blank", false, Action::None},
        {"main", "", false, Action::None},
        {"local", "https://plateforme.example/duziza/app/", false, Action::External,
         "https://plateforme.example/duziza/app/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.window) + " " + std::string(c.address));
        auto before = launcher()->scripts().size();
        auto context = context_of(c.window);
        shell->on_main([&] { handle_new_window(context, c.address); });
        check_action(c, before);
    }
    // Nothing else was opened meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(state->popup_counter.load(), static_cast<std::uint64_t>(m_popups));
}

// The first request comes from a foreign origin: it is refused and opened outside, and the record
// stays. The second comes from the window's own origin: the record is taken, and the launcher
// receives two scripts.
TEST_F(Policies, TheUpdateRouteTakesThePendingUpdateOnlyFromTheWindowsOwnOrigin) {
    auto pending = std::make_shared<Pending>();
    shell->manage(pending);
    // Writes under pending->mutex, the same lock taken when reading the record.
    auto put_record = [&] {
        std::lock_guard lock(pending->mutex);
        update::UpdaterOptions options;
        options.current_version = "0.2.4";
        options.timeout = std::chrono::seconds(2);
        options.install_target = dir / "programme";
        // A refused port: the download fails at once and the running version stays.
        pending->update.emplace(options, "0.2.5", std::nullopt, "https://127.0.0.1:1/kivo", "");
    };
    // The record counts as taken once the optional is empty.
    auto taken = [&] {
        std::lock_guard lock(pending->mutex);
        return !pending->update.has_value();
    };
    auto main = context_of("main");
    // As the shell does for the page's own navigation: decide, then run the refusal's effect.
    auto navigate_top_level = [&](const PolicyContext& context, std::string_view address) {
        return shell->on_main([&] {
            auto verdict = handle_navigation(context, address);
            if (verdict.decision == webshell::NavigationDecision::Refuse && verdict.effect) {
                verdict.effect();
            }
            return verdict.decision == webshell::NavigationDecision::Allow;
        });
    };

    put_record();
    EXPECT_FALSE(navigate_top_level(main, "https://autre.example/__kivo_update__/install"));
    // Drops the external open of the foreign address so it does not affect later checks.
    system->clear();
    // Gives a wrongly started installation time to take the record before checking it is still
    // there.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(taken());

    EXPECT_FALSE(navigate_top_level(main, "https://plateforme.example/__kivo_update__/install"));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 5 ms, sharing a 10-second deadline with the script wait below.
    while (!taken() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(taken());
    // The installation says it starts, then that it failed, in the visible launcher; the shell
    // must outlive both.
    while (shell->on_main([&] { return launcher()->scripts().size(); }) < 2 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(launcher()->scripts().size(), 2u);
}

// The trailing slash matters: "/cloud/" is a cloud path but "/cloud" is not, and "/duziza" is no
// app path. Only api/ and file/ under /collaboration/cloud/ are app paths, and the match is
// case-sensitive, as "/MEDIA/a.png" shows.
TEST(PolicyPredicates, CloudAndApplicationPaths) {
    const std::tuple<std::string_view, bool, bool> cases[] = {
        // path, is_cloud_path, is_app_path
        {"/", false, true},
        {"", false, false},
        {"/cloud/", true, true},
        {"/cloud", false, false},
        {"/collaboration/cloud", true, false},
        {"/collaboration/cloud/", true, false},
        {"/collaboration/cloud/x", false, false},
        {"/collaboration/cloud/api/", false, true},
        {"/collaboration/cloud/file/a", false, true},
        {"/duziza/", false, true},
        {"/duziza", false, false},
        {"/prompt/", false, true},
        {"/agenda/x", false, true},
        {"/sceaux/", false, true},
        {"/v/abc", false, true},
        {"/logout/", false, true},
        {"/session-locked/", false, true},
        {"/invitation/accept/1", false, true},
        {"/inscription/", false, true},
        {"/media/a.png", false, true},
        {"/MEDIA/a.png", false, false},
        {"/dashboard/", false, false},
    };
    for (const auto& [path, cloud, app] : cases) {
        SCOPED_TRACE(std::string(path));
        EXPECT_EQ(is_cloud_path(path), cloud);
        EXPECT_EQ(is_app_path(path), app);
    }
}

TEST(PolicyPredicates, LocalAddresses) {
    const std::pair<std::string_view, bool> cases[] = {
        {"kivo-local://localhost/x", true},
        {"kivo-local://autre/x", true},
        {"http://kivo-local.localhost/", true},
        {"http://KIVO-LOCAL.localhost:8080/x", true},
        {"https://kivo-local.localhost/", false},
        {"http://kivo-local.localhost.autre.example/", false},
        {"http://autre.example/kivo-local.localhost/", false},
    };
    for (const auto& [address, local] : cases) {
        SCOPED_TRACE(std::string(address));
        // Dereferencing the parse result relies on every address in this table parsing.
        EXPECT_EQ(is_local_url(*url::parse(address)), local);
    }
}

} // namespace
} // namespace kivo
