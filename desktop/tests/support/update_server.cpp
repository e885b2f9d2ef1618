/*
 * Runs the Python update service in its own temporary folder and talks to it through files there.
 * The service's first output line gives its port and certificate path, routes.json sets what it
 * serves, and requests.log records what was asked. Minisign key pairs and signatures are made by
 * running the minisign tool through the shell.
 */
#include "support/update_server.hpp"

#include <sodium.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kivo::test {

namespace {

// Single-quotes text for sh, turning each quote into '\'' so that the argument stays one word.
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
    // The encoded length includes the terminating NUL, so 3 bytes give a buffer of 5. The resize
    // to strlen then drops the NUL, leaving 4 characters.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

UpdateTestServer::UpdateTestServer() {
    m_child = std::make_unique<PythonChild>(repo_dir() / "desktop/tests/support/update_server.py",
                                            m_dir.path().string());
    const std::string line = m_child->read_line();
    // Parsing without exceptions turns a malformed line into a discarded value, which this
    // constructor reports as the service not starting.
    const auto ready = nlohmann::json::parse(line, nullptr, false);
    if (ready.is_discarded() || !ready.contains("port")) {
        throw std::runtime_error("the update test service did not start");
    }
    m_port = ready["port"].get<std::uint16_t>();
    m_cert_pem = TempDir::read(ready["cert"].get<std::string>());
}

// m_child is declared after m_dir, so the service process is destroyed before its folder is
// removed.
UpdateTestServer::~UpdateTestServer() = default;

std::string UpdateTestServer::origin() const { return "https://127.0.0.1:" + std::to_string(m_port); }

void UpdateTestServer::routes(const nlohmann::json& table) {
    // Writing a temporary file and renaming it within the same folder means routes.json is always
    // either the old table or the whole new one.
    m_dir.write("routes.json.tmp", table.dump());
    std::filesystem::rename(m_dir / "routes.json.tmp", m_dir / "routes.json");
}

std::vector<std::string> UpdateTestServer::requests() const {
    std::vector<std::string> lines;
    const std::string log = TempDir::read(m_dir / "requests.log");
    std::size_t start = 0;
    // Only lines ending in a newline are kept: "a\nb\nc" gives {"a", "b"}, and an absent log gives
    // none.
    for (std::size_t end = log.find('\n'); end != std::string::npos; end = log.find('\n', start)) {
        lines.push_back(log.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

MinisignKey::MinisignKey() {
    // -G makes the pair and -W leaves the secret key without a password; both files go to this
    // object's own folder.
    run_command("minisign -G -W -p " + quote((m_dir / "key.pub").string()) + " -s " +
                quote((m_dir / "key.sec").string()) + " >/dev/null 2>&1");
    m_public = TempDir::read(m_dir / "key.pub");
}

std::string MinisignKey::public_base64() const { return base64(m_public); }

std::string MinisignKey::sign(const std::filesystem::path& file, const std::string& trusted_comment, bool legacy) const {
    const auto signature = m_dir / "last.minisig";
    // Every signature overwrites last.minisig, so the text is read back at once, before the next
    // call replaces it.
    run_command("minisign -S -W " + std::string(legacy ? "-l " : "") + "-s " + quote((m_dir / "key.sec").string()) +
                " -m " + quote(file.string()) + " -x " + quote(signature.string()) + " -t " + quote(trusted_comment) +
                " >/dev/null 2>&1");
    return TempDir::read(signature);
}

} // namespace kivo::test
