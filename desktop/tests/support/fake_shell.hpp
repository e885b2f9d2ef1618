#pragma once
// An in-memory window shell for tests of the application logic. It runs a main thread of its own:
// work posted to the main thread runs there, later, never inline on the poster's thread. It records
// windows, their scripts, navigations and events.

#include "support/fake_dialogs.hpp"
#include "webshell/builder.hpp"
#include "webshell/exit_holds.hpp"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <thread>

namespace kivo::test {

class FakeShell;

class FakeWindow final : public webshell::Window {
public:
    FakeWindow(FakeShell& shell, webshell::WindowOptions options);

    [[nodiscard]] const std::string& label() const override { return m_options.label; }
    [[nodiscard]] bool exists() const override { return m_exists; }

    [[nodiscard]] std::expected<void, std::string> show() override;
    [[nodiscard]] std::expected<void, std::string> hide() override;
    [[nodiscard]] std::expected<void, std::string> set_focus() override;
    [[nodiscard]] std::expected<void, std::string> unminimize() override;
    [[nodiscard]] std::expected<void, std::string> set_title(const std::string& title) override;
    [[nodiscard]] std::expected<void, std::string> destroy() override;
    [[nodiscard]] std::expected<void, std::string> close() override;
    [[nodiscard]] std::expected<std::string, std::string> title() const override;
    [[nodiscard]] std::expected<bool, std::string> is_visible() const override;
    [[nodiscard]] std::expected<bool, std::string> is_focused() const override;
    [[nodiscard]] std::expected<bool, std::string> is_maximized() const override;
    [[nodiscard]] std::expected<bool, std::string> is_minimized() const override;
    [[nodiscard]] std::expected<bool, std::string> is_fullscreen() const override;
    [[nodiscard]] std::expected<webshell::PhysicalSize, std::string> inner_size() const override;
    [[nodiscard]] std::expected<webshell::PhysicalSize, std::string> outer_size() const override;
    [[nodiscard]] std::expected<webshell::PhysicalPosition, std::string> outer_position() const override;
    [[nodiscard]] std::expected<double, std::string> scale_factor() const override;
    [[nodiscard]] std::expected<std::string, std::string> url() const override;
    [[nodiscard]] std::expected<void, std::string> navigate(const std::string& url) override;
    [[nodiscard]] std::expected<void, std::string> leave_for(const std::string& url) override;
    [[nodiscard]] std::expected<void, std::string> eval(const std::string& script) override;
    [[nodiscard]] std::expected<void, std::string> set_zoom(double factor) override;
    [[nodiscard]] std::expected<void, std::string> set_badge_count(std::optional<std::int64_t> count) override;
    [[nodiscard]] std::expected<void, std::string> request_user_attention(
        std::optional<webshell::AttentionKind> kind) override;
    void on_window_event(webshell::WindowEventHandler handler) override;
    std::function<void()> ask(webshell::Question question, std::function<void(bool accepted)> answer) override;

    // What the test sees.
    [[nodiscard]] const webshell::WindowOptions& options() const { return m_options; }
    [[nodiscard]] const std::vector<std::string>& scripts() const { return m_scripts; }
    [[nodiscard]] const std::vector<std::string>& navigations() const { return m_navigations; }
    // Every operation called, in order ("show", "hide", "set_focus", "unminimize", "eval", ...).
    [[nodiscard]] const std::vector<std::string>& operations() const { return m_operations; }
    [[nodiscard]] bool visible() const { return m_visible; }
    [[nodiscard]] double zoom() const { return m_zoom; }
    void set_minimized(bool minimized) { m_minimized = minimized; }
    void set_maximized(bool maximized) { m_maximized = maximized; }
    // The inner size in physical pixels and the scale factor the window reports from now on.
    void set_geometry(webshell::PhysicalSize inner, double scale) {
        m_inner = inner;
        m_scale = scale;
    }
    // The questions asked in the window, in order.
    [[nodiscard]] const std::vector<webshell::Question>& questions() const { return m_questions; }
    // The user answers the oldest question still on screen; false when none is. Main thread of
    // the shell.
    bool answer_question(bool accepted);
    // The page's web process stops answering the engine. Main thread of the shell.
    void stop_responding();
    // Makes the next operations of the given name fail with the sentence.
    void fail(const std::string& operation, const std::string& sentence) { m_failures[operation] = sentence; }

    // The user asks to close the window: handlers see the request; unless one prevents it the
    // window is destroyed. Answers whether it closed. Main thread of the shell.
    bool user_close();
    // The page itself (top level) asks to go somewhere: the navigation hook answers, and the
    // effect of a refusal runs, as the real shell does for a top-level navigation.
    [[nodiscard]] webshell::NavigationVerdict page_navigates(const std::string& url);

private:
    std::expected<void, std::string> step(const std::string& operation);
    void dispatch(const webshell::WindowEvent& event);

