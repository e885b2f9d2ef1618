#include "webshell/gtk/gtk_app.hpp"

#include "webshell/gtk/gtk_dialogs.hpp"
#include "webshell/gtk/extension/protocol.hpp"
#include "webshell/gtk/gtk_guard_module.hpp"
#include "webshell/gtk/gtk_sandbox.hpp"
#include "webshell/gtk/gtk_window.hpp"
#include "webshell/process.hpp"

#include "os/diagnostics.hpp"

#include <glib-unix.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cassert>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <signal.h>
#include <unistd.h>
#include <utility>

namespace kivo::webshell {

std::expected<std::unique_ptr<Runner>, std::string> build_application(Builder builder, ShellConfig config) {
    auto app = std::make_unique<gtk::GtkApp>(std::move(builder), std::move(config));
    if (auto built = app->build(); !built) {
        return std::unexpected(built.error());
    }
    return std::unique_ptr<Runner>(std::move(app));
}

} // namespace kivo::webshell

namespace kivo::webshell::gtk {

namespace {

// How long the end of the process waits for the work that holds it (a save being written).
constexpr gint64 EXIT_WAIT_US = 5 * G_USEC_PER_SEC;

// GDK (when it opens the display) and WebKit (when it makes its first web context) each load the
// system's GL driver to find out what the GPU offers: tens of milliseconds before the first web
// process can start, more with a software driver. The program uses neither: every page view has
// hardware acceleration off (new_view_settings), and no window draws with GL. Both read a variable
// of the environment at that moment only, and keep their answer; the variables are set from
// before GTK starts (no thread of its own runs yet) until the web context exists, and are then
// taken away again, so that no process started later (WebKit's own, or a program the user opens
// from here) inherits them. A variable the user set is left as it is.
class GpuProbesSkipped {
public:
    GpuProbesSkipped() {
        for (auto& variable : m_variables) {
            variable.set_here =
                g_getenv(variable.name) == nullptr && g_setenv(variable.name, variable.value, FALSE);
        }
    }
    GpuProbesSkipped(const GpuProbesSkipped&) = delete;
    GpuProbesSkipped& operator=(const GpuProbesSkipped&) = delete;
    ~GpuProbesSkipped() { end(); }

    void end() {
        for (auto& variable : m_variables) {
            if (std::exchange(variable.set_here, false)) {
                g_unsetenv(variable.name);
            }
        }
    }

private:
    struct Variable {
        const char* name;
        const char* value;
        bool set_here;
    };
    std::array<Variable, 2> m_variables{
        {{"GDK_GL", "disable", false}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "1", false}}};
};

// A unit of work posted to the main loop.
gboolean run_posted(gpointer data) noexcept {
    std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(data));
    try {
        (*work)();
    } catch (const std::exception& error) {
        std::cerr << "kivo: " << error.what() << '\n';
    } catch (...) {
    }
    return G_SOURCE_REMOVE;
}

} // namespace

GtkApp::GtkApp(Builder builder, ShellConfig config) :
    m_builder(std::move(builder)), m_config(std::move(config)), m_main_thread(std::this_thread::get_id()),
    m_system(os::make_platform_system()), m_dialogs(make_gtk_dialogs()) {}

GtkApp::~GtkApp() {
    for (guint source : m_end_request_sources) {
        g_source_remove(source);
    }
    if (m_guard_wait != 0) {
        g_source_remove(m_guard_wait);
    }
}

std::expected<void, std::string> GtkApp::build() {
    // A later start hands over to the running copy and ends here, before the display, the web
    // engine, the sandbox trial or any process exists.
    for (const auto& component : m_builder.components()) {
        if (auto prepared = component->prepare(*this); !prepared) {
            // Started from a file manager, nobody reads the standard error stream: the user is
            // told in a message box as well.
            if (::isatty(STDERR_FILENO) == 0 && gtk_init_check(nullptr, nullptr)) {
                show_start_failure(prepared.error());
            }
            return prepared;
        }
    }
    // From here this process is the running copy.
    watch_end_requests();
    auto built = build_shell();
    if (!built) {
        // The start ends here: what the components took above (the single-instance socket) is
        // released, so that the next start can run.
        for (const auto& component : m_builder.components()) {
            component->on_exit();
        }
    }
    return built;
}

