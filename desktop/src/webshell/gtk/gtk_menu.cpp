// The application menu as a GtkMenuBar per window (a GTK menu bar belongs to one window). Custom
// items call the application's menu listeners with their id; predefined items act on their own
// window.

#include "webshell/gtk/gtk_window.hpp"

namespace kivo::webshell::gtk {

namespace {

// One per menu item, created in build_menu_bar and deleted by the destroy notify set in new_item
// when the "activate" handler goes away. When `predefined` is set, the item acts on `window`;
// otherwise `id` is passed to the application's listeners.
struct ItemData {
    GtkApp* app;
    GtkWindow* window;
    std::string id;
    std::optional<PredefinedItem> predefined;
};

// Finds the shell window whose web view sits inside this GtkWindow by comparing the view's
// toplevel, skipping windows that no longer exist. Answers nullptr when none matches.
WebKitWebView* view_of(GtkApp& app, GtkWindow* window) {
    for (const auto& candidate : app.windows()) {
        auto* shell_window = static_cast<GtkShellWindow*>(candidate.get());
        if (shell_window->exists() && gtk_widget_get_toplevel(GTK_WIDGET(shell_window->view())) == GTK_WIDGET(window)) {
            return shell_window->view();
        }
    }
    return nullptr;
}

void run_predefined(GtkApp& app, GtkWindow* window, PredefinedItem item) {
    // Editing commands go to this window's web view; with no view found, the item does nothing.
    auto edit = [&](const char* command) {
        if (auto* view = view_of(app, window)) {
            webkit_web_view_execute_editing_command(view, command);
        }
    };
    switch (item) {
    case PredefinedItem::About: {
        auto* dialog = gtk_about_dialog_new();
        gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(dialog), app.product_name().c_str());
        gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(dialog), app.version().c_str());
        gtk_window_set_transient_for(GTK_WINDOW(dialog), window);
        // Runs a nested main loop until the dialog is answered or closed, so the dialog can be
        // destroyed right after.
        gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
        break;
    }
    case PredefinedItem::Hide:
        gtk_window_iconify(window);
        break;
    // Every other existing window is iconified, found through its view's toplevel; this window is
    // left as it is.
    case PredefinedItem::HideOthers:
        for (const auto& other : app.windows()) {
            auto* shell_window = static_cast<GtkShellWindow*>(other.get());
            if (shell_window->exists() &&
                gtk_widget_get_toplevel(GTK_WIDGET(shell_window->view())) != GTK_WIDGET(window)) {
                gtk_window_iconify(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(shell_window->view()))));
            }
        }
        break;
    case PredefinedItem::Undo:
        edit(WEBKIT_EDITING_COMMAND_UNDO);
        break;
    case PredefinedItem::Redo:
        edit(WEBKIT_EDITING_COMMAND_REDO);
        break;
    case PredefinedItem::Cut:
        edit(WEBKIT_EDITING_COMMAND_CUT);
        break;
    case PredefinedItem::Copy:
        edit(WEBKIT_EDITING_COMMAND_COPY);
        break;
    case PredefinedItem::Paste:
        edit(WEBKIT_EDITING_COMMAND_PASTE);
        break;
    case PredefinedItem::SelectAll:
        edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
        break;
    case PredefinedItem::Fullscreen: {
        // Toggles from the current state. A window with no GdkWindow yet counts as not fullscreen,
        // so it goes fullscreen.
        auto* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
        bool full = gdk_window != nullptr && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        full ? gtk_window_unfullscreen(window) : gtk_window_fullscreen(window);
        break;
    }
    case PredefinedItem::Minimize:
        gtk_window_iconify(window);
        break;
    case PredefinedItem::Maximize:
        gtk_window_is_maximized(window) ? gtk_window_unmaximize(window) : gtk_window_maximize(window);
        break;
    case PredefinedItem::CloseWindow:
        gtk_window_close(window);
        break;
    }
}

// GTK calls this from C code, so every exception is caught here rather than allowed to cross it; a
// failing action is dropped silently.
void activated(GtkMenuItem*, gpointer data) noexcept {
    auto* item = static_cast<ItemData*>(data);
    try {
        if (item->predefined) {
            run_predefined(*item->app, item->window, *item->predefined);
        } else {
            item->app->menu_item_activated(item->id);
        }
    } catch (...) {
    }
}

struct PredefinedLook {
    const char* text;
    const char* accelerator;
};

// The About label is built at run time, so it is written into the caller's `about`, and the
// returned text points into it. `about` must stay alive until the item has been created from that
// text.
PredefinedLook look_of(PredefinedItem item, const std::string& product_name, std::string& about) {
    switch (item) {
    case PredefinedItem::About:
        about = "À propos de " + product_name;
        return {about.c_str(), nullptr};
    case PredefinedItem::Hide:
        return {"Masquer", "CmdOrCtrl+H"};
    case PredefinedItem::HideOthers:
        return {"Masquer les autres", "CmdOrCtrl+Alt+H"};
    case PredefinedItem::Undo:
        return {"Annuler", "CmdOrCtrl+Z"};
    case PredefinedItem::Redo:
        return {"Rétablir", "CmdOrCtrl+Shift+Z"};
    case PredefinedItem::Cut:
        return {"Couper", "CmdOrCtrl+X"};
    case PredefinedItem::Copy:
        return {"Copier", "CmdOrCtrl+C"};
    case PredefinedItem::Paste:
        return {"Coller", "CmdOrCtrl+V"};
    case PredefinedItem::SelectAll:
        return {"Tout sélectionner", "CmdOrCtrl+A"};
    case PredefinedItem::Fullscreen:
        return {"Plein écran", "F11"};
    case PredefinedItem::Minimize:
        return {"Minimiser", "CmdOrCtrl+M"};
    case PredefinedItem::Maximize:
        return {"Maximiser", nullptr};
    case PredefinedItem::CloseWindow:
        return {"Fermer la fenêtre", "CmdOrCtrl+W"};
    }
    // Reached only for a value outside the enum: an empty label with no shortcut.
    return {"", nullptr};
}