    FakeShell& m_shell;
    webshell::WindowOptions m_options;
    bool m_exists = true;
    bool m_visible;
    bool m_focused = false;
    bool m_minimized = false;
    bool m_maximized;
    double m_zoom = 1.0;
    std::optional<webshell::PhysicalSize> m_inner;
    double m_scale = 1.0;
    std::string m_title;
    std::string m_url;
    std::vector<std::string> m_scripts;
    std::vector<std::string> m_navigations;
    std::vector<std::string> m_operations;
    std::vector<webshell::WindowEventHandler> m_handlers;
    std::map<std::string, std::string> m_failures;
    std::vector<webshell::Question> m_questions;
    // The answers of the questions asked, oldest first; an empty one was answered or dismissed.
    std::deque<std::shared_ptr<std::function<void(bool)>>> m_question_answers;
};

class FakeShell final : public webshell::App {
public:
    // Folders resolve below the root: AppData is root/"data-home", Resources root/"resources", ...
    explicit FakeShell(std::filesystem::path root, std::string identifier = "org.kivo.vuvedud.desktop");
    ~FakeShell() override;

    // Takes what the builder registered (states, menu, listeners, command handler, setup hook),
    // builds the menu and initialises the components, on the shell's main thread.
    [[nodiscard]] std::expected<void, std::string> build(webshell::Builder builder);
    // Runs the setup hook on the main thread and answers its result.
    [[nodiscard]] std::expected<void, std::string> run_setup();

    [[nodiscard]] const std::vector<std::shared_ptr<webshell::Component>>& components() const override {
        return m_builder.components();
    }
    [[nodiscard]] const std::string& product_name() const override { return m_product_name; }
    [[nodiscard]] const std::string& version() const override { return m_version; }
    [[nodiscard]] const std::string& identifier() const override { return m_identifier; }
    [[nodiscard]] std::expected<std::shared_ptr<webshell::Window>, std::string> create_window(
        webshell::WindowOptions options) override;
    [[nodiscard]] std::shared_ptr<webshell::Window> window(const std::string& label) const override;
    [[nodiscard]] std::vector<std::shared_ptr<webshell::Window>> windows() const override;
    std::uint64_t listen(const std::string& event, webshell::EventHandler handler) override;
    void unlisten(std::uint64_t id) override;
    void emit(const std::string& event, const std::string& payload) override;
    void listen_from_page(const std::string& window_label, const std::string& event) override;
    void unlisten_from_page(const std::string& window_label, const std::string& event) override;
    [[nodiscard]] std::expected<std::string, std::string> folder(webshell::Folder which) const override;
    [[nodiscard]] std::shared_ptr<webshell::Dialogs> dialogs() const override { return m_dialogs; }
    void exit(int code) override;
    void restart() override;
    [[nodiscard]] std::shared_ptr<void> hold_exit(webshell::ExitAbandon abandon) override;
    void post(std::function<void()> work) override;
    [[nodiscard]] bool on_main_thread() const override;

    // For tests.
    [[nodiscard]] std::shared_ptr<FakeWindow> fake_window(const std::string& label) const;
    // Every window ever created, destroyed ones included, in creation order.
    [[nodiscard]] std::vector<std::shared_ptr<FakeWindow>> created() const { return m_created; }
    [[nodiscard]] std::optional<int> exit_code() const { return m_exit_code; }
    // The scripted open and save dialogs.
    [[nodiscard]] FakeDialogs& fake_dialogs() const { return *m_dialogs; }
    [[nodiscard]] bool restarted() const { return m_restarted; }
    // The work holding the end of the process; exit and restart are only recorded here.
    [[nodiscard]] webshell::ExitHolds& exit_holds() { return m_exit_holds; }
    [[nodiscard]] const webshell::Menu& menu() const { return m_menu; }
    [[nodiscard]] const webshell::Builder& builder() const { return m_builder; }
    // Emitted events, in order: (event, payload).
    [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& emitted() const { return m_emitted; }
    void fail_folder(webshell::Folder which, std::string sentence) { m_folder_failures[which] = std::move(sentence); }
    void fail_window_creation(std::string sentence) { m_creation_failure = std::move(sentence); }
    // Chooses a menu item as the user would.
    void choose_menu_item(const std::string& id);
    // Waits until every piece of work posted so far has run.
    void drain();

    // Runs the work on the shell's main thread and waits for its answer (from the test's thread).
    template <typename F>
    auto on_main(F work) -> decltype(work()) {
        return run_on_main(std::move(work));
    }

    void window_destroyed(const std::string& label);

private:
    void loop();

    std::filesystem::path m_root;
    std::string m_identifier;
    std::string m_product_name = "KIVO Vuvedud";
    std::string m_version = "0.2.4";
    webshell::Builder m_builder;
    webshell::Menu m_menu;
    std::vector<std::shared_ptr<FakeWindow>> m_windows;
    std::vector<std::shared_ptr<FakeWindow>> m_created;
    std::map<std::uint64_t, std::pair<std::string, webshell::EventHandler>> m_listeners;
    std::uint64_t m_next_listener = 1;
    std::vector<std::pair<std::string, std::string>> m_emitted;
    std::map<webshell::Folder, std::string> m_folder_failures;
    std::optional<std::string> m_creation_failure;
    std::shared_ptr<FakeDialogs> m_dialogs = std::make_shared<FakeDialogs>();
    std::optional<int> m_exit_code;
    bool m_restarted = false;
    webshell::ExitHolds m_exit_holds;

    // Guards m_queue and m_stopping.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_queue;
    bool m_stopping = false;
    std::thread m_thread;
    std::thread::id m_main_id;
};

} // namespace kivo::test
