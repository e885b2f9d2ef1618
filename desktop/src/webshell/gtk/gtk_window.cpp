#include "webshell/gtk/gtk_window.hpp"

#include <cmath>

namespace kivo::webshell::gtk {

namespace {

constexpr const char* PAGE_STOPPED = "La page de cette fenêtre s’est arrêtée.";

std::unexpected<std::string> gone() {
    return std::unexpected(std::string(WINDOW_GONE));
}

WebKitUserScript* top_frame_script(const std::string& source) {
    return webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
}

} // namespace

WebKitSettings* new_view_settings() {
    auto* settings = webkit_settings_new();
    // Software rendering: under X servers without a GPU it paints sooner and needs far less memory.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    // The navigation guard learns from the page's Navigation API where the page itself is going,
    // before the web view asks the shell (extension/navigation_guard.cpp).
    g_autoptr(WebKitFeatureList) features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        auto* feature = webkit_feature_list_get(features, i);
        if (g_strcmp0(webkit_feature_get_identifier(feature), "NavigationAPI") == 0) {
            webkit_settings_set_feature_enabled(settings, feature, TRUE);
        }
    }
    return settings;
}

// The window's own GTK signals. Each handler is noexcept: nothing may unwind into GTK.
struct WindowSignals {
    static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) noexcept {
        auto* self = static_cast<GtkShellWindow*>(data);
        bool prevented = false;
        WindowEvent event(WindowEventKind::CloseRequested, &prevented);
        self->dispatch_event(event);
        return prevented ? TRUE : FALSE;
    }

    // The page's own window.close(), where the engine lets a script close its window (a window
    // whose history holds one page): a close request as the user's, so the window's handlers decide.
    static void page_close(WebKitWebView*, gpointer data) noexcept {
        auto* self = static_cast<GtkShellWindow*>(data);
        (void)self->close();
    }

    static void destroy(GtkWidget*, gpointer data) noexcept {
        auto* self = static_cast<GtkShellWindow*>(data);
        try {
            auto keep = self->shared_from_this();
            self->forget_widgets();
            self->dispatch_event(WindowEvent(WindowEventKind::Destroyed));
            self->m_app.window_destroyed(self->m_label);
        } catch (...) {
            // Nothing may unwind into GTK; the window is gone either way.
        }
    }

    static gboolean configure(GtkWidget* widget, GdkEventConfigure* configure, gpointer data) noexcept {
        auto* self = static_cast<GtkShellWindow*>(data);
        if (configure->x != self->m_last_x || configure->y != self->m_last_y) {
            self->m_last_x = configure->x;
            self->m_last_y = configure->y;
            (void)widget;
            self->dispatch_event(WindowEvent(WindowEventKind::Moved));
        }
        return FALSE;
    }

    // The inner size is that of the page: the web view's allocation, without the menu bar.
    static void view_allocated(GtkWidget* widget, GdkRectangle* allocation, gpointer data) noexcept {
        auto* self = static_cast<GtkShellWindow*>(data);
        auto scale = gtk_widget_get_scale_factor(widget);
        PhysicalSize size{static_cast<std::uint32_t>(allocation->width * scale),
                          static_cast<std::uint32_t>(allocation->height * scale)};
        if (size.width == self->m_last_size.width && size.height == self->m_last_size.height) {
            return;
        }
        self->m_last_size = size;
        WindowEvent event(WindowEventKind::Resized);
        event.size = size;
        self->dispatch_event(event);
    }

    static gboolean focus(GtkWidget*, GdkEventFocus* focus, gpointer data) noexcept {
        auto* self = static_cast<GtkShellWindow*>(data);
        self->m_focused = focus->in != 0;
        if (self->m_focused) {
            // The user has the window in front: it no longer asks for attention.
            gtk_window_set_urgency_hint(GTK_WINDOW(self->m_window), FALSE);
        }
        WindowEvent event(WindowEventKind::Focused);
        event.focused = self->m_focused;
        self->dispatch_event(event);
        return FALSE;
    }

    // Keys go to the page first, as in the browsers of this desktop: an editor handles undo, the
    // clipboard or find-and-replace in its own keydown listeners. The window's shortcuts and
    // mnemonics run only for a key that the focused widget leaves alone. The web view takes every
    // key at once and, when the page did not use it, sends it again through this handler, where
    // the web view then lets it pass.
    static gboolean key_press(GtkWidget* widget, GdkEventKey* key, gpointer) noexcept {
        auto* window = GTK_WINDOW(widget);
        if (gtk_window_propagate_key_event(window, key) || gtk_window_activate_key(window, key)) {
            return TRUE;
        }
        // What GtkWindow's own handler would do last; it is not run, since it would hand the key
        // to the focused widget a second time.
        gtk_bindings_activate_event(G_OBJECT(widget), key);
        return TRUE;
    }

    static gboolean state(GtkWidget*, GdkEventWindowState* state, gpointer data) noexcept {
        auto* self = static_cast<GtkShellWindow*>(data);
        self->m_minimized = (state->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        self->m_fullscreen = (state->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        return FALSE;
    }
};

GtkShellWindow::GtkShellWindow(GtkApp& app, WindowOptions options) :
    m_app(app), m_label(options.label), m_options(std::move(options)) {}

GtkShellWindow::~GtkShellWindow() {
    m_connections.clear();
    if (m_window != nullptr) {
        gtk_widget_destroy(m_window);
    }
}

std::expected<void, std::string> GtkShellWindow::create() {
    auto manager = ObjectRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    auto add_script = [&](const std::string& source) {
        auto* script = top_frame_script(source);
        webkit_user_content_manager_add_script(manager.get(), script);
        webkit_user_script_unref(script);
    };
    {
        auto* script = webkit_user_script_new(m_app.blob_body_script().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(manager.get(), script);
        webkit_user_script_unref(script);
    }
    for (const auto& script : m_app.config().page_api_scripts) {
        add_script(script);
    }
    if (!m_options.initialization_script.empty()) {
        add_script(m_options.initialization_script);
    }

    auto settings = ObjectRef<WebKitSettings>::adopt(new_view_settings());
    // The first window's page goes into the web process started during the build; the web
    // context is the started view's.
    if (auto started = m_app.take_started_view()) {
        m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", started.get(),
                                              "user-content-manager", manager.get(), "settings", settings.get(),
                                              nullptr));
    } else {
        m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_app.web_context(),
                                              "user-content-manager", manager.get(), "settings", settings.get(),
                                              nullptr));
    }
    connect_command_handler(*this, manager.get(), m_connections);
    connect_download_clicks(*this, manager.get(), m_connections);

    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* window = GTK_WINDOW(m_window);
    gtk_window_set_title(window, m_options.title.c_str());
    auto* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // The inner size is that of the page: the menu bar comes on top of it.
    int menu_height = 0;
    if (!m_app.menu().submenus.empty()) {
        auto* bar = build_menu_bar(m_app, window, m_app.menu());
        gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
        gtk_widget_show_all(bar);
        gtk_widget_get_preferred_height(bar, nullptr, &menu_height);
    }
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(m_view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(m_window), box);
    gtk_widget_show_all(box);

    if (m_options.inner_size) {
        gtk_window_set_default_size(window, static_cast<int>(std::lround(m_options.inner_size->width)),
                                    static_cast<int>(std::lround(m_options.inner_size->height)) + menu_height);
    }
    if (m_options.min_inner_size) {
        gtk_widget_set_size_request(GTK_WIDGET(m_view), static_cast<int>(std::lround(m_options.min_inner_size->width)),
                                    static_cast<int>(std::lround(m_options.min_inner_size->height)));
    }
    if (m_options.centered) {
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    }
    if (m_options.maximized) {
        gtk_window_maximize(window);
    }

    connect_window_signals();
    connect_policy_signals(*this, m_connections);
    connect_load_error_signals(*this, m_connections);
    track_committed_page(*this, m_connections);
    connect_page_stopped(*this, m_connections);
    connect_script_dialogs(*this, m_connections);
    connect_page_watch(*this, m_connections);
    webkit_web_view_load_uri(m_view, m_options.url.c_str());
    if (m_options.visible) {
        show_or_hold(false);
    }
    return {};
}

