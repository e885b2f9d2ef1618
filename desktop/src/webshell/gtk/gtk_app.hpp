#pragma once
// The window shell on GTK 3 and WebKitGTK 4.1: the application and its event loop.
// Main thread unless a method says otherwise.

#include "os/system.hpp"
#include "webshell/builder.hpp"
#include "webshell/exit_holds.hpp"
#include "webshell/gtk/glib_ptr.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

namespace kivo::webshell::gtk {

class GtkShellWindow;

class GtkApp final : public App, public Runner {
public:
    GtkApp(Builder builder, ShellConfig config);
    ~GtkApp() override;

    // The build step: what components do before the shell starts (a second start ends there),
    // then toolkit, web context and schemes, menu, components in order.
    [[nodiscard]] std::expected<void, std::string> build();

    // App
    [[nodiscard]] const std::vector<std::shared_ptr<Component>>& components() const override {
        return m_builder.components();
    }
    [[nodiscard]] const std::string& product_name() const override { return m_config.product_name; }
    [[nodiscard]] const std::string& version() const override { return m_config.version; }
    [[nodiscard]] const std::string& identifier() const override { return m_config.identifier; }
    [[nodiscard]] std::expected<std::shared_ptr<Window>, std::string> create_window(WindowOptions options) override;
    [[nodiscard]] std::shared_ptr<Window> window(const std::string& label) const override;
    [[nodiscard]] std::vector<std::shared_ptr<Window>> windows() const override;
    std::uint64_t listen(const std::string& event, EventHandler handler) override;
    void unlisten(std::uint64_t id) override;
    void emit(const std::string& event, const std::string& payload) override;
    [[nodiscard]] std::expected<std::string, std::string> folder(Folder which) const override;
    [[nodiscard]] std::shared_ptr<Dialogs> dialogs() const override { return m_dialogs; }
    void exit(int code) override;
    void restart() override;
    [[nodiscard]] std::shared_ptr<void> hold_exit(ExitAbandon abandon) override;
    void post(std::function<void()> work) override;
    [[nodiscard]] bool on_main_thread() const override;

    // Runner
    [[nodiscard]] App& app() override { return *this; }
    [[noreturn]] void run() override;

    // For the windows.
    [[nodiscard]] const ShellConfig& config() const { return m_config; }
    [[nodiscard]] WebKitWebContext* web_context() const { return m_context.get(); }
    // The view whose web process was started during the build, once: the first window's view
    // joins that process. Null afterwards.
    [[nodiscard]] ObjectRef<WebKitWebView> take_started_view() { return std::exchange(m_started_view, {}); }
    [[nodiscard]] const Menu& menu() const { return m_menu; }
    // Put into every frame of every window: blobs sent to the shell's schemes go as bytes.
    [[nodiscard]] const std::string& blob_body_script() const { return m_blob_body_script; }
    void menu_item_activated(const std::string& id);
    void window_destroyed(const std::string& label);
    [[nodiscard]] GtkShellWindow* window_of_view(WebKitWebView* view) const;
    [[nodiscard]] const CommandHandler& command_handler() const { return m_builder.commands(); }
    // A window's web process runs without the navigation guard: no page may run so. The windows
    // are hidden, the user is told, and the program ends with code 1. Returns only when called
    // again while the message is shown.
    void navigation_guard_missing();
    // Whether windows may show: once the navigation guard is known to run in the web process
    // started during the build. Until then a window asked to show waits, so that a start without
    // the guard shows nothing but its message.
    [[nodiscard]] bool windows_may_show() const { return m_guard_known; }
    // The guard of the web process started during the build answered (or that process could not
    // tell): the windows held back show.
    void guard_known();
    // The windows held back show, once; `why` is said in the diagnostics.
    void show_held_windows(const char* why);
    // That process did not answer within GUARD_ANSWER_WAIT_SECONDS.
    static gboolean guard_wait_over(gpointer data) noexcept;
    // Page listeners: the windows whose pages listen to an event.
    void listen_from_page(const std::string& label, const std::string& event) override;
    void unlisten_from_page(const std::string& label, const std::string& event) override;

private:
    // The build step after the components' preparation.
    [[nodiscard]] std::expected<void, std::string> build_shell();
    void register_schemes();
    // The French sentence of a failed start, in a message box of the program.
    void show_start_failure(const std::string& sentence);
    // A message box with the product's name as its title; returns once the user closed it, or the
    // system asked the program to end.
    void run_message_box(const std::string& sentence, GtkMessageType type);
    // The system's requests to end the program go to the application's handler.
    void watch_end_requests();
    static gboolean end_requested(gpointer data) noexcept;
    // Tells the user what the end gave up (saves that could not land), once.
    void tell_lost_work();
    void start_first_web_process();
    static void started_process_guard_answered(GObject* source, GAsyncResult* result, gpointer data) noexcept;
    [[noreturn]] void end_process(int code);
    // Before the process ends: lets the work that holds the end finish, for a while.
    void let_work_in_flight_end();

    Builder m_builder;
    ShellConfig m_config;
    std::thread::id m_main_thread;
    std::unique_ptr<os::System> m_system;
    ObjectRef<WebKitWebContext> m_context;
    ObjectRef<WebKitWebView> m_started_view;
    Menu m_menu;
    // Windows in creation order.
    std::vector<std::shared_ptr<GtkShellWindow>> m_windows;
    std::map<std::uint64_t, std::pair<std::string, EventHandler>> m_listeners;
    std::uint64_t m_next_listener = 1;
    // Event name to the labels of the windows whose pages listen to it.
    std::map<std::string, std::set<std::string>> m_page_listeners;
    int m_exit_code = 0;
    bool m_ending = false;
    // The process is past its event loop and ending: what the system asks changes nothing more.
    bool m_finishing = false;
    // The system asked the program to end: nothing waits for the user any more.
    bool m_end_requested = false;
    // The message box shown now, if any.
    GtkWidget* m_message_box = nullptr;
    // The sources that hear the system's requests to end, removed with this object.
    std::vector<guint> m_end_request_sources;
    bool m_ready = false;
    bool m_guard_missing = false;
    bool m_guard_known = false;
    // The view of the web process started during the build, until its guard has answered.
    ObjectRef<WebKitWebView> m_guard_probe;
    // How long windows wait for that answer before they show all the same, and the wait's source.
    static constexpr guint GUARD_ANSWER_WAIT_SECONDS = 10;
    guint m_guard_wait = 0;
    SignalConnection m_download_started;
    std::string m_blob_body_script;
    std::shared_ptr<Dialogs> m_dialogs;
    ExitHolds m_exit_holds;
};

} // namespace kivo::webshell::gtk
