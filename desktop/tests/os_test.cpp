/*
 * Tests the Linux platform layer. It covers desktop entry and MIME registration under a temporary
 * XDG home, checked with desktop-file-validate and gio run as child programs, and it also covers
 * scheme handlers, the default-apps settings, user folders, diagnostics, environment reading, time
 * conversion, the window icon and a message box raised from another thread. The helpers work
 * together: XdgHome builds an isolated environment, run spawns programs with an exact environment,
 * and write_recorder with wait_for_file captures the arguments a launched handler receives. Checks
 * that depend on process-wide GLib state run inside EXPECT_EXIT children, so each one starts from
 * its own environment.
 */
#include "os/diagnostics.hpp"
#include "os/environment.hpp"
#include "os/icon.hpp"
#include "os/linux/desktop_entry.hpp"
#include "os/system.hpp"
#include "os/time.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

namespace kivo::os {
namespace {

using kivo::test::TempDir;
namespace fs = std::filesystem;

// status stays -1 when the program could not be spawned. Otherwise it is the wait status from
// g_spawn_sync, 0 for a clean exit.
struct Output {
    int status = -1;
    std::string out;
};

// Runs a program with exactly the given environment (plus PATH) and collects its standard output.
Output run(std::vector<std::string> argv, const std::map<std::string, std::string>& env) {
    // PATH is inherited so G_SPAWN_SEARCH_PATH can find the program, with a fallback when unset.
    // LC_ALL=C keeps messages such as "Registered applications:" untranslated, so the tests can
    // match them.
    std::vector<std::string> env_strings;
    env_strings.push_back(std::string("PATH=") +
                          (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    env_strings.push_back("LC_ALL=C");
    for (const auto& [name, value] : env) {
        env_strings.push_back(name + "=" + value);
    }
    // args and envp point into the strings of argv and env_strings. Those strings must stay alive
    // and unchanged until g_spawn_sync returns. argv is taken by value, so data() gives writable
    // buffers.
    std::vector<gchar*> args, envp;
    for (auto& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    for (auto& e : env_strings) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    Output result;
    g_autofree gchar* out = nullptr;
    gint status = 0;
    if (g_spawn_sync(nullptr, args.data(), envp.data(),
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                     nullptr, &out, nullptr, &status, nullptr)) {
        result.status = status;
        // A null output becomes an empty string; standard error was sent to /dev/null and is not
        // captured.
        result.out = out ? out : "";
    }
    return result;
}

// An XDG home of its own: HOME, XDG_DATA_HOME and XDG_CONFIG_HOME below one temporary folder.
struct XdgHome {
    TempDir dir;
    fs::path data() const { return dir / "data"; }
    fs::path config() const { return dir / "config"; }
    // XDG_DATA_DIRS points at a folder under dir that nothing writes, so system-wide entries and
    // MIME data stay out of every lookup unless a test overrides it.
    std::map<std::string, std::string> env() const {
        return {{"HOME", dir.path().string()},
                {"XDG_DATA_HOME", data().string()},
                {"XDG_CONFIG_HOME", config().string()},
                {"XDG_DATA_DIRS", (dir / "none").string()}};
    }
    // Sets the same variables in this process. Used only inside child processes, because it
    // changes the process environment for good.
    void apply() const {
        for (const auto& [name, value] : env()) {
            setenv(name.c_str(), value.c_str(), 1);
        }
    }
};

// A handler program that appends each argument it gets, one a line, to a file next to it.
fs::path write_recorder(const TempDir& dir, const std::string& name) {
    // The script appends to args.txt in its own folder. Several arguments give several lines, and
    // later runs add to the file until it is removed. Mode 0755 makes it executable.
    const auto script = dir.write(
        name,
        "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$(dirname \"$0\")/args.txt\"; done\n");
    chmod(script.c_str(), 0755);
    return script;
}

// Waits up to 200 × 25 ms = 5 s for the file, then 50 ms more so the handler can finish writing.
// Returns whatever the file holds at that point.
std::string wait_for_file(const fs::path& file) {
    for (int i = 0; i < 200 && !fs::exists(file); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return TempDir::read(file);
}

TEST(Os, ExecLineQuotesTheProgramForTheDesktopEntry) {
    struct Case {
        const char* program;
        const char* exec;
    };
    // Each path is wrapped in double quotes with %U after it. Inside the quotes, $, backquote,
    // double quote and backslash each get a backslash, and % is doubled, so 100% becomes 100%%.
    const Case cases[] = {
        {"/opt/kivo/kivo-vuvedud", "\"/opt/kivo/kivo-vuvedud\" %U"},
        {"/home/a b/kivo", "\"/home/a b/kivo\" %U"},
        {"/x/$HOME/`id`/\"q\"/\\/100%", "\"/x/\\$HOME/\\`id\\`/\\\"q\\\"/\\\\/100%%\" %U"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        EXPECT_EQ(freedesktop::exec_line(c.program), c.exec);
    }
}

// Name of the entry file, which is also the desktop id the checks below expect in mimeapps.list,
// the cache and gio output.
const std::string APP_ENTRY = "org.kivo.vuvedud.desktop.desktop";

TEST(Os, ApplicationEntryIsOfferedForEveryDocumentTypeAndHandlesItsScheme) {
    XdgHome home;
    // A program folder with characters that the Exec rules must escape.
    TempDir programs;
    // The recorder sits in a folder named with a space, a dollar sign, quotes, a backslash and
    // backquotes, so the registered Exec line must escape all of them.
    const auto program = write_recorder(programs, "KIVO $HOME 'x' \"q\" \\b `id`/kivo-vuvedud");
    // User entries and a comment line that registration must keep, plus a scheme line that points
    // at an old handler and must be replaced.
    home.dir.write("config/mimeapps.list",
                   "# mes choix\n[Default Applications]\ntext/plain=editor.desktop\n"
                   "x-scheme-handler/kivo-vuvedud=kivo-vuvedud-url-handler.desktop\n\n"
                   "[Added Associations]\nimage/png=viewer.desktop;\n");
    // What an earlier version wrote, and a cache that update-desktop-database made for another
    // application of the folder.
    home.dir.write("data/applications/kivo-vuvedud-url-handler.desktop",
                   "[Desktop Entry]\nType=Application\nName=KIVO Vuvedud\nExec=/ancien %u\n"
                   "MimeType=x-scheme-handler/kivo-vuvedud;\nNoDisplay=true\n");
    // An unrelated application entry whose type also appears in the cache below.
    home.dir.write("data/applications/tableur.desktop",
                   "[Desktop Entry]\nType=Application\nName=Tableur\nExec=/bin/true %f\nMimeType=text/csv;\n");
    // A cache listing another application's type and the old handler. After registration the first
    // line gains the new entry and the second disappears.
    home.dir.write("data/applications/mimeinfo.cache",
                   "[MIME Cache]\ntext/csv=tableur.desktop;\nx-scheme-handler/kivo-vuvedud=kivo-vuvedud-url-handler.desktop;\n");

    // Written at every start: the second registration replaces the first.
    for (int start = 0; start < 2; ++start) {
        // Registering twice must give the same files as once, with nothing duplicated.
        auto registered = freedesktop::register_application("kivo-vuvedud", "KIVO Vuvedud", program, home.data(),
                                                            home.config());
        ASSERT_TRUE(registered) << registered.error();
    }

    const auto entry_file = home.data() / "applications" / APP_ENTRY;
    // desktop-file-validate must exit 0 and print nothing, not even warnings.
    const auto validated = run({"desktop-file-validate", entry_file.string()}, home.env());
    EXPECT_EQ(validated.status, 0) << validated.out;
    EXPECT_EQ(validated.out, "");
    EXPECT_FALSE(fs::exists(home.data() / "applications" / "kivo-vuvedud-url-handler.desktop"));
    // Each theme size is written to its hicolor folder, byte for byte equal to that size's png().
    for (const auto& icon : freedesktop::THEME_ICONS) {
        SCOPED_TRACE(icon.folder);
        EXPECT_EQ(TempDir::read(home.data() / "icons" / "hicolor" / icon.folder / "apps" /
                                "org.kivo.vuvedud.desktop.png"),
                  icon.png());
    }
    // The 256-pixel icon must equal the flavor's 128x128@2x image in the repository.
    EXPECT_EQ(TempDir::read(test::repo_dir() / "desktop" / "flavors" / "vuvedud" / "icons" / "128x128@2x.png"),
              freedesktop::icon_png_256());

    const auto mimeapps = TempDir::read(home.config() / "mimeapps.list");
    EXPECT_NE(mimeapps.find("# mes choix"), std::string::npos) << mimeapps;
    EXPECT_NE(mimeapps.find("text/plain=editor.desktop"), std::string::npos) << mimeapps;
    EXPECT_NE(mimeapps.find("image/png=viewer.desktop;"), std::string::npos) << mimeapps;
    const std::string line = "x-scheme-handler/kivo-vuvedud=" + APP_ENTRY + "\n";
    ASSERT_NE(mimeapps.find(line), std::string::npos) << mimeapps;
    // Finding the line both first and last means it appears exactly once after two registrations.
    EXPECT_EQ(mimeapps.find(line), mimeapps.rfind(line));
    EXPECT_EQ(mimeapps.find("url-handler"), std::string::npos) << mimeapps;
    // The document types are offered, never made the default behind the user's back.
    EXPECT_EQ(mimeapps.find("text/csv"), std::string::npos) << mimeapps;

    const auto cache = TempDir::read(home.data() / "applications" / "mimeinfo.cache");
    // The new id is appended after the existing entry for the same type, and the other application
    // keeps its place.
    EXPECT_NE(cache.find("text/csv=tableur.desktop;" + APP_ENTRY + ";\n"), std::string::npos) << cache;
    EXPECT_EQ(cache.find("url-handler"), std::string::npos) << cache;

    // As the desktop sees it: the program is listed for each type, and becomes the default once
    // chosen.
    for (auto type : freedesktop::DOCUMENT_TYPES) {
        SCOPED_TRACE(type);
        // gio mime with one argument lists the handlers; with an application argument it sets that
        // application as the default, and the third call reads the default back.
        const auto listed = run({"gio", "mime", std::string(type)}, home.env());
        EXPECT_NE(listed.out.find("Registered applications:\n"), std::string::npos) << listed.out;
        EXPECT_NE(listed.out.find("\t" + APP_ENTRY + "\n"), std::string::npos) << listed.out;
        EXPECT_EQ(run({"gio", "mime", std::string(type), APP_ENTRY}, home.env()).status, 0);
        const auto chosen = run({"gio", "mime", std::string(type)}, home.env());
        EXPECT_TRUE(chosen.out.starts_with("Default application for ")) << chosen.out;
        EXPECT_NE(chosen.out.find(": " + APP_ENTRY + "\n"), std::string::npos) << chosen.out;
    }
    // The scheme handler is the default without any user choice, because registration wrote it
    // into mimeapps.list.
    const auto scheme = run({"gio", "mime", "x-scheme-handler/kivo-vuvedud"}, home.env());
    EXPECT_TRUE(scheme.out.starts_with("Default application for ")) << scheme.out;
    EXPECT_NE(scheme.out.find(": " + APP_ENTRY + "\n"), std::string::npos) << scheme.out;

    // Opening a link and a document starts the program with it. Telling a file's type takes the
    // system's MIME database.
    const std::string link = "kivo-vuvedud://open?path=%2Fduziza%2Fapp%2F";
    // The link contains percent-escapes and must reach the handler exactly as given, as a single
    // line.
    EXPECT_EQ(run({"gio", "open", link}, home.env()).status, 0);
    EXPECT_EQ(wait_for_file(program.parent_path() / "args.txt"), link + "\n");
    fs::remove(program.parent_path() / "args.txt");
    // The folder and file names contain a space and accented letters, and the handler must receive
    // that path unchanged.
    const auto document = home.dir.write("Mes documents/budget été.xlsx", "PK\x03\x04");
    auto env = home.env();
    env["XDG_DATA_DIRS"] = "/usr/share";
    EXPECT_EQ(run({"gio", "open", document.string()}, env).status, 0);
    EXPECT_EQ(wait_for_file(program.parent_path() / "args.txt"), document.string() + "\n");
}

// Two refusals: a mimeapps.list that cannot be parsed, and a program path containing %, which the
// Exec rules cannot express for a link. In both, the error text is exact, mimeapps.list keeps its
// bytes and the data folder is never created.
TEST(Os, ApplicationRegistrationRefusedWritesNothing) {
    XdgHome home;
    const std::string garbage = "ceci n'est pas un fichier de clés\n";
    const std::string valid = "[Default Applications]\ntext/plain=editor.desktop\n";
    struct Case {
        std::string mimeapps;
        fs::path program;
        std::string error;
    };
    const Case cases[] = {
        {garbage, "/opt/kivo",
         "Le fichier des applications par défaut " + (home.config() / "mimeapps.list").string() +
             " est illisible."},
        {valid, "/opt/100%/kivo",
         "Le chemin du programme contient le caractère %, que le bureau ne sait pas lancer depuis un lien."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        home.dir.write("config/mimeapps.list", c.mimeapps);
        auto registered = freedesktop::register_application("kivo-vuvedud", "KIVO Vuvedud", c.program, home.data(),
                                                            home.config());
        ASSERT_FALSE(registered);
        EXPECT_EQ(registered.error(), c.error);
        EXPECT_EQ(TempDir::read(home.config() / "mimeapps.list"), c.mimeapps);
        EXPECT_FALSE(fs::exists(home.data()));
    }
}

// The exact text fixes the key order, the quoted Exec with %U, the MIME list ending with the
// scheme handler, and a StartupWMClass equal to the icon name.
TEST(Os, ApplicationEntryText) {
    XdgHome home;
    auto registered =
        freedesktop::register_application("kivo-vuvedud", "KIVO Vuvedud", "/opt/kivo", home.data(), home.config());
    ASSERT_TRUE(registered) << registered.error();
    const auto entry = TempDir::read(home.data() / "applications" / APP_ENTRY);
    EXPECT_EQ(entry, "[Desktop Entry]\nType=Application\nName=KIVO Vuvedud\nIcon=org.kivo.vuvedud.desktop\n"
                     "Exec=\"/opt/kivo\" %U\nTerminal=false\nCategories=Office;Spreadsheet;\n"
                     "MimeType=application/vnd.openxmlformats-officedocument.spreadsheetml.sheet;"
                     "application/vnd.ms-excel.sheet.macroEnabled.12;application/vnd.ms-excel;text/csv;"
                     "text/tab-separated-values;application/vnd.oasis.opendocument.spreadsheet;"
                     "x-scheme-handler/kivo-vuvedud;\nStartupWMClass=org.kivo.vuvedud.desktop\n");
}

// GLib and GIO keep the folders and handlers they found for the life of the process, so the
// checks that depend on them run in a child process started with its own environment.
class OsChild : public ::testing::Test {
  protected:
    // The threadsafe style re-executes the test binary for the child instead of forking this
    // process, so the child starts without GLib state set up by earlier tests.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(OsChild, PlatformSystemRegistersTheRunningProgramAndFindsHandlers) {
    // The Exec line must name the running program as /proc/self/exe resolves it. A scheme counts
    // as handled only once registered, so a name that was never registered is not found.
    EXPECT_EXIT(
        {
            XdgHome home;
            home.apply();
            auto system = make_platform_system();
            auto registered = system->register_url_scheme("kivo-os-test", "KIVO Vuvedud");
            const auto entry = TempDir::read(home.data() / "applications" / APP_ENTRY);
            const bool ok = registered &&
                            entry.find("Exec=\"" + fs::read_symlink("/proc/self/exe").string() + "\" %U") !=
                                std::string::npos &&
                            system->has_scheme_handler("kivo-os-test") &&
                            !system->has_scheme_handler("kivo-os-test-absent");
            std::fprintf(stderr, "%s", ok ? "handlers ok" : entry.c_str());
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "handlers ok");
}

TEST_F(OsChild, OpenAddressStartsTheDefaultHandlerWithTheAddress) {
    // The handler must receive the address with its percent-escape and query intact. A scheme
    // nobody handles fails with the exact error text.
    EXPECT_EXIT(
        {
            XdgHome home;
            home.apply();
            const auto program = write_recorder(home.dir, "bin/handler");
            auto registered =
                freedesktop::register_application("kivo-os-open", "Test", program, home.data(), home.config());
            auto system = make_platform_system();
            const std::string address = "kivo-os-open://h/a%20b?c=d&e=f";
            auto opened = system->open_address(address);
            const auto args = wait_for_file(home.dir / "bin" / "args.txt");
            auto refused = system->open_address("kivo-os-nobody://x");
            const bool ok = registered && opened && args == address + "\n" && !refused &&
                            refused.error() == "Aucune application n’a pu ouvrir cette adresse.";
            std::fprintf(stderr, "%s", ok ? "opened ok" : args.c_str());
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "opened ok");
}

// The default-applications settings count as opened only on the desktops whose settings program
// is known, and only when that program was started.
TEST_F(OsChild, DefaultAppsSettingsOpenOnlyWhereTheProgramKnowsHow) {
    // PATH puts a recorder named gnome-control-center first. "ubuntu:GNOME" names GNOME as one of
    // several colon-separated desktops, and the recorder must receive the single argument
    // default-apps. XFCE, KDE and an unset variable must all report failure.
    EXPECT_EXIT(
        {
            TempDir bin;
            write_recorder(bin, "gnome-control-center");
            setenv("PATH", (bin.path().string() + ":/usr/bin:/bin").c_str(), 1);
            auto system = make_platform_system();
            setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
            auto gnome = system->open_default_apps_settings("KIVO Vuvedud");
            const auto args = wait_for_file(bin / "args.txt");
            setenv("XDG_CURRENT_DESKTOP", "XFCE", 1);
            auto xfce = system->open_default_apps_settings("KIVO Vuvedud");
            // A KDE desktop whose settings program is not installed.
            setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
            auto kde = system->open_default_apps_settings("KIVO Vuvedud");
            unsetenv("XDG_CURRENT_DESKTOP");
            auto unknown = system->open_default_apps_settings("KIVO Vuvedud");
            const bool ok = gnome && args == "default-apps\n" && !xfce && !kde && !unknown;
            std::fprintf(stderr, "%s", ok ? "settings ok" : args.c_str());
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "settings ok");
}

// $HOME in user-dirs.dirs expands to the HOME that apply() set, and names with spaces and accented
// letters come through as they are.
TEST_F(OsChild, FoldersFollowTheXdgUserDirectories) {
    EXPECT_EXIT(
        {
            XdgHome home;
            home.apply();
            home.dir.write(
                "config/user-dirs.dirs",
                "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\nXDG_DOCUMENTS_DIR=\"$HOME/Mes documents\"\n");
            auto system = make_platform_system();
            const bool ok = system->downloads_dir() == home.dir / "Téléchargements" &&
                            system->documents_dir() == home.dir / "Mes documents";
            std::fprintf(stderr, "%s", ok ? "folders ok" : "wrong folders");
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "folders ok");
}

// Whether diagnostics_enabled follows G_MESSAGES_DEBUG, and a diagnostic written once
// send_diagnostics_to_stderr has run leaves standard output empty. Changes the process's
// standard output and GLib's writer: for a child process.
bool diagnostics_follow_the_switch_and_leave_stdout_alone() {
    struct Case {
        const char* value;
        bool shown;
    };
    // Unset turns diagnostics off, while the program's own domain or all turns them on. A list
    // naming only other domains turns them off as well.
    const Case cases[] = {{nullptr, false}, {"kivo-vuvedud", true}, {"all", true}, {"Gtk GLib-GIO", false}};
    bool ok = true;
    for (const auto& c : cases) {
        if (c.value != nullptr) {
            setenv("G_MESSAGES_DEBUG", c.value, 1);
        } else {
            unsetenv("G_MESSAGES_DEBUG");
        }
        ok = ok && diagnostics_enabled() == c.shown;
    }
    TempDir dir;
    const auto out = dir / "stdout";
    std::fflush(stdout);
    // The redirection is done on the file descriptor, so any layer writing to standard output
    // lands in the file, which must stay empty.
    dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
    send_diagnostics_to_stderr();
    // Set again because the last case above turned diagnostics off; this way the diagnostic below
    // is really written.
    setenv("G_MESSAGES_DEBUG", "kivo-vuvedud", 1);
    diagnostic("page loaded in window settings: kivo-app://localhost/index.html");
    std::fflush(stdout);
    return ok && TempDir::read(out).empty();
}

TEST_F(OsChild, DiagnosticsGoToStandardErrorWhenGMessagesDebugNamesTheProgram) {
    // The pattern needs the debug line, with the program's domain and the message, on standard
    // error just before the success text.
    EXPECT_EXIT(
        {
            const bool ok = diagnostics_follow_the_switch_and_leave_stdout_alone();
            std::fprintf(stderr, "%s", ok ? "diagnostics ok" : "wrong");
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "kivo-vuvedud-DEBUG: .*page loaded in window settings: "
        "kivo-app://localhost/index.html\ndiagnostics ok");
}

TEST(Os, AppDataFolderFollowsXdgDataHome) {
    TempDir dir;
    const char* saved_data = std::getenv("XDG_DATA_HOME");
    const char* saved_home = std::getenv("HOME");
    const std::string data_before = saved_data ? saved_data : "";
    const std::string home_before = saved_home ? saved_home : "";
    // The system object is created before the variables change. Each app_data_dir call must
    // therefore read the environment afresh.
    auto system = make_platform_system();

    struct Case {
        const char* data_home; // nullptr: unset
        fs::path expected;
    };
    const std::string absolute = (dir / "data").string();
    // Only an absolute XDG_DATA_HOME is used. Unset, empty and relative values all fall back to
    // .local/share under HOME.
    const Case cases[] = {
        {absolute.c_str(), dir / "data"},
        {nullptr, dir / ".local/share"},
        {"", dir / ".local/share"},
        {"relative/data", dir / ".local/share"},
    };
    setenv("HOME", dir.path().c_str(), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data_home ? c.data_home : "(unset)");
        if (c.data_home) {
            setenv("XDG_DATA_HOME", c.data_home, 1);
        } else {
            unsetenv("XDG_DATA_HOME");
        }
        auto folder = system->app_data_dir();
        ASSERT_TRUE(folder) << folder.error();
        EXPECT_EQ(*folder, c.expected);
    }
    // Restores both variables, so later tests in this process see the environment they started
    // with.
    saved_data ? setenv("XDG_DATA_HOME", data_before.c_str(), 1) : unsetenv("XDG_DATA_HOME");
    saved_home ? setenv("HOME", home_before.c_str(), 1) : unsetenv("HOME");
}

TEST(Os, ProgramAndResourceFolder) {
    auto system = make_platform_system();
    auto program = system->program_path();
    ASSERT_TRUE(program) << program.error();
    // program_path must be the test executable itself, and resource_dir must be its folder.
    EXPECT_EQ(program->filename(), "os_test");
    EXPECT_TRUE(fs::is_regular_file(*program));
    EXPECT_EQ(system->resource_dir(), program->parent_path());
    EXPECT_TRUE(system->temp_dir().is_absolute());
}

TEST(Os, EnvironmentVariables) {
    setenv("KIVO_OS_TEST_SET", "https://kivo.example/", 1);
    setenv("KIVO_OS_TEST_EMPTY", "", 1);
    // A value that is not valid UTF-8 reads as nullopt from environment_variable but still counts
    // as set for has_environment_variable. An empty value is set and reads as empty.
    setenv("KIVO_OS_TEST_BINARY", "caf\xe9", 1);
    unsetenv("KIVO_OS_TEST_UNSET");
    EXPECT_EQ(environment_variable("KIVO_OS_TEST_SET"), "https://kivo.example/");
    EXPECT_EQ(environment_variable("KIVO_OS_TEST_EMPTY"), "");
    EXPECT_EQ(environment_variable("KIVO_OS_TEST_BINARY"), std::nullopt);
    EXPECT_EQ(environment_variable("KIVO_OS_TEST_UNSET"), std::nullopt);
    EXPECT_TRUE(has_environment_variable("KIVO_OS_TEST_EMPTY"));
    EXPECT_TRUE(has_environment_variable("KIVO_OS_TEST_BINARY"));
    EXPECT_FALSE(has_environment_variable("KIVO_OS_TEST_UNSET"));
}

TEST(Os, ClockAgreesWithTheStandardClock) {
    // now() must fall between two system_clock readings taken around it. Its nanoseconds part is
    // below one second.
    const auto before = std::chrono::system_clock::now();
    const auto time = now();
    const auto after = std::chrono::system_clock::now();
    const auto ns = static_cast<std::int64_t>(time.unix_nanoseconds());
    EXPECT_LE(std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count(), ns);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::nanoseconds>(after.time_since_epoch()).count(), ns);
    EXPECT_LT(time.nanoseconds, 1'000'000'000u);
    EXPECT_EQ(time.unix_seconds(), static_cast<std::uint64_t>(time.seconds));
    // A time before the epoch, seconds -1, clamps to 0 in the unsigned conversions. {2,
    // 345'678'901} gives 2 s plus 345 ms = 2345 ms, with the sub-millisecond part dropped.
    EXPECT_EQ((SystemTime{-1, 5}.unix_seconds()), 0u);
    EXPECT_EQ((SystemTime{-1, 5}.unix_nanoseconds()), 0u);
    EXPECT_EQ((SystemTime{2, 345'678'901}.unix_milliseconds()), 2345u);
}

TEST(Os, DefaultWindowIconIsTheFlavorIconDecoded) {
    auto icon = default_window_icon();
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, 32u);
    EXPECT_EQ(icon->height, 32u);
    // ImageMagick decodes the same PNG independently.
    TempDir dir;
    const auto raw = dir / "icon.rgba";
    const auto png = kivo::test::repo_dir() / "desktop/flavors/vuvedud/icons/32x32.png";
    // The output is raw 8-bit RGBA, 4 bytes a pixel, so a 32 × 32 icon must give 4096 bytes,
    // compared byte for byte with the decoded pixels.
    const auto decoded = run({"convert", png.string(), "-depth", "8", "rgba:" + raw.string()}, {});
    ASSERT_EQ(decoded.status, 0);
    const auto expected = TempDir::read(raw);
    ASSERT_EQ(icon->pixels.size(), expected.size());
    EXPECT_TRUE(std::equal(icon->pixels.begin(), icon->pixels.end(), expected.begin(),
                           [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
}

struct MessageBoxSeen {
    std::string title;
    std::string text;
    bool info = false;
};

// Timer callback on the main loop. For each visible message dialog it records the title, the text
// and whether it is an info message, then answers OK. It returns G_SOURCE_CONTINUE while no dialog
// is up, so the 50 ms timer keeps trying until one appears.
gboolean answer_message_box(gpointer data) {
    auto* seen = static_cast<MessageBoxSeen*>(data);
    GList* windows = gtk_window_list_toplevels();
    bool answered = false;
    for (GList* item = windows; item != nullptr; item = item->next) {
        if (!GTK_IS_MESSAGE_DIALOG(item->data) || !gtk_widget_get_visible(GTK_WIDGET(item->data))) {
            continue;
        }
        GtkMessageDialog* dialog = GTK_MESSAGE_DIALOG(item->data);
        seen->title = gtk_window_get_title(GTK_WINDOW(dialog));
        g_autofree gchar* text = nullptr;
        GtkMessageType type{};
        g_object_get(dialog, "text", &text, "message-type", &type, nullptr);
        seen->text = text ? text : "";
        seen->info = type == GTK_MESSAGE_INFO;
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        answered = true;
    }
    g_list_free(windows);
    return answered ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

TEST(Os, MessageBoxFromAnotherThreadWaitsForTheAnswer) {
    // The accessibility bridge's D-Bus connection is not wanted here (and keeps memory until exit).
    setenv("NO_AT_BRIDGE", "1", 1);
    if (!gtk_init_check(nullptr, nullptr)) {
        GTEST_SKIP() << "no display";
    }
    auto system = make_platform_system();
    const std::string text = "Windows a ouvert « Applications par défaut ».";
    MessageBoxSeen seen;
    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    std::atomic<bool> returned = false;
    // show_message runs off the main thread and must block until the dialog is answered. returned
    // is set before the loop is quit, so it shows that the call came back.
    std::thread box([&] {
        system->show_message("Application par défaut", text);
        returned = true;
        g_main_loop_quit(loop);
    });
    g_timeout_add(50, answer_message_box, &seen);
    // A 20 s limit quits the loop if the dialog never appears or is never answered, so the test
    // cannot hang.
    const guint limit = g_timeout_add_seconds(
        20,
        [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        },
        loop);
    g_main_loop_run(loop);
    g_source_remove(limit);
    // Joined only after the loop stops, so the thread's g_main_loop_quit has already run or the
    // limit fired.
    box.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(seen.title, "Application par défaut");
    EXPECT_EQ(seen.text, text);
    EXPECT_TRUE(seen.info);
}

} // namespace
} // namespace kivo::os
