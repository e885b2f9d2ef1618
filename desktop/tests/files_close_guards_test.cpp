#include "local/close_guards.hpp"
#include "local/local_scheme.hpp"
#include "platform/close_handling.hpp"
#include "support/fake_shell.hpp"
#include "support/scheme_call.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace kivo {
namespace {

using test::FakeShell;
using test::TempDir;

std::vector<std::string> guards(Files& files) {
    std::lock_guard lock(files.guarded_mutex);
    return files.guarded;
}

// A shell with `Files` and the windows "settings" (hidden launcher), "local" and "popup-1". The
// launcher stays, so that the shell's own end when the last window goes is not taken for the
// close-all sequence's exit.
class CloseGuards : public testing::Test {
protected:
    CloseGuards() : shell(dir.path()) {
        files = std::make_shared<Files>(dir / "fichiers.json", std::vector<FileEntry>{});
        shell.manage(files);
        for (const char* label : {"settings", "local", "popup-1"}) {
            shell.on_main([&] {
                webshell::WindowOptions options;
                options.label = label;
                options.visible = std::string(label) != "settings";
                auto created = shell.create_window(std::move(options));
                EXPECT_TRUE(created.has_value());
                return 0;
            });
        }
        for (const char* label : {"local", "popup-1"}) {
            shell.on_main([&] {
                shell.fake_window(label)->on_window_event([this, label](const webshell::WindowEvent& event) {
                    if (event.kind == webshell::WindowEventKind::CloseRequested) {
                        close_requests.push_back(label);
                    }
                });
                return 0;
            });
        }
    }

    // A page of the window posts to the file service and gets its answer.
    webshell::SchemeResponse page_posts(const std::string& label, const std::string& service) {
        return test::call_scheme(shell, serve_local_request,
                                 test::scheme_request("kivo-local://localhost/__fichier__/" + service, "POST", {}, label));
    }

    // The window's events go to the program's handler of guarded windows, as in the program.
    void handle_guarded_events(const std::string& label) {
        shell.on_main([&] {
            // The window owns its handler: a plain pointer, which the window outlives.
            auto* window = shell.fake_window(label).get();
            window->on_window_event([this, window, label](const webshell::WindowEvent& event) {
                handle_guarded_window_event(shell, *window, label, event);
            });
            return 0;
        });
    }

    void quit() {
        shell.on_main([&] {
            close_all_documents(shell);
            return 0;
        });
    }

    std::vector<std::string> scripts(const std::string& label) {
        return shell.on_main([&] { return shell.fake_window(label) ? shell.fake_window(label)->scripts()
                                                                   : std::vector<std::string>{}; });
    }

    bool exists(const std::string& label) {
        return shell.on_main([&] { return shell.window(label) != nullptr; });
    }

