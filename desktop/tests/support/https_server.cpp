#include "support/https_server.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kivo::test {

HttpsTestServer::HttpsTestServer() {
    int to_server[2];
    int from_server[2];
    if (::pipe2(to_server, O_CLOEXEC) != 0 || ::pipe2(from_server, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const std::string script = (repo_dir() / "desktop/tests/support/https_server.py").string();
    const std::string folder = (m_dir / "pki").string();
    std::vector<char*> argv{const_cast<char*>("python3"), const_cast<char*>(script.c_str()),
                            const_cast<char*>(folder.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_server[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_server[1], STDOUT_FILENO);
    const int spawned = ::posix_spawnp(&m_pid, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_server[0]);
    ::close(from_server[1]);
    m_to_server = to_server[1];
    m_from_server = from_server[0];
    if (spawned != 0) {
        m_pid = -1;
        throw std::runtime_error(std::string("cannot start python3: ") + std::strerror(spawned));
    }
    const auto ready = read_answer();
    if (!ready.value("ready", false)) {
        throw std::runtime_error("the test HTTPS server did not start");
    }
    m_ca_file = ready.at("ca").get<std::string>();
    m_ca_pem = TempDir::read(m_ca_file);
}

HttpsTestServer::~HttpsTestServer() {
    if (m_to_server >= 0) {
        ::close(m_to_server);
    }
    if (m_from_server >= 0) {
        ::close(m_from_server);
    }
    if (m_pid > 0) {
        // Held connections keep threads of the server waiting; it is ended rather than awaited.
        ::kill(m_pid, SIGTERM);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

nlohmann::json HttpsTestServer::read_answer() {
    for (;;) {
        if (const auto end = m_pending.find('\n'); end != std::string::npos) {
            const std::string line = m_pending.substr(0, end);
            m_pending.erase(0, end + 1);
            return nlohmann::json::parse(line);
        }
        char buffer[4096];
        const ssize_t got = ::read(m_from_server, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            throw std::runtime_error("the test HTTPS server ended");
        }
        m_pending.append(buffer, static_cast<size_t>(got));
    }
}

nlohmann::json HttpsTestServer::command(const nlohmann::json& request) {
    std::lock_guard lock(m_mutex);
    const std::string line = request.dump() + "\n";
    size_t written = 0;
    while (written < line.size()) {
        const ssize_t put = ::write(m_to_server, line.data() + written, line.size() - written);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            throw std::runtime_error("cannot write to the test HTTPS server");
        }
        written += static_cast<size_t>(put);
    }
    auto answer = read_answer();
    if (answer.contains("error")) {
        throw std::runtime_error(answer["error"].get<std::string>());
    }
    return answer;
}

std::uint16_t HttpsTestServer::serve(nlohmann::json behaviour) {
    behaviour["cmd"] = "serve";
    return command(behaviour).at("port").get<std::uint16_t>();
}

std::uint16_t HttpsTestServer::proxy() { return command({{"cmd", "proxy"}}).at("port").get<std::uint16_t>(); }

std::uint16_t HttpsTestServer::refused_port() {
    return command({{"cmd", "refused"}}).at("port").get<std::uint16_t>();
}

nlohmann::json HttpsTestServer::log(std::uint16_t port) { return command({{"cmd", "log"}, {"port", port}}).at("entries"); }

} // namespace kivo::test
