// A real GTK and WebKitGTK window on an X server of its own: keys reach the page before the
// application menu's shortcuts, and the window's urgency hint as the window manager sees it.

#include "app/menu.hpp"
#include "local/close_guards.hpp"
#include "platform/popups.hpp"
#include "support/main_loop.hpp"
#include "support/own_display.hpp"
#include "support/single_page_config.hpp"
#include "webshell/builder.hpp"
#include "webshell/gtk/gtk_window.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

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

// What the window manager sees of a window's WM_HINTS: `xprop -spy` prints the property at start
// and at every change, one block per write.
class HintsSpy {
public:
    explicit HintsSpy(const std::string& window_name) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        std::vector<char*> argv{const_cast<char*>("xprop"), const_cast<char*>("-spy"), const_cast<char*>("-name"),
                                const_cast<char*>(window_name.c_str()), const_cast<char*>("WM_HINTS"), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        if (::posix_spawnp(&m_pid, "xprop", &actions, nullptr, argv.data(), environ) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        m_output = fds[0];
        ::fcntl(m_output, F_SETFL, O_NONBLOCK);
    }

    ~HintsSpy() {
        ::close(m_output);
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    // Each write of the property seen so far: whether it carried the urgency hint.
    std::vector<bool> writes() {
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(m_output, buffer, sizeof buffer)) > 0) {
            m_text.append(buffer, static_cast<std::size_t>(got));
        }
        std::vector<bool> writes;
        for (std::size_t at = m_text.find("WM_HINTS("); at != std::string::npos;) {
            const auto next = m_text.find("WM_HINTS(", at + 1);
            const auto block = m_text.substr(at, next == std::string::npos ? std::string::npos : next - at);
            writes.push_back(block.find("urgency hint bit is set") != std::string::npos);
            at = next;
        }
        return writes;
    }

private:
    pid_t m_pid = -1;
    int m_output = -1;
    std::string m_text;
};

class GtkWindow : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(own_display().ready()); }

    void TearDown() override {
        if (m_filtering) {
            gdk_window_remove_filter(nullptr, record_wm_request, &effects);
        }
    }

    // A window with the application menu showing the test page at the query, with the focus.
    void open(const std::string& query) {
        webshell::Builder builder;
        builder.menu(build_app_menu);
        builder.on_menu_event([this](webshell::App&, const std::string& id) { effects.push_back("menu:" + id); });
        builder.manage(std::make_shared<Files>("/nonexistent/fichiers.json", std::vector<FileEntry>{}));
        auto built = webshell::build_application(std::move(builder), test::single_page_shell_config(PAGE));
        ASSERT_TRUE(built) << built.error();
        runner = std::move(*built);

        auto* root = gdk_get_default_root_window();
        gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_SUBSTRUCTURE_MASK));
        gdk_window_add_filter(nullptr, record_wm_request, &effects);
        m_filtering = true;

        webshell::WindowOptions options;
        options.label = "local";
        options.title = "Essai";
        options.url = "kivo-app://localhost/index.html" + query;
        options.inner_size = webshell::LogicalSize{640, 480};
        options.hooks.title_changed = [this](const std::string& text) { title = text; };
        auto created = runner->app().create_window(options);
        ASSERT_TRUE(created) << created.error();
        window = *created;
        window->on_window_event([this](const webshell::WindowEvent& event) {
            if (event.kind == webshell::WindowEventKind::CloseRequested) {
                effects.push_back("close");
                if (keep_open) {
                    event.prevent_close();
                }
            }
        });
        ASSERT_TRUE(test::pump_main_loop([&] { return title == "pret"; })) << title;
        ASSERT_TRUE(window->set_focus());
        ASSERT_TRUE(test::pump_main_loop([&] { return window->is_focused().value_or(false); }));
        settle();
        effects.clear();
    }

    void settle() {
        test::pump_main_loop([] { return false; }, std::chrono::milliseconds(300));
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
    // Whether the test's own handler prevents every close.
    bool keep_open = true;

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
        EXPECT_TRUE(test::pump_main_loop([&] { return page_keys().size() > i; }, std::chrono::seconds(5))) << title;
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
        EXPECT_TRUE(test::pump_main_loop([&] { return page_keys().size() > before && !effects.empty(); }, std::chrono::seconds(5)));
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
        EXPECT_TRUE(test::pump_main_loop([&] { return title.starts_with(mark); })) << title;
        return title.starts_with(mark) ? title.substr(mark.size()) : std::string("?");
    };
    xdotool("type abc");
    EXPECT_TRUE(test::pump_main_loop([&] { return value() == "abc"; }, std::chrono::seconds(5)));
    const std::pair<const char*, const char*> steps[] = {
        {"ctrl+a ctrl+c End ctrl+v", "abcabc"},
        {"ctrl+z", "abc"},
        {"ctrl+shift+z", "abcabc"},
    };
    for (const auto& [keys, expected] : steps) {
        SCOPED_TRACE(keys);
        xdotool(std::string("key ") + keys);
        EXPECT_TRUE(test::pump_main_loop([&] { return value() == expected; }, std::chrono::seconds(5))) << value();
    }
    EXPECT_EQ(effects, std::vector<std::string>{});
}

