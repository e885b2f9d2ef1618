/*
 * Implements the fake window and shell. Every window operation passes through step, which logs its
 * name and fails when the window is gone or a failure was scripted; state changes only on success.
 * Closing and destroying dispatch events to the window's handlers, then tell the shell, which
 * drops the window and records exit code 0 when none is left. The shell runs a worker thread as
 * its main thread, and build, run_setup and choose_menu_item execute there through run_on_main.
 * Only the work queue and the stop flag are guarded by a lock.
 */
#include "support/fake_shell.hpp"

#include <algorithm>
#include <future>

namespace kivo::test {

using webshell::WindowEvent;
using webshell::WindowEventKind;

FakeWindow::FakeWindow(FakeShell& shell, webshell::WindowOptions options) :
    m_shell(shell), m_options(std::move(options)), m_visible(m_options.visible), m_maximized(m_options.maximized),
    m_title(m_options.title), m_url(m_options.url) {}

std::expected<void, std::string> FakeWindow::step(const std::string& operation) {
    // Logged before the checks, so operations() also lists failed calls and calls made after
    // destruction. The gone check comes first, so a destroyed window answers WINDOW_GONE whatever
    // was scripted. A scripted failure is never removed, so every later call of that name fails.
    m_operations.push_back(operation);
    if (!m_exists) {
        return std::unexpected(std::string(webshell::WINDOW_GONE));
    }
    if (auto failure = m_failures.find(operation); failure != m_failures.end()) {
        return std::unexpected(failure->second);
    }
    return {};
}

std::expected<void, std::string> FakeWindow::show() {
    auto done = step("show");
    if (done) {
        m_visible = true;
    }
    return done;
}

std::expected<void, std::string> FakeWindow::hide() {
    auto done = step("hide");
    if (done) {
        m_visible = false;
        // Hiding also drops focus, so is_focused reads false until set_focus succeeds again.
        m_focused = false;
    }
    return done;
}

std::expected<void, std::string> FakeWindow::set_focus() {
    auto done = step("set_focus");
    if (done) {
        m_focused = true;
    }
    return done;
}

std::expected<void, std::string> FakeWindow::unminimize() {
    auto done = step("unminimize");
    if (done) {
        m_minimized = false;
    }
    return done;
}

std::expected<void, std::string> FakeWindow::set_title(const std::string& title) {
    auto done = step("set_title");
    if (done) {
        m_title = title;
    }
    return done;
}

std::expected<void, std::string> FakeWindow::destroy() {
    auto done = step("destroy");
    if (!done) {
        return done;
    }
    // Marked gone before Destroyed is dispatched, so handlers already see exists() false and any
    // operation they call fails.
    m_exists = false;
    dispatch(WindowEvent(WindowEventKind::Destroyed));
    m_shell.window_destroyed(label());
    return {};
}

std::expected<void, std::string> FakeWindow::close() {
    auto done = step("close");
    if (!done) {
        return done;
    }
    (void)user_close();
    return {};
}

bool FakeWindow::user_close() {
    bool prevented = false;
    // Handlers receive a pointer to prevented and may set it to keep the window open.
    dispatch(WindowEvent(WindowEventKind::CloseRequested, &prevented));
    // If a handler destroyed the window during the request, Destroyed was already dispatched and
    // the shell told; returning here keeps both from happening twice.
    if (prevented || !m_exists) {
        return false;
    }
    m_exists = false;
    dispatch(WindowEvent(WindowEventKind::Destroyed));
    m_shell.window_destroyed(label());
    return true;
}

webshell::NavigationVerdict FakeWindow::page_navigates(const std::string& url) {
    // Without a navigation hook, every URL is allowed.
    if (!m_options.hooks.navigation) {
        return webshell::NavigationDecision::Allow;
    }
    auto verdict = m_options.hooks.navigation(url);
    // As the real shell does for the page's own navigation.
    if (verdict.decision == webshell::NavigationDecision::Refuse && verdict.effect) {
        verdict.effect();
    }
    return verdict;
}

template <typename T>
static std::expected<T, std::string> gone_or(bool exists, T value) {
    if (!exists) {
        return std::unexpected(std::string(webshell::WINDOW_GONE));
    }
    return value;
}

std::expected<std::string, std::string> FakeWindow::title() const { return gone_or(m_exists, m_title); }
std::expected<bool, std::string> FakeWindow::is_visible() const { return gone_or(m_exists, m_visible); }
std::expected<bool, std::string> FakeWindow::is_focused() const { return gone_or(m_exists, m_focused); }
std::expected<bool, std::string> FakeWindow::is_maximized() const { return gone_or(m_exists, m_maximized); }
std::expected<bool, std::string> FakeWindow::is_minimized() const { return gone_or(m_exists, m_minimized); }
std::expected<bool, std::string> FakeWindow::is_fullscreen() const { return gone_or(m_exists, false); }

std::expected<webshell::PhysicalSize, std::string> FakeWindow::inner_size() const {
    if (m_inner) {
        return gone_or(m_exists, *m_inner);
    }
    // Without set_geometry, the requested logical size, or 800 by 600, is reported as physical
    // pixels as they stand, whatever the scale factor; after set_geometry, the stored physical
    // size is returned as given.
    auto size = m_options.inner_size.value_or(webshell::LogicalSize{800, 600});
    return gone_or(m_exists, webshell::PhysicalSize{static_cast<std::uint32_t>(size.width),
                                                    static_cast<std::uint32_t>(size.height)});
}

// No frame is modelled, so the outer size equals the inner size, and the position is always 0, 0.
std::expected<webshell::PhysicalSize, std::string> FakeWindow::outer_size() const { return inner_size(); }

std::expected<webshell::PhysicalPosition, std::string> FakeWindow::outer_position() const {
    return gone_or(m_exists, webshell::PhysicalPosition{0, 0});
}

std::expected<double, std::string> FakeWindow::scale_factor() const { return gone_or(m_exists, m_scale); }
std::expected<std::string, std::string> FakeWindow::url() const { return gone_or(m_exists, m_url); }

std::expected<void, std::string> FakeWindow::navigate(const std::string& url) {
    auto done = step("navigate");
    if (done) {
        m_navigations.push_back(url);
        m_url = url;
    }
    return done;
}

// Recorded exactly as navigate is; only the name in operations() tells the two apart.
std::expected<void, std::string> FakeWindow::leave_for(const std::string& url) {
    auto done = step("leave_for");
    if (done) {
        m_navigations.push_back(url);
        m_url = url;
    }
    return done;
}

std::function<void()> FakeWindow::ask(webshell::Question question, std::function<void(bool accepted)> answer) {
    // A gone window records nothing and returns a dismisser that does nothing.
    if (!m_exists) {
        return [] {};
    }
    m_operations.emplace_back("ask");
    m_questions.push_back(std::move(question));
    // The queue and the returned dismisser share this slot; dismissing empties it, and
    // answer_question then skips it.
    auto pending = std::make_shared<std::function<void(bool)>>(std::move(answer));
    m_question_answers.push_back(pending);
    return [pending] { *pending = {}; };
}

bool FakeWindow::answer_question(bool accepted) {
    while (!m_question_answers.empty()) {
        auto pending = m_question_answers.front();
        m_question_answers.pop_front();
        // Emptying the slot before the call means each answer runs at most once, and a later
        // dismissal does nothing. Dismissed entries met on the way are dropped from the queue.
        if (auto answer = std::exchange(*pending, {})) {
            answer(accepted);
            return true;
        }
    }
    return false;
}

void FakeWindow::stop_responding() {
    dispatch(WindowEvent(webshell::WindowEventKind::PageUnresponsive));
}

std::expected<void, std::string> FakeWindow::eval(const std::string& script) {
    auto done = step("eval");
    if (done) {
        m_scripts.push_back(script);
    }
    return done;
}

std::expected<void, std::string> FakeWindow::set_zoom(double factor) {
    auto done = step("set_zoom");
    if (done) {
        m_zoom = factor;
    }
    return done;
}

std::expected<void, std::string> FakeWindow::set_badge_count(std::optional<std::int64_t>) {
    return step("set_badge_count");
}

std::expected<void, std::string> FakeWindow::request_user_attention(std::optional<webshell::AttentionKind>) {
    return step("request_user_attention");
}

void FakeWindow::on_window_event(webshell::WindowEventHandler handler) {
    m_handlers.push_back(std::move(handler));
}

void FakeWindow::dispatch(const WindowEvent& event) {
    // Iterates a copy, so a handler that registers another during dispatch does not break the
    // loop; the new handler sees only later events.
    auto handlers = m_handlers;
    for (const auto& handler : handlers) {
        handler(event);
    }
}

FakeShell::FakeShell(std::filesystem::path root, std::string identifier) :
    m_root(std::move(root)), m_identifier(std::move(identifier)) {
    // The constructor blocks on the future until the thread has started. That keeps the reference
    // to the local promise valid, and m_main_id is set before anything is posted or the dialogs
    // ask on_main_thread.
    std::promise<std::thread::id> started;
    auto id = started.get_future();
    m_thread = std::thread([this, &started] {
        started.set_value(std::this_thread::get_id());
        loop();
    });
    m_main_id = id.get();
    m_dialogs->on_main_thread = [this] { return on_main_thread(); };
}

FakeShell::~FakeShell() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
    // Windows hold handlers that refer to the shell: drop them on this thread, after the loop.
    m_windows.clear();
    m_created.clear();
}