void GtkShellWindow::show_or_hold(bool focus) {
    if (!m_app.windows_may_show()) {
        m_held_show = true;
        m_held_focus = m_held_focus || focus;
        return;
    }
    if (focus) {
        gtk_window_present(GTK_WINDOW(m_window));
        gtk_widget_grab_focus(GTK_WIDGET(m_view));
    } else {
        gtk_widget_show(m_window);
    }
}

void GtkShellWindow::show_held() {
    if (!exists() || !std::exchange(m_held_show, false)) {
        return;
    }
    show_or_hold(std::exchange(m_held_focus, false));
}

void GtkShellWindow::connect_window_signals() {
    auto connect = [&](const char* signal, GCallback callback) {
        m_connections.emplace_back(m_window, g_signal_connect(m_window, signal, callback, this));
    };
    connect("delete-event", G_CALLBACK(WindowSignals::delete_event));
    connect("destroy", G_CALLBACK(WindowSignals::destroy));
    connect("configure-event", G_CALLBACK(WindowSignals::configure));
    connect("focus-in-event", G_CALLBACK(WindowSignals::focus));
    connect("focus-out-event", G_CALLBACK(WindowSignals::focus));
    connect("window-state-event", G_CALLBACK(WindowSignals::state));
    connect("key-press-event", G_CALLBACK(WindowSignals::key_press));
    m_connections.emplace_back(m_view, g_signal_connect(m_view, "size-allocate",
                                                        G_CALLBACK(WindowSignals::view_allocated), this));
    m_connections.emplace_back(m_view, g_signal_connect(m_view, "close", G_CALLBACK(WindowSignals::page_close), this));
}

