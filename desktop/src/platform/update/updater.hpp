#pragma once
// The updater component's behaviour: fetching the update feed with a total time-out, reporting a
// release newer than the running version, downloading its package, verifying the package's
// minisign signature with the compiled public key and installing it.
//
// Feed: the address with {{target}}, {{arch}} and {{current_version}} filled answers 204 when no
// release is offered, else 200 with a JSON object {"version", "notes" (optional), "url",
// "signature" (the .minisig file, as text or in Base64)}. The signature's trusted comment names the
// release with a field "version:X", which must be the feed's version. Package: on Linux the program
// file itself, which replaces the running one atomically.
//
// Every request waits on the network loop (transfers.hpp), never on a worker of the async runtime;
// completions are called on a worker. A package streams into an unnamed file beside the program
// file, is verified from that file and renamed over the program, or the file is dropped: memory
// stays small whatever the package's size, and a download cut short leaves nothing behind. A
// package download has no total time-out, so that a slow link still brings it: it ends when no
// byte of it arrived for a minute. A package that the feed already shows to be refused (its
// signature's key or signed comment, an announced length over the limit) is not downloaded.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "webshell/app.hpp"
#include "webshell/updater.hpp"

namespace kivo::update {

// Everything the updater needs, taken from the component and the application.
struct UpdaterOptions {
    std::vector<std::string> endpoints;
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    // How long a package download may go without receiving a byte; it has no total time-out.
    std::chrono::milliseconds download_stall_limit{std::chrono::minutes(1)};
    // Base64 of the minisign public key file.
    std::string public_key;
    std::string current_version;
    // PEM trust anchors for the TLS client; empty: the compiled Mozilla set.
    std::string trust_anchors_pem;
    // The program file that an installation replaces; empty: the running program.
    std::filesystem::path install_target;
};

// Why a copy cannot replace its program file now.
struct InstallObstacle {
    enum class Kind {
        // The folder refuses the user (permissions, a read-only file system): the update has to
        // come from elsewhere, such as the system's package manager.
        refused,
        // The folder or the program file is gone (moved or removed since the start).
        gone,
        // Anything else (a full disk, too many open files…), which may pass.
        other,
    };
    Kind kind = Kind::other;
    // The cause in words for the user, such as "plus de place sur le disque".
    std::string cause;
};

// A release that a check found. It can download and install itself.
class UpdateRecord {
public:
    UpdateRecord(UpdaterOptions options, std::string version, std::optional<std::string> notes,
                 std::string package_url, std::string signature);

    [[nodiscard]] const std::string& version() const { return m_version; }
    [[nodiscard]] const std::string& current_version() const { return m_options.current_version; }
    [[nodiscard]] const std::optional<std::string>& notes() const { return m_notes; }
    [[nodiscard]] const std::string& package_url() const { return m_package_url; }

    // Whether this copy can replace its program file: a file can be made in its folder. Tells
    // before anything is downloaded what stands in the way.
    [[nodiscard]] std::expected<void, InstallObstacle> installable() const;

    // Downloads the package into a file beside the program file, verifies its signature and
    // installs it, then calls on_done (on a worker) with the outcome. On success the program may
    // restart.
    void download_and_install(std::function<void(std::expected<void, std::string>)> on_done) const;

private:
    UpdaterOptions m_options;
    std::string m_version;
    std::optional<std::string> m_notes;
    std::string m_package_url;
    std::string m_signature;
};

// Reads the body of a feed answered at the address: no value when its release is not newer than
// the running version; the French reason when the body is no feed or its package is not https.
[[nodiscard]] std::expected<std::optional<UpdateRecord>, std::string> read_update_feed(const UpdaterOptions& options,
                                                                                     const std::string& address,
                                                                                     std::string_view body);

class Updater {
public:
    explicit Updater(UpdaterOptions options) : m_options(std::move(options)) {}
    using CheckResult = std::expected<std::optional<UpdateRecord>, std::string>;
    // Asks the feed once, then calls on_done (on a worker). No value: no newer release.
    void check(std::function<void(CheckResult)> on_done) const;

private:
    UpdaterOptions m_options;
};

class UpdaterBuilder {
public:
    explicit UpdaterBuilder(UpdaterOptions options) : m_options(std::move(options)) {}
    // Only https addresses are accepted.
    [[nodiscard]] std::expected<void, std::string> endpoints(std::vector<std::string> urls);
    void timeout(std::chrono::milliseconds limit) { m_options.timeout = limit; }
    [[nodiscard]] std::expected<Updater, std::string> build() const;

private:
    UpdaterOptions m_options;
    std::optional<std::string> m_refused;
};

// A builder with the settings of the application's updater component and its running version.
// Fails when no updater component is registered.
[[nodiscard]] std::expected<UpdaterBuilder, std::string> updater_builder(const webshell::App& app);

// The feed address with its placeholders filled for this system.
[[nodiscard]] std::string fill_placeholders(std::string address, const std::string& current_version);

// Whether the release version is newer than the running one (semantic versions; an unreadable
// version is an error).
[[nodiscard]] std::expected<bool, std::string> is_newer(const std::string& release, const std::string& running);

// The program file that an installation replaces: the given target, else the program file as it
// was named when the process started.
[[nodiscard]] std::filesystem::path install_target(const UpdaterOptions& options);

// Removes the files that downloads for the target left beside it when their process ended in the
// middle (".<name>.kivo-update-XXXXXX" that no running download holds locked). Any thread; it
// reads the folder, so not on the main thread.
void remove_package_leftovers(const std::filesystem::path& target);
// The same for the program file that the application's updater component installs to.
void remove_package_leftovers(const webshell::App& app);

// Writes the bytes beside the target, flushes them to disk and renames them over the target, which
// keeps its permissions. The target is either the old or the new file at every moment.
[[nodiscard]] std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& target,
                                                                       std::string_view bytes);

} // namespace kivo::update
