#pragma once
// Plain values exchanged between the application and the window shell: sizes, folders, window
// and page events, custom scheme requests and page commands. No GTK here.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kivo::webshell {

class App;

struct LogicalSize {
    double width = 0;
    double height = 0;
};

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

// The well-known folders the shell resolves.
enum class Folder { AppData, Resources, Downloads, Documents, Temporary };

enum class AttentionKind { Critical, Informational };

// A question of two answers asked in a dialog of a window. The `wait` answer is the default one
// (Enter, Escape and closing the dialog give it).
struct Question {
    std::string title;
    std::string text;
    // The button of the answer that acts.
    std::string accept;
    // The button of the default answer.
    std::string wait;
};

enum class WindowEventKind {
    CloseRequested,
    Destroyed,
    Resized,
    Moved,
    Focused,
    ScaleFactorChanged,
    ThemeChanged,
    FileDrop,
    // The page's web process ended (a crash, the system's memory limit, or killed): the window
    // stays, its page area says so, and no script runs in it until the page is loaded again.
    PageStopped,
    // The page's web process no longer answers the engine (an endless script): the page can
    // neither be asked anything nor answer until it does again.
    PageUnresponsive,
};

// One event of a window. A close request can be prevented by its handler; the other kinds only
// inform.
class WindowEvent {
public:
    explicit WindowEvent(WindowEventKind kind, bool* close_prevented = nullptr) :
        kind(kind), m_close_prevented(close_prevented) {}

    WindowEventKind kind;
    // Focused: whether the window gained (true) or lost the focus.
    bool focused = false;
    // Resized: the new inner size; ScaleFactorChanged: the new factor.
    PhysicalSize size;
    double scale_factor = 1.0;

    // Keeps the window open. Only meaningful for CloseRequested.
    void prevent_close() const {
        if (m_close_prevented != nullptr) {
            *m_close_prevented = true;
        }
    }

private:
    bool* m_close_prevented;
};

using WindowEventHandler = std::function<void(const WindowEvent&)>;

// The answers a navigation hook can give.
enum class NavigationDecision { Allow, Refuse };

// What the navigation hook answers: the decision and, for a refusal, what the application does
// instead (open the address elsewhere, show another window...). The hook only decides; the shell
// runs the effect when the refused navigation is the page's own, top-level one. A frame inside
// the page that goes to another site loads without the effect.
struct NavigationVerdict {
    // Implicit on purpose: a hook may answer a bare decision.
    NavigationVerdict(NavigationDecision decision = NavigationDecision::Allow, // NOLINT
                      std::function<void()> effect = {}) :
        decision(decision), effect(std::move(effect)) {}

    NavigationDecision decision;
    std::function<void()> effect;

    friend bool operator==(const NavigationVerdict& verdict, NavigationDecision decision) {
        return verdict.decision == decision;
    }
};

// Download events as the web view reports them.
struct DownloadStarted {
    std::string url;
    // The destination the web view proposes (may be empty); the hook may replace it.
    std::string destination;
    // The file name the server (Content-Disposition) or the page (download attribute) gives, as
    // the web view reports it; empty when neither gives one.
    std::string suggested_name;
    // Set by the hook when it created the destination file, empty, to hold its name: the web view
    // writes over it, and removes it when the download does not complete.
    bool reserved = false;
};

struct DownloadFinished {
    std::string url;
    std::optional<std::string> path;
    bool success = false;
    // The page that started the download is gone: its window was closed, or shows another page
    // now. A window that bears its label may show another page.
    bool page_gone = false;
};

// Why a window's own page could not load.
enum class LoadFailure {
    // The computer has no network.
    NoNetwork,
    // The server did not answer, or the connection to it broke.
    Unreachable,
    // The server's certificate was refused.
    Certificate,
    // The server's port is one the web engine never connects to (a port of another protocol).
    BlockedPort,
};

