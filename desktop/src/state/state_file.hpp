#pragma once
// Helpers shared by the readers and writers of the small state files kept in the data folder:
// whole-file reading, a strict JSON reader that keeps repeated keys, the JSON
// string escaping both writers use, the private data folder, and replacing a file so that a crash
// leaves it whole.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kivo::state_file {

// The whole content of a file, or nothing when it is missing or cannot be read (a folder, no
// access, a read error).
[[nodiscard]] std::optional<std::string> read_whole_file(const std::filesystem::path& file);

// One parsed JSON value. Objects keep every member in file order, repeated keys included, so
// that a reader can refuse a key given twice.
struct JsonValue {
    enum class Kind { null, boolean, negative_integer, unsigned_integer, number, string, array, object };

    Kind kind = Kind::null;
    bool boolean = false;
    // Set for negative_integer (always below zero, or a written "-0").
    std::int64_t negative_integer = 0;
    // Set for unsigned_integer.
    std::uint64_t unsigned_integer = 0;
    // Set for every number kind: the value as a double.
    double number = 0.0;
    std::string string;
    // Array elements, or object member values in file order.
    std::vector<JsonValue> items;
    // Object member keys, parallel to `items`.
    std::vector<std::string> keys;
    // A container nested deeper than the reader's depth limit is kept without its content.
    bool content_dropped = false;
};

// Reads the text as one JSON value (RFC 8259): optional white space (space, tab, line feed,
// carriage return), one value, then nothing but such white space. A byte order mark, invalid
// UTF-8, a lone surrogate escape, a number too large for a double, comments or any trailing text
// give nothing. Containers below `kept_depth` levels (the top-level value is level 1) are checked
// for syntax but kept without their content, so a deeply nested value costs no memory or stack.
[[nodiscard]] std::optional<JsonValue> parse_strict_json(std::string_view text, std::size_t kept_depth);

// Appends the text as a JSON string: quotation marks around it; the quotation mark, the
// backslash and control characters escaped; everything else, the solidus included, unchanged.
// The text must be valid UTF-8.
void append_json_string(std::string& out, std::string_view text);

// Creates the folder that holds the state files, with its missing parents. The folder is private
// to the user (mode 0700 where modes exist); an existing folder that other users may read or enter
// loses those rights, one that is already private keeps its mode.
[[nodiscard]] std::expected<void, std::error_code> create_private_folder(const std::filesystem::path& folder);

// Replaces `target` with a file holding exactly `bytes` (mode 0600 where modes exist), through
// `temporary` (a path in the same folder): the bytes are written to it and flushed to the disk,
// then it is renamed over the target and the folder itself is flushed. A crash or power cut at
// any moment leaves either the previous target or the new one, whole. On failure the temporary
// file is left where it is and the target is unchanged.
[[nodiscard]] std::expected<void, std::error_code> replace_file(const std::filesystem::path& temporary,
                                                                const std::filesystem::path& target,
                                                                std::string_view bytes);

} // namespace kivo::state_file
