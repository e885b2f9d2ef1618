#include "files/close_guards.hpp"

#include <algorithm>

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

void clear_guard_on_page_load(webshell::App& app, const std::string& label) {
    if (auto files = app.state<Files>()) {
        set_close_guard(*files, label, false);
    }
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
    // The script could not be evaluated: the guard is dropped and the sequence starts over.
    ScriptFailed,
};

// Main thread.
Asked ask_window(webshell::App& app, Files& files, const std::string& label) {
    if (app.window(label) == nullptr) {
        return Asked::NoWindow;
    }
    files.closing_all.exchange(true);
    auto window = app.window(label);
    if (window == nullptr) {
        return Asked::Vanished;
    }
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
    if (!window->eval(std::string(CLOSE_REQUEST_SCRIPT))) {
        return Asked::ScriptFailed;
    }
    return Asked::Asked;
}

} // namespace

void close_all_documents(webshell::App& app) {
    // A loop rather than recursion: each failed script drops a guard, so it ends.
    for (;;) {
        auto files = app.state<Files>();
        if (files == nullptr) {
            app.run_on_main([&app] { app.exit(0); });
            return;
        }
        std::vector<std::string> labels;
        {
            std::lock_guard lock(files->guarded_mutex);
            labels = files->guarded;
        }
        bool restart = false;
        for (const auto& label : labels) {
            // NOTE: the guard list lock is not held here; window operations run on the main thread.
            auto asked = app.run_on_main([&app, &files, &label] { return ask_window(app, *files, label); });
            if (asked == Asked::NoWindow) {
                // Labels without a window are skipped and stay in the list.
                continue;
            }
            if (asked == Asked::ScriptFailed) {
                set_close_guard(*files, label, false);
                restart = true;
            }
            if (!restart) {
                return;
            }
            break;
        }
        if (restart) {
            continue;
        }
        files->closing_all.exchange(false);
        app.run_on_main([&app] { app.exit(0); });
        return;
    }
}

} // namespace kivo
