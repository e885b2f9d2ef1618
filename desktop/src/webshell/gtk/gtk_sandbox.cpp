/*
 * Checks, before any page is shown, whether WebKit's bubblewrap sandbox can run on this system.
 * The constructor first rules out the cases where WebKit would skip the sandbox without a word
 * (sandbox_declined). It then checks that both tools are present and spawns a trial bubblewrap run
 * with its standard streams on /dev/null. result() later reaps that child and turns any failure
 * into the French message. The destructor reaps a child that result() never waited for, so none is
 * left unreaped.
 */
#include "webshell/gtk/gtk_sandbox.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawn so the trial run gets the same environment as this process.
extern char** environ;

namespace kivo::webshell::gtk {

namespace {

// The paths WebKitGTK was built to use for its sandbox.
constexpr const char* BUBBLEWRAP = "/usr/bin/bwrap";
constexpr const char* DBUS_PROXY = "/usr/bin/xdg-dbus-proxy";

constexpr const char* UNAVAILABLE =
    "Le bac à sable des pages web ne peut pas être mis en place sur ce système : ";

// Where WebKit looks for the Flatpak marker.
constexpr const char* FLATPAK_MARKER = "/.flatpak-info";

} // namespace

std::optional<std::string> sandbox_declined(const char* flatpak_marker, const VariableLookup& variable) {
    // Any value but "0" turns it off, the empty one included.
    const char* disabled = variable("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS");
    if (disabled != nullptr && std::strcmp(disabled, "0") != 0) {
        return std::string("la variable d’environnement WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS demande à WebKit "
                           "de ne pas isoler les pages.");
    }
    // All three must be set; with any one missing the check moves on to the Flatpak marker.
    if (variable("SNAP") != nullptr && variable("SNAP_NAME") != nullptr && variable("SNAP_REVISION") != nullptr) {
        return std::string("les variables d’environnement SNAP, SNAP_NAME et SNAP_REVISION font croire à WebKit "
                           "qu’il est dans un paquet Snap, où il n’isole pas les pages.");
    }
    struct stat marker {};
    // Only the existence of the path matters: stat succeeding on any kind of file there declines,
    // and its content is never read.
    if (::stat(flatpak_marker, &marker) == 0) {
        return std::string("le fichier ") + flatpak_marker +
               " fait croire à WebKit qu’il est dans un bac à sable Flatpak, où il n’isole pas les pages.";
    }
    return std::nullopt;
}

SandboxCheck::SandboxCheck() {
    if (auto declined = sandbox_declined(FLATPAK_MARKER, [](const char* name) { return std::getenv(name); })) {
        m_start_error = std::move(*declined);
        return;
    }
    // Either tool missing stops before spawning; the message names the first absent one,
    // bubblewrap checked before the proxy.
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
    // All three standard streams go to /dev/null so bubblewrap's own output never reaches the
    // program's.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawn(&m_child, BUBBLEWRAP, &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno, hence strerror(spawned);
    // m_child is reset so neither result() nor the destructor waits on a child that never existed.
    if (spawned != 0) {
        m_child = -1;
        m_start_error = std::string(BUBBLEWRAP) + " ne démarre pas (" + std::strerror(spawned) + ").";
    }
}

SandboxCheck::~SandboxCheck() {
    // Reaps the child when result() was never called.
    if (m_child > 0) {
        (void)result();
    }
}

std::expected<void, std::string> SandboxCheck::result() {
    // With no child left, either the constructor failed (its message kept) or result() already
    // ran, so repeated calls give the same answer: an empty message means an earlier success.
    if (m_child <= 0) {
        if (m_start_error.empty()) {
            return {};
        }
        return std::unexpected(UNAVAILABLE + m_start_error);
    }
    int status = 0;
    pid_t waited;
    // Retries the wait when a signal interrupts it.
    do {
        waited = waitpid(m_child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // Marked reaped before the status is judged, so a second call or the destructor never waits
    // again.
    m_child = -1;
    // A failed wait, a kill by a signal or a nonzero exit of /bin/true inside the sandbox all
    // count as refused isolation.
    if (waited < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        m_start_error = "l’isolement des processus est refusé (les espaces de noms utilisateur non privilégiés "
                        "sont peut-être désactivés).";
        return std::unexpected(UNAVAILABLE + m_start_error);
    }
    m_start_error.clear();
    return {};
}

} // namespace kivo::webshell::gtk