std::expected<void, std::string> GtkApp::build_shell() {
    SandboxCheck sandbox;
    GpuProbesSkipped no_gpu_probes;
    if (!gtk_init_check(nullptr, nullptr)) {
        return std::unexpected("L’affichage graphique est indisponible.");
    }
    os::diagnostic("start-up: display opened");
    g_set_prgname(m_config.identifier.c_str());
    g_set_application_name(m_config.product_name.c_str());
    if (m_config.window_icon && !m_config.window_icon->pixels.empty()) {
        const auto& icon = *m_config.window_icon;
        auto* bytes = g_bytes_new(icon.pixels.data(), icon.pixels.size());
        auto* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                 static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
        g_bytes_unref(bytes);
        gtk_window_set_default_icon(pixbuf);
        g_object_unref(pixbuf);
    }

    // The web engine's own data (cookies, storage, caches) stays out of the application's data
    // folder, which holds only the application's state files: it goes to the user's state folder
    // and cache folder, as the local (not roaming) profile of the web view would.
    const char* state_home = g_getenv("XDG_STATE_HOME");
    GCharPtr state_dir(state_home != nullptr && g_path_is_absolute(state_home)
                           ? g_build_filename(state_home, m_config.identifier.c_str(), "webkit", nullptr)
                           : g_build_filename(g_get_home_dir(), ".local", "state", m_config.identifier.c_str(),
                                              "webkit", nullptr));
    GCharPtr cache_dir(g_build_filename(g_get_user_cache_dir(), m_config.identifier.c_str(), nullptr));
    // The pages' Cache API storage would go to the cache folder, which the system may empty at
    // any time; with the service worker registrations (in the data folder) it is what opens a
    // platform offline, so it stays beside them.
    GCharPtr dom_cache_dir(g_build_filename(state_dir.get(), "CacheStorage", nullptr));
    auto* data_manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER,
                                                                  "base-data-directory", state_dir.get(),
                                                                  "base-cache-directory", cache_dir.get(),
                                                                  "dom-cache-directory", dom_cache_dir.get(), nullptr));
    m_context = ObjectRef<WebKitWebContext>::adopt(
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data_manager, nullptr)));
    g_object_unref(data_manager);
    no_gpu_probes.end();
    // Every web process runs confined: pages of other sites are shown in these windows.
    webkit_web_context_set_sandbox_enabled(m_context.get(), TRUE);
    // Platform sessions survive a restart, as in a browser.
    GCharPtr cookies(g_build_filename(state_dir.get(), "cookies.sqlite", nullptr));
    webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(m_context.get()),
                                                 cookies.get(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    register_schemes();
    m_download_started = connect_downloads(*this, m_context.get());
    os::diagnostic("start-up: web context created");

    // Never an unconfined start: the user is told, and the program ends.
    if (auto confined = sandbox.result(); !confined) {
        show_start_failure(confined.error());
        return std::unexpected(confined.error());
    }
    os::diagnostic("start-up: sandbox checked");
    // The navigation guard, a web process extension that the program carries inside itself, put
    // in place before the first web view; WebKit loads it into each web process it starts (and
    // exposes its folder inside a sandbox itself). Whether it loaded, each window asks its page
    // before the page's first navigation goes on (gtk_policies.cpp).
    auto guard = place_guard_module(guard_base_folder(), m_config.identifier, guard_module_bytes(),
                                    guard_module_digest());
    if (!guard) {
        show_start_failure(guard.error());
        return std::unexpected(guard.error());
    }
    webkit_web_context_set_web_extensions_directory(m_context.get(), guard->c_str());

    m_builder.install_states(*this);

    if (const auto& build_menu = m_builder.menu_builder()) {
        auto menu = build_menu(*this);
        if (!menu) {
            return std::unexpected(menu.error());
        }
        m_menu = std::move(*menu);
    }

    for (const auto& component : m_builder.components()) {
        if (auto initialized = component->initialize(*this); !initialized) {
            return std::unexpected(initialized.error());
        }
    }
    os::diagnostic("start-up: components ready");
    start_first_web_process();
    return {};
}

