#include "support/update_server.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kivo::test {

namespace {

std::string quote(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    return out + "'";
}

} // namespace

void run_command(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("command failed: " + command);
    }
}

std::string base64(const std::string& bytes) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += {ALPHABET[(v >> 18) & 63], ALPHABET[(v >> 12) & 63], ALPHABET[(v >> 6) & 63], ALPHABET[v & 63]};
    }
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += {ALPHABET[(v >> 18) & 63], ALPHABET[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += {ALPHABET[(v >> 18) & 63], ALPHABET[(v >> 12) & 63], ALPHABET[(v >> 6) & 63], '='};
    }
    return out;
}

UpdateTestServer::UpdateTestServer() {
    int to_server[2];
    int from_server[2];
    if (::pipe2(to_server, O_CLOEXEC) != 0 || ::pipe2(from_server, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const std::string script = (repo_dir() / "desktop/tests/support/update_server.py").string();
    const std::string folder = m_dir.path().string();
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
    if (spawned != 0) {
        ::close(from_server[0]);
        m_pid = -1;
        throw std::runtime_error("cannot start python3");
    }
    std::string line;
    char c = 0;
    while (true) {
        const ssize_t got = ::read(from_server[0], &c, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0 || c == '\n') {
            break;
        }
        line.push_back(c);
    }
    ::close(from_server[0]);
    const auto ready = nlohmann::json::parse(line, nullptr, false);
    if (ready.is_discarded() || !ready.contains("port")) {
        throw std::runtime_error("the update test service did not start");
    }
    m_port = ready["port"].get<std::uint16_t>();
    m_cert_pem = TempDir::read(ready["cert"].get<std::string>());
}

UpdateTestServer::~UpdateTestServer() {
    if (m_to_server >= 0) {
        ::close(m_to_server);
    }
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

std::string UpdateTestServer::origin() const { return "https://127.0.0.1:" + std::to_string(m_port); }

void UpdateTestServer::routes(const nlohmann::json& table) {
    m_dir.write("routes.json.tmp", table.dump());
    std::filesystem::rename(m_dir / "routes.json.tmp", m_dir / "routes.json");
}

std::vector<std::string> UpdateTestServer::requests() const {
    std::vector<std::string> lines;
    const std::string log = TempDir::read(m_dir / "requests.log");
    std::size_t start = 0;
    for (std::size_t end = log.find('\n'); end != std::string::npos; end = log.find('\n', start)) {
        lines.push_back(log.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

MinisignKey::MinisignKey() {
    run_command("minisign -G -W -p " + quote((m_dir / "key.pub").string()) + " -s " +
                quote((m_dir / "key.sec").string()) + " >/dev/null 2>&1");
    m_public = TempDir::read(m_dir / "key.pub");
}

std::string MinisignKey::public_base64() const { return base64(m_public); }

std::string MinisignKey::sign(const std::filesystem::path& file, const std::string& trusted_comment, bool legacy) const {
    const auto signature = m_dir / "last.minisig";
    run_command("minisign -S -W " + std::string(legacy ? "-l " : "") + "-s " + quote((m_dir / "key.sec").string()) +
                " -m " + quote(file.string()) + " -x " + quote(signature.string()) + " -t " + quote(trusted_comment) +
                " >/dev/null 2>&1");
    return TempDir::read(signature);
}

} // namespace kivo::test
