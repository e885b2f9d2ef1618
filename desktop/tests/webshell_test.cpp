/*
 * Tests of the window shell's parts, each driven through a FakeShell rooted in a temporary folder.
 * The parts covered are page commands passed to handle_page_call, the ExitHolds bookkeeping for
 * the end of the program, origin_of, where the single-instance socket lives, the hand-over
 * protocol between a new start and a running copy, and the deep-link component. The PageCommands
 * fixture opens two windows and sends each call from the page of one of them. The RunningCopy
 * fixture points XDG_RUNTIME_DIR at a private folder before building a SingleInstance component,
 * and releases the socket in its destructor. RawPeer speaks the protocol byte by byte. Every test
 * that sets XDG_RUNTIME_DIR unsets or restores it before it ends.
 */
#include "app/run.hpp"
#include "os/system.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"
#include "webshell/deep_link.hpp"
#include "webshell/exit_holds.hpp"
#include "webshell/page_commands.hpp"
#include "webshell/single_instance.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

namespace kivo::webshell {
namespace {

using test::FakeShell;
using test::TempDir;

// Collects every answer a call receives; call() expects exactly one per call.
class Recorder final : public CommandResponder {
public:
    void respond(CommandResult result) override { results.push_back(std::move(result)); }
    std::vector<CommandResult> results;
};

class PageCommands : public ::testing::Test {
protected:
    // Opens two windows on the main thread: "settings" on the kivo-app launcher address, with a
    // title and a 980x680 size, and "main" on an https page with neither. Tests rely on this order
    // of labels and on these values.
    PageCommands() {
        shell.on_main([&] {
            WindowOptions launcher;
            launcher.label = "settings";
            launcher.url = "kivo-app://localhost/index.html";
            launcher.title = "KIVO Vuvedud";
            launcher.inner_size = LogicalSize{980, 680};
            // A fatal assertion inside the lambda returns only from the lambda, so a failed window
            // skips the rest of this setup but the test body still runs.
            ASSERT_TRUE(shell.create_window(launcher));
            WindowOptions platform;
            platform.label = "main";
            platform.url = "https://kivo.example/duziza/app/vuvedud/";
            ASSERT_TRUE(shell.create_window(platform));
        });
    }

    // Calls from the page of the window, on the shell's main thread.
    CommandResult call(const std::string& command, const std::string& args, const std::string& label = "settings",
                       const CommandHandler& handler = {}) {
        // A fresh recorder for each call, so answers from earlier calls never mix in.
        auto recorder = std::make_shared<Recorder>();
        shell.on_main([&] {
            auto window = shell.window(label);
            // The call carries the window's current address, so the permission decision depends on
            // which page the label shows. The label must name an existing window with an address,
            // because both results are dereferenced without a check.
            PageCall page_call{command, args, label, *window->url()};
            handle_page_call(shell, config, handler, page_call, recorder);
        });
        // The answer must have arrived before on_main returns. A handler that answers from another
        // thread has to finish first, as the handler test does by joining its thread.
        EXPECT_EQ(recorder->results.size(), 1u);
        // With no answer, an error with an empty message comes back, so the caller's checks fail
        // instead of reading past the end.
        return recorder->results.empty() ? CommandResult(std::unexpected(std::string())) : recorder->results[0];
    }

