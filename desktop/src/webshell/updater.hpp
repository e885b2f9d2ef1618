#pragma once
// The updater component's registration and its settings. What it does (checking the signed feed,
// verifying and installing a package) is in update/updater.hpp.

#include "webshell/components.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace kivo::webshell {

struct UpdaterSettings {
    // Feed addresses; none by default: the update check gives its own.
    std::vector<std::string> endpoints;
    // Base64 of the minisign public key file; empty by default: the compiled configuration gives it.
    std::string public_key;
    // Total time-out of a feed request.
    std::chrono::seconds timeout{30};
    // A package download has no total time-out: a slow link may take long. It ends when no byte
    // of it arrived for this long. Tests give a short one.
    std::chrono::milliseconds download_stall_limit{std::chrono::minutes(1)};
    // PEM trust anchors of the TLS client; empty: the compiled Mozilla set. Tests give their own.
    std::string trust_anchors_pem;
    // The program file that an installation replaces; empty: the running program. Tests give a copy.
    std::string install_target;
};

class Updater final : public Component {
public:
    explicit Updater(UpdaterSettings settings = {}) : m_settings(std::move(settings)) {}
    [[nodiscard]] const char* name() const override { return "updater"; }
    [[nodiscard]] std::expected<void, std::string> initialize(App&) override { return {}; }
    [[nodiscard]] const UpdaterSettings& settings() const { return m_settings; }
    // The public key from the compiled configuration, set once before the build step.
    void set_public_key(std::string key) { m_settings.public_key = std::move(key); }

private:
    UpdaterSettings m_settings;
};

} // namespace kivo::webshell