void FakeShell::loop() {
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(m_mutex);
            // The loop returns only once stopping is set and the queue is empty, so work posted
            // before destruction still runs before the join returns.
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty()) {
                return;
            }
            work = std::move(m_queue.front());
            m_queue.pop_front();
        }
        work();
    }
}

void FakeShell::post(std::function<void()> work) {
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(work));
    }
    // Notified after the lock is released, so the loop thread can take the lock at once.
    m_wake.notify_all();
}

bool FakeShell::on_main_thread() const {
    return std::this_thread::get_id() == m_main_id;
}

void FakeShell::drain() {
    run_on_main([] {});
}

std::expected<void, std::string> FakeShell::build(webshell::Builder builder) {
    return run_on_main([this, &builder]() -> std::expected<void, std::string> {
        // The builder is moved in first so components can reach it through components() and
        // builder() during prepare and initialize.
        m_builder = std::move(builder);
        // Components are prepared in registration order, and the first failure ends the build:
        // later components are not prepared, states are not installed and nothing is initialised.
        for (const auto& component : m_builder.components()) {
            if (auto done = component->prepare(*this); !done) {
                return done;
            }
        }
        // States are installed only after every component has prepared, and the menu is built
        // before any component initialises.
        m_builder.install_states(*this);
        if (const auto& build_menu = m_builder.menu_builder()) {
            auto menu = build_menu(*this);
            if (!menu) {
                return std::unexpected(menu.error());
            }
            m_menu = std::move(*menu);
        }
        for (const auto& component : m_builder.components()) {
            if (auto done = component->initialize(*this); !done) {
                return done;
            }
        }
        return {};
    });
}

