#pragma once
// The running process as the shell sees it: its program file, its arguments and working directory.

#include <filesystem>
#include <string>
#include <vector>

namespace kivo::webshell {

// The process's arguments, program path first, as the system gave them.
[[nodiscard]] std::vector<std::string> process_arguments();
// The program file as it was named when the process started; empty when the system does not tell.
// Taken once, before main: once an update has replaced the file, the system names the running one
// "<path> (deleted)", while this path names the new file, the one to replace or start next. Any
// thread.
[[nodiscard]] const std::filesystem::path& program_path();
// The working directory; empty when it cannot be read.
[[nodiscard]] std::string current_directory();

} // namespace kivo::webshell
