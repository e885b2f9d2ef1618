/*
 * Makes a test run again in a child process whose name lookups are never answered.
 * `rerun_under_silent_resolver` does this in a fixed order: it checks the marker variable first,
 * so the child knows it is the child. Next it checks for root and for `unshare`. Then it binds a
 * UDP socket that is never read, and writes a resolv.conf naming that socket. Finally it runs the
 * current test program, filtered to the current test, inside a private mount namespace where that
 * file is bind-mounted over /etc/resolv.conf.
 */
#include "support/silent_resolver.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <random>

namespace kivo::test {

namespace {

constexpr const char* MARK = "KIVO_TEST_SILENT_RESOLVER";

const char* const PROXY_VARIABLES[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                       "http_proxy",  "ALL_PROXY",   "all_proxy",
                                       "NO_PROXY",    "no_proxy",    "REQUEST_METHOD"};

// A UDP socket on port 53 of a loopback address that nothing else uses; it is never read, so no
// query gets an answer. Closed with the object.
class SwallowingSocket {
  public:
    SwallowingSocket() {
        std::random_device random;
        // Up to 20 tries, ending at the first address that binds. If a socket cannot even be
        // created, the object stays unbound and the caller skips the test.
        for (int attempt = 0; attempt < 20 && m_fd < 0; ++attempt) {
            // SOCK_CLOEXEC keeps this descriptor out of the processes that std::system starts;
            // only this process holds the socket open.
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                return;
            }
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(53);
            address.sin_addr.s_addr = htonl(0x7f000000u | (random() & 0x00fffff0u) | 0x9u);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                m_fd = fd;
                char text[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
                m_address = text;
            } else {
                ::close(fd);
            }
        }
    }
    ~SwallowingSocket() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    SwallowingSocket(const SwallowingSocket&) = delete;
    SwallowingSocket& operator=(const SwallowingSocket&) = delete;

    [[nodiscard]] bool bound() const { return m_fd >= 0; }
    [[nodiscard]] const std::string& address() const { return m_address; }

  private:
    int m_fd = -1;
    std::string m_address;
};

// Single-quotes text for sh, turning each quote into '\'' (close, escaped quote, reopen), so
// `it's` becomes `'it'\''s'`.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

} // namespace

std::size_t live_threads() {
    std::error_code error;
    const auto tasks = std::filesystem::directory_iterator("/proc/self/task", error);
    // Each entry of /proc/self/task is one thread; if the folder cannot be listed, the count is 0.
    return error ? 0 : static_cast<std::size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
}

SilentResolverRun rerun_under_silent_resolver() {
    if (std::getenv(MARK) != nullptr) {
        return {.inside = true};
    }
    if (::geteuid() != 0) {
        return {.skipped = "a private mount namespace needs root"};
    }
    // Probes both the tool and the permission to make a mount namespace before anything else is
    // set up.
    if (std::system("unshare -m true >/dev/null 2>&1") != 0) {
        return {.skipped = "unshare -m is not available here"};
    }
    // The swallower lives until this function returns, which covers the whole std::system call.
    // The child's queries therefore land in an open socket that is never read, rather than on a
    // closed port that would refuse them at once.
    SwallowingSocket swallower;
    if (!swallower.bound()) {
        return {.skipped = "no loopback address with a free port 53"};
    }
    TempDir dir;
    const auto conf =
        dir.write("resolv.conf", "nameserver " + swallower.address() + "\noptions timeout:" +
                                     std::to_string(SILENT_RESOLVER_TIMEOUT.count()) + " attempts:1\n");
    // Must be called from inside a running test, since the filter is built from the current test's
    // suite and name, such as "Suite.Name".
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(test->test_suite_name()) + "." + test->name();

    std::string command = "env";
    for (const char* name : PROXY_VARIABLES) {
        command += std::string(" -u ") + name;
    }
    // Under `sh -c`, the first word after the script is $0, so $0 is the resolv.conf path, $1 the
    // test program and $2 the filter.
    command += std::string(" ") + MARK + "=1 unshare -m sh -c " +
               quoted("mount --bind \"$0\" /etc/resolv.conf && exec \"$1\" --gtest_filter=\"$2\"") + " " +
               quoted(conf.string()) + " " +
               quoted(std::filesystem::read_symlink("/proc/self/exe").string()) + " " + quoted(filter);
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the test failed in its child under the silent resolver (its output is above)";
    // Neither inside nor skipped, so the macro returns and the parent's copy of the test body
    // never runs.
    return {};
}

} // namespace kivo::test
