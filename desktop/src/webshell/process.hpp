#pragma once
// The running process as the shell sees it: its arguments and working directory.

#include <string>
#include <vector>

namespace kivo::webshell {

// The process's arguments, program path first, as the system gave them.
[[nodiscard]] std::vector<std::string> process_arguments();
// The working directory; empty when it cannot be read.
[[nodiscard]] std::string current_directory();

} // namespace kivo::webshell
