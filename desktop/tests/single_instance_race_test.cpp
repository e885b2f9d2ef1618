// Two starts that claim the single-instance socket at the same moment: a copy creates the socket
// file when it binds and answers on it only once it listens. A second start that arrives between
// the two steps must neither take the socket nor start a second running copy; it hands over to the
// first copy once that one listens.
//
// The gap between bind and listen lasts microseconds in a real start. This test program holds it
// open: its own `listen`, which the code under test calls, waits while the test keeps it shut,
// and a second start runs meanwhile in a process of its own (a copy of this test program).

#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"
#include "support/test_child.hpp"
#include "webshell/single_instance.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Holds the next call of listen until it is opened.
class ListenGate {
public:
    void close_next() {
        std::lock_guard lock(m_mutex);
        m_armed = true;
        m_open = false;
        m_waiting = false;
    }
    void pass() {
        std::unique_lock lock(m_mutex);
        if (!std::exchange(m_armed, false)) {
            return;
        }
        m_waiting = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
    }
    bool wait_until_held(std::chrono::seconds limit) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [this] { return m_waiting; });
    }
    void open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_armed = false;
    bool m_open = true;
    bool m_waiting = false;
};

ListenGate listen_gate;

} // namespace

// The single-instance code calls this listen, the test program's own, instead of the C library's.
extern "C" int listen(int fd, int backlog) noexcept {
    listen_gate.pass();
    return static_cast<int>(::syscall(SYS_listen, fd, backlog));
}

namespace kivo {
namespace {

using namespace webshell;

constexpr const char* FOLDER_VARIABLE = "KIVO_CLAIM_RACE_TEST_DIR";
constexpr const char* IDENTIFIER = "org.kivo.essai";

// Runs only inside the copy that the test below starts: the second start.
TEST(ClaimRaceChild, SecondStart) {
    if (std::getenv(FOLDER_VARIABLE) == nullptr) {
        GTEST_SKIP() << "started by SingleInstanceClaim only";
    }
    test::TempDir dir;
    test::FakeShell shell(dir.path(), IDENTIFIER);
    Builder builder;
    builder.component(std::make_shared<SingleInstance>([](App&, std::vector<std::string>, std::string) {}));
    // A start that hands over ends inside the build, with code 0.
    auto built = shell.build(std::move(builder));
    if (built) {
        FAIL() << "the second start took the socket and runs as a second copy";
    }
    FAIL() << "the second start neither handed over nor ran: " << built.error();
}

TEST(SingleInstanceClaim, AStartBetweenAnotherCopysBindAndListenHandsOverToIt) {
    if (std::getenv(FOLDER_VARIABLE) != nullptr) {
        GTEST_SKIP();
    }
    test::TempDir runtime;
    ::chmod(runtime.path().c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    test::TempDir folder;
    test::TempDir dir;
    test::FakeShell shell(dir.path(), IDENTIFIER);
    std::mutex mutex;
    std::vector<std::vector<std::string>> handed_over;
    auto component = std::make_shared<SingleInstance>([&](App&, std::vector<std::string> args, std::string) {
        std::lock_guard lock(mutex);
        handed_over.push_back(std::move(args));
    });

    // The first copy's listen is held; once it is, the second start runs, and the first copy
    // listens half a second later, whatever the second start did meanwhile.
    listen_gate.close_next();
    int status = -1;
    std::thread second([&] {
        // Conditions, not times, end these waits; their limits only a loaded machine reaches.
        if (!listen_gate.wait_until_held(std::chrono::seconds(60))) {
            listen_gate.open();
            return;
        }
        std::thread opener([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            listen_gate.open();
        });
        status = test::run_test_child(std::filesystem::read_symlink("/proc/self/exe"), FOLDER_VARIABLE,
                                      folder.path(), "ClaimRaceChild.*");
        opener.join();
    });
    Builder builder;
    builder.component(component);
    auto built = shell.build(std::move(builder));
    second.join();
    ASSERT_TRUE(built) << built.error();

    const auto log = test::TempDir::read(folder / "log");
    ASSERT_TRUE(WIFEXITED(status)) << log;
    EXPECT_EQ(WEXITSTATUS(status), 0) << log;
    // The first copy, still the running one, got the second start's arguments.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        shell.drain();
        std::lock_guard lock(mutex);
        if (!handed_over.empty() || std::chrono::steady_clock::now() > deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(handed_over.size(), 1u) << log;
        EXPECT_EQ(handed_over.front().back(), "--gtest_filter=ClaimRaceChild.*");
    }
    // The lock the two starts took turns on is gone with them: only the running copy's socket is left.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(runtime.path())) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{std::string(IDENTIFIER) + ".instance"});

    shell.on_main([&] { component->on_exit(); });
    ::unsetenv("XDG_RUNTIME_DIR");
}

} // namespace
} // namespace kivo