void GtkShellWindow::forget_widgets() {
    m_connections.clear();
    m_window = nullptr;
    m_view = nullptr;
}

void GtkShellWindow::dispatch_event(const WindowEvent& event) {
    // A handler may add handlers; iterate over a copy.
    auto handlers = m_handlers;
    for (const auto& handler : handlers) {
        try {
            handler(event);
        } catch (...) {
            // A failing handler must not unwind into GTK; the next handler still runs.
        }
    }
}

void GtkShellWindow::on_window_event(WindowEventHandler handler) {
    m_handlers.push_back(std::move(handler));
}

std::expected<void, std::string> GtkShellWindow::show() {
    if (!exists()) {
        return gone();
    }
    show_or_hold(false);
    return {};
}

std::expected<void, std::string> GtkShellWindow::hide() {
    if (!exists()) {
        return gone();
    }
    m_held_show = false;
    m_held_focus = false;
    gtk_widget_hide(m_window);
    return {};
}

std::expected<void, std::string> GtkShellWindow::set_focus() {
    if (!exists()) {
        return gone();
    }
    show_or_hold(true);
    return {};
}

std::expected<void, std::string> GtkShellWindow::unminimize() {
    if (!exists()) {
        return gone();
    }
    gtk_window_deiconify(GTK_WINDOW(m_window));
    return {};
}

std::expected<void, std::string> GtkShellWindow::set_title(const std::string& title) {
    if (!exists()) {
        return gone();
    }
    gtk_window_set_title(GTK_WINDOW(m_window), title.c_str());
    return {};
}

std::expected<void, std::string> GtkShellWindow::destroy() {
    if (!exists()) {
        return gone();
    }
    gtk_widget_destroy(m_window);
    return {};
}

std::expected<void, std::string> GtkShellWindow::close() {
    if (!exists()) {
        return gone();
    }
    gtk_window_close(GTK_WINDOW(m_window));
    return {};
}

std::expected<std::string, std::string> GtkShellWindow::title() const {
    if (!exists()) {
        return gone();
    }
    const char* title = gtk_window_get_title(GTK_WINDOW(m_window));
    return std::string(title != nullptr ? title : "");
}

std::expected<bool, std::string> GtkShellWindow::is_visible() const {
    if (!exists()) {
        return gone();
    }
    return gtk_widget_get_visible(m_window) != FALSE || m_held_show;
}

std::expected<bool, std::string> GtkShellWindow::is_focused() const {
    if (!exists()) {
        return gone();
    }
    return gtk_window_is_active(GTK_WINDOW(m_window)) != FALSE || m_focused;
}

std::expected<bool, std::string> GtkShellWindow::is_maximized() const {
    if (!exists()) {
        return gone();
    }
    return gtk_window_is_maximized(GTK_WINDOW(m_window)) != FALSE;
}

std::expected<bool, std::string> GtkShellWindow::is_minimized() const {
    if (!exists()) {
        return gone();
    }
    return m_minimized;
}

std::expected<bool, std::string> GtkShellWindow::is_fullscreen() const {
    if (!exists()) {
        return gone();
    }
    return m_fullscreen;
}