    TempDir dir;
    FakeShell shell{dir.path()};
    // The application context is built from the embedded catalog. The expected name, version and
    // identifier in the tests below are whatever that compiled-in configuration holds.
    ShellConfig config = shell_config_from(std::make_shared<const context::AppContext>(
        context::build_app_context(context::embedded_asset_catalog())));
};

// Each case is a command from the launcher page with its expected JSON answer. The "main" window
// has no title, so its title is "". Empty argument text is accepted like "{}". The download folder
// resolves inside the shell's root folder.
TEST_F(PageCommands, GrantedQueriesAnswerForTheLauncherPage) {
    struct Case {
        const char* command;
        const char* args;
        nlohmann::json expected;
    };
    const Case cases[] = {
        {"shell:window|get-title", "{}", "KIVO Vuvedud"},
        {"shell:window|get-title", R"({"label":"main"})", ""},
        {"shell:window|get-all-windows", "", nlohmann::json::array({"settings", "main"})},
        {"shell:window|get-inner-size", "{}", {{"width", 980}, {"height", 680}}},
        {"shell:window|get-scale-factor", "{}", 1.0},
        {"shell:window|is-visible", "{}", true},
        {"shell:window|is-maximized", "{}", false},
        {"shell:window|is-decorated", "{}", true},
        {"shell:app|get-name", "{}", "KIVO Vuvedud"},
        {"shell:app|get-version", "{}", "0.2.4"},
        {"shell:app|get-identifier", "{}", "org.kivo.vuvedud.desktop"},
        {"shell:app|get-shell-version", "{}", "0.1.0"},
        {"shell:app|get-installer-kind", "{}", nullptr},
        {"shell:app|supports-multiple-windows", "{}", true},
        {"shell:path|resolve-directory", R"({"directory":"download"})", (dir / "downloads").string()},
        {"shell:webview|get-all-webviews", "{}", nlohmann::json::array({"settings", "main"})},
        {"shell:event|emit", R"({"event":"essai","payload":[1,2]})", nullptr},
    };
    // The answer text is parsed and compared as JSON, so spacing and key order in the answer do
    // not matter.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        auto result = call(c.command, c.args);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(nlohmann::json::parse(*result), c.expected);
    }
    // Runs the work the shell still has queued before the emitted events are read.
    shell.drain();
    ASSERT_FALSE(shell.emitted().empty());
    // The event payload is recorded as compact JSON text, the same array the page sent.
    EXPECT_EQ(shell.emitted().back(), (std::pair<std::string, std::string>{"essai", "[1,2]"}));
}

// Two different refusals. Commands not permitted to the calling page (every command from the
// "main" page, window close and hide, other plugins' commands, an unknown namespace) get one
// sentence. Commands that are permitted but not provided get the sentence saying the application
// does not support them.
TEST_F(PageCommands, RefusedOrUnsupportedCommandsAnswerASentence) {
    struct Case {
        const char* command;
        const char* label;
        const char* sentence;
    };
    const Case cases[] = {
        {"shell:window|get-title", "main", "La commande « shell:window|get-title » n’est pas permise à cette page."},
        {"shell:window|close", "settings", "La commande « shell:window|close » n’est pas permise à cette page."},
        {"shell:window|hide", "settings", "La commande « shell:window|hide » n’est pas permise à cette page."},
        {"notification|notify", "settings", "La commande « notification|notify » n’est pas permise à cette page."},
        {"updater|check", "settings", "La commande « updater|check » n’est pas permise à cette page."},
        {"shell:inconnu|x", "settings", "La commande « shell:inconnu|x » n’est pas permise à cette page."},
        {"shell:window|get-theme", "settings",
         "La commande « shell:window|get-theme » n’est pas prise en charge par cette application."},
        {"shell:menu|new", "settings", "La commande « shell:menu|new » n’est pas prise en charge par cette application."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto result = call(c.command, "{}", c.label);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.sentence);
    }
}

// Arguments must be a JSON object: an array and unparsable text both get the same sentence. An
// unknown window label, an unknown directory name and a listen without an event name each get
// their own sentence.
TEST_F(PageCommands, BadArgumentsAndUnknownWindowsAnswerASentence) {
    EXPECT_EQ(call("shell:window|get-title", "[1]").error(), "Arguments de commande invalides.");
    EXPECT_EQ(call("shell:window|get-title", "{").error(), "Arguments de commande invalides.");
    EXPECT_EQ(call("shell:window|get-title", R"({"label":"absente"})").error(), "La fenêtre « absente » n’existe pas.");
    EXPECT_EQ(call("shell:path|resolve-directory", R"({"directory":"bureau"})").error(), "Dossier inconnu : « bureau ».");
    EXPECT_EQ(call("shell:event|listen", "{}").error(), "Nom d’évènement manquant.");
}

// A program command with no handler answers with NO_COMMAND_HANDLER. Once a handler is given, the
// request reaches it together with the window and page it came from.
TEST_F(PageCommands, ProgramCommandsGoToTheHandlerOrAnswerThatNoneIsThere) {
    auto none = call("desktop_state", "");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), NO_COMMAND_HANDLER);

    CommandRequest seen;
    // The handler receives the request and a responder it may keep and answer through later.
    CommandHandler handler = [&](App&, const CommandRequest& request, std::shared_ptr<CommandResponder> responder) {
        seen = request;
        // Answers later, from another thread.
        std::thread([responder] { responder->respond(std::string("{\"ok\":true}")); }).join();
    };
    // Program commands pass no permission check of the shell: their own guard decides.
    auto answered = call("desktop_state", "", "main", handler);
    // Sent from the "main" page, which was refused even get-title, yet it still reaches the
    // handler.
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, "{\"ok\":true}");
    EXPECT_EQ(seen.command, "desktop_state");
    // Empty argument text arrives at the handler as "{}".
    EXPECT_EQ(seen.args, "{}");
    EXPECT_EQ(seen.window_label, "main");
    // page_url is the calling window's current address, as call() put it into the PageCall.
    EXPECT_EQ(seen.page_url, "https://kivo.example/duziza/app/vuvedud/");
}