// On the main thread while no loop runs.
void GtkApp::show_start_failure(const std::string& sentence) {
    run_message_box(sentence, GTK_MESSAGE_ERROR);
}

void GtkApp::run_message_box(const std::string& sentence, GtkMessageType type) {
    auto* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", sentence.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), m_config.product_name.c_str());
    m_message_box = dialog;
    gtk_dialog_run(GTK_DIALOG(dialog));
    m_message_box = nullptr;
    gtk_widget_destroy(dialog);
}

void GtkApp::watch_end_requests() {
    // Without this a session that ends, a shutdown or `kill` would end the process at once, in the
    // middle of a save. GLib takes the signal on whatever thread it lands and tells the main loop.
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
        m_end_request_sources.push_back(g_unix_signal_add(number, end_requested, this));
    }
}

gboolean GtkApp::end_requested(gpointer data) noexcept {
    auto* self = static_cast<GtkApp*>(data);
    self->m_end_requested = true;
    // A message box waits for the user: the system does not.
    if (self->m_message_box != nullptr) {
        gtk_dialog_response(GTK_DIALOG(self->m_message_box), GTK_RESPONSE_CLOSE);
    }
    if (self->m_finishing) {
        return G_SOURCE_CONTINUE;
    }
    try {
        if (const auto& handler = self->m_builder.end_request_handler()) {
            handler(*self);
        } else {
            self->exit(0);
        }
    } catch (...) {
        // Nothing may unwind into GLib.
    }
    // Asked inside a loop nested in the main one (a dialog waiting for the user), the exit would
    // wait for that dialog: the process ends from here instead.
    if (self->m_ending && g_main_depth() > 1) {
        self->end_process(self->m_exit_code);
    }
    return G_SOURCE_CONTINUE;
}

void GtkApp::navigation_guard_missing() {
    // Other web processes may answer while the message is shown: it is shown once.
    if (std::exchange(m_guard_missing, true)) {
        return;
    }
    const std::string sentence = "La protection de la navigation n’a pas pu être chargée dans les pages : "
                                 "l’application ne peut pas fonctionner sans elle.";
    std::cerr << sentence << '\n';
    std::fflush(nullptr);
    for (const auto& window : m_windows) {
        (void)window->hide();
    }
    // The message runs a loop of its own: a later start that this copy took meanwhile would be lost
    // with it.
    for (const auto& component : m_builder.components()) {
        component->on_ending();
    }
    show_start_failure(sentence);
    end_process(1);
}

void GtkApp::start_first_web_process() {
    // WebKit starts a web process only for a page load, and the first window is made by the setup
    // hook, after the loop has started and after that window's own widgets: its page would wait
    // for the process to start. An empty page, loaded now into a view that no window shows, starts
    // the process beside that work; the first window's view joins it (a related view), and this
    // view goes once it is taken. It comes after the components: a second start, which hands
    // over to the running copy there, starts no web process.
    auto settings = ObjectRef<WebKitSettings>::adopt(new_view_settings());
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context.get(), "settings", settings.get(), nullptr));
    m_started_view = ObjectRef<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(g_object_ref_sink(view)));
    webkit_web_view_load_uri(view, "about:blank");
    // Whether the navigation guard loaded in that process is known before any window shows:
    // WebKit only warns when it cannot load a module (a runtime folder mounted noexec, say), and
    // the page of a window shown meanwhile would stay blank until its first navigation asked.
    m_guard_probe = m_started_view;
    webkit_web_view_send_message_to_page(view, webkit_user_message_new(guard::READY, nullptr), nullptr,
                                         started_process_guard_answered, this);
    // A web process that never answers (hung, or stopped) must not keep every window hidden for
    // ever while this copy takes every later start: after a while the windows show, and each
    // page still waits for its own process's guard before its first navigation (gtk_policies.cpp).
    m_guard_wait = g_timeout_add_seconds(GUARD_ANSWER_WAIT_SECONDS, guard_wait_over, this);
}

