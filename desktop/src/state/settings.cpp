/*
 * Reads, checks, writes and repairs the per-user settings file. parse_settings parses strict JSON
 * kept to three levels, reads each record either as an object or as a positional array through
 * record_fields, and refuses the whole text on any wrong type. load_settings keeps the defaults
 * when the file is missing or refused, then always runs repair. serialize_settings writes one
 * fixed layout through LayoutWriter and fails on text that is not UTF-8 or on a non-finite number;
 * save_settings writes that text through the temporary file name into the settings file.
 */
#include "state/settings.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <span>

#include "state/app_state.hpp"
#include "state/server_address.hpp"
#include "state/state_file.hpp"
#include "text/json.hpp"
#include "text/utf8.hpp"

namespace kivo {

namespace {

using text::JsonValue;

// ---- Reading ---------------------------------------------------------------------------------

// The deepest records: a server (level 3) inside `servers` (level 2) inside the settings. Anything
// deeper is only ever skipped or refused, so the reader need not keep it.
constexpr std::size_t KEPT_DEPTH = 3;

// Each list's order is also the position of a field in the array form and the index the readers
// use, so reordering a list changes which value each field reads.
constexpr std::array<std::string_view, 6> SETTINGS_FIELDS{"version", "active", "auto_open", "servers",
                                                          "window", "pending_active"};
constexpr std::array<std::string_view, 5> SERVER_FIELDS{"url", "label", "last_ok", "last_latency_ms",
                                                        "last_opened"};
constexpr std::array<std::string_view, 4> WINDOW_FIELDS{"width", "height", "maximized", "zoom"};

// The values of a record's fields by position (null where the field is absent), from either form.
// Nothing for a value that is no record, an object naming a field twice, or an array longer than
// the record.
std::optional<std::vector<const JsonValue*>> record_fields(const JsonValue& value,
                                                           std::span<const std::string_view> names) {
    // A null entry means the field is absent, and the readers then leave the default in place.
    std::vector<const JsonValue*> fields(names.size(), nullptr);
    if (value.content_dropped) {
        return std::nullopt;
    }
    if (value.kind == JsonValue::Kind::array) {
        if (value.items.size() > names.size()) {
            return std::nullopt;
        }
        for (std::size_t i = 0; i < value.items.size(); ++i) {
            fields[i] = &value.items[i];
        }
        return fields;
    }
    if (value.kind != JsonValue::Kind::object) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < value.keys.size(); ++i) {
        const auto found = std::find(names.begin(), names.end(), value.keys[i]);
        if (found == names.end()) {
            continue; // An unknown key is skipped, however often it repeats.
        }
        const auto position = static_cast<std::size_t>(found - names.begin());
        // A known key named twice, such as two "url" members, refuses the record rather than
        // letting one of them win.
        if (fields[position] != nullptr) {
            return std::nullopt;
        }
        // keys and items are read in step, so keys[i] names items[i].
        fields[position] = &value.items[i];
    }
    return fields;
}

// Doubles are never accepted; a value above `max` fails, so a version of 4294967296 is refused.
bool read_unsigned(const JsonValue& value, std::uint64_t max, std::uint64_t& out) {
    if (value.kind == JsonValue::Kind::unsigned_integer && value.unsigned_integer <= max) {
        out = value.unsigned_integer;
        return true;
    }
    // "-0" is an integer that is not negative.
    if (value.kind == JsonValue::Kind::negative_integer && value.negative_integer == 0) {
        out = 0;
        return true;
    }
    return false;
}

// An absent field counts as read and leaves `out` unchanged.
bool read_u64(const JsonValue* value, std::uint64_t& out) {
    return value == nullptr || read_unsigned(*value, std::numeric_limits<std::uint64_t>::max(), out);
}

bool read_text(const JsonValue* value, std::string& out) {
    if (value == nullptr) {
        return true;
    }
    if (value->kind != JsonValue::Kind::string) {
        return false;
    }
    out = value->string;
    return true;
}

bool read_bool(const JsonValue* value, bool& out) {
    if (value == nullptr) {
        return true;
    }
    if (value->kind != JsonValue::Kind::boolean) {
        return false;
    }
    out = value->boolean;
    return true;
}

// The integer kinds are read through the `number` member too.
bool read_double(const JsonValue& value, double& out) {
    switch (value.kind) {
    case JsonValue::Kind::negative_integer:
    case JsonValue::Kind::unsigned_integer:
    case JsonValue::Kind::number:
        out = value.number;
        return true;
    default:
        return false;
    }
}

std::optional<ServerProfile> read_server(const JsonValue& value) {
    const auto fields = record_fields(value, SERVER_FIELDS);
    // url is required; the other four fields are optional.
    if (!fields || (*fields)[0] == nullptr) {
        return std::nullopt;
    }
    ServerProfile server;
    if (!read_text((*fields)[0], server.url) || !read_text((*fields)[1], server.label) ||
        !read_u64((*fields)[2], server.last_ok) || !read_u64((*fields)[3], server.last_latency_ms) ||
        !read_u64((*fields)[4], server.last_opened)) {
        return std::nullopt;
    }
    return server;
}

std::optional<WindowState> read_window(const JsonValue& value) {
    const auto fields = record_fields(value, WINDOW_FIELDS);
    // width and height are required; maximized and zoom are optional.
    if (!fields || (*fields)[0] == nullptr || (*fields)[1] == nullptr) {
        return std::nullopt;
    }
    WindowState window;
    if (!read_double(*(*fields)[0], window.width) || !read_double(*(*fields)[1], window.height) ||
        !read_bool((*fields)[2], window.maximized) ||
        ((*fields)[3] != nullptr && !read_double(*(*fields)[3], window.zoom))) {
        return std::nullopt;
    }
    return window;
}

// ---- Writing ---------------------------------------------------------------------------------

// The shortest decimal form that reads back as the same double, with ".0" after a whole number.
std::string format_double(double value) {
    // 1200 becomes "1200" and then "1200.0"; 1.5 stays as is; 1e+21 holds 'e' and '+', so no ".0"
    // is added.
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    std::string text{buffer.data(), result.ptr};
    if (text.find_first_not_of("-0123456789") == std::string::npos) {
        text += ".0";
    }
    return text;
}

// Builds the text with two spaces per level and records invalid values instead of stopping, so
// serialize_settings checks valid() once at the end.
class LayoutWriter {
  public:
    // Begins a member line: indentation, the key and ": ".
    void key(int level, std::string_view name) {
        m_out.append(static_cast<std::size_t>(2 * level), ' ');
        state_file::append_json_string(m_out, name);
        m_out += ": ";
    }
    void text(std::string_view value) {
        // The value is still appended; the mark makes the whole result fail.
        if (!text::is_valid_utf8(value)) {
            m_valid = false;
        }
        state_file::append_json_string(m_out, value);
    }
    void number(std::uint64_t value) { m_out += std::to_string(value); }
    void number(double value) {
        // NaN and the infinities have no JSON form.
        if (!std::isfinite(value)) {
            m_valid = false;
        }
        m_out += format_double(value);
    }
    void boolean(bool value) { m_out += value ? "true" : "false"; }
    // Ends a member line; `last` leaves out the comma.
    void end_member(bool last) { m_out += last ? "\n" : ",\n"; }
    void raw(std::string_view bytes) { m_out += bytes; }
    void indent(int level) { m_out.append(static_cast<std::size_t>(2 * level), ' '); }

