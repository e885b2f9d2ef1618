#pragma once
// Local HTTPS peers for tests and benchmarks: drives support/https_server.py, which makes a test
// certificate authority and opens listeners on 127.0.0.1 with ports chosen by the system, each
// with its own behaviour (see the script for the keys). One object, one server process.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>


#include <nlohmann/json.hpp>

#include "support/python_child.hpp"
#include "support/temp_dir.hpp"

namespace kivo::test {

class HttpsTestServer {
public:
    // Starts the server process; throws when it does not come up.
    HttpsTestServer();
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    // The test authority's certificate: the file and its PEM text.
    [[nodiscard]] const std::filesystem::path& ca_file() const { return m_ca_file; }
    [[nodiscard]] const std::string& ca_pem() const { return m_ca_pem; }

    // A new HTTPS listener with this behaviour; returns its port.
    std::uint16_t serve(nlohmann::json behaviour);
    // A new CONNECT proxy; returns its port.
    std::uint16_t proxy();
    // A port that refuses connections while this object lives.
    std::uint16_t refused_port();
    // What the listener on this port has seen, oldest first.
    [[nodiscard]] nlohmann::json log(std::uint16_t port);

private:
    nlohmann::json command(const nlohmann::json& request);
    nlohmann::json read_answer();

    TempDir m_dir;
    std::filesystem::path m_ca_file;
    std::string m_ca_pem;
    std::unique_ptr<PythonChild> m_child;
    std::string m_pending;
    // Commands and answers are paired one to one: one command at a time.
    std::mutex m_mutex;
};

} // namespace kivo::test
