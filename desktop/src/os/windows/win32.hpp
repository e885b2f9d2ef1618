#pragma once
// Small helpers around the Win32 API shared by the Windows system services: UTF-8 and UTF-16
// conversion and process creation.
//
// Thread: any.

#include <windows.h>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kivo::os::windows {

// UTF-8 to UTF-16. Invalid sequences become U+FFFD.
[[nodiscard]] std::wstring to_utf16(std::string_view text);
// UTF-16 to UTF-8; none when the text holds an unpaired surrogate.
[[nodiscard]] std::optional<std::string> to_utf8(std::wstring_view text);

// Where a started program lives.
enum class ProgramFolder { System, Windows };

enum class Console { Default, NoWindow };

// Starts `<folder>\<program>.exe` with the arguments, each quoted by the command-line rules, and
// releases it at once without waiting. The program is named by its full path so that no program
// of the same name in the current or the application's folder is started instead.
[[nodiscard]] std::expected<void, std::string> start_process(ProgramFolder folder, std::wstring_view program,
                                                             std::span<const std::string> arguments);

// Starts the program like `start_process` with the creation flag CREATE_NO_WINDOW, its standard
// input, output and error on the NUL device, and waits for it to end; gives its exit code.
[[nodiscard]] std::expected<DWORD, std::string>
run_process_silently(ProgramFolder folder, std::wstring_view program, std::span<const std::string> arguments);

} // namespace kivo::os::windows
