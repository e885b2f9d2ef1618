// A real GTK and WebKitGTK window on an X server of its own: keys reach the page before the
// application menu's shortcuts, and the window's urgency hint as the window manager sees it.

#include "lib/menu.hpp"
#include "support/own_display.hpp"
#include "support/single_page_config.hpp"
#include "webshell/builder.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

// Xlib last: its macros (None, Bool, Status...) clash with names of the headers above.
#include <gtk/gtk.h>
#include <gdk/gdkx.h>

// The JavaScript engine and D-Bus keep a few allocations of their own until the process ends;
// they are theirs, not this program's.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libjavascriptcoregtk-4.1.so\nleak:libdbus-1.so\n";
}

namespace kivo {
namespace {

// One X server for the whole test process, started before GTK opens the display.
test::OwnDisplay& own_display() {
    static test::OwnDisplay display;
    return display;
}

// Records the shortcut keys the page sees (outside its text field); with "?consommer" in its
// address it consumes them, as an editor that handles undo, the clipboard or find-and-replace
// itself does.
const char* const PAGE = R"(<!doctype html><html><head><title>essai</title></head><body>
<input id="champ"><script>
const consume = location.search.includes('consommer');
const keys = [];
document.addEventListener('keydown', (e) => {
  if ((!e.ctrlKey && e.key !== 'F11') || e.key === 'Control' || e.key === 'Shift' || e.target.id === 'champ') return;
  keys.push((e.ctrlKey ? 'ctrl+' : '') + (e.shiftKey ? 'shift+' : '') + e.key.toLowerCase());
  if (consume) e.preventDefault();
  document.title = 'touches:' + JSON.stringify(keys);
});
document.title = 'pret';
</script></body></html>)";

// Window-manager requests of this process (iconify, full screen): with no window manager on the
// display, they are client messages to the root window, which this filter sees.
GdkFilterReturn record_wm_request(GdkXEvent* xevent, GdkEvent*, gpointer data) noexcept {
    const auto* event = static_cast<XEvent*>(xevent);
    if (event->type == ClientMessage) {
        auto* requests = static_cast<std::vector<std::string>*>(data);
        const std::string type = gdk_x11_get_xatom_name(event->xclient.message_type);
        if (type == "WM_CHANGE_STATE" || type == "_NET_WM_STATE") {
            requests->push_back("wm:" + type);
        }
    }
    return GDK_FILTER_CONTINUE;
}

void xdotool(const std::string& arguments) {
    const std::string command = "xdotool " + arguments;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class GtkWindow : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(own_display().ready()); }

    void TearDown() override {
        if (m_filtering) {
            gdk_window_remove_filter(nullptr, record_wm_request, &effects);
        }
    }

    // A window with the application menu showing the test page at the query.
    void open(const std::string& query) {
        webshell::Builder builder;
        builder.menu(build_app_menu);
        builder.on_menu_event([this](webshell::App&, const std::string& id) { effects.push_back("menu:" + id); });
        auto built = webshell::build_application(std::move(builder), test::single_page_shell_config(PAGE));
        ASSERT_TRUE(built) << built.error();
        runner = std::move(*built);

        auto* root = gdk_get_default_root_window();
        gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_SUBSTRUCTURE_MASK));
        gdk_window_add_filter(nullptr, record_wm_request, &effects);
        m_filtering = true;

        webshell::WindowOptions options;
        options.label = "local";
        options.url = "kivo-app://localhost/index.html" + query;
        options.inner_size = webshell::LogicalSize{640, 480};
        options.hooks.title_changed = [this](const std::string& text) { title = text; };
        auto created = runner->app().create_window(options);
        ASSERT_TRUE(created) << created.error();
        window = *created;
        window->on_window_event([this](const webshell::WindowEvent& event) {
            if (event.kind == webshell::WindowEventKind::CloseRequested) {
                effects.push_back("close");
                event.prevent_close();
            }
        });
        ASSERT_TRUE(pump([&] { return title == "pret"; })) << title;
        ASSERT_TRUE(window->set_focus());
        ASSERT_TRUE(pump([&] { return window->is_focused().value_or(false); }));
        settle();
        effects.clear();
    }

    template <typename Done>
    bool pump(Done done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline && !done()) {
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return done();
    }

    void settle() {
        pump([] { return false; }, std::chrono::milliseconds(300));
    }

    // The keys the page saw, in order.
    std::vector<std::string> page_keys() const {
        if (!title.starts_with("touches:")) {
            return {};
        }
        return nlohmann::json::parse(title.substr(8)).get<std::vector<std::string>>();
    }

    std::unique_ptr<webshell::Runner> runner;
    std::shared_ptr<webshell::Window> window;
    std::string title;
    // Menu items run, window-manager requests and close requests, in order.
    std::vector<std::string> effects;

