#pragma once
// A GTK window holding the application menu bar and one WebKit web view. Main thread only.

#include "webshell/gtk/gtk_app.hpp"

#include <deque>

namespace kivo::webshell::gtk {

// A page's announcement of a download link click, answered (with null) when this goes away: the
// page learns that the shell has decided the click's navigation, or stopped waiting for it.
class ClickReply {
public:
    ClickReply(WebKitScriptMessageReply* reply, JSCContext* context) :
        m_reply(webkit_script_message_reply_ref(reply)), m_context(JSC_CONTEXT(g_object_ref(context))) {}
    ~ClickReply() {
        auto* nothing = jsc_value_new_null(m_context);
        webkit_script_message_reply_return_value(m_reply, nothing);
        g_object_unref(nothing);
        webkit_script_message_reply_unref(m_reply);
        g_object_unref(m_context);
    }
    ClickReply(const ClickReply&) = delete;
    ClickReply& operator=(const ClickReply&) = delete;

private:
    WebKitScriptMessageReply* m_reply;
    JSCContext* m_context;
};

// The download links a window's pages clicked, until their navigation arrives (gtk_downloads.cpp).
struct DownloadClicks {
    struct Click {
        // The link's download attribute.
        std::string name;
        // g_get_monotonic_time() of the click.
        gint64 at = 0;
        std::shared_ptr<ClickReply> reply;
        // Clicked for a link of the top-level document, in a frame of its own.
        bool for_page = false;
    };
    // By the link's address.
    std::map<std::string, Click> announced;
    // The names of the clicks made downloads, by address, until the web view starts them.
    std::map<std::string, std::string> names;
    // The pages the web view has shown: one more each time a load commits.
    std::uint64_t pages = 0;
    // The key the click script sends with a click relayed for the top-level document.
    std::string page_key;
};

// Whether the navigation guard runs in the web process of a window's page (gtk_policies.cpp).
struct GuardCheck {
    // The guard answered; until then the page's navigations wait.
    bool confirmed = false;
    // The page was asked and has not answered yet.
    bool asked = false;
    std::vector<ObjectRef<WebKitPolicyDecision>> waiting;
};

class GtkShellWindow final : public Window, public std::enable_shared_from_this<GtkShellWindow> {
public:
    GtkShellWindow(GtkApp& app, WindowOptions options);
    ~GtkShellWindow() override;

    // Creates the widgets and loads the first address.
    [[nodiscard]] std::expected<void, std::string> create();

    [[nodiscard]] const std::string& label() const override { return m_label; }
    [[nodiscard]] bool exists() const override { return m_window != nullptr; }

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
    [[nodiscard]] std::expected<PhysicalSize, std::string> inner_size() const override;
    [[nodiscard]] std::expected<PhysicalSize, std::string> outer_size() const override;
    [[nodiscard]] std::expected<PhysicalPosition, std::string> outer_position() const override;
    [[nodiscard]] std::expected<double, std::string> scale_factor() const override;
    [[nodiscard]] std::expected<std::string, std::string> url() const override;
    [[nodiscard]] std::expected<void, std::string> navigate(const std::string& url) override;
    [[nodiscard]] std::expected<void, std::string> leave_for(const std::string& url) override;
    [[nodiscard]] std::expected<void, std::string> eval(const std::string& script) override;
    [[nodiscard]] std::expected<void, std::string> set_zoom(double factor) override;
    [[nodiscard]] std::expected<void, std::string> set_badge_count(std::optional<std::int64_t> count) override;
    [[nodiscard]] std::expected<void, std::string> request_user_attention(std::optional<AttentionKind> kind) override;
    void on_window_event(WindowEventHandler handler) override;
    std::function<void()> ask(Question question, std::function<void(bool accepted)> answer) override;

    [[nodiscard]] WebKitWebView* view() const { return m_view; }
    [[nodiscard]] GtkApp& shell() const { return m_app; }
    [[nodiscard]] const PageHooks& hooks() const { return m_options.hooks; }
    void dispatch_event(const WindowEvent& event);
    // Refused navigations to another site let through until the web view tells whether the page
    // itself or a frame inside it goes there, with the effect of each refusal, by address.
    [[nodiscard]] std::map<std::string, std::function<void()>>& held_refusals() { return m_held_refusals; }
    // Where the page's guard said the page itself is about to navigate, oldest first, until the web
    // view's navigation decision for that address or the next page.
    [[nodiscard]] std::deque<std::string>& announced_navigations() { return m_announced_navigations; }
    // A page load started while refusals were held: the page-load hook waits for its commit.
    [[nodiscard]] bool& load_start_deferred() { return m_load_start_deferred; }
    // The page's current load failed (it was refused, stopped, or met an error).
    [[nodiscard]] bool& load_failed() { return m_load_failed; }
    // The window loads a page of its own in place of the page (the load-failure page, the page
    // that says the page stopped): its end is no page loaded.
    [[nodiscard]] bool& substitute_loading() { return m_substitute_loading; }
    [[nodiscard]] DownloadClicks& download_clicks() { return m_download_clicks; }
    [[nodiscard]] GuardCheck& guard_check() { return m_guard_check; }
    // Shows the window, and gives it the focus, when that was asked while windows were held.
    void show_held();
    // The page's web process ended and no page was loaded since: scripts cannot run.
    [[nodiscard]] bool& page_stopped() { return m_page_stopped; }
    // The page telling that the page stopped is being loaded; its load does not end the stop.
    [[nodiscard]] bool& stopped_page_loading() { return m_stopped_page_loading; }
    // The page agreed to be left for the navigation under way (leave_for): its "beforeunload"
    // question is answered without asking, until that navigation commits or ends.
    [[nodiscard]] bool& leave_agreed() { return m_leave_agreed; }

private:
    friend struct WindowSignals;
    void connect_window_signals();
    void connect_page_signals();
    void forget_widgets();
    // Shows the window (and gives it the focus) now, or once the shell lets windows show.
    void show_or_hold(bool focus);