    [[nodiscard]] bool valid() const { return m_valid; }
    [[nodiscard]] std::string take() { return std::move(m_out); }

  private:
    std::string m_out;
    bool m_valid = true;
};

// The caller writes the comma or line feed after the closing brace, since only it knows whether
// this server is the last.
void write_server(LayoutWriter& out, const ServerProfile& server) {
    out.indent(2);
    out.raw("{\n");
    out.key(3, "url");
    out.text(server.url);
    out.end_member(false);
    out.key(3, "label");
    out.text(server.label);
    out.end_member(false);
    out.key(3, "last_ok");
    out.number(server.last_ok);
    out.end_member(false);
    out.key(3, "last_latency_ms");
    out.number(server.last_latency_ms);
    out.end_member(false);
    out.key(3, "last_opened");
    out.number(server.last_opened);
    out.end_member(true);
    out.indent(2);
    out.raw("}");
}

// ---- Repairs at start ------------------------------------------------------------------------

// The legacy address text: "server-url.txt" when it can be read as UTF-8, else KIVO_APP_URL when
// it is set and valid UTF-8.
std::optional<std::string> legacy_address_text(const std::filesystem::path& data_dir) {
    // The environment variable is consulted only when the file is missing or not valid UTF-8.
    if (auto text = state_file::read_whole_file(data_dir / LEGACY_SERVER_FILE_NAME);
        text && text::is_valid_utf8(*text)) {
        return text;
    }
    const std::string variable{APP_URL_VARIABLE};
    if (const char* value = std::getenv(variable.c_str());
        value != nullptr && text::is_valid_utf8(value)) {
        return std::string{value};
    }
    return std::nullopt;
}

bool is_registered(const Settings& settings, std::string_view url) {
    return std::any_of(settings.servers.begin(), settings.servers.end(),
                       [&](const ServerProfile& server) { return server.url == url; });
}

void repair(Settings& settings, const std::filesystem::path& data_dir) {
    // Servers whose stored url is not in normal form are dropped first, so an all-invalid list
    // counts as empty for the legacy import below.
    std::erase_if(settings.servers,
                  [](const ServerProfile& server) { return !is_normalized_address(server.url); });

    WindowState& window = settings.window;
    window.zoom = std::clamp(window.zoom, MIN_ZOOM, MAX_ZOOM);
    window.width = std::clamp(window.width, MIN_WIDTH, MAX_WIDTH);
    window.height = std::clamp(window.height, MIN_HEIGHT, MAX_HEIGHT);

    // The legacy address is imported only when no server remains.
    if (settings.servers.empty()) {
        if (const auto text = legacy_address_text(data_dir)) {
            if (const auto address = normalize_server_address(*text)) {
                ServerProfile server;
                server.url = address->href();
                server.label = server_display_label(*address);
                settings.active = server.url;
                settings.servers.push_back(std::move(server));
            }
        }
    }

    // No platform window is open at start: a server that waited for one to close is due.
    settle_active_server(settings);
    // Whatever version was read, repaired settings carry version 1.
    settings.version = 1;
}

} // namespace

