#pragma once
// The application's shared state, created once by setup: the data folder, the live settings,
// the popup counter and the downloads in progress. Any thread may use it through its locks.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "state/settings.hpp"

namespace kivo {

struct AppState {
    AppState(std::filesystem::path data_dir, Settings settings)
        : data_dir(std::move(data_dir)), settings(std::move(settings)) {}
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // The per-user data folder that holds the state files.
    const std::filesystem::path data_dir;

    // Guards `settings`. Readers copy the value (settings_snapshot); writers change it and call
    // save_settings before they release the lock. Never held across a wait on the network.
    mutable std::mutex settings_mutex;
    Settings settings;

    // The number of the last popup window made; the next one is "popup-" and this plus one.
    std::atomic<std::uint64_t> popup_counter{0};

    // A download in progress as its alerts name it.
    struct Download {
        // The file's name.
        std::string name;
        // The folder that holds it, when it is not the user's Downloads folder.
        std::optional<std::string> folder;
    };
    // Guards `downloads`.
    std::mutex downloads_mutex;
    // Downloads in progress, by their address.
    std::map<std::string, Download> downloads;
};

} // namespace kivo
