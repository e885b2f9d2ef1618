#pragma once
// Page-to-native commands as the shell routes them. A command named "MODULE|COMMAND" (for
// example "shell:window|get-title") belongs to the shell or one of its components: it passes the
// permission check first, then the granted queries run here and any other command answers an
// error. Every other name is one of the program's own commands and goes to the command handler.
//
// Main thread.

#include "webshell/builder.hpp"

namespace kivo::webshell {

struct PageCall {
    std::string command;
    // The arguments as JSON text; empty means an empty object.
    std::string args;
    std::string window_label;
    std::string page_url;
};

void handle_page_call(App& app, const ShellConfig& config, const CommandHandler& handler, const PageCall& call,
                      std::shared_ptr<CommandResponder> responder);

// "scheme://host[:port]" of an absolute address, lower case as parsed; "null" when the address has
// no host.
[[nodiscard]] std::string origin_of(const std::string& url);

inline constexpr const char* NO_COMMAND_HANDLER =
    "Cette commande de l’application n’existe pas.";

} // namespace kivo::webshell
