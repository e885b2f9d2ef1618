// The question WebKit asks before a page that wants to keep its visitor is left (its
// "beforeunload" handler asked for it) is asked here in French, in a dialog of the window, unless
// the page already agreed to this navigation. The other script dialogs (alert, confirm, prompt)
// stay WebKit's own. Also the questions the application asks in a window.

#include "webshell/gtk/gtk_window.hpp"

#include <memory>
#include <utility>

namespace kivo::webshell::gtk {

namespace {

constexpr const char* LEAVE_TITLE = "Quitter cette page\u00A0?";
constexpr const char* LEAVE_TEXT = "Les modifications que vous avez apportées ne seront peut-être pas enregistrées.";
constexpr const char* STAY = "Rester sur la page";
constexpr const char* LEAVE = "Quitter la page";

// WebKit waits for the answer until the script dialog is closed, once.
struct PendingQuestion {
    WebKitScriptDialog* dialog;
    bool answered = false;

    void answer(bool leave) {
        if (std::exchange(answered, true)) {
            return;
        }
        webkit_script_dialog_confirm_set_confirmed(dialog, leave ? TRUE : FALSE);
        webkit_script_dialog_close(dialog);
    }
};

void question_answered(GtkDialog* question, gint response, gpointer data) noexcept {
    static_cast<PendingQuestion*>(data)->answer(response == GTK_RESPONSE_ACCEPT);
    gtk_widget_destroy(GTK_WIDGET(question));
}

void question_gone(gpointer data, GClosure*) noexcept {
    std::unique_ptr<PendingQuestion> pending(static_cast<PendingQuestion*>(data));
    // Gone with its window without an answer: the page stays.
    pending->answer(false);
    webkit_script_dialog_unref(pending->dialog);
}

gboolean script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) noexcept {
    if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
        return FALSE;
    }
    // The page answered the application's own question for this navigation: once is enough.
    if (std::exchange(static_cast<GtkShellWindow*>(data)->leave_agreed(), false)) {
        webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
        return TRUE;
    }
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWidget* question = gtk_message_dialog_new(
        GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr,
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_QUESTION,
        GTK_BUTTONS_NONE, "%s", LEAVE_TITLE);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(question), "%s", LEAVE_TEXT);
    gtk_dialog_add_buttons(GTK_DIALOG(question), STAY, GTK_RESPONSE_REJECT, LEAVE, GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(question), GTK_RESPONSE_REJECT);
    gtk_window_set_title(GTK_WINDOW(question), LEAVE_TITLE);
    auto* pending = new PendingQuestion{webkit_script_dialog_ref(dialog)};
    g_signal_connect_data(question, "response", G_CALLBACK(question_answered), pending, question_gone,
                          static_cast<GConnectFlags>(0));
    gtk_window_present(GTK_WINDOW(question));
    return TRUE;
}

// A question of the application, while its dialog is on screen.
struct AskedQuestion {
    // Null once the dialog is gone.
    GtkWidget* dialog = nullptr;
    // Empty once answered or dismissed.
    std::function<void(bool)> answer;
};
using AskedQuestionRef = std::shared_ptr<AskedQuestion>;

void asked_question_answered(GtkDialog* dialog, gint response, gpointer data) noexcept {
    auto asked = *static_cast<AskedQuestionRef*>(data);
    auto answer = std::exchange(asked->answer, {});
    asked->dialog = nullptr;
    gtk_widget_destroy(GTK_WIDGET(dialog));
    try {
        if (answer) {
            answer(response == GTK_RESPONSE_ACCEPT);
        }
    } catch (...) {
    }
}

void asked_question_destroyed(GtkWidget*, gpointer data) noexcept {
    (*static_cast<AskedQuestionRef*>(data))->dialog = nullptr;
}

void forget_asked_question(gpointer data, GClosure*) noexcept {
    delete static_cast<AskedQuestionRef*>(data);
}

} // namespace

void connect_script_dialogs(GtkShellWindow& window, std::vector<SignalConnection>& connections) {
    auto* view = window.view();
    connections.emplace_back(view, g_signal_connect(view, "script-dialog", G_CALLBACK(script_dialog), &window));
}

std::function<void()> ask_in_window(GtkShellWindow& window, Question question, std::function<void(bool)> answer) {
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(window.view()));
    GtkWidget* dialog = gtk_message_dialog_new(
        GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr,
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_WARNING,
        GTK_BUTTONS_NONE, "%s", question.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", question.text.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), question.accept.c_str(), GTK_RESPONSE_ACCEPT, question.wait.c_str(),
                           GTK_RESPONSE_REJECT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
    // Enter, and a key pressed by mistake, wait.
    gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT));
    gtk_window_set_title(GTK_WINDOW(dialog), question.title.c_str());
    auto asked = std::make_shared<AskedQuestion>(AskedQuestion{dialog, std::move(answer)});
    g_signal_connect_data(dialog, "response", G_CALLBACK(asked_question_answered), new AskedQuestionRef(asked),
                          forget_asked_question, static_cast<GConnectFlags>(0));
    g_signal_connect_data(dialog, "destroy", G_CALLBACK(asked_question_destroyed), new AskedQuestionRef(asked),
                          forget_asked_question, static_cast<GConnectFlags>(0));
    gtk_window_present(GTK_WINDOW(dialog));
    return [weak = std::weak_ptr<AskedQuestion>(asked)] {
        if (auto asked = weak.lock(); asked && asked->dialog != nullptr) {
            asked->answer = {};
            gtk_widget_destroy(std::exchange(asked->dialog, nullptr));
        }
    };
}

} // namespace kivo::webshell::gtk
