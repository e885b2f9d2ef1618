#include "webshell/gtk/gtk_sandbox.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kivo::webshell::gtk {

namespace {

// The paths WebKitGTK was built to use for its sandbox.
constexpr const char* BUBBLEWRAP = "/usr/bin/bwrap";
constexpr const char* DBUS_PROXY = "/usr/bin/xdg-dbus-proxy";

constexpr const char* UNAVAILABLE =
    "Le bac à sable des pages web ne peut pas être mis en place sur ce système : ";

} // namespace

SandboxCheck::SandboxCheck() {
    for (const char* tool : {BUBBLEWRAP, DBUS_PROXY}) {
        if (access(tool, X_OK) != 0) {
            m_start_error = std::string("le programme ") + tool + " est absent (paquets bubblewrap et xdg-dbus-proxy).";
            return;
        }
    }
    // The namespaces of a web process; bubblewrap adds a user namespace of its own when it does
    // not run with privileges.
    const char* argv[] = {BUBBLEWRAP,       "--unshare-uts", "--unshare-pid", "--unshare-net", "--unshare-ipc",
                          "--die-with-parent", "--ro-bind",  "/",             "/",             "/bin/true",
                          nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawn(&m_child, BUBBLEWRAP, &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        m_child = -1;
        m_start_error = std::string(BUBBLEWRAP) + " ne démarre pas (" + std::strerror(spawned) + ").";
    }
}

SandboxCheck::~SandboxCheck() {
    if (m_child > 0) {
        (void)result();
    }
}

std::expected<void, std::string> SandboxCheck::result() {
    if (m_child <= 0) {
        if (m_start_error.empty()) {
            return {};
        }
        return std::unexpected(UNAVAILABLE + m_start_error);
    }
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(m_child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    m_child = -1;
    if (waited < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        m_start_error = "l’isolement des processus est refusé (les espaces de noms utilisateur non privilégiés "
                        "sont peut-être désactivés).";
        return std::unexpected(UNAVAILABLE + m_start_error);
    }
    m_start_error.clear();
    return {};
}

} // namespace kivo::webshell::gtk