// Traces one end of the program. Releasing a hold wakes the release listener once. begin_end
// reports true while something still holds. A hold taken after the end has begun, or after
// give_up, is abandoned at once. give_up abandons what still holds, and a second give_up abandons
// nothing new. Each abandonment that returns a text adds a loss.
TEST(ExitHolds, TheEndAbandonsWhatStillHoldsItAndWhatComesLater) {
    ExitHolds holds;
    int wakes = 0;
    holds.on_release([&] { ++wakes; });
    std::vector<std::string> abandoned;
    // Builds an abandon callback that records its name. It returns a loss text, except for
    // "landed", which loses nothing.
    auto abandon = [&](std::string name) -> ExitAbandon {
        return [&abandoned, name]() -> std::optional<std::string> {
            abandoned.push_back(name);
            return name == "landed" ? std::nullopt : std::optional<std::string>(name + " perdu");
        };
    };
    auto landed = holds.hold(abandon("landed"));
    auto stuck = holds.hold(abandon("stuck"));
    landed.reset();
    // Releasing "landed" woke the listener exactly once.
    EXPECT_EQ(wakes, 1);
    // "stuck" still holds.
    EXPECT_FALSE(holds.empty());
    // The end begins: the work already under way is waited for, and work that starts now never
    // begins, whether the end still waits or no longer does.
    EXPECT_TRUE(holds.begin_end());
    // A hold taken after begin_end is abandoned at once, before hold returns.
    auto refused = holds.hold(abandon("refused"));
    EXPECT_EQ(abandoned, std::vector<std::string>{"refused"});
    EXPECT_FALSE(holds.empty());
    // Abandons "stuck", the only hold still under way.
    holds.give_up();
    EXPECT_EQ(abandoned, (std::vector<std::string>{"refused", "stuck"}));
    // After giving up, a new hold is likewise abandoned at once.
    auto late = holds.hold(abandon("late"));
    EXPECT_EQ(abandoned, (std::vector<std::string>{"refused", "stuck", "late"}));
    // Abandons nothing again: the abandoned list keeps its three names.
    holds.give_up();
    EXPECT_EQ(abandoned.size(), 3U) << "a hold was abandoned twice";
    stuck.reset();
    // The "refused" and "late" handles are still alive, yet the set is empty, so holds abandoned
    // when they were taken never count.
    EXPECT_TRUE(holds.empty());
    // With nothing held, beginning the end has nothing to wait for and returns false.
    EXPECT_FALSE(holds.begin_end());
    // What was lost is told once.
    EXPECT_EQ(holds.take_losses(), (std::vector<std::string>{"refused perdu", "stuck perdu", "late perdu"}));
    // The losses were taken, so a second take finds none.
    EXPECT_TRUE(holds.take_losses().empty());
}

// The origin is the scheme and host, lowercased, with an explicit port kept. Path, query, fragment
// and user credentials are dropped. Addresses with opaque schemes such as about: and data: give
// "null".
TEST(Origin, OfAddresses) {
    EXPECT_EQ(origin_of("kivo-app://localhost/index.html"), "kivo-app://localhost");
    EXPECT_EQ(origin_of("https://Kivo.Example:8443/a?b#c"), "https://kivo.example:8443");
    EXPECT_EQ(origin_of("https://user:pw@kivo.example/"), "https://kivo.example");
    EXPECT_EQ(origin_of("about:blank"), "null");
    EXPECT_EQ(origin_of("data:text/html,x"), "null");
}

