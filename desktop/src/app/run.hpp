#pragma once
// The program's entry and the assembly of the application.

#include "configuration/app_context.hpp"
#include "webshell/builder.hpp"

namespace kivo {

// Sends the diagnostics of the process to standard error, then calls run; never returns.
[[noreturn]] void program_entry();

// Assembles the application, builds it and runs its event loop; never returns.
[[noreturn]] void run();

// Builds the assembled application with the compiled configuration and runs its event loop;
// never returns. run() hands it assemble_application().
[[noreturn]] void run_assembled(webshell::Builder builder);

// The registrations of the assembly, in their order (everything but the compiled configuration
// and the build).
[[nodiscard]] webshell::Builder assemble_application();

// The system asks the program to end (the session ends, a shutdown, `kill`): it ends as quitting
// does, but without asking the pages. Main thread.
void end_at_system_request(webshell::App& app);

// What the window shell reads of the compiled configuration.
[[nodiscard]] webshell::ShellConfig shell_config_from(std::shared_ptr<const context::AppContext> context);

// The shell's handler of the program's own commands: the launcher commands, and the shell's own
// answer to any other name.
void handle_program_command(webshell::App& app, const webshell::CommandRequest& request,
                            std::shared_ptr<webshell::CommandResponder> responder);

} // namespace kivo