std::expected<PhysicalSize, std::string> GtkShellWindow::inner_size() const {
    if (!exists()) {
        return gone();
    }
    auto scale = gtk_widget_get_scale_factor(m_window);
    if (gtk_widget_get_realized(GTK_WIDGET(m_view))) {
        return PhysicalSize{static_cast<std::uint32_t>(gtk_widget_get_allocated_width(GTK_WIDGET(m_view)) * scale),
                            static_cast<std::uint32_t>(gtk_widget_get_allocated_height(GTK_WIDGET(m_view)) * scale)};
    }
    // Not laid out yet (a hidden window): the size it was given.
    auto size = m_options.inner_size.value_or(LogicalSize{0, 0});
    return PhysicalSize{static_cast<std::uint32_t>(std::lround(size.width * scale)),
                        static_cast<std::uint32_t>(std::lround(size.height * scale))};
}

std::expected<PhysicalSize, std::string> GtkShellWindow::outer_size() const {
    if (!exists()) {
        return gone();
    }
    auto scale = gtk_widget_get_scale_factor(m_window);
    if (auto* gdk_window = gtk_widget_get_window(m_window)) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk_window, &frame);
        return PhysicalSize{static_cast<std::uint32_t>(frame.width * scale),
                            static_cast<std::uint32_t>(frame.height * scale)};
    }
    return inner_size();
}

std::expected<PhysicalPosition, std::string> GtkShellWindow::outer_position() const {
    if (!exists()) {
        return gone();
    }
    int x = 0;
    int y = 0;
    gtk_window_get_position(GTK_WINDOW(m_window), &x, &y);
    auto scale = gtk_widget_get_scale_factor(m_window);
    return PhysicalPosition{x * scale, y * scale};
}

std::expected<double, std::string> GtkShellWindow::scale_factor() const {
    if (!exists()) {
        return gone();
    }
    return static_cast<double>(gtk_widget_get_scale_factor(m_window));
}

std::expected<std::string, std::string> GtkShellWindow::url() const {
    if (!exists()) {
        return gone();
    }
    const char* uri = webkit_web_view_get_uri(m_view);
    return std::string(uri != nullptr ? uri : "about:blank");
}

std::expected<void, std::string> GtkShellWindow::navigate(const std::string& url) {
    if (!exists()) {
        return gone();
    }
    webkit_web_view_load_uri(m_view, url.c_str());
    return {};
}

std::expected<void, std::string> GtkShellWindow::leave_for(const std::string& url) {
    if (!exists()) {
        return gone();
    }
    m_leave_agreed = true;
    webkit_web_view_load_uri(m_view, url.c_str());
    return {};
}

std::function<void()> GtkShellWindow::ask(Question question, std::function<void(bool accepted)> answer) {
    if (!exists()) {
        return [] {};
    }
    return ask_in_window(*this, std::move(question), std::move(answer));
}

std::expected<void, std::string> GtkShellWindow::eval(const std::string& script) {
    if (!exists()) {
        return gone();
    }
    // WebKit takes a script for a page whose web process ended without a word, and never runs it.
    if (m_page_stopped) {
        return std::unexpected(std::string(PAGE_STOPPED));
    }
    webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return {};
}

std::expected<void, std::string> GtkShellWindow::set_zoom(double factor) {
    if (!exists()) {
        return gone();
    }
    webkit_web_view_set_zoom_level(m_view, factor);
    return {};
}

std::expected<void, std::string> GtkShellWindow::set_badge_count(std::optional<std::int64_t> count) {
    if (!exists()) {
        return gone();
    }
    // GTK has no badge of its own; most Linux desktops show none. The count is kept so that the
    // request is made all the same.
    m_badge = count;
    return {};
}

std::expected<void, std::string> GtkShellWindow::request_user_attention(std::optional<AttentionKind> kind) {
    if (!exists()) {
        return gone();
    }
    // The window manager reacts to the hint being set, and GTK does nothing for a hint that is set
    // already: a hint still set from an earlier request is cleared first, so that this request
    // reaches the window manager too.
    gtk_window_set_urgency_hint(GTK_WINDOW(m_window), FALSE);
    if (kind) {
        gtk_window_set_urgency_hint(GTK_WINDOW(m_window), TRUE);
    }
    return {};
}

} // namespace kivo::webshell::gtk