gboolean GtkApp::guard_wait_over(gpointer data) noexcept {
    auto* self = static_cast<GtkApp*>(data);
    self->m_guard_wait = 0;
    self->show_held_windows("start-up: the first web process has not said whether its navigation guard runs");
    return G_SOURCE_REMOVE;
}

void GtkApp::started_process_guard_answered(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    auto* self = static_cast<GtkApp*>(data);
    GError* error = nullptr;
    if (auto* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error)) {
        g_object_unref(reply);
    }
    const bool missing =
        error != nullptr && g_error_matches(error, WEBKIT_USER_MESSAGE_ERROR, WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE);
    if (error != nullptr) {
        g_error_free(error);
    }
    self->m_guard_probe = {};
    if (missing) {
        self->navigation_guard_missing();
        return;
    }
    // The guard answered; or the process ended before it could, and each window's page asks its
    // own process before its first navigation (gtk_policies.cpp).
    self->guard_known();
}

void GtkApp::guard_known() {
    if (m_guard_wait != 0) {
        g_source_remove(std::exchange(m_guard_wait, 0));
    }
    show_held_windows("start-up: navigation guard running");
}

void GtkApp::show_held_windows(const char* why) {
    if (std::exchange(m_guard_known, true)) {
        return;
    }
    os::diagnostic(why);
    // A window's show may close another one: the list is copied first.
    auto windows = m_windows;
    for (const auto& window : windows) {
        window->show_held();
    }
}

void GtkApp::register_schemes() {
    register_scheme(*this, m_context.get(), ASSET_SCHEME,
                    [](App& app, const SchemeRequest& request, std::shared_ptr<SchemeResponder> responder) {
                        auto& self = static_cast<GtkApp&>(app);
                        if (!self.config().assets) {
                            responder->respond({404, {{"Content-Type", "text/plain; charset=utf-8"}}, "Introuvable."});
                            return;
                        }
                        // The path of kivo-app://localhost/PATH?QUERY
                        std::string path = request.url;
                        auto scheme_end = path.find("://");
                        path = scheme_end == std::string::npos ? path : path.substr(scheme_end + 3);
                        auto slash = path.find('/');
                        path = slash == std::string::npos ? std::string("/") : path.substr(slash);
                        if (auto cut = path.find_first_of("?#"); cut != std::string::npos) {
                            path.resize(cut);
                        }
                        responder->respond(self.config().assets(path));
                    });
    std::vector<std::string> names{ASSET_SCHEME};
    for (const auto& [name, handler] : m_builder.schemes()) {
        register_scheme(*this, m_context.get(), name, handler, m_builder.body_limit_of(name),
                        m_builder.streams_bodies_of(name));
        names.push_back(name);
    }
    m_blob_body_script = gtk::blob_body_script(names);
}

std::expected<std::shared_ptr<Window>, std::string> GtkApp::create_window(WindowOptions options) {
    assert(on_main_thread());
    if (window(options.label) != nullptr) {
        return std::unexpected("Une fenêtre « " + options.label + " » existe déjà.");
    }
    auto created = std::make_shared<GtkShellWindow>(*this, std::move(options));
    m_windows.push_back(created);
    if (auto made = created->create(); !made) {
        std::erase(m_windows, created);
        return std::unexpected(made.error());
    }
    return created;
}

std::shared_ptr<Window> GtkApp::window(const std::string& label) const {
    for (const auto& candidate : m_windows) {
        if (candidate->label() == label) {
            return candidate;
        }
    }
    return nullptr;
}

std::vector<std::shared_ptr<Window>> GtkApp::windows() const {
    return {m_windows.begin(), m_windows.end()};
}