TEST(SingleInstanceSocket, LivesInTheRuntimeFolderOrAPrivateFallback) {
    TempDir runtime;
    ::chmod(runtime.path().c_str(), 0700);
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    // Copies the old value, because the pointer from getenv may no longer be valid after setenv
    // changes the variable.
    std::string keep = saved != nullptr ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    // With a private runtime folder, the socket is the identifier plus ".instance" directly inside
    // it.
    auto path = single_instance_socket_path("org.kivo.essai");
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, runtime.path() / "org.kivo.essai.instance");

    ::unsetenv("XDG_RUNTIME_DIR");
    auto identifier = "org.kivo.essai-" + std::to_string(::getpid());
    // Without the variable, a fallback folder is used. The checks below show it is owned by the
    // current user with mode 0700.
    auto fallback = single_instance_socket_path(identifier);
    ASSERT_TRUE(fallback);
    auto folder = fallback->parent_path();
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, ::getuid());

    // A folder that others may enter is refused rather than used.
    ::chmod(folder.c_str(), 0755);
    // The same fallback folder, now entered by others with mode 0755, makes the path lookup fail.
    EXPECT_FALSE(single_instance_socket_path(identifier));
    // Removes the fallback folder so later runs start without it.
    std::filesystem::remove_all(folder);
    // The variable is restored only if it was set before; otherwise it stays unset.
    if (saved != nullptr) {
        ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
    }
}

