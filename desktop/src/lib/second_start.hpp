#pragma once
// A later start of the program handed to the running copy.

#include "webshell/app.hpp"

namespace kivo {

// Called on the main thread of the running copy with the new start's arguments (program path
// first) and working directory.
void handle_second_instance(webshell::App& app, std::vector<std::string> arguments, std::string working_directory);

} // namespace kivo
