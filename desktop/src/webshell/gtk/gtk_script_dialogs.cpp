// The question WebKit asks before a page that wants to keep its visitor is left (its
// "beforeunload" handler asked for it) is asked here in French, in a dialog of the window. The
// other script dialogs (alert, confirm, prompt) stay WebKit's own.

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

gboolean script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) noexcept {
    if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
        return FALSE;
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

} // namespace

void connect_script_dialogs(GtkShellWindow& window, std::vector<SignalConnection>& connections) {
    auto* view = window.view();
    connections.emplace_back(view, g_signal_connect(view, "script-dialog", G_CALLBACK(script_dialog), nullptr));
}

} // namespace kivo::webshell::gtk
