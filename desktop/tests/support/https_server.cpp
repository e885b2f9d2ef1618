/*
 * Drives the Python HTTPS peer with one JSON object per line each way: requests go to the child's
 * standard input and answers come back from its output. The constructor reads an unsolicited first
 * line carrying "ready" and the CA path. Every later call goes through command(), which holds the
 * mutex from its write to the matching read. m_child is declared after m_dir, so the process ends
 * before its directory is removed.
 */
#include "support/https_server.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

namespace kivo::test {

HttpsTestServer::HttpsTestServer() {
    m_child = std::make_unique<PythonChild>(repo_dir() / "desktop/tests/support/https_server.py",
                                            (m_dir / "pki").string());
    // A missing or false "ready" key counts as a failed start.
    const auto ready = read_answer();
    if (!ready.value("ready", false)) {
        throw std::runtime_error("the test HTTPS server did not start");
    }
    m_ca_file = ready.at("ca").get<std::string>();
    m_ca_pem = TempDir::read(m_ca_file);
}

HttpsTestServer::~HttpsTestServer() = default;

nlohmann::json HttpsTestServer::read_answer() {
    for (;;) {
        // Bytes after the first line feed stay in m_pending, so a read that brings two answers
        // loses neither.
        if (const auto end = m_pending.find('\n'); end != std::string::npos) {
            const std::string line = m_pending.substr(0, end);
            m_pending.erase(0, end + 1);
            return nlohmann::json::parse(line);
        }
        char buffer[4096];
        const ssize_t got = ::read(m_child->output(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the child closed its output, so no answer can come.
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
    // write may send only part of the line; the loop resumes from the written offset until all of
    // it is sent.
    while (written < line.size()) {
        const ssize_t put = ::write(m_child->input(), line.data() + written, line.size() - written);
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
    // behaviour is a copy, so the caller's object never gains the "cmd" key.
    behaviour["cmd"] = "serve";
    return command(behaviour).at("port").get<std::uint16_t>();
}

std::uint16_t HttpsTestServer::proxy() { return command({{"cmd", "proxy"}}).at("port").get<std::uint16_t>(); }

std::uint16_t HttpsTestServer::refused_port() {
    return command({{"cmd", "refused"}}).at("port").get<std::uint16_t>();
}

nlohmann::json HttpsTestServer::log(std::uint16_t port) { return command({{"cmd", "log"}, {"port", port}}).at("entries"); }

} // namespace kivo::test
