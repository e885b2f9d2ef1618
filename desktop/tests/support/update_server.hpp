#pragma once
// A local HTTPS update service (support/update_server.py) and minisign key pairs made with the
// minisign tool, for the updater's tests.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/python_child.hpp"
#include "support/temp_dir.hpp"

namespace kivo::test {

class UpdateTestServer {
public:
    // Starts the service; throws when it does not come up.
    UpdateTestServer();
    ~UpdateTestServer();
    UpdateTestServer(const UpdateTestServer&) = delete;
    UpdateTestServer& operator=(const UpdateTestServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return m_port; }
    // "https://127.0.0.1:PORT"
    [[nodiscard]] std::string origin() const;
    // The service's self-signed certificate, to trust.
    [[nodiscard]] const std::string& cert_pem() const { return m_cert_pem; }
    // Replaces the routes: request path to route (see the script).
    void routes(const nlohmann::json& table);
    // The request paths seen so far, oldest first.
    [[nodiscard]] std::vector<std::string> requests() const;
    [[nodiscard]] const TempDir& dir() const { return m_dir; }

private:
    TempDir m_dir;
    std::unique_ptr<PythonChild> m_child;
    std::uint16_t m_port = 0;
    std::string m_cert_pem;
};

// A minisign key pair without password, made with `minisign -G -W` in a folder of its own.
class MinisignKey {
public:
    MinisignKey();
    // The public key file's text, and that text in Base64 (the program's setting).
    [[nodiscard]] const std::string& public_file() const { return m_public; }
    [[nodiscard]] std::string public_base64() const;
    // Signs the file with `minisign -S` and answers the .minisig text. `legacy` signs the file
    // itself ("Ed") instead of its hash ("ED").
    [[nodiscard]] std::string sign(const std::filesystem::path& file, const std::string& trusted_comment,
                                   bool legacy = false) const;

private:
    TempDir m_dir;
    std::string m_public;
};

// Runs a command line through the shell; throws when it fails.
void run_command(const std::string& command);

// Base64 of the bytes.
[[nodiscard]] std::string base64(const std::string& bytes);

} // namespace kivo::test
