#pragma once
// Close guards of document windows and the close-all sequence of quitting. A window whose page
// reported unsaved changes is asked before it closes: its page hook answers with the file
// service "fermer" (close) or "annuler" (keep it open).

#include "local/tokens.hpp"
#include "webshell/app.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

// Evaluated in a guarded window's page to ask it whether it may close. A page without the hook
// posts "fermer" itself, so its window closes without asking.
inline constexpr std::string_view CLOSE_REQUEST_SCRIPT =
    "window.Duziza&&Duziza.File&&Duziza.File.closeRequested?Duziza.File.closeRequested():"
    "fetch('/__fichier__/fermer',{method:'POST'});";

// Evaluated in a guarded window's page to ask it whether it may be left for another page. A page
// without the hook agrees at once but says that nobody was asked ("question=0"), so the engine's
// own question before leaving a page ("beforeunload") still comes; a page that answers through its
// hook has asked its user already, and that question is not asked a second time.
inline constexpr std::string_view LEAVE_REQUEST_SCRIPT =
    "window.Duziza&&Duziza.File&&Duziza.File.closeRequested?Duziza.File.closeRequested():"
    "fetch('/__fichier__/fermer?question=0',{method:'POST'});";

// How long a page asked to close may take to answer before the user is asked whether to close
// its window anyway.
inline constexpr std::chrono::seconds CLOSE_ANSWER_WAIT{10};

// Whether the label stands in the guard list, compared byte for byte. Any thread.
[[nodiscard]] bool is_close_guarded(Files& files, std::string_view label);

// Removes every occurrence of the label from the guard list, then appends it when the flag is
// true, so the list stays ordered by each label's latest marking, oldest first. Any thread.
void set_close_guard(Files& files, std::string_view label, bool guarded);

// Asks a guarded window's page, with `question` (by default LEAVE_REQUEST_SCRIPT), whether it may
// leave for `address`: the page's "fermer" then navigates the window there instead of closing it,
// its "annuler" keeps the page. A page asked before and still silent is asked again; its answer
// goes to the latest address. False when the window is not guarded or its page cannot be asked:
// the caller navigates. Main thread.
[[nodiscard]] bool ask_before_navigating(webshell::App& app, webshell::Window& window, const std::string& address,
                                         std::string_view question = LEAVE_REQUEST_SCRIPT);

// The address the window's page was asked to leave for, which no longer waits for the page's
// answer; none when no navigation waited. Any thread.
std::optional<std::string> take_asked_navigation(Files& files, std::string_view label);

// The page-load hook of every page window, run once a new page replaced the old one (its load
// committed): drops the window's guard, since the new page has reported nothing yet, the
// navigation its page was asked about and the close question it left unanswered, which no answer
// ends any more; a close-all sequence waiting for that page goes on. A navigation that never got
// that far leaves all of them as they were. Main thread.
void clear_guard_on_page_load(webshell::App& app, const std::string& label);

// The close request script was handed to the window's page: unless the page answers within
// CLOSE_ANSWER_WAIT, or as soon as its web process stops responding, the user is asked whether to
// close the window anyway (its unsaved changes are lost) or to wait, waiting being the default.
// Closing destroys the window, so a close-all sequence waiting for it goes on. A page asked again
// while a question runs keeps that question's wait. Main thread.
void watch_close_question(webshell::App& app, const std::string& label);

// The window's page answered ("fermer", "annuler"), left, or its window is gone: its close
// question ends, and the user is no longer asked about it. Any thread.
void end_close_question(webshell::App& app, Files& files, const std::string& label);

// The window's web process stopped responding: a close question waiting for its page is put to the
// user at once. Main thread.
void close_question_unresponsive(webshell::App& app, const std::string& label);

// Asks the guarded windows to close, one at a time, the earliest marked first, and exits the
// application with code 0 once no guarded window exists. Returns without waiting for any page:
// the page's "fermer" continues the sequence, its "annuler" ends it, and so does the end of the
// asked window in any other way (a page that stopped or never answers counts as closed once its
// window is gone). A page already asked and still awaited is not asked again. Any thread; the
// window operations run on the main thread.
void close_all_documents(webshell::App& app);

// The sequence of quitting ("Quitter"): it ends the program, also when a restart after an update
// was waiting for the pages; a page asked before and still silent is asked again. Any thread.
void close_all_documents_then_exit(webshell::App& app);

// The same sequence, ending in a restart of the program instead of an exit: after an update was
// installed. A page that cancels it leaves the program running; the update then applies at the
// next start. Any thread.
void close_all_documents_then_restart(webshell::App& app);

// A page answered "annuler": the running close-all sequence ends there, and when it was to
// restart the program the user is told that the installed update applies at the next start.
// Any thread.
void cancel_close_all(webshell::App& app, Files& files);

// The window is being destroyed, its page stopped or was replaced: when the close-all sequence
// waits for its page, the sequence goes on (later, on the main loop) as if the page had agreed. Main thread.
void close_all_window_gone(webshell::App& app, Files& files, const std::string& label);

} // namespace kivo
