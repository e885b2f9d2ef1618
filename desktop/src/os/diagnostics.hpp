#pragma once
// The program's diagnostic messages: one line for each thing the program did that a user may want
// to follow when finding out why it behaves as it does (a page loaded, a navigation refused, an
// address handed to the system, a second start handed over, a page command answered). They are off
// unless the user asks for them.
//
// Linux: GLib debug messages of the log domain "kivo-vuvedud", written to standard error when
// G_MESSAGES_DEBUG names that domain or is "all":
//
//     $ G_MESSAGES_DEBUG=kivo-vuvedud kivo-vuvedud
//     (org.kivo.vuvedud.desktop:4239): kivo-vuvedud-DEBUG: 10:42:07.315: page loaded in window
//     settings: kivo-app://localhost/index.html
//
// Windows: the debug output (OutputDebugStringW), which a debugger or a debug-output viewer shows,
// each message after "kivo-vuvedud: ".
//
// A message carries no secret: no token, password or document content. GLib writes a message in
// the character set of the user's locale, replacing what that set lacks; a message that must be
// read back exactly keeps to ASCII.
//
// Thread: any, once `send_diagnostics_to_stderr` has run.

#include <string_view>

namespace kivo::os {

// The log domain of the program's own messages.
inline constexpr std::string_view LOG_DOMAIN = "kivo-vuvedud";

// Makes the messages of every library of the process, and the program's own, go to standard error
// (GLib sends debug and information messages to standard output otherwise), so that standard output
// carries nothing of them. Called once, first thing in the program, before any thread starts.
void send_diagnostics_to_stderr();

// Whether a diagnostic message would be shown: callers skip building a message nobody reads.
[[nodiscard]] bool diagnostics_enabled();

// Writes one diagnostic message: UTF-8 text on one line, without a final line break.
void diagnostic(std::string_view message);

} // namespace kivo::os