// Each request for attention reaches the window manager, also one made while the hint of an earlier
// one is still set; bringing the window forward clears it.
TEST_F(GtkWindow, EveryAttentionRequestSetsTheUrgencyHintAnew) {
    open("");
    webshell::WindowOptions options;
    options.label = "popup-1";
    options.title = "Autre";
    options.url = "kivo-app://localhost/index.html";
    options.inner_size = webshell::LogicalSize{320, 240};
    auto other = runner->app().create_window(options);
    ASSERT_TRUE(other) << other.error();
    auto focus = [&](webshell::Window& target) {
        ASSERT_TRUE(target.set_focus());
        ASSERT_TRUE(test::pump_main_loop([&] { return target.is_focused().value_or(false); }));
    };
    focus(**other);

    HintsSpy spy("Essai");
    ASSERT_TRUE(test::pump_main_loop([&] { return spy.writes().size() == 1; }));
    EXPECT_EQ(spy.writes(), std::vector<bool>{false});
    // Runs the step, waits for the property's next write and answers whether it carries the hint;
    // nothing when the window manager sees no write.
    auto write_after = [&](const std::function<void()>& step) -> std::optional<bool> {
        settle();
        const auto before = spy.writes().size();
        step();
        if (!test::pump_main_loop([&] { return spy.writes().size() > before; }, std::chrono::seconds(5))) {
            return std::nullopt;
        }
        settle();
        return spy.writes().back();
    };
    auto request = [&](std::optional<webshell::AttentionKind> kind) {
        return [&window = window, kind] { ASSERT_TRUE(window->request_user_attention(kind)); };
    };

    EXPECT_EQ(write_after(request(webshell::AttentionKind::Informational)), true);
    EXPECT_EQ(write_after(request(webshell::AttentionKind::Critical)), true) << "a second request while the hint is set";
    EXPECT_EQ(write_after([&] { focus(*window); }), false) << "the window has the focus";
    focus(**other);
    EXPECT_EQ(write_after(request(webshell::AttentionKind::Critical)), true) << "a request after the focus";
    EXPECT_EQ(write_after(request(std::nullopt)), false) << "withdrawn";
}

void end_web_process(webshell::Window& window) {
    webkit_web_view_terminate_web_process(static_cast<webshell::gtk::GtkShellWindow&>(window).view());
}

// A window whose page reported unsaved changes asks the page before it closes. Once the page's
// web process has ended nothing can answer: the guard goes, a script is refused, the close closes.
TEST_F(GtkWindow, AGuardedWindowWhosePageStoppedCloses) {
    open("");
    keep_open = false;
    auto files = runner->app().state<Files>();
    watch_guarded_close(runner->app(), window);
    set_close_guard(*files, "local", true);
    ASSERT_TRUE(window->close());
    settle();
    ASSERT_TRUE(window->exists()) << "the live page is asked first";

    end_web_process(*window);
    EXPECT_TRUE(test::pump_main_loop([&] { return title == "La page s’est arrêtée"; })) << title;
    EXPECT_FALSE(is_close_guarded(*files, "local"));
    auto evaluated = window->eval("document.title = 'vivant';");
    ASSERT_FALSE(evaluated);
    EXPECT_EQ(evaluated.error(), "La page de cette fenêtre s’est arrêtée.");
    ASSERT_TRUE(window->close());
    EXPECT_TRUE(test::pump_main_loop([&] { return !window->exists(); }));
}

// The page area tells, in French, that the page stopped; its button loads the page again, which
// then runs scripts as before.
TEST_F(GtkWindow, AStoppedPageSaysSoAndItsButtonReloadsIt) {
    open("");
    end_web_process(*window);
    ASSERT_TRUE(test::pump_main_loop([&] { return title == "La page s’est arrêtée"; })) << title;

    std::optional<std::string> source;
    auto* resource = webkit_web_view_get_main_resource(static_cast<webshell::gtk::GtkShellWindow&>(*window).view());
    ASSERT_NE(resource, nullptr);
    webkit_web_resource_get_data(
        resource, nullptr,
        [](GObject* object, GAsyncResult* result, gpointer data) {
            gsize length = 0;
            guchar* bytes = webkit_web_resource_get_data_finish(WEBKIT_WEB_RESOURCE(object), result, &length, nullptr);
            *static_cast<std::optional<std::string>*>(data) = std::string(reinterpret_cast<char*>(bytes), length);
            g_free(bytes);
        },
        &source);
    ASSERT_TRUE(test::pump_main_loop([&] { return source.has_value(); }));
    EXPECT_NE(source->find("Le contenu de cette fenêtre a cessé de fonctionner."), std::string::npos) << *source;
    EXPECT_NE(source->find(">Recharger la page</button>"), std::string::npos) << *source;

    // The button has the focus.
    xdotool("key Return");
    ASSERT_TRUE(test::pump_main_loop([&] { return title == "pret"; })) << title;
    ASSERT_TRUE(window->eval("document.title = 'vivant';"));
    EXPECT_TRUE(test::pump_main_loop([&] { return title == "vivant"; })) << title;

    // The menu's reload, too, loads a stopped page again.
    end_web_process(*window);
    ASSERT_TRUE(test::pump_main_loop([&] { return title == "La page s\u2019est arr\u00eat\u00e9e"; })) << title;
    reload_page(window);
    EXPECT_TRUE(test::pump_main_loop([&] { return title == "pret"; })) << title;
}

} // namespace
} // namespace kivo