std::expected<void, std::string> FakeShell::run_setup() {
    return run_on_main([this]() -> std::expected<void, std::string> {
        // A builder without a setup hook counts as a successful setup.
        if (!m_builder.setup_hook()) {
            return {};
        }
        return m_builder.setup_hook()(*this);
    });
}

void FakeShell::choose_menu_item(const std::string& id) {
    run_on_main([this, &id] {
        // Every listener receives every id; picking out the ids it handles is up to each listener.
        for (const auto& listener : m_builder.menu_listeners()) {
            listener(*this, id);
        }
    });
}

std::expected<std::shared_ptr<webshell::Window>, std::string> FakeShell::create_window(
    webshell::WindowOptions options) {
    // A scripted creation failure is never cleared, so every later creation fails with it.
    if (m_creation_failure) {
        return std::unexpected(*m_creation_failure);
    }
    // Only live windows count, so the label of a destroyed window can be created again.
    if (window(options.label) != nullptr) {
        return std::unexpected("Une fenêtre « " + options.label + " » existe déjà.");
    }
    auto created = std::make_shared<FakeWindow>(*this, std::move(options));
    m_windows.push_back(created);
    m_created.push_back(created);
    return created;
}

std::shared_ptr<webshell::Window> FakeShell::window(const std::string& label) const {
    return fake_window(label);
}

