// The program's diagnostic messages as GLib debug messages of its log domain.

#include "os/diagnostics.hpp"

#include <glib.h>

#include <string>

namespace kivo::os {
namespace {

const std::string DOMAIN(LOG_DOMAIN);

} // namespace

void send_diagnostics_to_stderr() {
    g_log_writer_default_set_use_stderr(TRUE);
}

bool diagnostics_enabled() {
    return !g_log_writer_default_would_drop(G_LOG_LEVEL_DEBUG, DOMAIN.c_str());
}

void diagnostic(std::string_view message) {
    const std::string text(message);
    g_log(DOMAIN.c_str(), G_LOG_LEVEL_DEBUG, "%s", text.c_str());
}

} // namespace kivo::os
