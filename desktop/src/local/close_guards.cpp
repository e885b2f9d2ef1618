#include "local/close_guards.hpp"

#include "configuration/module.hpp"
#include "platform/update/banner.hpp"
#include "runtime/async_runtime.hpp"

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <memory>

namespace kivo {

bool is_close_guarded(Files& files, std::string_view label) {
    std::lock_guard lock(files.guarded_mutex);
    return std::find(files.guarded.begin(), files.guarded.end(), label) != files.guarded.end();
}

void set_close_guard(Files& files, std::string_view label, bool guarded) {
    std::lock_guard lock(files.guarded_mutex);
    std::erase(files.guarded, label);
    if (guarded) {
        files.guarded.emplace_back(label);
    }
}

bool ask_before_navigating(webshell::App& app, webshell::Window& window, const std::string& address,
                           std::string_view question) {
    auto files = app.state<Files>();
    if (files == nullptr || !is_close_guarded(*files, window.label())) {
        return false;
    }
    const std::string label = window.label();
    {
        std::lock_guard lock(files->guarded_mutex);
        // A question that waits for the page's answer is asked again: its agreement goes to the
        // latest address. Unless it is the very question asked a moment ago, in this same turn of
        // the main loop (a link that reaches the program twice at once).
        auto& asked = files->navigations_asked[label];
        if (asked.this_turn && asked.address == address && asked.question == question) {
            return true;
        }
        asked = Files::AskedNavigation{address, std::string(question), true};
    }
    app.post([&app, label] {
        if (auto files = app.state<Files>()) {
            std::lock_guard lock(files->guarded_mutex);
            if (auto asked = files->navigations_asked.find(label); asked != files->navigations_asked.end()) {
                asked->second.this_turn = false;
            }
        }
    });
    if (!window.eval(std::string(question))) {
        (void)take_asked_navigation(*files, window.label());
        return false;
    }
    return true;
}

std::optional<std::string> take_asked_navigation(Files& files, std::string_view label) {
    std::lock_guard lock(files.guarded_mutex);
    auto asked = files.navigations_asked.find(std::string(label));
    if (asked == files.navigations_asked.end()) {
        return std::nullopt;
    }
    auto address = std::move(asked->second.address);
    files.navigations_asked.erase(asked);
    return address;
}

void clear_guard_on_page_load(webshell::App& app, const std::string& label) {
    if (auto files = app.state<Files>()) {
        set_close_guard(*files, label, false);
        // The page asked whether it may leave left without answering: the next page is asked anew.
        (void)take_asked_navigation(*files, label);
        end_close_question(app, *files, label);
        // Nor will it answer the close-all sequence: that goes on, and asks the new page only if
        // it reports unsaved changes.
        close_all_window_gone(app, *files, label);
    }
}

namespace {

constexpr const char* UNANSWERED_TITLE = "La page ne répond pas";
constexpr const char* UNANSWERED_TEXT =
    "Cette fenêtre n’a pas répondu à la demande de fermeture. Vous pouvez attendre sa réponse, ou la "
    "fermer quand même\u00A0: ses modifications non enregistrées seront alors perdues.";
constexpr const char* CLOSE_ANYWAY = "_Fermer quand même";
constexpr const char* WAIT = "_Attendre";

void put_close_question(webshell::App& app, const std::string& label, std::uint64_t wait);

// Starts (again) the wait for the page's answer, under a new number: a wait that ended no longer
// counts. Main thread.
void start_close_wait(webshell::App& app, const std::shared_ptr<Files>& files, const std::string& label) {
    std::uint64_t wait = 0;
    {
        std::lock_guard lock(files->guarded_mutex);
        auto& question = files->close_questions[label];
        question.wait = wait = ++files->close_waits;
        question.on_screen = false;
        question.dismiss = {};
    }
    auto timer = std::make_shared<asio::steady_timer>(async_runtime::pool(), CLOSE_ANSWER_WAIT);
    // The shell holds the shared state for as long as it lives: a state still held means a shell.
    timer->async_wait([timer, &app, alive = std::weak_ptr<Files>(files), label, wait](const std::error_code& error) {
        if (!error && !alive.expired()) {
            app.post([&app, label, wait] { put_close_question(app, label, wait); });
        }
    });
}

// The user answered whether to close the window anyway. Main thread.
void close_question_answered(webshell::App& app, const std::string& label, std::uint64_t wait, bool close_anyway) {
    auto files = app.state<Files>();
    if (files == nullptr) {
        return;
    }
    {
        std::lock_guard lock(files->guarded_mutex);
        auto question = files->close_questions.find(label);
        if (question == files->close_questions.end() || question->second.wait != wait) {
            return;
        }
        if (close_anyway) {
            files->close_questions.erase(question);
        }
    }
    if (!close_anyway) {
        start_close_wait(app, files, label);
        return;
    }
    set_close_guard(*files, label, false);
    (void)take_asked_navigation(*files, label);
    // Its handlers see the window go: a close-all sequence waiting for it goes on.
    if (auto window = app.window(label)) {
        (void)window->destroy();
    }
}

// The page has not answered within the wait (or stopped responding): the user is asked whether to
// close its window anyway, unless the question ended or is on screen already. Main thread.
void put_close_question(webshell::App& app, const std::string& label, std::uint64_t wait) {
    auto files = app.state<Files>();
    auto window = app.window(label);
    if (files == nullptr || window == nullptr || !window->exists()) {
        return;
    }
    {
        std::lock_guard lock(files->guarded_mutex);
        auto question = files->close_questions.find(label);
        if (question == files->close_questions.end() || question->second.wait != wait ||
            question->second.on_screen) {
            return;
        }
        question->second.on_screen = true;
    }
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
    auto dismiss = window->ask(
        webshell::Question{UNANSWERED_TITLE, UNANSWERED_TEXT, CLOSE_ANYWAY, WAIT},
        [&app, label, wait](bool close_anyway) { close_question_answered(app, label, wait, close_anyway); });
    std::lock_guard lock(files->guarded_mutex);
    if (auto question = files->close_questions.find(label);
        question != files->close_questions.end() && question->second.wait == wait) {
        question->second.dismiss = std::move(dismiss);
    }
}

} // namespace

void watch_close_question(webshell::App& app, const std::string& label) {
    auto files = app.state<Files>();
    if (files == nullptr) {
        return;
    }
    {
        std::lock_guard lock(files->guarded_mutex);
        if (files->close_questions.contains(label)) {
            return;
        }
    }
    start_close_wait(app, files, label);
}

void end_close_question(webshell::App& app, Files& files, const std::string& label) {
    std::function<void()> dismiss;
    {
        std::lock_guard lock(files.guarded_mutex);
        auto question = files.close_questions.find(label);
        if (question == files.close_questions.end()) {
            return;
        }
        dismiss = std::move(question->second.dismiss);
        files.close_questions.erase(question);
    }
    if (dismiss) {
        app.post(std::move(dismiss));
    }
}

void close_question_unresponsive(webshell::App& app, const std::string& label) {
    auto files = app.state<Files>();
    if (files == nullptr) {
        return;
    }
    std::uint64_t wait = 0;
    {
        std::lock_guard lock(files->guarded_mutex);
        auto question = files->close_questions.find(label);
        if (question == files->close_questions.end()) {
            return;
        }
        wait = question->second.wait;
    }
    put_close_question(app, label, wait);
}

namespace {

// What asking one guarded window gave.
enum class Asked {
    // The window does not exist: go on with the next label.
    NoWindow,
    // The window went away between the two look-ups: the sequence stops, the flag stays set.
    Vanished,
    // The close request script runs in the page, whose answer continues the sequence.
    Asked,
    // The page was asked already and its answer is awaited: it is not asked twice.
    Awaited,
    // The script could not be evaluated: the guard is dropped and the sequence starts over.
    ScriptFailed,
};

// Main thread.
Asked ask_window(webshell::App& app, Files& files, const std::string& label) {
    // A window whose destruction is under way no longer counts.
    if (auto window = app.window(label); window == nullptr || !window->exists()) {
        return Asked::NoWindow;
    }
    files.closing_all.exchange(true);
    {
        std::lock_guard lock(files.guarded_mutex);
        if (files.asked == label) {
            return Asked::Awaited;
        }
        files.asked = label;
    }
    auto window = app.window(label);
    if (window == nullptr) {
        return Asked::Vanished;
    }
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
    if (!window->eval(std::string(CLOSE_REQUEST_SCRIPT))) {
        std::lock_guard lock(files.guarded_mutex);
        files.asked.clear();
        return Asked::ScriptFailed;
    }
    watch_close_question(app, label);
    return Asked::Asked;
}

void forget_asked(Files& files) {
    std::lock_guard lock(files.guarded_mutex);
    files.asked.clear();
}

// Ends the program, or restarts it when the sequence was started for that. The flag stays: two
// continuations of one sequence that both find nothing left end it the same way.
void end_program(webshell::App& app, Files* files) {
    const bool restart = files != nullptr && files->restart_when_closed.load();
    app.run_on_main([&app, restart] { restart ? app.restart() : app.exit(0); });
}

} // namespace

void close_all_documents_then_exit(webshell::App& app) {
    if (auto files = app.state<Files>()) {
        // A restart that has not happened yet gives way: the user asked to quit. A page that was
        // asked before and has not answered is asked again.
        files->restart_when_closed.store(false);
        forget_asked(*files);
    }
    close_all_documents(app);
}

void close_all_documents_then_restart(webshell::App& app) {
    auto files = app.state<Files>();
    if (files == nullptr) {
        app.run_on_main([&app] { app.restart(); });
        return;
    }
    files->restart_when_closed.store(true);
    close_all_documents(app);
}

void cancel_close_all(webshell::App& app, Files& files) {
    files.closing_all.exchange(false);
    forget_asked(files);
    if (files.restart_when_closed.exchange(false)) {
        const std::string product(FLAVOR.product_name);
        show_update_banner(app, product,
                           "La mise à jour est installée : elle s’appliquera au prochain démarrage de " + product +
                               ".");
    }
}

void close_all_window_gone(webshell::App& app, Files& files, const std::string& label) {
    {
        std::lock_guard lock(files.guarded_mutex);
        if (!files.closing_all.load() || files.asked != label) {
            return;
        }
        files.asked.clear();
    }
    // Once the window is gone for good: its handlers are still running now. Unless the sequence
    // ended meanwhile ("annuler").
    app.post([&app] {
        if (auto files = app.state<Files>(); files && files->closing_all.load()) {
            close_all_documents(app);
        }
    });
}

void close_all_documents(webshell::App& app) {
    // A loop rather than recursion: each failed script drops a guard, so it ends.
    for (;;) {
        auto files = app.state<Files>();
        if (files == nullptr) {
            end_program(app, nullptr);
            return;
        }
        std::vector<std::string> labels;
        {
            std::lock_guard lock(files->guarded_mutex);
            labels = files->guarded;
        }
        bool start_over = false;
        for (const auto& label : labels) {
            // NOTE: the guard list lock is not held here; window operations run on the main thread.
            auto asked = app.run_on_main([&app, &files, &label] { return ask_window(app, *files, label); });
            if (asked == Asked::NoWindow) {
                // Labels without a window are skipped and stay in the list.
                continue;
            }
            if (asked == Asked::ScriptFailed) {
                set_close_guard(*files, label, false);
                start_over = true;
            }
            if (!start_over) {
                return;
            }
            break;
        }
        if (start_over) {
            continue;
        }
        files->closing_all.exchange(false);
        forget_asked(*files);
        end_program(app, files.get());
        return;
    }
}

} // namespace kivo