// A runtime folder path of any length: a socket address holds at most 107 bytes of path.
TEST(SingleInstanceSocket, HandOverReachesTheHandlerOnTheMainThreadWhateverTheFolderPathLength) {
    // Deepens the runtime folder until its path reaches the length, in segments of up to 40 bytes,
    // each plus a separator. Starting from a 20-byte path, length 100 gives 20+41=61, then
    // 61+41=102. With "/org.kivo.essai.instance" (24 bytes) the socket path is 126 bytes, past the
    // 107 a socket address holds. Length 0 keeps the folder as it is.
    for (const std::size_t length : {0u, 100u, 300u}) {
        SCOPED_TRACE(length);
        TempDir top;
        auto folder = top.path();
        while (folder.native().size() < length) {
            folder /= std::string(std::min<std::size_t>(40, length - folder.native().size() + 1), 'd');
        }
        std::filesystem::create_directories(folder);
        ::chmod(folder.c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
        TempDir dir;
        // The identifier given to the shell names the socket file checked below.
        FakeShell shell(dir.path(), "org.kivo.essai");
        std::promise<std::pair<std::vector<std::string>, std::string>> received;
        auto answer = received.get_future();
        bool on_main = false;
        auto component =
            std::make_shared<SingleInstance>([&](App& app, std::vector<std::string> args, std::string cwd) {
                on_main = app.on_main_thread();
                received.set_value({std::move(args), std::move(cwd)});
            });
        Builder builder;
        builder.component(component);
        // Building the shell with the component is what creates the listening socket.
        auto built = shell.build(std::move(builder));
        ASSERT_TRUE(built) << built.error();

        // The socket is a file in the runtime folder, where the folder's permissions keep other
        // users out.
        auto socket = folder / "org.kivo.essai.instance";
        ASSERT_TRUE(std::filesystem::is_socket(socket));
        // The arguments, program path included, and the working folder are handed over verbatim.
        ASSERT_EQ(hand_over_to_running_copy(socket, {"/usr/bin/kivo", "a.xlsx", "--nouveau"}, "/home/essai"),
                  HandOver::Delivered);
        // Waits at most 10 s for the handler, which runs after the hand-over on the main thread.
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        auto [args, cwd] = answer.get();
        EXPECT_EQ(args, (std::vector<std::string>{"/usr/bin/kivo", "a.xlsx", "--nouveau"}));
        EXPECT_EQ(cwd, "/home/essai");
        EXPECT_TRUE(on_main);

        // Leaving releases the claim: nobody answers at the socket any more.
        shell.on_main([&] { component->on_exit(); });
        // After on_exit nothing listens, and the socket file itself is gone.
        EXPECT_EQ(hand_over_to_running_copy(socket, {"/usr/bin/kivo"}, "/"), HandOver::NoneListening);
        EXPECT_FALSE(std::filesystem::exists(socket));
    }
    ::unsetenv("XDG_RUNTIME_DIR");
}

// A peer of the running copy's socket speaking the hand-over protocol by hand.
class RawPeer {
public:
    // Connects at once and records success in connected. When the connect fails, the descriptor is
    // still kept, send and answer fail, and the destructor closes it. The 10 s receive timeout
    // keeps answer() from blocking forever. strncpy leaves the last byte of sun_path as the
    // terminator.
    explicit RawPeer(const std::filesystem::path& path) : m_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        timeval limit{10, 0};
        (void)::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;
    ~RawPeer() { ::close(m_fd); }
    // MSG_NOSIGNAL makes sending to a closed connection return an error instead of raising
    // SIGPIPE. A partial send counts as failure.
    bool send(std::string_view bytes) const {
        return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // The byte answered, or none when the copy closed the connection (or said nothing in 10 s).
    std::optional<char> answer() const {
        char byte = 0;
        // recv gives 0 when the copy closed the connection and -1 on timeout; both count as no
        // answer.
        return ::recv(m_fd, &byte, 1, 0) == 1 ? std::optional(byte) : std::nullopt;
    }
    // Closes only the writing side: the copy sees the end of the message while this peer can still
    // read its answer.
    void end_sending() const { ::shutdown(m_fd, SHUT_WR); }

    bool connected = false;

private:
    int m_fd;
};

// A running copy (the component on the fake shell) that records the hand-overs it acts on.
class RunningCopy : public ::testing::Test {
protected:
    // The runtime folder is made private and named in the environment before the build, because
    // the socket member expects the socket there.
    RunningCopy() {
        ::chmod(runtime.path().c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        // Keeps only the last argument, which each test uses as the case's name. The lock is
        // needed because acted_on reads the list from the test thread.
        component = std::make_shared<SingleInstance>([this](App&, std::vector<std::string> args, std::string) {
            std::lock_guard lock(mutex);
            acted.push_back(args.back());
        });
        Builder builder;
        builder.component(component);
        EXPECT_TRUE(shell.build(std::move(builder)));
    }
    // on_exit runs in the destructor body, so the socket is released while the mutex and list the
    // handler uses still exist.
    ~RunningCopy() override {
        shell.on_main([&] { component->on_exit(); });
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    // What the copy acted on: once it has acted on `expected` hand-overs (or after 10 s), and a
    // moment more for any it should not have acted on. The copy reads its peers on a thread of its
    // own and posts to the main thread.
    std::vector<std::string> acted_on(std::size_t expected) {
        // Drains the main thread's queue until the expected count is reached or 10 s pass,
        // sleeping 20 ms between tries. The final 300 ms wait and drain catch any hand-over acted
        // on that should not have been. With expected 0 the loop ends at its first check.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            shell.drain();
            std::lock_guard lock(mutex);
            if (acted.size() >= expected || std::chrono::steady_clock::now() > deadline) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        shell.drain();
        std::lock_guard lock(mutex);
        return acted;
    }

    TempDir runtime;
    TempDir dir;
    FakeShell shell{dir.path(), "org.kivo.essai"};
    std::filesystem::path socket = runtime.path() / "org.kivo.essai.instance";
    std::shared_ptr<SingleInstance> component;
    std::mutex mutex;
    std::vector<std::string> acted;
};

// Only a sender who got the acknowledgement "1" and then confirmed with "1" is acted on. A peer
// that leaves after the acknowledgement, or ends its sending right after the message, is not. Each
// peer closes its connection at the end of its iteration.
TEST_F(RunningCopy, ActsOnlyOnAHandOverItsSenderConfirmed) {
    // Each peer sends a complete message naming its case, then does what its sender did.
    enum class Then { confirms, leaves_after_ack, ends_without_waiting, confirms_before_ack };
    struct Case {
        const char* name;
        Then then;
        // None: whether the copy acknowledged before it saw the end does not matter.
        std::optional<bool> acknowledged;
    };
    const Case cases[] = {
        {"confirms", Then::confirms, true},
        {"leaves-after-ack", Then::leaves_after_ack, true},
        {"ends-without-waiting", Then::ends_without_waiting, std::nullopt},
        {"confirms-before-ack", Then::confirms_before_ack, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer(socket);
        ASSERT_TRUE(peer.connected);
        auto message = hand_over_message({"/usr/bin/kivo", c.name}, "/");
        if (c.then == Then::confirms_before_ack) {
            // The confirmation comes in the same send as the message, before any acknowledgement,
            // and the copy then answers nothing.
            message += '1';
        }
        ASSERT_TRUE(peer.send(message));
        if (c.then == Then::ends_without_waiting) {
            peer.end_sending();
        }
        const auto ack = peer.answer();
        if (c.acknowledged) {
            EXPECT_EQ(ack.has_value(), *c.acknowledged);
        }
        if (ack && c.then == Then::confirms) {
            EXPECT_EQ(*ack, '1');
            ASSERT_TRUE(peer.send("1"));
        }
    }
    // Of the four cases, only "confirms" is acted on; the extra wait in acted_on shows the others
    // never are.
    EXPECT_EQ(acted_on(1), std::vector<std::string>{"confirms"});
}

TEST_F(RunningCopy, ASenderWithoutAnAnswerGivesUpByItsDeadlineAndIsNotCarriedOut) {
    // The copy cannot answer: its serving thread is held up by peers that never end their
    // messages, so the next connections wait in its queue unread.
    std::vector<std::unique_ptr<RawPeer>> holders;
    for (int i = 0; i < 8; ++i) {
        holders.push_back(std::make_unique<RawPeer>(socket));
        // The opening of a hand-over object, never finished, so the copy keeps waiting for the
        // rest.
        ASSERT_TRUE(holders.back()->send(R"({"args":["/p"],)"));
    }
    const auto began = std::chrono::steady_clock::now();
    // With a 500 ms deadline, the sender gives up and reports Failed.
    EXPECT_EQ(hand_over_to_running_copy(socket, {"/usr/bin/kivo", "en-retard"}, "/",
                                        began + std::chrono::milliseconds(500)),
              HandOver::Failed);
    const auto took = std::chrono::steady_clock::now() - began;
    // The lower bound, 50 ms under the deadline, allows for timer slack. The upper bound shows the
    // call stopped near its deadline instead of waiting on the copy.
    EXPECT_GE(took, std::chrono::milliseconds(450));
    EXPECT_LT(took, std::chrono::seconds(5));
    // Once the copy reads again, the message of the start that gave up is there, unconfirmed.
    holders.clear();
    EXPECT_EQ(acted_on(0), std::vector<std::string>{});
    // Without a deadline argument, a free copy answers and the start is delivered.
    EXPECT_EQ(hand_over_to_running_copy(socket, {"/usr/bin/kivo", "a-temps"}, "/"), HandOver::Delivered);
    EXPECT_EQ(acted_on(1), std::vector<std::string>{"a-temps"});
}

TEST_F(RunningCopy, AHandOverIsAcknowledgedOnlyOnceTheMainLoopTookIt) {
    // The copy's main loop hangs while its serving thread runs on.
    std::promise<void> release;
    // A shared future can be copied, so the posted task can hold it by value.
    auto released = release.get_future().share();
    // This task blocks the main loop until release is set, while the serving thread goes on.
    shell.post([released] { released.wait(); });
    const auto began = std::chrono::steady_clock::now();
    // The serving thread has read the message, but no acknowledgement comes while the loop is
    // blocked, so the 700 ms deadline passes and the result is Failed.
    EXPECT_EQ(hand_over_to_running_copy(socket, {"/usr/bin/kivo", "boucle-bloquee"}, "/",
                                        began + std::chrono::milliseconds(700)),
              HandOver::Failed);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    // Once the loop runs again, the start that gave up is not carried out; the next one is.
    release.set_value();
    EXPECT_EQ(acted_on(0), std::vector<std::string>{});
    EXPECT_EQ(hand_over_to_running_copy(socket, {"/usr/bin/kivo", "boucle-reprise"}, "/"), HandOver::Delivered);
    EXPECT_EQ(acted_on(1), std::vector<std::string>{"boucle-reprise"});
}

TEST(SingleInstanceSocket, AFullConnectionQueueIsWaitedForUntilTheDeadlineOnly) {
    TempDir runtime;
    auto path = runtime.path() / "bouchee.instance";
    // A listener that never accepts, its queue filled.
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    std::vector<int> fillers;
    for (;;) {
        // Non-blocking, so a connect to the full queue fails at once instead of waiting.
        int filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(filler);
            break;
        }
        fillers.push_back(filler);
        // Bounds the loop, so a queue that never fills fails the test instead of spinning.
        ASSERT_LT(fillers.size(), 1000u);
    }
    const auto began = std::chrono::steady_clock::now();
    // Even when the connect itself cannot complete, the sender stops by its 400 ms deadline with
    // Failed.
    EXPECT_EQ(hand_over_to_running_copy(path, {"/usr/bin/kivo"}, "/", began + std::chrono::milliseconds(400)),
              HandOver::Failed);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, std::chrono::milliseconds(350));
    EXPECT_LT(took, std::chrono::seconds(5));
    for (int filler : fillers) {
        ::close(filler);
    }
    ::close(listener);
}

// A runtime folder that others may write into, directly or through a link, is no place for the
// socket: another user could put a socket of their own there and receive the starts' arguments.
TEST(SingleInstanceSocket, ARuntimeFolderOthersMayWriteIntoIsNotUsed) {
    TempDir runtime;
    TempDir links;
    const auto link = links.path() / "runtime";
    // A symbolic link to the runtime folder, to check that the folder's rules are applied to the
    // folder the link leads to.
    std::filesystem::create_directory_symlink(runtime.path(), link);
    const auto identifier = "org.kivo.essai-" + std::to_string(::getpid());
    struct Case {
        const char* name;
        std::filesystem::path variable;
        mode_t mode;
        bool used;
    };
    for (const auto& [name, variable, mode, used] : {
             Case{"private folder", runtime.path(), 0700, true},
             Case{"link to a private folder", link, 0700, true},
             Case{"world-writable folder", runtime.path(), 0777, false},
             Case{"link to a world-writable folder", link, 0777, false},
             Case{"group-writable folder", runtime.path(), 0770, false},
         }) {
        SCOPED_TRACE(name);
        ::chmod(runtime.path().c_str(), mode);
        ::setenv("XDG_RUNTIME_DIR", variable.c_str(), 1);
        // A refused folder does not fail the lookup: a path elsewhere is still returned.
        auto path = single_instance_socket_path(identifier);
        ASSERT_TRUE(path) << path.error();
        // equivalent follows links, so the link cases compare the real folder. A group- or
        // world-writable folder is not used, directly or through the link.
        EXPECT_EQ(std::filesystem::equivalent(path->parent_path(), runtime.path()), used) << *path;
        if (!used) {
            // Removes the fallback folder the lookup created, so the next case starts without one.
            std::filesystem::remove_all(path->parent_path());
        }
    }
    ::unsetenv("XDG_RUNTIME_DIR");
}

// A socket at the path that another user listens on (a folder others may write into, a link
// changed after the look) gets no start's arguments.
TEST(SingleInstanceSocket, AHandOverGoesToNoOtherUsersSocket) {
    // Listening as another user requires switching user, which only root can do.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to listen as another user";
    }
    TempDir open;
    ::chmod(open.path().c_str(), 0777);
    const auto path = open.path() / "autre.instance";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The child becomes user and group 65534 and listens on a socket in a folder anyone may write
    // into. The pipe tells the parent when it is listening.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Another user's copy that acknowledges whatever it is sent.
        int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // The group is dropped first, because after setuid the process can no longer change its
        // group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0 ||
            ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 4) != 0) {
            ::_exit(1);
        }
        (void)!::write(ready[1], "x", 1);
        for (;;) {
            int peer = ::accept(listener, nullptr, nullptr);
            char byte = 0;
            // Reads up to the newline that ends a hand-over message. Then it acknowledges with
            // "1", reads the confirmation byte, and closes.
            while (peer >= 0 && ::read(peer, &byte, 1) == 1 && byte != '\n') {
            }
            (void)!::write(peer, "1", 1);
            (void)!::read(peer, &byte, 1);
            ::close(peer);
        }
    }
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the child is listening. If the child exits early, both write ends are closed,
    // read returns 0 and the assertion fails.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    // The sender must not report delivery to a socket that another user listens on, even though
    // that copy acknowledges.
    EXPECT_NE(hand_over_to_running_copy(path, {"/usr/bin/kivo", "secret.xlsx"}, "/home/essai"), HandOver::Delivered);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(DeepLinkComponent, OneLinkArgumentBecomesTheEvent) {
    TempDir dir;
    FakeShell shell(dir.path());
    DeepLink deep_link;
    // Configured without a system, so links can be found and emitted but not registered.
    deep_link.configure({"kivo-vuvedud"}, nullptr);
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> link;
    };
    // A link is found only when exactly one argument follows the program and it starts with the
    // configured scheme and a colon. The match is case-sensitive. A bare scheme without a colon,
    // another scheme, or extra arguments give none.
    const Case cases[] = {
        {{"kivo", "kivo-vuvedud://open?path=%2Fduziza%2F"}, "kivo-vuvedud://open?path=%2Fduziza%2F"},
        {{"kivo", "kivo-vuvedud:x"}, "kivo-vuvedud:x"},
        {{"kivo", "kivo-vuvedud://a", "b"}, std::nullopt},
        {{"kivo"}, std::nullopt},
        {{"kivo", "KIVO-VUVEDUD://open"}, std::nullopt},
        {{"kivo", "kivo-vuvedud"}, std::nullopt},
        {{"kivo", "https://kivo.example/"}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The trace names the last argument, which for the lone {"kivo"} case is the program name.
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(deep_link.link_in(c.args), c.link);
    }
    std::vector<std::string> heard;
    shell.on_main([&] {
        shell.listen(DEEP_LINK_EVENT, [&](const std::string& payload) { heard.push_back(payload); });
        // A link argument emits DEEP_LINK_EVENT. The plain file argument on the next line emits
        // nothing.
        deep_link.handle_cli_arguments(shell, {"kivo", "kivo-vuvedud://open?path=%2F"});
        deep_link.handle_cli_arguments(shell, {"kivo", "a.xlsx"});
    });
    // The payload is a JSON array holding the one link.
    EXPECT_EQ(heard, std::vector<std::string>{R"(["kivo-vuvedud://open?path=%2F"])"});
    // With no system configured, registering fails.
    EXPECT_FALSE(deep_link.register_all("KIVO Vuvedud"));
}

// Fixed answers for every system query. Each URL scheme registration is recorded, and when failure
// is set, that text is returned as the error.
class RecordingSystem final : public os::System {
public:
    std::expected<std::filesystem::path, std::string> app_data_dir() const override { return "/tmp"; }
    std::optional<std::filesystem::path> downloads_dir() const override { return std::nullopt; }
    std::optional<std::filesystem::path> documents_dir() const override { return std::nullopt; }
    std::filesystem::path temp_dir() const override { return "/tmp"; }
    std::expected<std::filesystem::path, std::string> program_path() const override { return "/usr/bin/kivo"; }
    std::expected<std::filesystem::path, std::string> resource_dir() const override { return "/usr/bin"; }
    std::expected<void, std::string> open_address(std::string_view) override { return {}; }
    bool has_scheme_handler(std::string_view) override { return false; }
    std::expected<void, std::string> open_default_apps_settings(std::string_view) override { return {}; }
    std::expected<void, std::string> open_microphone_settings() override { return {}; }
    void show_message(std::string_view, std::string_view) override {}
    std::expected<void, std::string> register_url_scheme(std::string_view scheme,
                                                         std::string_view product_name) override {
        // Records before checking failure, so failed registrations are recorded too.
        registered.emplace_back(scheme, product_name);
        if (failure) {
            return std::unexpected(*failure);
        }
        return {};
    }

    std::vector<std::pair<std::string, std::string>> registered;
    std::optional<std::string> failure;
};

// register_all passes each configured scheme with the product name to the system. A system error
// comes back as register_all's error, with the text unchanged.
TEST(DeepLinkComponent, RegistersEveryConfiguredSchemeThroughTheSystem) {
    auto system = std::make_shared<RecordingSystem>();
    DeepLink deep_link;
    deep_link.configure({"kivo-vuvedud"}, system);
    ASSERT_TRUE(deep_link.register_all("KIVO Vuvedud"));
    EXPECT_EQ(system->registered,
              (std::vector<std::pair<std::string, std::string>>{{"kivo-vuvedud", "KIVO Vuvedud"}}));
    system->failure = "Le lien ne peut pas être enregistré.";
    auto failed = deep_link.register_all("KIVO Vuvedud");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Le lien ne peut pas être enregistré.");
}

} // namespace
} // namespace kivo::webshell
