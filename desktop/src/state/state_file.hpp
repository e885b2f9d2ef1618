#pragma once
// Helpers shared by the readers and writers of the small state files kept in the data folder:
// whole-file reading (their JSON is read by text/json.hpp), the JSON string escaping both writers use, the
// private data folder, and replacing a file so that a crash leaves it whole.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kivo::state_file {

// The whole content of a file, or nothing when it is missing or cannot be read (a folder, no
// access, a read error).
[[nodiscard]] std::optional<std::string> read_whole_file(const std::filesystem::path& file);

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
