#pragma once
// A later start of the program handed to the running copy.

#include "webshell/app.hpp"

#include <string>
#include <vector>

namespace kivo {

// Called on the main thread of the running copy with the new start's arguments (program path
// first) and working directory. Documents open in the local window; without documents, links of
// the deep-link scheme are routed; without either, the application's window comes forward.
void handle_second_instance(webshell::App& app, std::vector<std::string> arguments, std::string working_directory);

// The local address of a registered document: "/duziza/local/vuvedud/?fichier=" and the token.
[[nodiscard]] std::string local_document_path(const std::string& token);

// The script that hands a document to a local page holding unsaved changes: its hook
// Duziza.File.openShellFile when it has one, else the page is asked whether it may be left, as a
// link asks it (LEAVE_REQUEST_SCRIPT), and its agreement takes the window to the document.
[[nodiscard]] std::string open_shell_file_script(const std::string& token);

} // namespace kivo