std::optional<Settings> parse_settings(std::string_view text) {
    const auto root = text::parse_strict_json(text, KEPT_DEPTH);
    if (!root) {
        return std::nullopt;
    }
    const auto fields = record_fields(*root, SETTINGS_FIELDS);
    if (!fields) {
        return std::nullopt;
    }
    Settings settings;
    // A file without a version field reads as version 0.
    settings.version = 0;
    std::uint64_t version = 0;
    if ((*fields)[0] != nullptr) {
        // The version must fit 32 bits.
        if (!read_unsigned(*(*fields)[0], std::numeric_limits<std::uint32_t>::max(), version)) {
            return std::nullopt;
        }
        settings.version = static_cast<std::uint32_t>(version);
    }
    if (!read_text((*fields)[1], settings.active) || !read_bool((*fields)[2], settings.auto_open)) {
        return std::nullopt;
    }
    if (const JsonValue* servers = (*fields)[3]) {
        if (servers->kind != JsonValue::Kind::array || servers->content_dropped) {
            return std::nullopt;
        }
        for (const JsonValue& item : servers->items) {
            auto server = read_server(item);
            if (!server) {
                // One unreadable server refuses the whole file, not just that entry.
                return std::nullopt;
            }
            settings.servers.push_back(std::move(*server));
        }
    }
    if (const JsonValue* window = (*fields)[4]) {
        auto read = read_window(*window);
        if (!read) {
            return std::nullopt;
        }
        settings.window = *read;
    }
    if (!read_text((*fields)[5], settings.pending_active)) {
        return std::nullopt;
    }
    return settings;
}