GtkShellWindow* GtkApp::window_of_view(WebKitWebView* view) const {
    for (const auto& candidate : m_windows) {
        if (candidate->view() == view) {
            return candidate.get();
        }
    }
    return nullptr;
}

void GtkApp::window_destroyed(const std::string& label) {
    auto it = std::find_if(m_windows.begin(), m_windows.end(), [&](const auto& w) { return w->label() == label; });
    if (it == m_windows.end()) {
        return;
    }
    // Keep the object alive until this call returns: its own handler may be on the stack.
    auto gone = *it;
    m_windows.erase(it);
    for (auto& [event, labels] : m_page_listeners) {
        labels.erase(label);
    }
    if (m_windows.empty() && m_ready && !m_ending) {
        // The last window closed: the loop ends and the process exits with code 0.
        exit(0);
    }
}

void GtkApp::menu_item_activated(const std::string& id) {
    for (const auto& listener : m_builder.menu_listeners()) {
        listener(*this, id);
    }
}

std::uint64_t GtkApp::listen(const std::string& event, EventHandler handler) {
    assert(on_main_thread());
    auto id = m_next_listener++;
    m_listeners.emplace(id, std::make_pair(event, std::move(handler)));
    return id;
}

void GtkApp::unlisten(std::uint64_t id) {
    m_listeners.erase(id);
}

void GtkApp::listen_from_page(const std::string& label, const std::string& event) {
    m_page_listeners[event].insert(label);
}

void GtkApp::unlisten_from_page(const std::string& label, const std::string& event) {
    m_page_listeners[event].erase(label);
}

void GtkApp::emit(const std::string& event, const std::string& payload) {
    assert(on_main_thread());
    // Copy first: a handler may add or remove listeners.
    std::vector<EventHandler> handlers;
    for (const auto& [id, entry] : m_listeners) {
        if (entry.first == event) {
            handlers.push_back(entry.second);
        }
    }
    for (const auto& handler : handlers) {
        handler(payload);
    }
    auto pages = m_page_listeners.find(event);
    if (pages == m_page_listeners.end()) {
        return;
    }
    std::string script = "window.kivoShell&&window.kivoShell._dispatch(" + nlohmann::json(event).dump() + "," +
                         nlohmann::json(payload).dump() + ")";
    for (const auto& label : pages->second) {
        if (auto target = window(label)) {
            (void)target->eval(script);
        }
    }
}

std::expected<std::string, std::string> GtkApp::folder(Folder which) const {
    const std::string missing = "Ce dossier est introuvable sur ce système.";
    switch (which) {
    case Folder::AppData: {
        auto dir = m_system->app_data_dir();
        return dir ? std::expected<std::string, std::string>(dir->string()) : std::unexpected(dir.error());
    }
    case Folder::Resources: {
        auto dir = m_system->resource_dir();
        return dir ? std::expected<std::string, std::string>(dir->string()) : std::unexpected(dir.error());
    }
    case Folder::Downloads:
        if (auto dir = m_system->downloads_dir()) {
            return dir->string();
        }
        return std::unexpected(missing);
    case Folder::Documents:
        if (auto dir = m_system->documents_dir()) {
            return dir->string();
        }
        return std::unexpected(missing);
    case Folder::Temporary:
        return m_system->temp_dir().string();
    }
    return std::unexpected(missing);
}

void GtkApp::exit(int code) {
    assert(on_main_thread());
    if (m_ending) {
        return;
    }
    m_ending = true;
    m_exit_code = code;
    // No save starts once the program is ending.
    (void)m_exit_holds.begin_end();
    if (gtk_main_level() > 0) {
        gtk_main_quit();
    } else {
        end_process(code);
    }
}