private:
    bool m_filtering = false;
};

// Undo, redo, select-all, the clipboard, find-and-replace and the zoom keys belong to an editor
// page that handles them: the menu's shortcuts for the same keys stay silent.
TEST_F(GtkWindow, KeysThePageConsumesReachItAndRunNoShortcut) {
    open("?consommer");
    const std::vector<std::string> keys{"ctrl+z", "ctrl+shift+z", "ctrl+a",     "ctrl+c",     "ctrl+v",
                                        "ctrl+h", "ctrl+m",       "ctrl+0",     "ctrl+equal", "ctrl+minus"};
    const std::vector<std::string> seen{"ctrl+z", "ctrl+shift+z", "ctrl+a", "ctrl+c", "ctrl+v",
                                        "ctrl+h", "ctrl+m",       "ctrl+0", "ctrl+=", "ctrl+-"};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(keys[i]);
        xdotool("key " + keys[i]);
        EXPECT_TRUE(pump([&] { return page_keys().size() > i; }, std::chrono::seconds(5))) << title;
    }
    settle();
    EXPECT_EQ(page_keys(), seen);
    EXPECT_EQ(effects, std::vector<std::string>{});
}

// A key the page leaves alone goes on to the window's shortcuts, after the page saw it.
TEST_F(GtkWindow, KeysThePageLeavesRunTheMenuShortcut) {
    open("");
    struct Case {
        const char* key;
        const char* seen;
        const char* effect;
    };
    const Case cases[] = {
        {"ctrl+0", "ctrl+0", "menu:zoom-reset"},
        {"ctrl+equal", "ctrl+=", "menu:zoom-in"},
        {"ctrl+minus", "ctrl+-", "menu:zoom-out"},
        {"ctrl+q", "ctrl+q", "menu:quit"},
        {"ctrl+h", "ctrl+h", "wm:WM_CHANGE_STATE"},
        {"ctrl+m", "ctrl+m", "wm:WM_CHANGE_STATE"},
        {"F11", "f11", "wm:_NET_WM_STATE"},
        {"ctrl+w", "ctrl+w", "close"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        effects.clear();
        const auto before = page_keys().size();
        xdotool(std::string("key ") + c.key);
        EXPECT_TRUE(pump([&] { return page_keys().size() > before && !effects.empty(); }, std::chrono::seconds(5)));
        settle();
        EXPECT_EQ(page_keys().size(), before + 1);
        EXPECT_EQ(page_keys().empty() ? "" : page_keys().back(), c.seen);
        EXPECT_EQ(effects, std::vector<std::string>{c.effect});
    }
}

// The editing keys of an ordinary text field still work once the page has them first.
TEST_F(GtkWindow, TextFieldUndoCopyAndPasteStillWork) {
    open("");
    ASSERT_TRUE(window->eval("document.getElementById('champ').focus();"));
    int reads = 0;
    // The field's value, read through the title (numbered, so that every read changes it).
    auto value = [&] {
        const std::string mark = "valeur" + std::to_string(++reads) + ":";
        EXPECT_TRUE(window->eval("document.title = '" + mark + "' + document.getElementById('champ').value;"));
        EXPECT_TRUE(pump([&] { return title.starts_with(mark); })) << title;
        return title.starts_with(mark) ? title.substr(mark.size()) : std::string("?");
    };
    xdotool("type abc");
    EXPECT_TRUE(pump([&] { return value() == "abc"; }, std::chrono::seconds(5)));
    const std::pair<const char*, const char*> steps[] = {
        {"ctrl+a ctrl+c End ctrl+v", "abcabc"},
        {"ctrl+z", "abc"},
        {"ctrl+shift+z", "abcabc"},
    };
    for (const auto& [keys, expected] : steps) {
        SCOPED_TRACE(keys);
        xdotool(std::string("key ") + keys);
        EXPECT_TRUE(pump([&] { return value() == expected; }, std::chrono::seconds(5))) << value();
    }
    EXPECT_EQ(effects, std::vector<std::string>{});
}

} // namespace
} // namespace kivo