std::expected<std::string, std::string> serialize_settings(const Settings& settings) {
    LayoutWriter out;
    out.raw("{\n");
    out.key(1, "version");
    out.number(std::uint64_t{settings.version});
    out.end_member(false);
    out.key(1, "active");
    out.text(settings.active);
    out.end_member(false);
    out.key(1, "auto_open");
    out.boolean(settings.auto_open);
    out.end_member(false);
    out.key(1, "servers");
    // An empty list stays on the key's line as "[]".
    if (settings.servers.empty()) {
        out.raw("[]");
    } else {
        out.raw("[\n");
        for (std::size_t i = 0; i < settings.servers.size(); ++i) {
            write_server(out, settings.servers[i]);
            // Only the last server goes without a comma.
            out.end_member(i + 1 == settings.servers.size());
        }
        out.indent(1);
        out.raw("]");
    }
    out.end_member(false);
    out.key(1, "window");
    out.raw("{\n");
    out.key(2, "width");
    out.number(settings.window.width);
    out.end_member(false);
    out.key(2, "height");
    out.number(settings.window.height);
    out.end_member(false);
    out.key(2, "maximized");
    out.boolean(settings.window.maximized);
    out.end_member(false);
    out.key(2, "zoom");
    out.number(settings.window.zoom);
    out.end_member(true);
    out.indent(1);
    out.raw("}");
    // pending_active is left out when empty; an absent field reads back as empty, so the round
    // trip keeps it.
    if (!settings.pending_active.empty()) {
        out.end_member(false);
        out.key(1, "pending_active");
        out.text(settings.pending_active);
    }
    out.raw("\n}");
    if (!out.valid()) {
        return std::unexpected(std::string{"Réglages non sérialisables."});
    }
    return out.take();
}

Settings load_settings(const std::filesystem::path& data_dir) {
    Settings settings;
    // A missing or refused file leaves the defaults, and repair still runs on them.
    if (const auto text = state_file::read_whole_file(data_dir / SETTINGS_FILE_NAME)) {
        if (auto parsed = parse_settings(*text)) {
            settings = std::move(*parsed);
        }
    }
    repair(settings, data_dir);
    return settings;
}

std::expected<void, std::string> save_settings(const std::filesystem::path& data_dir,
                                               const Settings& settings) {
    std::error_code error;
    // The folder is created, then checked to be a directory before anything is written.
    if (!state_file::create_private_folder(data_dir) || !std::filesystem::is_directory(data_dir, error)) {
        return std::unexpected(std::string{"Répertoire de configuration indisponible."});
    }
    const auto bytes = serialize_settings(settings);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    if (!state_file::replace_file(data_dir / SETTINGS_TEMP_FILE_NAME, data_dir / SETTINGS_FILE_NAME,
                                  *bytes)) {
        return std::unexpected(std::string{"Configuration non enregistrable."});
    }
    return {};
}

void settle_active_server(Settings& settings) {
    // A pending server takes effect only when it is registered; it is cleared either way.
    if (!settings.pending_active.empty() && is_registered(settings, settings.pending_active)) {
        settings.active = settings.pending_active;
    }
    settings.pending_active.clear();
    if (settings.servers.empty()) {
        settings.active.clear();
    } else if (!is_registered(settings, settings.active)) {
        settings.active = settings.servers.front().url;
    }
}

Settings settings_snapshot(const AppState& state) {
    // The copy lets the caller read without holding the lock.
    const std::lock_guard lock{state.settings_mutex};
    return state.settings;
}

std::expected<url::URL, std::string> current_server(std::string_view active) {
    if (active.empty()) {
        return std::unexpected(std::string{"Aucun serveur n’est encore configuré."});
    }
    // The stored text is normalized again, so a caller gets a URL or the French sentence to show.
    return normalize_server_address(active);
}

std::uint64_t unix_secs(std::chrono::system_clock::time_point time) {
    const auto since_epoch = time.time_since_epoch();
    // A time before the epoch gives 0 rather than a wrapped value.
    if (since_epoch < std::chrono::system_clock::duration::zero()) {
        return 0;
    }
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

std::uint64_t now_secs() {
    return unix_secs(std::chrono::system_clock::now());
}

bool is_normalized_address(std::string_view text) {
    const auto address = normalize_server_address(text);
    return address && address->href() == text;
}

} // namespace kivo