// Maps an accelerator key to a GDK keyval. The four punctuation keys are mapped by hand. Any other
// single character is lower-cased first: "Z" gives GDK_KEY_z, and Shift comes only from the
// modifiers. Longer names such as "F11" are looked up by name.
guint keyval_of(const std::string& key) {
    if (key == ",") {
        return GDK_KEY_comma;
    }
    if (key == "=") {
        return GDK_KEY_equal;
    }
    if (key == "-") {
        return GDK_KEY_minus;
    }
    if (key == "+") {
        return GDK_KEY_plus;
    }
    if (key.size() == 1) {
        return gdk_unicode_to_keyval(static_cast<guint32>(std::tolower(static_cast<unsigned char>(key[0]))));
    }
    return gdk_keyval_from_name(key.c_str());
}

// Leaves the item without a shortcut when the text does not parse or names no known key; an
// unknown name gives GDK_KEY_VoidSymbol, which is rejected here. Alt maps to GDK_MOD1_MASK.
// GTK_ACCEL_VISIBLE shows the shortcut beside the label.
void add_accelerator(GtkWidget* item, GtkAccelGroup* group, const std::string& text) {
    auto accelerator = parse_accelerator(text);
    if (!accelerator) {
        return;
    }
    guint key = keyval_of(accelerator->key);
    if (key == 0 || key == GDK_KEY_VoidSymbol) {
        return;
    }
    int modifiers = 0;
    modifiers |= accelerator->control ? GDK_CONTROL_MASK : 0;
    modifiers |= accelerator->shift ? GDK_SHIFT_MASK : 0;
    modifiers |= accelerator->alt ? GDK_MOD1_MASK : 0;
    gtk_widget_add_accelerator(item, "activate", group, key, static_cast<GdkModifierType>(modifiers),
                               GTK_ACCEL_VISIBLE);
}

// The data's lifetime is tied to the signal connection, so neither the caller nor the window frees
// it.
GtkWidget* new_item(GtkApp& app, GtkWindow* window, const char* text, ItemData* data) {
    auto* item = gtk_menu_item_new_with_label(text);
    g_signal_connect_data(item, "activate", G_CALLBACK(activated), data,
                          [](gpointer p, GClosure*) { delete static_cast<ItemData*>(p); }, GConnectFlags{});
    (void)app;
    (void)window;
    return item;
}

} // namespace

// One accelerator group serves every submenu of this window. The window keeps its own reference,
// so the local one is dropped at once.
GtkWidget* build_menu_bar(GtkApp& app, GtkWindow* window, const Menu& menu) {
    auto* group = gtk_accel_group_new();
    gtk_window_add_accel_group(window, group);
    g_object_unref(group);
    auto* bar = gtk_menu_bar_new();
    for (const auto& submenu : menu.submenus) {
        auto* top = gtk_menu_item_new_with_label(submenu.title.c_str());
        auto* items = gtk_menu_new();
        // Ties the group to the submenu as well, so the submenu's items show their shortcuts.
        gtk_menu_set_accel_group(GTK_MENU(items), group);
        for (const auto& entry : submenu.items) {
            // Each entry is a separator, a custom item or a predefined item; the last branch
            // handles the predefined case.
            if (std::holds_alternative<Separator>(entry)) {
                gtk_menu_shell_append(GTK_MENU_SHELL(items), gtk_separator_menu_item_new());
            } else if (const auto* custom = std::get_if<CustomItem>(&entry)) {
                auto* item = new_item(app, window, custom->text.c_str(), new ItemData{&app, window, custom->id, {}});
                // A disabled custom item is still built, with its shortcut, but it is shown as
                // insensitive.
                gtk_widget_set_sensitive(item, custom->enabled ? TRUE : FALSE);
                if (custom->accelerator) {
                    add_accelerator(item, group, *custom->accelerator);
                }
                gtk_menu_shell_append(GTK_MENU_SHELL(items), item);
            } else {
                auto predefined = std::get<PredefinedItem>(entry);
                // Declared inside the loop, so it outlives the use of `look.text` in new_item
                // below.
                std::string about;
                auto look = look_of(predefined, app.product_name(), about);
                auto* item = new_item(app, window, look.text, new ItemData{&app, window, {}, predefined});
                if (look.accelerator != nullptr) {
                    add_accelerator(item, group, look.accelerator);
                }
                gtk_menu_shell_append(GTK_MENU_SHELL(items), item);
            }
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), items);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    // Only the bar is returned for the caller to place; the shortcuts already work through the
    // group added to the window.
    return bar;
}

} // namespace kivo::webshell::gtk