// The page hooks of a web view window. Each runs on the main thread. An empty hook means the
// shell's default: allow navigations, refuse new windows, proceed with downloads, the engine's
// error page.
struct PageHooks {
    std::function<NavigationVerdict(const std::string& url)> navigation;
    // The web view's own new window is always refused; the hook acts instead.
    std::function<void(const std::string& url)> new_window;
    std::function<void(const std::string& url)> page_load_started;
    // A new document replaced the page (its load committed): the page before it has really left.
    // A navigation that never gets that far leaves the page in place.
    std::function<void(const std::string& url)> page_committed;
    std::function<void(const std::string& title)> title_changed;
    // Returns whether the download goes on.
    std::function<bool(DownloadStarted& event)> download_started;
    std::function<void(const DownloadFinished& event)> download_finished;
    // The window's own page failed to load: the page shown instead, in its place (empty: the
    // engine's own error page).
    std::function<std::string(LoadFailure failure)> load_failed;
};

// A request body that the shell hands over while it still arrives, for schemes registered with
// streamed bodies. One reader, on any thread; dropping it stops the reading.
class SchemeBodyStream {
public:
    virtual ~SchemeBodyStream() = default;
    // The next bytes of the body, waiting until they arrive; the empty text at the end; the error
    // when the body could not be read.
    [[nodiscard]] virtual std::expected<std::string, std::string> next() = 0;
};

// A request of a custom URL scheme.
struct SchemeRequest {
    std::string url;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Label of the window whose web view made the request.
    std::string window_label;
    // Set instead of `body` when the scheme's bodies are streamed.
    std::shared_ptr<SchemeBodyStream> body_stream;
    // The address of the page that web view shows: its main frame's last committed load, so a
    // page that is only being navigated to does not count yet. None when the request comes from
    // no window of the shell, or before its first page.
    std::optional<std::string> page_url;
};

// A response body read from an open file: `size` bytes from the file's start, streamed to the page
// by the shell, so that a large document never sits in the program's memory. Owns the descriptor.
class SchemeFileBody {
public:
    SchemeFileBody(int fd, std::uint64_t size) : m_fd(fd), m_size(size) {}
    ~SchemeFileBody();
    SchemeFileBody(const SchemeFileBody&) = delete;
    SchemeFileBody& operator=(const SchemeFileBody&) = delete;

    [[nodiscard]] int fd() const { return m_fd; }
    [[nodiscard]] std::uint64_t size() const { return m_size; }

private:
    int m_fd;
    std::uint64_t m_size;
};

struct SchemeResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When set, the body is this file's content and `body` is not used.
    std::shared_ptr<const SchemeFileBody> body_file;

    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// Answers one scheme request. It may be called once, from any thread, now or later; the shell
// answers a request whose responder is dropped unused with a 500.
class SchemeResponder {
public:
    virtual ~SchemeResponder() = default;
    virtual void respond(SchemeResponse response) = 0;
};

// The request is handed over by value, so that a handler that passes it on to another thread
// moves it there instead of copying a large body.
using SchemeHandler = std::function<void(App& app, SchemeRequest request, std::shared_ptr<SchemeResponder> responder)>;

// The result of a page command: the reply as JSON text, or the error sentence.
using CommandResult = std::expected<std::string, std::string>;

// Answers one page command; callable once, from any thread.
class CommandResponder {
public:
    virtual ~CommandResponder() = default;
    virtual void respond(CommandResult result) = 0;
};

// A call of one of the program's own commands from a page.
struct CommandRequest {
    std::string command;
    // The arguments as JSON text (an object).
    std::string args;
    std::string window_label;
    // The address of the calling page.
    std::string page_url;
};

using CommandHandler =
    std::function<void(App& app, const CommandRequest& request, std::shared_ptr<CommandResponder> responder)>;

// An image in RGBA bytes, rows top to bottom.
struct RgbaImage {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

} // namespace kivo::webshell
