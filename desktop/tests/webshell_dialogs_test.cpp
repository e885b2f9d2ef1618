// The GTK file dialogs in a real toolkit under the X server of the test run, asked from a worker
// thread as the file service asks them, and the shell's posting of work to the main thread.

#include "webshell/builder.hpp"
#include "webshell/gtk/gtk_dialogs.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "support/main_loop.hpp"
#include "support/temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace kivo::webshell {
namespace {

ShellConfig test_config() {
    ShellConfig config;
    config.product_name = "KIVO Vuvedud";
    config.version = "0.2.4";
    config.identifier = "org.kivo.vuvedud.desktop";
    config.shell_version = "0.1.0";
    return config;
}

App& application() {
    static auto runner = [] {
        // No desktop portal: the dialog is GTK's own, inside this process.
        g_setenv("GTK_USE_PORTAL", "0", TRUE);
        auto built = build_application(Builder(), test_config());
        EXPECT_TRUE(built) << (built ? "" : built.error());
        return std::move(*built);
    }();
    return runner->app();
}

// The dialog's answer, once the loop has delivered it. A dialog that did not answer is cancelled,
// so that the waiting thread ends and the test fails instead of hanging.
std::optional<std::string> answer_of(std::future<std::optional<std::string>>& chosen);

// The file chooser dialog that GtkFileChooserNative shows in this process.
GtkWidget* chooser_dialog() {
    GtkWidget* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
        auto* widget = GTK_WIDGET(item->data);
        if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_visible(widget)) {
            found = widget;
        }
    }
    g_list_free(toplevels);
    return found;
}

std::optional<std::string> answer_of(std::future<std::optional<std::string>>& chosen) {
    auto ready = [&] { return chosen.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    if (!test::pump_main_loop(ready)) {
        ADD_FAILURE() << "the dialog did not answer";
        if (GtkWidget* dialog = chooser_dialog()) {
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        }
        (void)test::pump_main_loop(ready);
        return "(no answer)";
    }
    return chosen.get();
}

std::vector<std::pair<std::string, bool>> filter_names(GtkFileChooser* chooser, const char* probe) {
    std::vector<std::pair<std::string, bool>> names;
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    for (GSList* item = filters; item != nullptr; item = item->next) {
        auto* filter = GTK_FILE_FILTER(item->data);
        GtkFileFilterInfo info{};
        info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
        info.display_name = probe;
        names.emplace_back(gtk_file_filter_get_name(filter), gtk_file_filter_filter(filter, &info));
    }
    g_slist_free(filters);
    return names;
}

TEST(GtkShellPost, WorkPostedFromAWorkerRunsOnTheMainThreadWhileTheLoopIsIdle) {
    App& app = application();
    std::atomic<bool> ran{false};
    std::atomic<bool> on_main{false};
    std::thread([&] {
        app.post([&] {
            on_main = app.on_main_thread();
            ran = true;
        });
    }).join();
    // Nobody iterated the loop yet: the work waits for it.
    EXPECT_FALSE(ran.load());
    ASSERT_TRUE(test::pump_main_loop([&] { return ran.load(); }));
    EXPECT_TRUE(on_main.load());
}

TEST(GtkDialogs, ExtensionPatternsMatchEveryLetterCase) {
    EXPECT_EQ(gtk::extension_pattern("xlsx"), "*.[xX][lL][sS][xX]");
    EXPECT_EQ(gtk::extension_pattern("7z"), "*.7[zZ]");
}

TEST(GtkDialogs, OpenDialogFromAWorkerWithItsFilter) {
    App& app = application();
    test::TempDir dir;
    auto document = dir.write("Budget.XLSX", "x");
    OpenDialogOptions options;
    options.title = "Ouvrir";
    options.filters.push_back({"Documents", {"xlsx", "csv"}});
    auto chosen = std::async(std::launch::async, [&] { return choose_file_to_open(app, options); });

    ASSERT_TRUE(test::pump_main_loop([] { return chooser_dialog() != nullptr; }));
    GtkWidget* dialog = chooser_dialog();
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Ouvrir");
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
    EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
    EXPECT_EQ(filter_names(chooser, "Budget.XLSX"), (std::vector<std::pair<std::string, bool>>{{"Documents", true}}));
    EXPECT_EQ(filter_names(chooser, "notes.txt"), (std::vector<std::pair<std::string, bool>>{{"Documents", false}}));

    // The chooser loads the folder before the file is selected, and only answers with a selection.
    EXPECT_TRUE(gtk_file_chooser_set_filename(chooser, document.c_str()));
    EXPECT_TRUE(test::pump_main_loop([&] {
        g_autofree char* selected = gtk_file_chooser_get_filename(chooser);
        return selected != nullptr && document == selected;
    }));
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    EXPECT_EQ(answer_of(chosen), document.string());
}

TEST(GtkDialogs, SaveDialogSuggestsTheNameInTheStartFolderAndCancels) {
    App& app = application();
    test::TempDir dir;
    SaveDialogOptions options;
    options.title = "Enregistrer sous";
    options.suggested_name = "rapport.xlsx";
    options.filters.push_back({"XLSX", {"xlsx"}});
    options.start_folder = dir.path().string();
    auto chosen = std::async(std::launch::async, [&] { return choose_file_to_save(app, options); });

    ASSERT_TRUE(test::pump_main_loop([] { return chooser_dialog() != nullptr; }));
    GtkWidget* dialog = chooser_dialog();
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Enregistrer sous");
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
    EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(chooser));
    g_autofree char* name = gtk_file_chooser_get_current_name(chooser);
    EXPECT_STREQ(name, "rapport.xlsx");
    ASSERT_TRUE(test::pump_main_loop([&] {
        g_autofree char* folder = gtk_file_chooser_get_current_folder(chooser);
        return folder != nullptr && dir.path() == folder;
    }));
    EXPECT_EQ(filter_names(chooser, "a.xlsx"), (std::vector<std::pair<std::string, bool>>{{"XLSX", true}}));

    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    EXPECT_EQ(answer_of(chosen), std::nullopt);
}

} // namespace
} // namespace kivo::webshell