    GtkApp& m_app;
    std::string m_label;
    WindowOptions m_options;
    GtkWidget* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    std::vector<WindowEventHandler> m_handlers;
    std::vector<SignalConnection> m_connections;
    bool m_focused = false;
    // Asked to show (and to take the focus) while the shell held its windows back.
    bool m_held_show = false;
    bool m_held_focus = false;
    bool m_minimized = false;
    bool m_fullscreen = false;
    int m_last_x = -1;
    int m_last_y = -1;
    PhysicalSize m_last_size;
    std::optional<std::int64_t> m_badge;
    std::map<std::string, std::function<void()>> m_held_refusals;
    std::deque<std::string> m_announced_navigations;
    bool m_load_start_deferred = false;
    bool m_load_failed = false;
    bool m_substitute_loading = false;
    DownloadClicks m_download_clicks;
    GuardCheck m_guard_check;
    bool m_page_stopped = false;
    bool m_stopped_page_loading = false;
    bool m_leave_agreed = false;
};

// Page policies, titles and loads (gtk_policies.cpp).
// The settings of every page view (a new reference).
[[nodiscard]] WebKitSettings* new_view_settings();

void connect_policy_signals(GtkShellWindow& window, std::vector<SignalConnection>& connections);
// The diagnostic line of a load of the window's own page that failed, with its reason.
void report_load_failure(const GtkShellWindow& window, const char* failing_uri, std::string_view reason);
// The page shown when the window's own page cannot load (gtk_load_errors.cpp).
void connect_load_error_signals(GtkShellWindow& window, std::vector<SignalConnection>& connections);
// Page commands through the script message handler (gtk_commands.cpp).
void connect_command_handler(GtkShellWindow& window, WebKitUserContentManager* manager,
                             std::vector<SignalConnection>& connections);
// The end of the page's web process, and the page that tells it (gtk_page_stopped.cpp).
void connect_page_stopped(GtkShellWindow& window, std::vector<SignalConnection>& connections);
// The question before a page that asks to keep its visitor is left, in French
// (gtk_script_dialogs.cpp).
void connect_script_dialogs(GtkShellWindow& window, std::vector<SignalConnection>& connections);
// A question of the application in a dialog of the window (gtk_script_dialogs.cpp).
std::function<void()> ask_in_window(GtkShellWindow& window, Question question, std::function<void(bool)> answer);
// The commit of a new page and the web process's responsiveness (gtk_page_watch.cpp).
void connect_page_watch(GtkShellWindow& window, std::vector<SignalConnection>& connections);
// Downloads of the web context (gtk_downloads.cpp).
SignalConnection connect_downloads(GtkApp& app, WebKitWebContext* context);
// The page script and message handler that announce download link clicks (gtk_downloads.cpp).
void connect_download_clicks(GtkShellWindow& window, WebKitUserContentManager* manager,
                             std::vector<SignalConnection>& connections);
// What a navigation that a download link started is.
enum class DownloadClick {
    // Not a download link's, or one too old.
    None,
    // A download: the decision is taken.
    Download,
    // Not a download (another site's address), of a link of the page itself that went through a
    // frame of its own: the navigation is the page's, to be judged as such.
    PagesLink,
};
// A navigation that a download link of the page started becomes a download before the navigation
// table sees it.
DownloadClick decide_download_click(GtkShellWindow& window, WebKitPolicyDecision* decision, const std::string& uri);
// A response of the page itself that the web view cannot show becomes a download. Answers whether
// it did.
bool decide_download_response(WebKitResponsePolicyDecision* decision);
// The stream of a response body read from the file `fd` (owned), `size` bytes from its start
// (gtk_file_stream.cpp). Transfer full.
GInputStream* file_body_stream(int fd, std::uint64_t size);
// Keeps the address of the page the window's web view shows, for the scheme requests it makes
// (gtk_schemes.cpp).
void track_committed_page(GtkShellWindow& window, std::vector<SignalConnection>& connections);

// The script that lets pages of every frame send blobs to the shell's schemes as bytes.
[[nodiscard]] std::string blob_body_script(const std::vector<std::string>& schemes);
// Custom schemes (gtk_schemes.cpp).
void register_scheme(GtkApp& app, WebKitWebContext* context, const std::string& name, SchemeHandler handler,
                     std::optional<std::size_t> max_body = std::nullopt, bool stream_bodies = false);
// The text of a string property of a page's message; empty when it is absent or not a string
// (gtk_commands.cpp).
[[nodiscard]] std::string message_string(JSCValue* message, const char* name);
// The application menu bar of a window (gtk_menu.cpp).
GtkWidget* build_menu_bar(GtkApp& app, GtkWindow* window, const Menu& menu);

} // namespace kivo::webshell::gtk
