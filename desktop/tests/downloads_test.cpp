/*
 * Tests download handling: alert scripts and JSON string escaping, file names taken from URLs or
 * from names the page gives, and reserving a destination that never overwrites an existing file,
 * even under concurrency. It also runs the full handle_download flow through a fake shell with two
 * windows. The fixture's start and finish helpers run handle_download on the main thread; start
 * returns the destination the handler writes into the event. Expected alerts are compared with the
 * last script each fake window evaluated, and AppState's downloads collection is checked to be
 * empty once downloads end.
 */
#include "platform/downloads.hpp"
#include "platform/page_alert.hpp"
#include "state/app_state.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <set>
#include <thread>

namespace kivo {
namespace {

// Expected info alert when a download starts into the user's Downloads folder.
std::string info(const std::string& name) {
    return alert_script("info", "Téléchargement de « " + name + " » dans votre dossier Téléchargements…");
}

// Expected info alert when the destination lies outside the Downloads folder; the message then
// names that folder.
std::string info_elsewhere(const std::string& name, const std::string& folder) {
    return alert_script("info", "Téléchargement de « " + name + " » dans le dossier « " + folder + " »…");
}

TEST(PageAlert, ScriptAndEscaping) {
    EXPECT_EQ(alert_script("info", "Zoom : 110 %"),
              "window.KIVOAlerts&&typeof KIVOAlerts.info==='function'&&KIVOAlerts.info(\"Zoom : 110 %\");");
    EXPECT_EQ(json_string_literal("a\"b\\c\nd\te\x01\x1f\b\f\r"), "\"a\\\"b\\\\c\\nd\\te\\u0001\\u001f\\b\\f\\r\"");
    // Non-ASCII text, U+2028 and "</script>" are passed through unescaped.
    EXPECT_EQ(json_string_literal("« é » \u2028 </script>"), "\"« é » \u2028 </script>\"");
    // Parsing the literal back must give the exact input bytes, including the embedded NUL (the
    // five-byte string) and quotes meant to end a JavaScript string.
    for (const std::string& message : {std::string("« \" » \\ \n fin"), std::string("nul\0x", 5), std::string("'); alert(1); ('")}) {
        EXPECT_EQ(nlohmann::json::parse(json_string_literal(message)).get<std::string>(), message);
    }
}

TEST(DownloadName, FromUrl) {
    // Percent escapes are kept as written and the query and fragment are dropped. An empty last
    // segment, blob: and data: URLs, unparsable text and a ".." segment, literal or
    // percent-encoded, all fall back to "telechargement-kivo".
    const std::pair<const char*, const char*> cases[] = {
        {"https://kivo.example/f/rapport%20final.pdf", "rapport%20final.pdf"},
        {"https://kivo.example/f/rapport.pdf?x=1#y", "rapport.pdf"},
        {"https://kivo.example/f/", "telechargement-kivo"},
        {"https://kivo.example", "telechargement-kivo"},
        {"blob:https://kivo.example/6b1c-44", "telechargement-kivo"},
        {"data:text/plain,bonjour", "telechargement-kivo"},
        {"https://kivo.example/a/..", "telechargement-kivo"},
        {"https://kivo.example/a/%2e%2e", "telechargement-kivo"},
        {"https://kivo.example/a/%2e%2e%2fetc", "%2e%2e%2fetc"},
        {"https://kivo.example/a/..%2F..%2Fx", "..%2F..%2Fx"},
        {"not a url", "telechargement-kivo"},
    };
    for (const auto& [url, name] : cases) {
        EXPECT_EQ(download_file_name(url), name) << url;
    }
    // A name too long for the file system is cut, its extension kept.
    const std::string long_name = download_file_name("https://kivo.example/" + std::string(400, 'a') + ".pdf");
    // A 404-character name must be cut to at most 243 bytes while still ending in "a.pdf", so the
    // cut falls before the extension.
    EXPECT_LE(long_name.size(), 243u);
    EXPECT_TRUE(long_name.ends_with("a.pdf"));
}

TEST(DownloadName, GivenNames) {
    // Leading dots are accepted, but an empty name, ".", "..", any slash or an embedded NUL gives
    // nullopt.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"Rapport annuel.pdf", "Rapport annuel.pdf"},
        {"rapport%20final.pdf", "rapport%20final.pdf"},
        {".profile", ".profile"},
        {"", std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
        {"../../.bashrc", std::nullopt},
        {"dossier/x.txt", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
    };
    for (const auto& [name, cleaned] : cases) {
        EXPECT_EQ(clean_file_name(name), cleaned) << name;
    }
    const auto long_name = clean_file_name(std::string(300, 'e') + ".pdf");
    ASSERT_TRUE(long_name);
    EXPECT_LE(long_name->size(), 243u);
    EXPECT_TRUE(long_name->ends_with("e.pdf"));
}

TEST(DownloadName, ReservedNeverOverwrites) {
    test::TempDir dir;
    dir.write("rapport.pdf", "1");
    dir.write("rapport (1).pdf", "2");
    dir.write("telechargement-kivo", "3");
    dir.write(".profile", "4");
    dir.write("archive.tar.gz", "5");
    // A dangling symlink still counts as taken, so "lien.txt" must become "lien (1).txt" although
    // its target is absent.
    std::filesystem::create_symlink(dir / "absent", dir / "lien.txt");
    // The first free number goes before the last extension only ("archive.tar (1).gz") or at the
    // end when there is none. "rapport.pdf" gets (2) because (1) already exists.
    const std::pair<const char*, const char*> cases[] = {
        {"nouveau.pdf", "nouveau.pdf"},
        {"rapport.pdf", "rapport (2).pdf"},
        {"telechargement-kivo", "telechargement-kivo (1)"},
        {".profile", ".profile (1)"},
        {"archive.tar.gz", "archive.tar (1).gz"},
        {"lien.txt", "lien (1).txt"},
    };
    for (const auto& [name, chosen] : cases) {
        EXPECT_EQ(reserve_destination(dir.path(), name), dir / chosen) << name;
        // Each reservation leaves an empty file at the chosen path, which makes later calls skip
        // that name.
        EXPECT_EQ(test::TempDir::read(dir / chosen), "") << name;
    }
    // Reserving next to an existing file leaves its content untouched.
    EXPECT_EQ(test::TempDir::read(dir / "rapport.pdf"), "1");
    // A folder that takes no file reserves nothing.
    EXPECT_EQ(reserve_destination(dir / "absent-folder", "x.bin"), std::nullopt);
}

TEST(DownloadName, SimultaneousReservationsGetDistinctNames) {
    test::TempDir dir;
    constexpr int THREADS = 16;
    std::vector<std::optional<std::filesystem::path>> chosen(THREADS);
    // Each thread counts itself down and spins until all 16 have arrived, so the reservations of
    // "x.bin" start together and race on the same names.
    std::atomic<int> waiting{THREADS};
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) {
            }
            chosen[i] = reserve_destination(dir.path(), "x.bin");
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::set<std::filesystem::path> names;
    for (const auto& path : chosen) {
        ASSERT_TRUE(path);
        names.insert(*path);
    }
    // Sixteen distinct paths show no two threads received the same name; the unnumbered and first
    // numbered names must both be among them.
    EXPECT_EQ(names.size(), static_cast<std::size_t>(THREADS));
    EXPECT_TRUE(names.contains(dir / "x.bin"));
    EXPECT_TRUE(names.contains(dir / "x (1).bin"));
}

// Each test gets a fake shell rooted in a temporary folder, with AppState managed and the windows
// "main" and "popup-1" created on the main thread.
class Downloads : public ::testing::Test {
protected:
    Downloads() : shell(dir.path()) {
        shell.manage(std::make_shared<AppState>(dir / "data", Settings{}));
        shell.on_main([&] {
            webshell::WindowOptions options;
            options.label = "main";
            options.url = "https://kivo.example/";
            EXPECT_TRUE(shell.create_window(options));
            options.label = "popup-1";
            EXPECT_TRUE(shell.create_window(options));
        });
        main = shell.fake_window("main");
        popup = shell.fake_window("popup-1");
    }

