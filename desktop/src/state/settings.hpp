#pragma once
// The settings store: the registered platform servers, the active one, automatic opening and the
// platform window's geometry and zoom, kept in "desktop-settings.json" in the data folder.
// The live value exists once, in AppState under its settings mutex; everyone else works on copies.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url/url.hpp"

namespace kivo {

struct AppState;

inline constexpr std::string_view SETTINGS_FILE_NAME = "desktop-settings.json";
// The temporary file of every save: the settings file's name with the extension "json.tmp".
inline constexpr std::string_view SETTINGS_TEMP_FILE_NAME = "desktop-settings.json.tmp";
// A single address left by older versions; read at start when no server is registered, never written.
inline constexpr std::string_view LEGACY_SERVER_FILE_NAME = "server-url.txt";
// The environment variable read in place of the legacy file when that file cannot be read.
inline constexpr std::string_view APP_URL_VARIABLE = "KIVO_APP_URL";

// Bounds of the window values, enforced when the settings are loaded.
inline constexpr double MIN_ZOOM = 0.5;
inline constexpr double MAX_ZOOM = 2.0;
inline constexpr double MIN_WIDTH = 860.0;
inline constexpr double MAX_WIDTH = 7680.0;
inline constexpr double MIN_HEIGHT = 640.0;
inline constexpr double MAX_HEIGHT = 4320.0;

// Geometry and zoom of the platform window, in logical pixels.
struct WindowState {
    double width = 1440.0;
    double height = 920.0;
    bool maximized = false;
    // Page zoom of the platform, local and popup windows.
    double zoom = 1.0;

    friend bool operator==(const WindowState&, const WindowState&) = default;
};

// One registered platform server.
struct ServerProfile {
    // The address text in normal form; the server's identity, compared byte for byte.
    std::string url;
    std::string label;
    // Unix seconds of the last probe that found the server fully working; 0 for never.
    std::uint64_t last_ok = 0;
    std::uint64_t last_latency_ms = 0;
    // Unix seconds of the last opening of the server's platform window; 0 for never.
    std::uint64_t last_opened = 0;

    friend bool operator==(const ServerProfile&, const ServerProfile&) = default;
};

// What the launcher remembers between runs. The defaults are the settings of a first start.
struct Settings {
    std::uint32_t version = 1;
    // Address text of the active server; empty for none.
    std::string active;
    bool auto_open = true;
    // The most recently registered first.
    std::vector<ServerProfile> servers;
    WindowState window;
    // Address text of a server registered while the platform window showed the active one; empty
    // for none. It becomes the active server once that window has closed, or at the next start
    // when the program ended before (settle_active_server). Written to the file only when set, so
    // that a file without it keeps the layout older versions wrote; they skip the key.
    std::string pending_active;

    friend bool operator==(const Settings&, const Settings&) = default;
};

// Reads settings text strictly, without any repair. A record may be an object (keys in any order,
// unknown keys skipped, a field key given twice refused) or an array of field values in declared
// order. Nothing is returned when anything is wrong: syntax, byte order mark, invalid UTF-8,
// trailing text, a missing required field, a wrong type, `null`, a number out of range.
// A `version` absent from the file reads as 0.
[[nodiscard]] std::optional<Settings> parse_settings(std::string_view text);

// The bytes `save_settings` writes: two-space indented JSON in declared key order, all keys
// present, no final line break. Fails with "Réglages non sérialisables." for a text that is not
// valid UTF-8 or a number that is not finite, which the file could not hold.
[[nodiscard]] std::expected<std::string, std::string> serialize_settings(const Settings& settings);

// The settings of this run, from the data folder; never fails. An unusable file gives the
// defaults. Then: servers not in normal form are dropped, the window values are held to their
// bounds, a legacy address ("server-url.txt", else KIVO_APP_URL) is migrated when no server is
// left, the waiting server becomes the active one (settle_active_server), the active server is
// made one of the list (or empty) and the version set to 1. Nothing is written.
[[nodiscard]] Settings load_settings(const std::filesystem::path& data_dir);

// Writes the settings whole into the data folder (created when missing) through the temporary
// file, so that the settings file is always either the previous one or the new one, even after a
// crash or a power cut. The caller holds the settings lock for the whole call.
// Errors: "Répertoire de configuration indisponible.", "Réglages non sérialisables.",
// "Configuration non enregistrable.".
[[nodiscard]] std::expected<void, std::string> save_settings(const std::filesystem::path& data_dir,
                                                             const Settings& settings);

// What the active server becomes once no platform window shows it: the waiting server when it is
// still registered, else the active one when it is still registered, else the first registered
// server, or none. The waiting server is cleared.
void settle_active_server(Settings& settings);

// A copy of the live settings, taken under the settings lock.
[[nodiscard]] Settings settings_snapshot(const AppState& state);

// The active server's address from the `active` text of a snapshot, or the sentence to show.
[[nodiscard]] std::expected<url::URL, std::string> current_server(std::string_view active);

// Whole seconds since 1970-01-01 00:00:00 UTC by the system clock; 0 before that.
[[nodiscard]] std::uint64_t now_secs();
// The same for a given time point.
[[nodiscard]] std::uint64_t unix_secs(std::chrono::system_clock::time_point time);

// Whether the text is already the address text of its own normal form, byte for byte.
[[nodiscard]] bool is_normalized_address(std::string_view text);

} // namespace kivo