    TempDir dir;
    FakeShell shell;
    std::shared_ptr<Files> files;
    std::vector<std::string> close_requests;
};

TEST_F(CloseGuards, MarkingKeepsOneEntryPerLabelOrderedByLatestMarking) {
    set_close_guard(*files, "local", true);
    set_close_guard(*files, "local", true);
    EXPECT_EQ(guards(*files), std::vector<std::string>{"local"});
    set_close_guard(*files, "popup-1", true);
    set_close_guard(*files, "local", true);
    EXPECT_EQ(guards(*files), (std::vector<std::string>{"popup-1", "local"}));
    EXPECT_TRUE(is_close_guarded(*files, "local"));
    EXPECT_FALSE(is_close_guarded(*files, "Local"));
    set_close_guard(*files, "local", false);
    EXPECT_EQ(guards(*files), std::vector<std::string>{"popup-1"});
}

TEST_F(CloseGuards, PageLoadDropsTheWindowsGuard) {
    set_close_guard(*files, "local", true);
    set_close_guard(*files, "popup-1", true);
    shell.on_main([&] {
        clear_guard_on_page_load(shell, "local");
        return 0;
    });
    EXPECT_EQ(guards(*files), std::vector<std::string>{"popup-1"});
    // A reloaded page is no longer asked when quitting.
    set_close_guard(*files, "popup-1", false);
    quit();
    EXPECT_EQ(shell.exit_code(), 0);
    EXPECT_TRUE(scripts("local").empty());
}

TEST_F(CloseGuards, QuittingWithoutGuardedWindowsExitsAtOnce) {
    quit();
    EXPECT_EQ(shell.exit_code(), 0);
    EXPECT_TRUE(exists("local"));
    EXPECT_FALSE(files->closing_all.load());
}

TEST_F(CloseGuards, QuittingWithoutFilesExitsAtOnce) {
    TempDir other;
    FakeShell bare(other.path());
    bare.on_main([&] {
        close_all_documents(bare);
        return 0;
    });
    EXPECT_EQ(bare.exit_code(), 0);
}

TEST_F(CloseGuards, AsksEachGuardedWindowInTurnThenExits) {
    shell.on_main([&] {
        (void)shell.fake_window("local")->hide();
        shell.fake_window("local")->set_minimized(true);
        return 0;
    });
    // The pages report unsaved changes, the popup first.
    EXPECT_EQ(page_posts("popup-1", "etat?modifie=1").status, 200);
    EXPECT_EQ(page_posts("local", "etat?modifie=1").status, 200);
    quit();

    // The earliest marked window is brought forward and asked; the other is not asked yet.
    EXPECT_EQ(scripts("popup-1"), std::vector<std::string>{std::string(CLOSE_REQUEST_SCRIPT)});
    EXPECT_TRUE(scripts("local").empty());
    EXPECT_TRUE(files->closing_all.load());
    EXPECT_FALSE(shell.exit_code().has_value());

    // Its page agrees: it goes, without a second close request, and the next one is asked.
    auto closed = page_posts("popup-1", "fermer");
    EXPECT_EQ(closed.status, 200);
    EXPECT_EQ(closed.body, R"({"ok":true})");
    EXPECT_FALSE(exists("popup-1"));
    auto local_operations = shell.on_main([&] { return shell.fake_window("local")->operations(); });
    EXPECT_EQ(local_operations, (std::vector<std::string>{"hide", "unminimize", "show", "set_focus", "eval"}));
    EXPECT_EQ(scripts("local"), std::vector<std::string>{std::string(CLOSE_REQUEST_SCRIPT)});
    EXPECT_FALSE(shell.exit_code().has_value());

    EXPECT_EQ(page_posts("local", "fermer").status, 200);
    EXPECT_FALSE(exists("local"));
    EXPECT_TRUE(exists("settings"));
    EXPECT_EQ(shell.exit_code(), 0);
    EXPECT_FALSE(files->closing_all.load());
    EXPECT_TRUE(close_requests.empty());
    EXPECT_TRUE(guards(*files).empty());
}

TEST_F(CloseGuards, CancellingKeepsEveryWindowAndGuard) {
    set_close_guard(*files, "local", true);
    set_close_guard(*files, "popup-1", true);
    quit();
    EXPECT_EQ(scripts("local").size(), 1u);
    EXPECT_EQ(page_posts("local", "annuler").body, R"({"ok":true})");
    EXPECT_FALSE(files->closing_all.load());
    EXPECT_TRUE(exists("local"));
    EXPECT_TRUE(exists("popup-1"));
    EXPECT_TRUE(scripts("popup-1").empty());
    EXPECT_EQ(guards(*files), (std::vector<std::string>{"local", "popup-1"}));
    EXPECT_FALSE(shell.exit_code().has_value());

    // A later "fermer" of a single window no longer continues a sequence.
    EXPECT_EQ(page_posts("local", "fermer").status, 200);
    EXPECT_FALSE(exists("local"));
    EXPECT_TRUE(scripts("popup-1").empty());
    EXPECT_FALSE(shell.exit_code().has_value());
}

TEST_F(CloseGuards, RestartAfterAnUpdateAsksLikeQuittingAndACancelLeavesItForTheNextStart) {
    set_close_guard(*files, "local", true);
    set_close_guard(*files, "popup-1", true);
    shell.on_main([&] {
        close_all_documents_then_restart(shell);
        return 0;
    });
    EXPECT_EQ(scripts("local"), std::vector<std::string>{std::string(CLOSE_REQUEST_SCRIPT)});
    EXPECT_EQ(page_posts("local", "fermer").status, 200);
    EXPECT_EQ(scripts("popup-1"), std::vector<std::string>{std::string(CLOSE_REQUEST_SCRIPT)});
    EXPECT_EQ(page_posts("popup-1", "annuler").status, 200);
    shell.drain();
    EXPECT_FALSE(shell.restarted());
    EXPECT_FALSE(shell.exit_code().has_value());
    EXPECT_TRUE(exists("popup-1"));
    // The banner goes to the window the user sees.
    ASSERT_EQ(scripts("popup-1").size(), 2u);
    EXPECT_NE(scripts("popup-1")[1].find("La mise à jour est installée : elle s’appliquera au prochain démarrage de "
                                         "KIVO Vuvedud."),
              std::string::npos);

    // Quitting later ends the program; it does not restart it.
    quit();
    EXPECT_EQ(page_posts("popup-1", "fermer").status, 200);
    EXPECT_EQ(shell.exit_code(), 0);
    EXPECT_FALSE(shell.restarted());
}

// The sequence behind a restart waits for the asked page. A page that agrees is not asked twice
// when its window's end and its "fermer" both continue the sequence; a window that goes without
// an answer (its page stopped, and the user closed it) counts as closed.
TEST_F(CloseGuards, AnAskedWindowThatGoesWithoutAnswerCountsAsClosed) {
    handle_guarded_events("local");
    handle_guarded_events("popup-1");
    set_close_guard(*files, "local", true);
    set_close_guard(*files, "popup-1", true);
    shell.on_main([&] {
        close_all_documents_then_restart(shell);
        return 0;
    });
    EXPECT_EQ(scripts("local").size(), 1u);
    EXPECT_EQ(page_posts("local", "fermer").status, 200);
    shell.drain();
    EXPECT_EQ(scripts("popup-1"), std::vector<std::string>{std::string(CLOSE_REQUEST_SCRIPT)});

    shell.on_main([&] { return shell.fake_window("popup-1")->destroy().has_value(); });
    shell.drain();
    EXPECT_TRUE(shell.restarted());
    EXPECT_FALSE(shell.exit_code().has_value());
}

// A page asked to close whose web process stops responding: the user is asked at once whether to
// close its window anyway, "wait" keeps it and asks again later; closing it anyway lets the quit
// go on. A page that answers meanwhile takes the question off the screen.
TEST_F(CloseGuards, AnUnresponsivePageCanBeClosedAnywayAndTheQuitGoesOn) {
    handle_guarded_events("local");
    handle_guarded_events("popup-1");
    auto local = shell.on_main([&] { return shell.fake_window("local"); });
    auto popup = shell.on_main([&] { return shell.fake_window("popup-1"); });
    set_close_guard(*files, "popup-1", true);
    set_close_guard(*files, "local", true);

    // Not asked anything: a page that stops responding brings no question.
    shell.on_main([&] { local->stop_responding(); });
    EXPECT_TRUE(local->questions().empty());

    quit();
    EXPECT_EQ(scripts("popup-1").size(), 1u);
    shell.on_main([&] { popup->stop_responding(); });
    ASSERT_EQ(popup->questions().size(), 1u);
    EXPECT_EQ(popup->questions()[0].title, "La page ne répond pas");
    EXPECT_EQ(popup->questions()[0].accept, "_Fermer quand même");
    EXPECT_EQ(popup->questions()[0].wait, "_Attendre");
    // The question is on screen: no second one.
    shell.on_main([&] { popup->stop_responding(); });
    EXPECT_EQ(popup->questions().size(), 1u);

    EXPECT_TRUE(shell.on_main([&] { return popup->answer_question(false); }));
    shell.drain();
    EXPECT_TRUE(popup->exists());
    EXPECT_TRUE(is_close_guarded(*files, "popup-1"));
    EXPECT_FALSE(shell.exit_code().has_value());

    shell.on_main([&] { popup->stop_responding(); });
    ASSERT_EQ(popup->questions().size(), 2u);
    EXPECT_TRUE(shell.on_main([&] { return popup->answer_question(true); }));
    shell.drain();
    EXPECT_FALSE(popup->exists());
    EXPECT_EQ(scripts("local").size(), 1u);

    // The next page answers while its question is on screen: the question goes.
    shell.on_main([&] { local->stop_responding(); });
    ASSERT_EQ(local->questions().size(), 1u);
    EXPECT_EQ(page_posts("local", "fermer").status, 200);
    shell.drain();
    EXPECT_FALSE(shell.on_main([&] { return local->answer_question(true); }));
    EXPECT_EQ(shell.exit_code(), 0);
}

// The restart after an update goes on the same way once the silent page's window is closed anyway.
TEST_F(CloseGuards, AnUnresponsivePageClosedAnywayLetsTheRestartGoOn) {
    auto local = shell.on_main([&] { return shell.fake_window("local"); });
    handle_guarded_events("local");
    set_close_guard(*files, "local", true);
    shell.on_main([&] { close_all_documents_then_restart(shell); });
    EXPECT_EQ(scripts("local").size(), 1u);
    shell.on_main([&] { local->stop_responding(); });
    EXPECT_TRUE(shell.on_main([&] { return local->answer_question(true); }));
    shell.drain();
    EXPECT_FALSE(local->exists());
    EXPECT_TRUE(shell.restarted());
}

// A restart whose page never answered gives way to "Quitter": the page is asked again, and its
// agreement ends the program instead of restarting it.
TEST_F(CloseGuards, QuittingAfterAnUnansweredRestartQuits) {
    set_close_guard(*files, "local", true);
    shell.on_main([&] {
        close_all_documents_then_restart(shell);
        return 0;
    });
    EXPECT_EQ(scripts("local").size(), 1u);
    shell.on_main([&] {
        close_all_documents_then_exit(shell);
        return 0;
    });
    EXPECT_EQ(scripts("local").size(), 2u);
    EXPECT_EQ(page_posts("local", "fermer").status, 200);
    shell.drain();
    EXPECT_EQ(shell.exit_code(), 0);
    EXPECT_FALSE(shell.restarted());
}

TEST_F(CloseGuards, LabelsWithoutWindowAreSkippedAndKept) {
    set_close_guard(*files, "popup-7", true);
    set_close_guard(*files, "local", true);
    quit();
    EXPECT_EQ(scripts("local").size(), 1u);
    EXPECT_EQ(guards(*files), (std::vector<std::string>{"popup-7", "local"}));
    EXPECT_EQ(page_posts("local", "fermer").status, 200);
    EXPECT_EQ(shell.exit_code(), 0);
    EXPECT_EQ(guards(*files), std::vector<std::string>{"popup-7"});
}

TEST_F(CloseGuards, AFailedScriptDropsTheGuardAndMovesOn) {
    shell.on_main([&] {
        shell.fake_window("local")->fail("eval", "La page ne répond pas.");
        return 0;
    });
    set_close_guard(*files, "local", true);
    set_close_guard(*files, "popup-1", true);
    quit();
    EXPECT_TRUE(exists("local"));
    EXPECT_EQ(guards(*files), std::vector<std::string>{"popup-1"});
    EXPECT_EQ(scripts("popup-1").size(), 1u);
    EXPECT_FALSE(shell.exit_code().has_value());
}

TEST_F(CloseGuards, FailingScriptsEverywhereEndInTheExit) {
    shell.on_main([&] {
        shell.fake_window("local")->fail("eval", "x");
        shell.fake_window("popup-1")->fail("eval", "x");
        return 0;
    });
    set_close_guard(*files, "local", true);
    set_close_guard(*files, "popup-1", true);
    quit();
    EXPECT_EQ(shell.exit_code(), 0);
    EXPECT_TRUE(guards(*files).empty());
}

TEST_F(CloseGuards, CloseOfAGuardedWindowDestroysItWithoutAskingAgain) {
    EXPECT_EQ(page_posts("local", "etat?modifie=1").status, 200);
    EXPECT_EQ(page_posts("local", "fermer").status, 200);
    EXPECT_FALSE(exists("local"));
    EXPECT_TRUE(close_requests.empty());
    EXPECT_FALSE(is_close_guarded(*files, "local"));
    EXPECT_FALSE(shell.exit_code().has_value());
}

TEST_F(CloseGuards, TheCloseRequestScriptIsExact) {
    EXPECT_EQ(CLOSE_REQUEST_SCRIPT.size(), 129u);
    EXPECT_EQ(CLOSE_REQUEST_SCRIPT, "window.Duziza&&Duziza.File&&Duziza.File.closeRequested?Duziza.File."
                                    "closeRequested():fetch('/__fichier__/fermer',{method:'POST'});");
}

} // namespace
} // namespace kivo