    // The handler fills event.destination, which is returned. proposed is the web view's own
    // destination and suggested the name the page gives.
    std::string start(test::FakeWindow& window, const std::string& url, const std::string& proposed = "",
                      const std::string& suggested = "") {
        webshell::DownloadStarted event{url, proposed, suggested};
        EXPECT_TRUE(shell.on_main([&] { return handle_download(shell, window, event); }));
        return event.destination;
    }

    void finish(test::FakeWindow& window, const std::string& url, bool success) {
        webshell::DownloadFinished event{url, std::nullopt, success};
        EXPECT_TRUE(shell.on_main([&] { return handle_download(shell, window, event); }));
    }

    // Declared before shell so it is built first; the constructor passes dir.path() to shell.
    test::TempDir dir;
    test::FakeShell shell;
    std::shared_ptr<test::FakeWindow> main;
    std::shared_ptr<test::FakeWindow> popup;
};

TEST_F(Downloads, IntoTheDownloadsFolder) {
    // The handler creates this folder on first use, as the is_directory check shows.
    const auto downloads = dir / "downloads";
    // The relative proposed name is ignored; the name comes from the URL with its escapes kept.
    EXPECT_EQ(start(*main, "https://kivo.example/f/rapport%20final.pdf", "rapport final.pdf"),
              (downloads / "rapport%20final.pdf").string());
    EXPECT_TRUE(std::filesystem::is_directory(downloads));
    EXPECT_EQ(main->scripts().back(), info("rapport%20final.pdf"));
    finish(*main, "https://kivo.example/f/rapport%20final.pdf", true);
    EXPECT_EQ(main->scripts().back(),
              alert_script("success", "« rapport%20final.pdf » est enregistré dans Téléchargements."));

    // A blob URL gets the default name; the next download cannot take it while this one still
    // runs.
    EXPECT_EQ(start(*main, "blob:https://kivo.example/1234"), (downloads / "telechargement-kivo").string());
    // The first one holds its name while it runs.
    EXPECT_EQ(start(*main, "https://kivo.example/dossier/"), (downloads / "telechargement-kivo (1)").string());
}

TEST_F(Downloads, ExistingFilesGetANumber) {
    const auto downloads = dir / "downloads";
    dir.write("downloads/rapport.pdf", "ancien");
    // An existing file pushes the new download to (1) and keeps its old content.
    EXPECT_EQ(start(*main, "https://kivo.example/rapport.pdf"), (downloads / "rapport (1).pdf").string());
    EXPECT_EQ(main->scripts().back(), info("rapport (1).pdf"));
    EXPECT_EQ(test::TempDir::read(downloads / "rapport.pdf"), "ancien");
}

TEST_F(Downloads, ProposedDestinations) {
    // Absolute: used unchanged, even when it names no file; the alerts name its folder.
    EXPECT_EQ(start(*main, "https://kivo.example/a.pdf", "/srv/exports/b.pdf"), "/srv/exports/b.pdf");
    EXPECT_EQ(main->scripts().back(), info_elsewhere("b.pdf", "/srv/exports"));
    finish(*main, "https://kivo.example/a.pdf", true);
    EXPECT_EQ(main->scripts().back(), alert_script("success", "« b.pdf » est enregistré dans le dossier « /srv/exports »."));
    // An absolute proposal that names only a folder is kept as is, and the alert shows an empty
    // name.
    EXPECT_EQ(start(*main, "https://kivo.example/c.pdf", "/srv/exports/"), "/srv/exports/");
    EXPECT_EQ(main->scripts().back(), info_elsewhere("", "/srv/exports"));
    // In the Downloads folder: named as such.
    EXPECT_EQ(start(*main, "https://kivo.example/f.pdf", (dir / "downloads" / "f.pdf").string()),
              (dir / "downloads" / "f.pdf").string());
    EXPECT_EQ(main->scripts().back(), info("f.pdf"));
    // Relative: replaced.
    EXPECT_EQ(start(*main, "https://kivo.example/d.pdf", "../../d.pdf"), (dir / "downloads" / "d.pdf").string());
    // Not valid UTF-8: shown with replacement characters.
    start(*main, "https://kivo.example/e.pdf", "/srv/\xff.pdf");
    // The 0xff byte is not valid UTF-8 and must appear in the alert as U+FFFD.
    EXPECT_EQ(main->scripts().back(), info_elsewhere("\uFFFD.pdf", "/srv"));
}

TEST_F(Downloads, TheGivenNameComesFirst) {
    const auto downloads = dir / "downloads";
    const struct {
        const char* url;
        const char* suggested;
        const char* chosen;
    } cases[] = {
        {"https://kivo.example/export/download", "Rapport annuel.pdf", "Rapport annuel.pdf"},
        {"blob:https://kivo.example/6b1c-44", "rapport.txt", "rapport.txt"},
        {"data:text/plain,x", "donnees.txt", "donnees.txt"},
        {"https://kivo.example/f/rapport%20final.pdf", "", "rapport%20final.pdf"},
        {"https://kivo.example/f/a.pdf", "../../.bashrc", "a.pdf"},
        {"blob:https://kivo.example/6b1c-45", "", "telechargement-kivo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // An empty proposed destination lets the suggested name decide. An unusable suggestion
        // such as "../../.bashrc" falls back to the URL's name, and an empty one with a blob URL
        // to the default name.
        webshell::DownloadStarted event{c.url, "", c.suggested};
        EXPECT_TRUE(shell.on_main([&] { return handle_download(shell, *main, event); }));
        EXPECT_EQ(event.destination, (downloads / c.chosen).string());
        // The name is held by an empty file until the web view writes over it.
        EXPECT_TRUE(event.reserved);
        EXPECT_EQ(test::TempDir::read(downloads / c.chosen), "");
        EXPECT_EQ(main->scripts().back(), info(c.chosen));
    }
    // An absolute destination of the web view's own is not reserved here.
    webshell::DownloadStarted proposed{"https://kivo.example/b.pdf", (dir / "b.pdf").string(), "c.pdf"};
    EXPECT_TRUE(shell.on_main([&] { return handle_download(shell, *main, proposed); }));
    EXPECT_FALSE(proposed.reserved);
    EXPECT_FALSE(std::filesystem::exists(dir / "b.pdf"));
}

TEST_F(Downloads, AnEndAfterItsWindowClosedForgetsTheName) {
    start(*main, "https://kivo.example/a.pdf");
    const auto scripts = main->scripts().size();
    // Ending a download with no window to report to removes its entry without sending any alert.
    shell.on_main([&] { forget_download(shell, webshell::DownloadFinished{"https://kivo.example/a.pdf", {}, true}); });
    EXPECT_TRUE(shell.state<AppState>()->downloads.empty());
    EXPECT_EQ(main->scripts().size(), scripts);
}

TEST_F(Downloads, AMissingDownloadsFolderIsMadeForTheUserAlone) {
    EXPECT_EQ(start(*main, "https://kivo.example/a.pdf"), (dir / "downloads" / "a.pdf").string());
    // Only owner read, write and execute bits may be set (mode 0700).
    EXPECT_EQ(std::filesystem::status(dir / "downloads").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

TEST_F(Downloads, NeverIntoAFolderOtherUsersMayWrite) {
    // No Downloads folder, or a shared one: a folder of the user's own in the temporary folder,
    // the same for every download, and named in the alerts.
    for (const char* name : {"a Downloads folder everyone may write", "no Downloads folder"}) {
        SCOPED_TRACE(name);
        // The temporary folder is recreated each round so the fallback folder is made anew.
        std::filesystem::remove_all(dir / "tmp");
        std::filesystem::create_directories(dir / "tmp");
        if (std::string_view(name).starts_with("no")) {
            // Makes the shell's lookup of the Downloads folder fail.
            shell.fail_folder(webshell::Folder::Downloads, "Dossier introuvable.");
        } else {
            std::filesystem::create_directories(dir / "downloads");
            // perms::all leaves the folder writable by everyone, which the handler must refuse.
            std::filesystem::permissions(dir / "downloads", std::filesystem::perms::all);
        }
        const std::filesystem::path first(start(*main, "https://kivo.example/a.pdf"));
        const auto folder = first.parent_path();
        EXPECT_EQ(folder.parent_path(), dir / "tmp");
        EXPECT_TRUE(folder.filename().string().starts_with("kivo-telechargements-")) << folder;
        EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all);
        EXPECT_EQ(main->scripts().back(), info_elsewhere("a.pdf", folder.string()));
        // A second download reuses the same fallback folder instead of creating another.
        EXPECT_EQ(std::filesystem::path(start(*main, "https://kivo.example/b.pdf")), folder / "b.pdf");
        finish(*main, "https://kivo.example/b.pdf", true);
        EXPECT_EQ(main->scripts().back(),
                  alert_script("success", "« b.pdf » est enregistré dans le dossier « " + folder.string() + " »."));
        // The shared Downloads folder must receive nothing.
        EXPECT_FALSE(std::filesystem::exists(dir / "downloads" / "a.pdf"));
    }
}

TEST_F(Downloads, OverlappingDownloadsShareOneEntry) {
    const std::string url = "https://kivo.example/x.csv";
    start(*main, url, "/srv/one.csv");
    start(*popup, url, "/srv/two.csv");
    finish(*main, url, false);
    // Both starts share the entry for this URL, so the failure names "two.csv" from the later
    // start, though it ends in "main".
    EXPECT_EQ(main->scripts().back(), alert_script("error", "Le téléchargement de « two.csv » a échoué."));
    finish(*popup, url, true);
    // The first end already removed the entry, so the second end has no name or folder and the
    // alert falls back to "le fichier" and Téléchargements.
    EXPECT_EQ(popup->scripts().back(), alert_script("success", "« le fichier » est enregistré dans Téléchargements."));
    EXPECT_TRUE(shell.state<AppState>()->downloads.empty());
}

} // namespace
} // namespace kivo
