/*
 * Opens native GTK file choosers, one to pick a file to open and one to pick a save destination,
 * without a parent window and not modal. show moves the answer to the heap and connects the
 * response signal. dialog_response takes the answer back, reads the chosen file name only on
 * accept, drops the dialog's reference and calls the answer with the path or with nothing.
 * extension_pattern turns each filter extension into a glob pattern that ignores letter case.
 */
#include "webshell/gtk/gtk_dialogs.hpp"

#include "webshell/gtk/glib_ptr.hpp"

#include <gtk/gtk.h>

namespace kivo::webshell::gtk {

namespace {

// Each extension becomes one pattern on the filter; a filter with no extensions gets no pattern.
void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
    for (const auto& filter : filters) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        for (const auto& extension : filter.extensions) {
            gtk_file_filter_add_pattern(gtk_filter, extension_pattern(extension).c_str());
        }
        // The chooser takes the floating reference.
        gtk_file_chooser_add_filter(chooser, gtk_filter);
    }
}

void dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) noexcept {
    // The unique_ptr owns the heap copy made in show, so it is freed when this handler returns.
    std::unique_ptr<DialogAnswer> answer(static_cast<DialogAnswer*>(data));
    std::optional<std::string> chosen;
    // Cancel or close leaves chosen empty, and the answer receives nothing.
    if (response == GTK_RESPONSE_ACCEPT) {
        GCharPtr file(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
        if (file != nullptr) {
            chosen = std::string(file.get());
        }
    }
    // The reference taken when the dialog was made.
    g_object_unref(dialog);
    // Exceptions are swallowed: this handler is noexcept, so an escaping exception would terminate
    // the program.
    try {
        (*answer)(std::move(chosen));
    } catch (...) {
    }
}

void show(GtkFileChooserNative* native, DialogAnswer answer) {
    g_signal_connect(native, "response", G_CALLBACK(dialog_response), new DialogAnswer(std::move(answer)));
    // The dialog is not modal, so the rest of the program keeps running and the answer arrives
    // later.
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), FALSE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

class GtkDialogs final : public Dialogs {
public:
    void open_file(OpenDialogOptions options, DialogAnswer answer) override {
        GtkFileChooserNative* native = gtk_file_chooser_native_new(
            options.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
        auto* chooser = GTK_FILE_CHOOSER(native);
        gtk_file_chooser_set_select_multiple(chooser, FALSE);
        // Restricted to local files, so the chooser yields a file name rather than a remote
        // address.
        gtk_file_chooser_set_local_only(chooser, TRUE);
        add_filters(chooser, options.filters);
        if (options.start_folder) {
            gtk_file_chooser_set_current_folder(chooser, options.start_folder->c_str());
        }
        show(native, std::move(answer));
    }

    void save_file(SaveDialogOptions options, DialogAnswer answer) override {
        GtkFileChooserNative* native = gtk_file_chooser_native_new(
            options.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        auto* chooser = GTK_FILE_CHOOSER(native);
        gtk_file_chooser_set_local_only(chooser, TRUE);
        // GTK asks the user before replacing a file that already exists.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        add_filters(chooser, options.filters);
        if (options.start_folder) {
            gtk_file_chooser_set_current_folder(chooser, options.start_folder->c_str());
        }
        gtk_file_chooser_set_current_name(chooser, options.suggested_name.c_str());
        show(native, std::move(answer));
    }
};

} // namespace

std::string extension_pattern(const std::string& extension) {
    std::string pattern = "*.";
    for (char c : extension) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        // Characters other than letters are copied as they are, with glob metacharacters escaped;
        // for example "tar.gz" gives "*.[tT][aA][rR].[gG][zZ]".
        if (!letter) {
            if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
                pattern += '\\';
            }
            pattern += c;
            continue;
        }
        // For ASCII letters, setting bit 0x20 gives the lowercase letter and clearing it gives the
        // uppercase one, so 'X' and 'x' both give "[xX]".
        char lower = static_cast<char>(c | 0x20);
        char upper = static_cast<char>(lower & ~0x20);
        pattern += '[';
        pattern += lower;
        pattern += upper;
        pattern += ']';
    }
    return pattern;
}

std::shared_ptr<Dialogs> make_gtk_dialogs() {
    return std::make_shared<GtkDialogs>();
}

} // namespace kivo::webshell::gtk