std::shared_ptr<FakeWindow> FakeShell::fake_window(const std::string& label) const {
    for (const auto& candidate : m_windows) {
        if (candidate->label() == label) {
            return candidate;
        }
    }
    return nullptr;
}

std::vector<std::shared_ptr<webshell::Window>> FakeShell::windows() const {
    return {m_windows.begin(), m_windows.end()};
}

void FakeShell::window_destroyed(const std::string& label) {
    std::erase_if(m_windows, [&](const auto& w) { return w->label() == label; });
    // Destroying the last live window records exit code 0 unless a code is already recorded; since
    // exit keeps only the first code, a later exit(3) still leaves 0.
    if (m_windows.empty() && !m_exit_code) {
        m_exit_code = 0;
    }
}

std::uint64_t FakeShell::listen(const std::string& event, webshell::EventHandler handler) {
    // Ids start at 1 and only grow, so an id is never reused after unlisten.
    auto id = m_next_listener++;
    m_listeners.emplace(id, std::make_pair(event, std::move(handler)));
    return id;
}

void FakeShell::unlisten(std::uint64_t id) {
    m_listeners.erase(id);
}

void FakeShell::emit(const std::string& event, const std::string& payload) {
    // Every emission is recorded, even when nothing listens.
    m_emitted.emplace_back(event, payload);
    // Handlers are gathered before any runs, so one may listen or unlisten during the emission
    // without disturbing the map walk; a handler removed that way still receives this payload.
    std::vector<webshell::EventHandler> handlers;
    for (const auto& [id, entry] : m_listeners) {
        if (entry.first == event) {
            handlers.push_back(entry.second);
        }
    }
    for (const auto& handler : handlers) {
        handler(payload);
    }
}

void FakeShell::listen_from_page(const std::string&, const std::string&) {}
void FakeShell::unlisten_from_page(const std::string&, const std::string&) {}

std::expected<std::string, std::string> FakeShell::folder(webshell::Folder which) const {
    // A scripted failure for a folder takes precedence over its path.
    if (auto failure = m_folder_failures.find(which); failure != m_folder_failures.end()) {
        return std::unexpected(failure->second);
    }
    switch (which) {
    case webshell::Folder::AppData:
        return (m_root / "data-home").string();
    case webshell::Folder::Resources:
        return (m_root / "resources").string();
    case webshell::Folder::Downloads:
        return (m_root / "downloads").string();
    case webshell::Folder::Documents:
        return (m_root / "documents").string();
    case webshell::Folder::Temporary:
        return (m_root / "tmp").string();
    }
    // Reached only for a Folder value that none of the cases above names.
    return std::unexpected(std::string("Dossier inconnu."));
}

void FakeShell::exit(int code) {
    if (!m_exit_code) {
        m_exit_code = code;
    }
}

void FakeShell::restart() {
    m_restarted = true;
}

std::shared_ptr<void> FakeShell::hold_exit(webshell::ExitAbandon abandon) {
    return m_exit_holds.hold(std::move(abandon));
}

} // namespace kivo::test