void GtkApp::restart() {
    // The program is ending already (quitting, or the system asked): a restart asked meanwhile,
    // while the end lets a save land, would bring the program back.
    if (m_ending) {
        return;
    }
    m_ending = true;
    let_work_in_flight_end();
    auto args = process_arguments();
    for (const auto& component : m_builder.components()) {
        component->on_exit();
    }
    tell_lost_work();
    // The system asked the program to end while the restart waited: it ends instead.
    if (m_end_requested) {
        std::fflush(nullptr);
        std::_Exit(0);
    }
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::fflush(nullptr);
    // The program file as it was named at start: after an update, the new file found under that
    // name, not the replaced one that /proc/self/exe still designates.
    if (const auto& program = program_path(); !program.empty()) {
        ::execv(program.c_str(), argv.data());
    }
    ::execv("/proc/self/exe", argv.data());
    // The program could not be started again: end as an exit would.
    end_process(0);
}

std::shared_ptr<void> GtkApp::hold_exit(ExitAbandon abandon) {
    return m_exit_holds.hold(std::move(abandon));
}

void GtkApp::let_work_in_flight_end() {
    m_finishing = true;
    // One look that no new hold can slip past: work that would start from now on is refused.
    if (!m_exit_holds.begin_end()) {
        return;
    }
    // A start that came now would be lost with this process.
    for (const auto& component : m_builder.components()) {
        component->on_ending();
    }
    // The user sees the program end at once; only its work goes on, and the main loop with it:
    // request bodies arrive through it, and work may wait for a window operation.
    for (const auto& window : m_windows) {
        (void)window->hide();
    }
    m_exit_holds.on_release([] { g_main_context_wakeup(nullptr); });
    const gint64 deadline = g_get_monotonic_time() + EXIT_WAIT_US;
    // Wakes the loop now and then, so the deadline is seen without any other event.
    const guint ticks = g_timeout_add(50, [](gpointer) noexcept -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!m_exit_holds.empty() && g_get_monotonic_time() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(ticks);
    m_exit_holds.give_up();
}

void GtkApp::tell_lost_work() {
    const auto losses = m_exit_holds.take_losses();
    if (losses.empty()) {
        return;
    }
    std::string text;
    for (const auto& loss : losses) {
        text += (text.empty() ? "" : "\n\n") + loss;
    }
    std::cerr << text << '\n';
    std::fflush(nullptr);
    // Asked to end by the system (the session may be ending), the program waits for nobody.
    if (!m_end_requested && gdk_display_get_default() != nullptr) {
        run_message_box(text, GTK_MESSAGE_WARNING);
    }
}

void GtkApp::post(std::function<void()> work) {
    // An idle source, not g_main_context_invoke: that one runs the work at once on the calling
    // thread whenever it can acquire the main context, which a worker can do whenever the loop is
    // between two iterations or not yet running.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_posted, new std::function<void()>(std::move(work)), nullptr);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

bool GtkApp::on_main_thread() const {
    return std::this_thread::get_id() == m_main_thread;
}

void GtkApp::run() {
    // The setup hook runs once the loop is ready, before any other event of the application.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) noexcept -> gboolean {
            auto* self = static_cast<GtkApp*>(data);
            self->m_ready = true;
            if (const auto& setup = self->m_builder.setup_hook()) {
                os::diagnostic("start-up: setup begins");
                std::expected<void, std::string> done;
                try {
                    done = setup(*self);
                } catch (const std::exception& error) {
                    done = std::unexpected(std::string(error.what()));
                } catch (...) {
                    done = std::unexpected(std::string("Erreur inattendue pendant la mise en route."));
                }
                if (!done) {
                    std::cerr << done.error() << '\n';
                    std::fflush(nullptr);
                    std::_Exit(1);
                }
                os::diagnostic("start-up: setup done");
            }
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    gtk_main();
    end_process(m_exit_code);
}

void GtkApp::end_process(int code) {
    let_work_in_flight_end();
    for (const auto& component : m_builder.components()) {
        component->on_exit();
    }
    tell_lost_work();
    std::fflush(nullptr);
    // WebKit's own threads are still running: leave without running static destructors.
    std::_Exit(code);
}

} // namespace kivo::webshell::gtk
