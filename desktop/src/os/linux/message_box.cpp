#include "os/linux/message_box.hpp"

#include <gtk/gtk.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace kivo::os::gtk {
namespace {

GtkWidget* new_dialog(const std::string& caption, const std::string& text) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, static_cast<GtkDialogFlags>(0), GTK_MESSAGE_INFO,
                                               GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
    return dialog;
}

// What a waiting thread shares with the dialog it posted to the main loop.
struct PostedBox {
    std::string caption;
    std::string text;
    std::mutex mutex; // guards closed
    std::condition_variable changed;
    bool closed = false;
};

void on_response(GtkDialog* dialog, gint, gpointer) noexcept {
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_destroy(GtkWidget*, gpointer data) noexcept {
    auto* box = static_cast<std::shared_ptr<PostedBox>*>(data);
    {
        std::lock_guard lock((*box)->mutex);
        (*box)->closed = true;
    }
    (*box)->changed.notify_all();
}

void release_box(gpointer data, GClosure*) noexcept {
    delete static_cast<std::shared_ptr<PostedBox>*>(data);
}

gboolean show_posted(gpointer data) noexcept {
    auto* box = static_cast<std::shared_ptr<PostedBox>*>(data);
    GtkWidget* dialog = new_dialog((*box)->caption, (*box)->text);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), nullptr);
    // The closure holds its own reference on the shared state until the dialog is gone.
    g_signal_connect_data(dialog, "destroy", G_CALLBACK(on_destroy), new std::shared_ptr<PostedBox>(*box),
                          release_box, static_cast<GConnectFlags>(0));
    gtk_widget_show(dialog);
    return G_SOURCE_REMOVE;
}

void release_posted(gpointer data) noexcept {
    delete static_cast<std::shared_ptr<PostedBox>*>(data);
}

} // namespace

void show_message(std::string_view caption, std::string_view text) {
    if (g_main_context_is_owner(g_main_context_default())) {
        GtkWidget* dialog = new_dialog(std::string(caption), std::string(text));
        gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
        return;
    }
    auto box = std::make_shared<PostedBox>();
    box->caption = caption;
    box->text = text;
    // An idle source, not g_main_context_invoke: that would run the dialog on this thread when
    // no loop owns the context.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, show_posted, new std::shared_ptr<PostedBox>(box),
                    release_posted);
    std::unique_lock lock(box->mutex);
    box->changed.wait(lock, [&] { return box->closed; });
}

} // namespace kivo::os::gtk
