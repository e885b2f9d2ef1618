/*
 * Tests the local file service as pages reach it through the local scheme, along with its name and
 * extension helpers and write_atomically. The FileService fixture gives a fake shell a Files
 * registry and two windows, "local" and "settings". post() turns a service name into a request
 * under /__fichier__/ and runs it through serve_local_request. Tests get tokens with register_file
 * and set the fake dialogs' answers before each request, then check status, headers, the JSON
 * detail, file contents and folder listings. WriteAtomically tests call write_atomically directly
 * in a temporary folder: cutoffs, failures, temporary files, permissions, owners, access control
 * lists, and concurrent saves from threads and forked processes.
 */
#include "local/close_guards.hpp"
#include "local/file_service.hpp"
#include "local/local_scheme.hpp"
#include "support/fake_shell.hpp"
#include "support/scheme_call.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <atomic>
#include <csignal>
#include <future>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace kivo {
namespace {

namespace fs = std::filesystem;
using test::FakeShell;
using test::TempDir;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The exact header list of every JSON answer, refusals included; tests compare whole vectors, so
// both the order and the count of headers matter.
const Headers JSON_HEADERS{{"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}};

// Gives the "detail" string of an error answer, or a marker that embeds the raw body when the body
// is not a JSON object with that key, so a failed comparison shows what came back.
std::string detail(const webshell::SchemeResponse& response) {
    // With exceptions off, a body that does not parse yields a discarded value, which the
    // is_object check below turns away.
    auto body = nlohmann::json::parse(response.body, nullptr, false);
    if (!body.is_object() || !body.contains("detail")) {
        return "(no detail: " + response.body + ")";
    }
    return body["detail"].get<std::string>();
}

// The file service called directly on the shell's main thread, without the scheme's copy of the
// request.
void direct_service(webshell::App& app, const webshell::SchemeRequest& request,
                    std::shared_ptr<webshell::SchemeResponder> responder) {
    // Calls serve_file_service directly instead of going through serve_local_request, passing the
    // request's own window label as the window.
    serve_file_service(request, app, request.window_label, std::move(responder));
}

// The names of the files in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator gives no set order, so the names are sorted before tests compare them to
    // fixed vectors.
    std::sort(names.begin(), names.end());
    return names;
}

// Names made of 82 CJK characters (3 bytes each) and an extension: 251 bytes, and up to the
// 255-byte limit of the file system. The document keeps its whole name.
std::vector<std::string> long_names() {
    // Byte counts: cjk + ".xlsx" is 246 + 5 = 251, cjk + "a.xlsx" is 252, 250 'n' + ".xlsx" is
    // 255, and 255 'x' with no extension is exactly 255. A temporary file named by adding a suffix
    // to one of these names would not fit the limit, so the saves below must still work with these
    // names.
    std::string cjk;
    for (int i = 0; i < 82; ++i) {
        cjk += "表";
    }
    return {cjk + ".xlsx", cjk + "a.xlsx", std::string(250, 'n') + ".xlsx", std::string(255, 'x')};
}

// A file of the given size that takes no room on the disk.
fs::path sparse_file(const fs::path& path, std::uint64_t size) {
    // ftruncate past the end leaves a hole: the file reports `size` bytes but holds no data
    // blocks, so sizes just above MAX_DOCUMENT_BYTES cost no disk space.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    // Failures here are EXPECTs, not ASSERTs, so the path is returned even when the file could not
    // be sized and the calling test fails later.
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    return path;
}

class FileService : public testing::Test {
protected:
    // The shell keeps its own files under dir/"shell", and tests later create "documents" and
    // "tmp" there. The registry starts with no entries and is stored under dir/"data".
    FileService() : shell(dir / "shell") {
        // Handing the registry to the shell with manage is what lets the service find it: a shell
        // without one answers 503, as WithoutFilesTheServiceIsUnavailable checks.
        files = std::make_shared<Files>(dir / "data" / "fichiers.json", std::vector<FileEntry>{});
        shell.manage(files);
        // The windows are created on the shell's main thread. Close-guard checks use the label
        // "local".
        shell.on_main([&] {
            webshell::WindowOptions options;
            options.label = "local";
            (void)shell.create_window(std::move(options));
            options = {};
            options.label = "settings";
            (void)shell.create_window(std::move(options));
            return 0;
        });
    }

    // The body defaults to empty and the headers replace the request's own list. The method
    // defaults to POST, the only one the service admits.
    webshell::SchemeResponse post(const std::string& service, std::string body = {}, Headers headers = {},
                                  const std::string& method = "POST") {
        auto request = test::scheme_request("kivo-local://localhost/__fichier__/" + service, method, std::move(body));
        request.headers = std::move(headers);
        // Goes through serve_local_request, so routing, admission and the body limit all run as
        // they do for a page.
        return test::call_scheme(shell, serve_local_request, request);
    }

    TempDir dir;
    FakeShell shell;
    std::shared_ptr<Files> files;
};

// The method is checked before the Origin: a GET with a foreign origin still gets 405, not 403.
// POSTs without an Origin header are admitted.
TEST_F(FileService, AdmissionChecksInOrder) {
    struct Case {
        const char* name;
        std::string method;
        Headers headers;
        int status;
        std::string detail;
    };
    // The last case shows that only the first Origin header is read: a foreign first value is
    // refused even though a later one is local.
    const std::vector<Case> cases{
        {"GET", "GET", {}, 405, "Méthode refusée."},
        {"HEAD", "HEAD", {}, 405, "Méthode refusée."},
        {"GET from a foreign origin", "GET", {{"Origin", "https://example.com"}}, 405, "Méthode refusée."},
        {"no Origin", "POST", {}, 200, ""},
        {"local origin of the reference platform", "POST", {{"Origin", "http://kivo-local.localhost"}}, 200, ""},
        {"https form", "POST", {{"Origin", "https://kivo-local.localhost"}}, 200, ""},
        {"local scheme", "POST", {{"Origin", "kivo-local://localhost"}}, 200, ""},
        {"header name in lower case", "POST", {{"origin", "kivo-local://localhost"}}, 200, ""},
        {"web site", "POST", {{"Origin", "https://example.com"}}, 403, "Origine refusée."},
        {"look-alike host", "POST", {{"Origin", "http://kivo-local.localhost.example.com"}}, 403, "Origine refusée."},
        {"launcher page", "POST", {{"Origin", "kivo-app://localhost"}}, 403, "Origine refusée."},
        {"opaque origin", "POST", {{"Origin", "null"}}, 403, "Origine refusée."},
        {"empty", "POST", {{"Origin", ""}}, 403, "Origine refusée."},
        {"not ASCII", "POST", {{"Origin", "https://\xC3\xA9vil.example"}}, 403, "Origine refusée."},
        {"control character", "POST", {{"Origin", "kivo-local://localhost\x01"}}, 403, "Origine refusée."},
        {"first Origin counts", "POST", {{"Origin", "https://example.com"}, {"Origin", "kivo-local://localhost"}}, 403,
         "Origine refusée."},
    };
    // Each case posts "etat" with an empty body, which answers {"ok":true} when admitted and
    // changes no document.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = post("etat", {}, c.headers, c.method);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.headers, JSON_HEADERS);
        // Every answer carries JSON_HEADERS. A refused one is checked through its detail text, an
        // admitted one through its exact body.
        if (c.status != 200) {
            EXPECT_EQ(detail(response), c.detail);
        } else {
            EXPECT_EQ(response.body, R"({"ok":true})");
        }
    }
}

// Whatever its Origin header says, a request is admitted only when the requesting web view shows
// one of the local pages; refused, it does nothing.
TEST_F(FileService, OnlyTheLocalPagesMayUseTheService) {
    // A registered document gives "lire" and "ecrire" a valid token, so an admitted request gets
    // past its token check and a refused one can be seen to have left the file alone.
    auto document = dir.write("docs/classeur.xlsx", "original");
    auto token = register_file(*files, document.string());
    struct Page {
        const char* name;
        std::optional<std::string> url;
        bool admitted;
    };
    const std::vector<Page> pages{
        {"local home", "kivo-local://localhost/duziza/local/vuvedud/", true},
        {"local document", "kivo-local://localhost/duziza/local/vuvedud/00000000-0000-4000-8000-000000000000", true},
        {"local home at its http form", "http://kivo-local.localhost/duziza/local/vuvedud/?fichier=x", true},
        {"no known web view", std::nullopt, false},
        {"before the first page", "", false},
        {"web site", "https://example.com/duziza/local/vuvedud/", false},
        {"loopback server", "http://127.0.0.1:8080/", false},
        {"http form on another port", "http://kivo-local.localhost:8080/duziza/local/vuvedud/", false},
        {"look-alike host", "http://kivo-local.localhost.example.com/duziza/local/vuvedud/", false},
        {"platform page", "https://a.example/duziza/app/vuvedud/", false},
        {"launcher page", "kivo-app://localhost/index.html", false},
        {"answer of the file service", "kivo-local://localhost/__fichier__/etat?modifie=1", false},
        {"static file of the local scheme", "kivo-local://localhost/static/page.html", false},
        {"data address", "data:text/html,x", false},
    };
    // Every service is tried from every page. The entries ending in "jeton=" get the registered
    // token appended.
    const char* services[]{"etat?modifie=1", "ouvrir", "enregistrer-sous?nom=a.xlsx", "lire?jeton=", "ecrire?jeton=",
                           "fermer", "annuler"};
    for (const auto& page : pages) {
        for (const std::string service : services) {
            // The loop variable is a std::string copy of each C string, so ends_with and + can be
            // used on it.
            const std::string target = service.ends_with("jeton=") ? service + token : service;
            SCOPED_TRACE(std::string(page.name) + " " + target);
            // A close-all runs only for the refused pages' turn, where nothing may end it.
            files->closing_all = !page.admitted;
            // Both dialogs answer "cancelled", so admitted "ouvrir" and "enregistrer-sous"
            // requests end without touching files. The counts taken next let a refused turn prove
            // that no dialog was shown.
            shell.fake_dialogs().answer_open(std::nullopt);
            shell.fake_dialogs().answer_save(std::nullopt);
            const auto opened = shell.fake_dialogs().opened().size();
            const auto saved = shell.fake_dialogs().saved().size();
            auto request = test::scheme_request("kivo-local://localhost/__fichier__/" + target, "POST", "written");
            request.page_url = page.url;
            auto response = test::call_scheme(shell, serve_local_request, request);
            // For admitted pages only "not 403" is checked, because the status differs from one
            // service to the next.
            if (page.admitted) {
                EXPECT_NE(response.status, 403);
                continue;
            }
            EXPECT_EQ(response.status, 403);
            EXPECT_EQ(response.headers, JSON_HEADERS);
            EXPECT_EQ(detail(response), "Origine refusée.");
            // A refused request must leave every piece of state as it found it: no close guard,
            // the close-all still running, the window open, no dialog, the document and the single
            // registry entry unchanged.
            EXPECT_FALSE(is_close_guarded(*files, "local"));
            EXPECT_TRUE(files->closing_all.load());
            EXPECT_TRUE(shell.on_main([&] { return shell.window("local") != nullptr; }));
            EXPECT_EQ(shell.fake_dialogs().opened().size(), opened);
            EXPECT_EQ(shell.fake_dialogs().saved().size(), saved);
            EXPECT_EQ(TempDir::read(document), "original");
            EXPECT_EQ(files->entries.size(), 1u);
        }
        // Admitted requests really act: "ecrire" writes "written", "etat?modifie=1" sets the
        // guard, and "fermer" may close the window. The file, the guard and the window are put
        // back so the next page starts from the same state.
        if (page.admitted) {
            // Put back what the admitted requests did.
            dir.write("docs/classeur.xlsx", "original");
            set_close_guard(*files, "local", false);
            shell.on_main([&] {
                if (shell.window("local") == nullptr) {
                    webshell::WindowOptions options;
                    options.label = "local";
                    (void)shell.create_window(std::move(options));
                }
                return 0;
            });
        }
    }
}

TEST_F(FileService, ServiceNames) {
    // One or more trailing slashes after the name are accepted.
    EXPECT_EQ(post("etat/").status, 200);
    EXPECT_EQ(post("etat//").status, 200);
    // Repeated prefixes go, a prefix without its leading slash does not.
    EXPECT_EQ(post("/__fichier__/etat").status, 200);
    // Names are matched exactly and by case: the empty name, another case, an unknown name, an
    // extra path segment and an added extension all get 404.
    for (const char* name : {"", "__fichier__/etat", "Etat", "supprimer", "etat/x", "lire.json"}) {
        SCOPED_TRACE(name);
        auto response = post(name);
        EXPECT_EQ(response.status, 404);
        EXPECT_EQ(detail(response), "Service inconnu.");
    }
}

// A second shell that never had a Files registry handed to it. The fixture's own shell plays no
// part in this test.
TEST_F(FileService, WithoutFilesTheServiceIsUnavailable) {
    TempDir other;
    FakeShell bare(other.path());
    auto response = test::call_scheme(
        bare, serve_local_request, test::scheme_request("kivo-local://localhost/__fichier__/lire", "POST"));
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(detail(response), "Service de fichiers indisponible.");
}

TEST_F(FileService, BodyLimitIsThreeHundredMebibytes) {
    // One byte past the limit is refused with 413 before the service does anything. One byte less
    // at 256 is admitted, so the limit itself is allowed.
    std::string body(MAX_DOCUMENT_BYTES + 1, 'x');
    auto request = test::scheme_request("kivo-local://localhost/__fichier__/etat", "POST");
    request.body = std::move(body);
    auto refused = test::call_scheme(shell, direct_service, request);
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(detail(refused), "Fichier trop volumineux (300 Mo au plus).");
    // Dropping one byte brings the body exactly to MAX_DOCUMENT_BYTES, which "etat" accepts with
    // 200.
    request.body.pop_back();
    EXPECT_EQ(test::call_scheme(shell, direct_service, request).status, 200);
}

TEST_F(FileService, ReadAnswersTheBytesWithNameAndToken) {
    // The length argument keeps the NUL and 0xFF bytes, which a plain C string would cut at the
    // NUL.
    auto path = dir.write("docs/mon rapport été.xlsx", std::string("PK\x03\x04\0\xff", 6));
    auto token = register_file(*files, path.string());
    auto response = post("lire?jeton=" + token);
    EXPECT_EQ(response.status, 200);
    // The name header is form-encoded: the space becomes '+' and each é becomes its two UTF-8
    // bytes, %C3%A9. The token comes back in X-KIVO-Jeton.
    EXPECT_EQ(response.headers, (Headers{{"Content-Type", "application/octet-stream"},
                                         {"Cache-Control", "no-store"},
                                         {"X-KIVO-Nom", "mon+rapport+%C3%A9t%C3%A9.xlsx"},
                                         {"X-KIVO-Jeton", token}}));
    EXPECT_EQ(response.body, std::string("PK\x03\x04\0\xff", 6));
}

// An unknown token is answered 404 with a JSON body telling the user to reopen the file from the
// computer.
TEST_F(FileService, ReadFailures) {
    auto unknown = post("lire?jeton=0123");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(detail(unknown), "Fichier inconnu : rouvrez-le depuis l'ordinateur.");
    EXPECT_EQ(unknown.headers, JSON_HEADERS);

    // Tokens are compared byte for byte.
    auto path = dir.write("a.csv", "1;2");
    auto token = register_file(*files, path.string());
    std::string upper = token;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // Uppercasing the token gives a different byte string, which is not found.
    EXPECT_EQ(post("lire?jeton=" + upper).status, 404);

    // Once the file is deleted its token stays registered (lookup_token still finds the path), but
    // reading it gives 404 with the OS error text.
    fs::remove(path);
    auto deleted = post("lire?jeton=" + token);
    EXPECT_EQ(deleted.status, 404);
    EXPECT_EQ(detail(deleted), "Fichier illisible : No such file or directory (os error 2)");
    EXPECT_EQ(lookup_token(*files, token), path.string());

    // A folder now stands at the registered path, and reading it fails with error 21.
    fs::create_directory(path);
    auto folder = post("lire?jeton=" + token);
    EXPECT_EQ(folder.status, 404);
    EXPECT_EQ(detail(folder), "Fichier illisible : Is a directory (os error 21)");
}

TEST_F(FileService, ReadRefusesFilesAboveTheLimit) {
    // Sparse files exactly at the limit and one byte past it. Both are registered, so only their
    // size separates the two answers.
    auto at_limit = register_file(*files, sparse_file(dir / "at.xlsx", MAX_DOCUMENT_BYTES).string());
    auto above = register_file(*files, sparse_file(dir / "above.xlsx", MAX_DOCUMENT_BYTES + 1).string());
    auto big = post("lire?jeton=" + above);
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(detail(big), "Fichier trop volumineux (300 Mo au plus).");
    // A file of exactly MAX_DOCUMENT_BYTES is read whole, so the size check refuses only files
    // above the limit.
    auto exact = post("lire?jeton=" + at_limit);
    EXPECT_EQ(exact.status, 200);
    EXPECT_EQ(exact.body.size(), MAX_DOCUMENT_BYTES);
}

TEST_F(FileService, ReadOfADeviceStopsAtTheLimit) {
    // A device reports no size: reading stops one byte past the limit instead of filling memory.
    auto token = register_file(*files, "/dev/zero");
    // The same 413 as a file above the limit, although /dev/zero reports no size to check
    // beforehand.
    auto response = post("lire?jeton=" + token);
    EXPECT_EQ(response.status, 413);
}

TEST_F(FileService, OpenShowsTheDialogAndRegistersTheChoice) {
    auto path = dir.write("Budget 2026.xlsx", "cells");
    shell.fake_dialogs().answer_open(path.string());
    // The extension list is " .XLSX", " csv", an empty entry, "*.txt" and an 11-letter entry. Only
    // "xlsx" and "csv" reach the filter: entries are trimmed, lowercased and lose their leading
    // dot, while the empty, wildcard and too-long entries are dropped.
    auto response = post("ouvrir?ext=%20.XLSX,%20csv,,*.txt,abcdefghijk");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "cells");
    auto token = response.header("X-KIVO-Jeton");
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(lookup_token(*files, *token), path.string());
    EXPECT_EQ(response.header("X-KIVO-Nom"), "Budget+2026.xlsx");

    auto shown = shell.fake_dialogs().opened();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Ouvrir");
    ASSERT_EQ(shown[0].filters.size(), 1u);
    EXPECT_EQ(shown[0].filters[0].name, "Documents");
    // All kept extensions go into a single filter named "Documents". The open dialog gets no start
    // folder.
    EXPECT_EQ(shown[0].filters[0].extensions, (std::vector<std::string>{"xlsx", "csv"}));
    EXPECT_FALSE(shown[0].start_folder.has_value());
    EXPECT_TRUE(shell.fake_dialogs().all_on_main_thread());

    // Opened again, the path keeps its token.
    shell.fake_dialogs().answer_open(path.string());
    // Choosing the same path again gives back the same token rather than a new registry entry, and
    // with no ext parameter the dialog has no filters.
    EXPECT_EQ(post("ouvrir").header("X-KIVO-Jeton"), token);
    EXPECT_TRUE(shell.fake_dialogs().opened()[1].filters.empty());
}

TEST_F(FileService, CancelledDialogsAnswerAnEmptyReply) {
    // A cancelled dialog gives 204 with no headers and no body for both services. Even with a body
    // sent, "enregistrer-sous" writes and registers nothing.
    shell.fake_dialogs().answer_open(std::nullopt);
    shell.fake_dialogs().answer_save(std::nullopt);
    for (const char* service : {"ouvrir", "enregistrer-sous"}) {
        SCOPED_TRACE(service);
        auto response = post(service, "content");
        EXPECT_EQ(response.status, 204);
        EXPECT_TRUE(response.headers.empty());
        EXPECT_TRUE(response.body.empty());
    }
    // The registry's entries are read under entries_mutex, the lock that guards them.
    std::lock_guard lock(files->entries_mutex);
    EXPECT_TRUE(files->entries.empty());
}

TEST_F(FileService, OpenFailures) {
    // A chosen file above the limit gets 413 and a chosen file that is missing gets 404. Neither
    // is registered, as the empty registry at the end shows.
    shell.fake_dialogs().answer_open(sparse_file(dir / "big.xlsx", MAX_DOCUMENT_BYTES + 1).string());
    auto big = post("ouvrir");
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(detail(big), "Fichier trop volumineux (300 Mo au plus).");
    shell.fake_dialogs().answer_open((dir / "gone.xlsx").string());
    auto gone = post("ouvrir");
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(detail(gone), "Fichier illisible : No such file or directory (os error 2)");
    std::lock_guard lock(files->entries_mutex);
    EXPECT_TRUE(files->entries.empty());
}

TEST_F(FileService, WriteReplacesTheDocument) {
    // The old content is longer than the new, so a write that did not replace the file whole would
    // leave the old tail visible to the check below.
    auto path = dir.write("docs/classeur.xlsx", "old content that is longer");
    auto token = register_file(*files, path.string());
    auto response = post("ecrire?jeton=" + token, "new");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers, JSON_HEADERS);
    // The answer gives the folder, token and name of the saved file. nlohmann::json sorts object
    // keys, so dump() gives the same order as the service's answer.
    nlohmann::json expected{{"dossier", (dir / "docs").string()}, {"jeton", token}, {"nom", "classeur.xlsx"}};
    EXPECT_EQ(response.body, expected.dump());
    EXPECT_EQ(TempDir::read(path), "new");
    EXPECT_EQ(names_in(dir / "docs"), std::vector<std::string>{"classeur.xlsx"});
}

TEST_F(FileService, WriteFailures) {
    // An unknown token for "ecrire" is answered 404 with advice to use « Enregistrer sous… », not
    // the "lire" message.
    auto unknown = post("ecrire?jeton=abc", "x");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(detail(unknown), "Emplacement inconnu : utilisez « Enregistrer sous… ».");

    // A deleted document whose folder remains is written anew.
    auto path = dir.write("docs/a.csv", "1");
    auto token = register_file(*files, path.string());
    fs::remove(path);
    EXPECT_EQ(post("ecrire?jeton=" + token, "2").status, 200);
    EXPECT_EQ(TempDir::read(path), "2");

    // With the folder gone the write fails with 410, and the OS error goes inside the parentheses
    // of the message.
    fs::remove_all(dir / "docs");
    auto gone = post("ecrire?jeton=" + token, "3");
    EXPECT_EQ(gone.status, 410);
    EXPECT_EQ(detail(gone), "Le fichier n'est plus accessible (No such file or directory (os error 2)) : "
                            "utilisez « Enregistrer sous… ».");
}

TEST_F(FileService, DocumentsWithLongNamesAreSavedByBothServices) {
    // Each long name is saved twice, first by "ecrire" through its token, then by
    // "enregistrer-sous" through a dialog that answers the same path. Only the document's own name
    // may be left in the folder afterwards.
    for (const auto& name : long_names()) {
        SCOPED_TRACE(name.size());
        auto path = dir.write("docs/" + name, "before");
        auto token = register_file(*files, path.string());
        auto written = post("ecrire?jeton=" + token, "by ecrire");
        EXPECT_EQ(written.status, 200) << written.body;
        EXPECT_EQ(TempDir::read(path), "by ecrire");

        // The "nom" query only sets the suggested name; the path the dialog answers decides where
        // the file goes.
        shell.fake_dialogs().answer_save(path.string());
        auto saved = post("enregistrer-sous?nom=x.xlsx", "by enregistrer-sous");
        EXPECT_EQ(saved.status, 200) << saved.body;
        EXPECT_EQ(TempDir::read(path), "by enregistrer-sous");
        EXPECT_EQ(names_in(dir / "docs"), std::vector<std::string>{name});
        fs::remove(path);
    }
}

// A body as the shell streams it: `size` bytes of a pattern in chunks made on demand, failing
// after `fail_after` bytes when set, as a request cut off by the page would.
class GeneratedBody final : public webshell::SchemeBodyStream {
public:
    // `fail_after` unset means the stream never fails and ends after `size` bytes.
    GeneratedBody(std::uint64_t size, std::optional<std::uint64_t> fail_after = std::nullopt) :
        m_size(size), m_fail_after(fail_after) {}
    std::expected<std::string, std::string> next() override {
        // The failure check runs before each chunk, so it fires at the first chunk boundary at or
        // past fail_after. For size 3 MiB and fail_after 2 MiB, two 1 MiB chunks arrive and the
        // third call fails.
        if (m_fail_after && m_sent >= *m_fail_after) {
            return std::unexpected(std::string("connexion coupée"));
        }
        // Chunks are at most 1 MiB. Once all bytes are sent the count is 0 and the call returns an
        // empty chunk.
        std::uint64_t count = std::min<std::uint64_t>(m_size - m_sent, 1 << 20);
        std::string chunk(static_cast<std::size_t>(count), '\0');
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            chunk[i] = pattern_byte(m_sent + i);
        }
        m_sent += count;
        return chunk;
    }
    // Byte i is 'a' + i % 23. Since 1 MiB = 45590 × 23 + 6, a chunk that is dropped, repeated or
    // shifted lands out of phase, and the comparison with expected() catches it.
    static char pattern_byte(std::uint64_t i) { return static_cast<char>('a' + i % 23); }
    // Builds the whole body as it should land on disk, for comparison with the saved file.
    static std::string expected(std::uint64_t size) {
        std::string bytes(static_cast<std::size_t>(size), '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = pattern_byte(i);
        }
        return bytes;
    }

private:
    std::uint64_t m_size;
    std::optional<std::uint64_t> m_fail_after;
    // Bytes handed out so far. It is both the offset into the pattern and what the failure check
    // compares against.
    std::uint64_t m_sent = 0;
};

TEST_F(FileService, StreamedBodiesAreSavedWholeOrRefusedBeforeAnythingChanges) {
    auto path = dir.write("docs/classeur.xlsx", "original");
    auto token = register_file(*files, path.string());
    // Creating the shell's documents folder gives "enregistrer-sous" a start folder, as
    // SaveAsSuggestsACleanNameAndRegistersTheFile checks.
    fs::create_directories(dir / "shell" / "documents");
    struct Case {
        std::string service;
        std::uint64_t size;
        std::optional<std::uint64_t> fail_after;
        int status;
        std::string detail;
    };
    const std::string too_large = "Fichier trop volumineux (300 Mo au plus).";
    const std::string cut = "Requête illisible : le contenu n'a pas été reçu en entier.";
    // The size check comes first. A body above the limit gets 413 even with an unknown token, for
    // "etat" and for an unknown service name, where a smaller body would get 404. A cut-off stream
    // gets 400 for both writing services.
    const std::vector<Case> cases{
        {"ecrire?jeton=" + token, 5 * 1024 * 1024 + 7, std::nullopt, 200, ""},
        {"ecrire?jeton=" + token, MAX_DOCUMENT_BYTES + 1, std::nullopt, 413, too_large},
        {"ecrire?jeton=" + token, 3 * 1024 * 1024, 2 * 1024 * 1024, 400, cut},
        {"ecrire?jeton=inconnu", MAX_DOCUMENT_BYTES + 1, std::nullopt, 413, too_large},
        {"ecrire?jeton=inconnu", 10, std::nullopt, 404, "Emplacement inconnu : utilisez « Enregistrer sous… »."},
        {"enregistrer-sous?nom=x.xlsx", MAX_DOCUMENT_BYTES + 1, std::nullopt, 413, too_large},
        {"enregistrer-sous?nom=x.xlsx", 3 * 1024 * 1024, 1024 * 1024, 400, cut},
        {"etat?modifie=1", MAX_DOCUMENT_BYTES + 1, std::nullopt, 413, too_large},
        {"inconnu", MAX_DOCUMENT_BYTES + 1, std::nullopt, 413, too_large},
    };
    // Tracks what the document must hold: each accepted save replaces it whole, and each refused
    // one leaves the last accepted content.
    std::string expected_document = "original";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service + " " + std::to_string(c.size));
        // The save dialog answers the document's own path, so an "enregistrer-sous" that went
        // through would overwrite it.
        shell.fake_dialogs().answer_save(path.string());
        const auto dialogs_before = shell.fake_dialogs().saved().size();
        auto request = test::scheme_request("kivo-local://localhost/__fichier__/" + c.service, "POST");
        request.body_stream = std::make_shared<GeneratedBody>(c.size, c.fail_after);
        auto response = test::call_scheme(shell, serve_local_request, request);
        EXPECT_EQ(response.status, c.status) << response.body;
        if (c.status == 200) {
            expected_document = GeneratedBody::expected(c.size);
        } else {
            EXPECT_EQ(detail(response), c.detail);
            // A refused body shows no dialog and changes no state.
            EXPECT_EQ(shell.fake_dialogs().saved().size(), dialogs_before);
            EXPECT_FALSE(is_close_guarded(*files, "local"));
        }
        // EXPECT_TRUE on == keeps gtest from printing documents of several MiB when the check
        // fails.
        EXPECT_TRUE(TempDir::read(path) == expected_document) << "the document changed";
        EXPECT_EQ(names_in(dir / "docs"), std::vector<std::string>{"classeur.xlsx"});
    }
}

TEST_F(FileService, SaveAsTakesAStreamedBodyBeforeTheDialog) {
    auto target = dir / "saved.xlsx";
    shell.fake_dialogs().answer_save(target.string());
    auto request = test::scheme_request("kivo-local://localhost/__fichier__/enregistrer-sous?nom=saved.xlsx", "POST");
    // A streamed body of 4 MiB plus one byte, which takes more than four full 1 MiB chunks. The
    // saved file must match the pattern byte for byte.
    request.body_stream = std::make_shared<GeneratedBody>(4 * 1024 * 1024 + 1);
    auto response = test::call_scheme(shell, serve_local_request, request);
    EXPECT_EQ(response.status, 200) << response.body;
    EXPECT_TRUE(TempDir::read(target) == GeneratedBody::expected(4 * 1024 * 1024 + 1));
}

// A file system of a few MiB mounted on a folder for the life of the object; none when the
// system refuses the mount (it takes root).
class SmallFileSystem {
public:
    // Mounts a tmpfs of the given size on the folder, creating the folder first. When the mount
    // fails (without root), mounted() is false and the tests that need it skip.
    SmallFileSystem(const fs::path& folder, const char* size) : m_folder(folder) {
        fs::create_directories(folder);
        const std::string options = std::string("size=") + size;
        m_mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    // MNT_DETACH takes the mount away even while something still uses it, so the next test does
    // not find the small file system there.
    ~SmallFileSystem() {
        if (m_mounted) {
            ::umount2(m_folder.c_str(), MNT_DETACH);
        }
    }
    // Copying is deleted so that two objects never unmount the same folder.
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    [[nodiscard]] bool mounted() const { return m_mounted; }

private:
    fs::path m_folder;
    bool m_mounted = false;
};

TEST_F(FileService, SaveAsShowsItsDialogWhateverTheTemporaryFolderHolds) {
    // The temporary folder holds 4 MiB: the body cannot be kept there whole before the dialog.
    SmallFileSystem temporary(dir / "shell" / "tmp", "4m");
    if (!temporary.mounted()) {
        GTEST_SKIP() << "a small file system cannot be mounted here (it takes root)";
    }
    const std::uint64_t ten_mib = 10 * 1024 * 1024;
    struct Case {
        const char* name;
        std::uint64_t size;
        std::optional<std::uint64_t> fail_after;
        int status;
        std::string detail;
    };
    // With a 4 MiB temporary folder, a 10 MiB body still saves whole, a body above the limit gets
    // 413, and a body cut after 6 MiB gets 400.
    const std::vector<Case> cases{
        {"a body larger than the temporary folder", ten_mib, std::nullopt, 200, ""},
        {"a body above the limit", MAX_DOCUMENT_BYTES + 1, std::nullopt, 413,
         "Fichier trop volumineux (300 Mo au plus)."},
        {"a body cut short after the dialog", ten_mib, 6 * 1024 * 1024, 400,
         "Requête illisible : le contenu n'a pas été reçu en entier."},
    };
    fs::create_directories(dir / "saved");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto target = dir / "saved" / "classeur.xlsx";
        shell.fake_dialogs().answer_save(target.string());
        const auto dialogs_before = shell.fake_dialogs().saved().size();
        auto request =
            test::scheme_request("kivo-local://localhost/__fichier__/enregistrer-sous?nom=classeur.xlsx", "POST");
        request.body_stream = std::make_shared<GeneratedBody>(c.size, c.fail_after);
        auto response = test::call_scheme(shell, serve_local_request, request);
        // Every case here, the over-limit body included, expects exactly one dialog.
        EXPECT_EQ(shell.fake_dialogs().saved().size(), dialogs_before + 1) << "no dialog was shown";
        EXPECT_EQ(response.status, c.status) << response.body;
        if (c.status == 200) {
            EXPECT_TRUE(TempDir::read(target) == GeneratedBody::expected(c.size)) << "the document is not whole";
            fs::remove(target);
        } else {
            EXPECT_EQ(detail(response), c.detail);
        }
        // After each case nothing is left in the target folder (the saved file is removed at 566)
        // or in the shell's temporary folder.
        EXPECT_TRUE(names_in(dir / "saved").empty());
        EXPECT_TRUE(names_in(dir / "shell" / "tmp").empty());
    }
}

TEST_F(FileService, ReadOnlyDocumentsAreNeverReplaced) {
    // No write permission bit at all: whoever runs the program, root included, the document is
    // left as its owner set it.
    auto path = dir.write("docs/lecture.xlsx", "contenu protégé");
    // Read permission for all and write permission for no one. The check at 611 expects exactly
    // these bits afterwards.
    const auto read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    fs::permissions(path, read_only);
    auto token = register_file(*files, path.string());
    const std::string read_only_reason = "le fichier est en lecture seule";
    struct Case {
        const char* name;
        std::string service;
        bool streamed;
        std::string detail;
    };
    // Each service is tried with an inline body and with a streamed one. Both forms get 410, each
    // with its own service's message around the shared read-only reason.
    const std::vector<Case> cases{
        {"ecrire", "ecrire?jeton=" + token, false,
         "Le fichier n'est plus accessible (" + read_only_reason + ") : utilisez « Enregistrer sous… »."},
        {"ecrire, streamed", "ecrire?jeton=" + token, true,
         "Le fichier n'est plus accessible (" + read_only_reason + ") : utilisez « Enregistrer sous… »."},
        {"enregistrer-sous", "enregistrer-sous?nom=lecture.xlsx", false,
         "Écriture impossible à cet emplacement : " + read_only_reason + "."},
        {"enregistrer-sous, streamed", "enregistrer-sous?nom=lecture.xlsx", true,
         "Écriture impossible à cet emplacement : " + read_only_reason + "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shell.fake_dialogs().answer_save(path.string());
        auto request = test::scheme_request("kivo-local://localhost/__fichier__/" + c.service, "POST", "nouveau");
        // Clearing the inline body leaves the 64 KiB stream as the only data the request carries.
        if (c.streamed) {
            request.body.clear();
            request.body_stream = std::make_shared<GeneratedBody>(64 * 1024);
        }
        auto response = test::call_scheme(shell, serve_local_request, request);
        EXPECT_EQ(response.status, 410) << response.body;
        EXPECT_EQ(detail(response), c.detail);
        EXPECT_EQ(TempDir::read(path), "contenu protégé");
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, read_only);
        EXPECT_EQ(names_in(dir / "docs"), std::vector<std::string>{"lecture.xlsx"});
    }
}

// Both 1 MiB file systems are mounted first, and the test skips when either mount fails.
TEST_F(FileService, ABodyAboveTheLimitIsRefusedWhateverTheDiskHolds) {
    // The document's disk and the temporary folder are both full long before the body ends: the
    // body is refused for its size all the same, and nothing changes.
    SmallFileSystem disk(dir / "plein", "1m");
    SmallFileSystem temporary(dir / "shell" / "tmp", "1m");
    if (!disk.mounted() || !temporary.mounted()) {
        GTEST_SKIP() << "a small file system cannot be mounted here (it takes root)";
    }
    auto path = dir.write("plein/classeur.xlsx", "original");
    auto token = register_file(*files, path.string());
    for (const std::string service : {"ecrire?jeton=" + token, std::string("enregistrer-sous?nom=classeur.xlsx")}) {
        SCOPED_TRACE(service);
        shell.fake_dialogs().answer_save(path.string());
        auto request = test::scheme_request("kivo-local://localhost/__fichier__/" + service, "POST");
        request.body_stream = std::make_shared<GeneratedBody>(MAX_DOCUMENT_BYTES + 1);
        auto response = test::call_scheme(shell, serve_local_request, request);
        EXPECT_EQ(response.status, 413) << response.body;
        EXPECT_EQ(detail(response), "Fichier trop volumineux (300 Mo au plus).");
        EXPECT_EQ(TempDir::read(path), "original");
        EXPECT_EQ(names_in(dir / "plein"), std::vector<std::string>{"classeur.xlsx"});
    }
}

// A body whose first chunk arrives at once and the rest only when the test lets it.
class HeldBody final : public webshell::SchemeBodyStream {
public:
    // The first call returns 1024 'n' bytes. The second signals that the service is reading,
    // blocks until release(), and then returns an empty chunk.
    std::expected<std::string, std::string> next() override {
        if (m_chunks++ == 0) {
            return std::string(1024, 'n');
        }
        m_reading.set_value();
        m_released.get_future().wait();
        return std::string();
    }
    // The service waits for the rest of the body.
    void wait_until_reading() { m_reading.get_future().wait(); }
    void release() { m_released.set_value(); }

private:
    int m_chunks = 0;
    // Each promise is set once: m_reading by the second next() call, m_released by release().
    std::promise<void> m_reading;
    std::promise<void> m_released;
};

TEST_F(FileService, TheEndOfTheProgramAbandonsASaveInFlightWithoutATrace) {
    auto path = dir.write("docs/classeur.xlsx", "original");
    auto token = register_file(*files, path.string());
    auto body = std::make_shared<HeldBody>();
    auto request = test::scheme_request("kivo-local://localhost/__fichier__/ecrire?jeton=" + token, "POST");
    request.body_stream = body;
    // std::launch::async runs the request on its own thread, so the test can act while the service
    // waits inside next().
    auto answered = std::async(std::launch::async, [&] { return test::call_scheme(shell, serve_local_request, request); });
    // Once the second chunk is requested, the first 1024 bytes are already in a temporary file
    // beside the document, so the folder holds two names.
    body->wait_until_reading();
    EXPECT_EQ(names_in(dir / "docs").size(), 2U) << "the save has no temporary file";
    // The save registers an exit hold with the shell while it runs.
    EXPECT_FALSE(shell.exit_holds().empty()) << "the save does not hold the end of the program";
    // Giving up the holds, as the end of the program does, removes the temporary file at once,
    // while the save is still blocked on its body.
    shell.exit_holds().give_up();
    EXPECT_EQ(names_in(dir / "docs"), std::vector<std::string>{"classeur.xlsx"});
    body->release();
    // The abandoned save does not answer 200 and the document keeps "original". Its exit hold is
    // gone by the time the request returns.
    EXPECT_NE(answered.get().status, 200);
    EXPECT_EQ(TempDir::read(path), "original");
    EXPECT_EQ(names_in(dir / "docs"), std::vector<std::string>{"classeur.xlsx"});
    EXPECT_TRUE(shell.exit_holds().empty());
}

TEST_F(FileService, ReadsAreStreamedFromTheFile) {
    auto path = dir.write("docs/lu.xlsx", "contenu lu");
    auto token = register_file(*files, path.string());
    auto response = post("lire?jeton=" + token);
    EXPECT_EQ(response.status, 200);
    // The answer refers to the document through body_file instead of holding a copy. Its size is
    // the 10 bytes of "contenu lu", and body still compares equal to the content.
    ASSERT_TRUE(response.body_file) << "the document was copied into the response";
    EXPECT_EQ(response.body_file->size(), 10u);
    EXPECT_EQ(response.body, "contenu lu");
}

TEST_F(FileService, SaveAsSuggestsACleanNameAndRegistersTheFile) {
    struct Case {
        const char* query;
        std::string suggested;
        std::vector<webshell::FileFilter> filters;
    };
    const std::vector<Case> cases{
        {"", "document", {}},
        {"?nom=", "document", {}},
        {"?nom=..rapport.xlsx..", "rapport.xlsx", {{"XLSX", {"xlsx"}}}},
        {"?nom=%20%20bilan%20final.csv%20", "bilan final.csv", {{"CSV", {"csv"}}}},
        {"?nom=a/b:c*d%3F%22e%3C%3E%7C%5C.ods", "abcde.ods", {{"ODS", {"ods"}}}},
        {"?nom=tab%09new%0Aline%C2%85.tsv", "tabnewline.tsv", {{"TSV", {"tsv"}}}},
        {"?nom=...", "document", {}},
        {"?nom=.hidden", "hidden", {}},
        {"?nom=stra%C3%9Fe.%C3%A9t%C3%A9", "straße.été", {{"ÉTÉ", {"été"}}}},
        {"?nom=%C3%9F.gro%C3%9F", "ß.groß", {{"GROSS", {"groß"}}}},
    };
    // With the shell's documents folder present, every save dialog starts there.
    fs::create_directories(dir / "shell" / "documents");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto target = dir / ("saved-" + std::to_string(n++) + ".bin");
        shell.fake_dialogs().answer_save(target.string());
        auto response = post(std::string("enregistrer-sous") + c.query, "contenu");
        EXPECT_EQ(response.status, 200);
        auto shown = shell.fake_dialogs().saved().back();
        EXPECT_EQ(shown.title, "Enregistrer sous");
        EXPECT_EQ(shown.suggested_name, c.suggested);
        ASSERT_EQ(shown.filters.size(), c.filters.size());
        for (std::size_t i = 0; i < c.filters.size(); ++i) {
            EXPECT_EQ(shown.filters[i].name, c.filters[i].name);
            EXPECT_EQ(shown.filters[i].extensions, c.filters[i].extensions);
        }
        EXPECT_EQ(shown.start_folder, (dir / "shell" / "documents").string());
        EXPECT_EQ(TempDir::read(target), "contenu");
        auto body = nlohmann::json::parse(response.body);
        EXPECT_EQ(lookup_token(*files, body["jeton"].get<std::string>()), target.string());
        EXPECT_EQ(body["nom"], target.filename().string());
        // The answer and the registry follow the path the dialog returned, dir/saved-N.bin, not
        // the suggested name.
        EXPECT_EQ(body["dossier"], dir.path().string());
    }
}

TEST_F(FileService, SaveAsLimitsTheNameAndStartsOutsideAMissingDocumentsFolder) {
    shell.fake_dialogs().answer_save(std::nullopt);
    std::string name;
    // 200 é's make 400 UTF-8 bytes. The suggestion is cut to 160 characters, 320 bytes, which the
    // expected string below matches.
    for (int i = 0; i < 200; ++i) {
        name += "%C3%A9";
    }
    EXPECT_EQ(post("enregistrer-sous?nom=" + name).status, 204);
    auto shown = shell.fake_dialogs().saved().back();
    std::string expected;
    for (int i = 0; i < 160; ++i) {
        expected += "é";
    }
    EXPECT_EQ(shown.suggested_name, expected);
    // No documents folder was created in this test, so the dialog gets no start folder.
    EXPECT_FALSE(shown.start_folder.has_value());
}

TEST_F(FileService, SaveAsWriteFailure) {
    // The dialog answers a path inside a folder that does not exist. The write fails with 500 and
    // nothing is registered.
    shell.fake_dialogs().answer_save((dir / "missing" / "x.xlsx").string());
    auto response = post("enregistrer-sous?nom=x.xlsx", "data");
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(detail(response), "Écriture impossible à cet emplacement : No such file or directory (os error 2)");
    std::lock_guard lock(files->entries_mutex);
    EXPECT_TRUE(files->entries.empty());
}

TEST_F(FileService, StateMarksOnlyWithModifieOne) {
    struct Case {
        const char* query;
        bool guarded;
    };
    // Only an exact "1" sets the guard, after percent-decoding ("%31" counts, "1%20" does not).
    // With a repeated parameter the first value decides.
    const std::vector<Case> cases{{"?modifie=1", true},  {"?modifie=true", false}, {"?modifie=01", false},
                                  {"", false},            {"?modifie=1&modifie=0", true},
                                  {"?modifie=%31", true}, {"?modifie=1%20", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // The guard is first set to the opposite of the expected result, so each case shows that
        // "etat" set it or cleared it. Without modifie=1, "etat" clears it.
        set_close_guard(*files, "local", !c.guarded);
        EXPECT_EQ(post(std::string("etat") + c.query).body, R"({"ok":true})");
        EXPECT_EQ(is_close_guarded(*files, "local"), c.guarded);
    }
}

TEST_F(FileService, CancelOutsideACloseAllChangesNothing) {
    // "annuler" with no close-all running answers {"ok":true}, keeps the guard and leaves the
    // window open.
    set_close_guard(*files, "local", true);
    EXPECT_EQ(post("annuler").body, R"({"ok":true})");
    EXPECT_TRUE(is_close_guarded(*files, "local"));
    EXPECT_TRUE(shell.on_main([&] { return shell.window("local") != nullptr; }));
}

TEST(FileServiceHelpers, ExtensionLists) {
    // Leading dots and surrounding spaces go and letters are lowercased. Ten characters are
    // accepted and eleven are not. Wildcards, inner dots, non-ASCII letters and the empty string
    // give nullopt.
    EXPECT_EQ(normalize_extension(" ..XLSX "), "xlsx");
    EXPECT_EQ(normalize_extension("abcdefghij"), "abcdefghij");
    EXPECT_EQ(normalize_extension("abcdefghijk"), std::nullopt);
    EXPECT_EQ(normalize_extension("*.txt"), std::nullopt);
    EXPECT_EQ(normalize_extension("tar.gz"), std::nullopt);
    EXPECT_EQ(normalize_extension("é"), std::nullopt);
    EXPECT_EQ(normalize_extension(""), std::nullopt);
    // Thirty valid entries ("e0" to "e29"), each followed by an invalid "bad!" and ending with a
    // trailing comma.
    std::string many;
    for (int i = 0; i < 30; ++i) {
        many += "e" + std::to_string(i) + ",bad!,";
    }
    auto list = parse_extension_list(many);
    // Invalid entries are dropped, and of the valid ones only the first 24, e0 to e23, are kept in
    // order.
    ASSERT_EQ(list.size(), 24u);
    EXPECT_EQ(list.front(), "e0");
    EXPECT_EQ(list.back(), "e23");
}

TEST(FileServiceHelpers, SanitizeCountsCharacters) {
    // DEL, the two-byte characters \xc2\x80 and \xc2\x9f, and '|' are all removed, leaving "ab".
    EXPECT_EQ(sanitize_file_name("a\x7f\xc2\x80\xc2\x9f|b", 10), "ab");
    // The limit counts characters, not bytes: two é's are kept, four bytes.
    EXPECT_EQ(sanitize_file_name("ééé", 2), "éé");
    // A byte that is not valid UTF-8 is replaced by the UTF-8 replacement character rather than
    // dropped.
    EXPECT_EQ(sanitize_file_name("\xff", 5), "\xEF\xBF\xBD");
}

TEST(FileServiceHelpers, EncodedFileName) {
    // Only the last path component is encoded. The letters and * - . _ stay as they are, while ~ !
    // ' ( ) + & = ; are percent-encoded.
    EXPECT_EQ(encoded_file_name("/x/a*b-c._d~e!f'g(h)i+j&k=l;m.xlsx"),
              "a*b-c._d%7Ee%21f%27g%28h%29i%2Bj%26k%3Dl%3Bm.xlsx");
    // The lone byte 0xE9 is not valid UTF-8, so it is first replaced by the replacement character,
    // whose three bytes are then percent-encoded.
    EXPECT_EQ(encoded_file_name("/x/caf\xE9.csv"), "caf%EF%BF%BD.csv");
    EXPECT_EQ(encoded_file_name("/"), "");
}

TEST(FileServiceHelpers, FileInfo) {
    // "dossier" is the parent path, and an empty string when the path has no folder. Keys come out
    // sorted.
    EXPECT_EQ(file_info_json("/a/b/c.xlsx", "t").dump(), R"({"dossier":"/a/b","jeton":"t","nom":"c.xlsx"})");
    EXPECT_EQ(file_info_json("c.xlsx", "t").dump(), R"({"dossier":"","jeton":"t","nom":"c.xlsx"})");
}

// Writing through a temporary file: the document is replaced whole, never left half written.
class WriteAtomically : public testing::Test {
protected:
    TempDir dir;
};

TEST_F(WriteAtomically, ReplacesTheFileAndLeavesNoTemporaryFile) {
    auto path = dir.write("d.xlsx", "before");
    struct stat before {};
    // The inode is noted before the save, so the check at 831 can tell a file that was replaced
    // from one rewritten in place.
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    ASSERT_TRUE(write_atomically(path, "after").has_value());
    EXPECT_EQ(TempDir::read(path), "after");
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // A new file took the old one's place: a reader that opened the old one still sees it whole.
    EXPECT_NE(before.st_ino, after.st_ino);
    // Only the document remains: no temporary file outlives a successful save.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(WriteAtomically, AReaderOfTheOldFileKeepsTheOldContent) {
    auto path = dir.write("d.xlsx", "before");
    // A descriptor opened before the save still reads the old file's bytes, "before", after the
    // save.
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_atomically(path, "after, much longer").has_value());
    char buffer[64] = {};
    auto got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(got)), "before");
}

TEST_F(WriteAtomically, KeepsThePermissionsOfAPrivateDocument) {
    auto path = dir.write("private.xlsx", "secret");
    // Owner read and write only, 0600. The save must not widen these permissions.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(write_atomically(path, "still secret").has_value());
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(WriteAtomically, WritesThroughASymbolicLink) {
    auto real = dir.write("store/real.xlsx", "old");
    fs::create_directories(dir / "desk");
    // The link is relative to the folder it sits in. After the save it is still a link, and its
    // target holds the new bytes.
    fs::create_symlink("../store/real.xlsx", dir / "desk" / "link.xlsx");
    ASSERT_TRUE(write_atomically(dir / "desk" / "link.xlsx", "new").has_value());
    EXPECT_TRUE(fs::is_symlink(dir / "desk" / "link.xlsx"));
    EXPECT_EQ(TempDir::read(real), "new");
}

TEST_F(WriteAtomically, LeavesOtherTemporaryFilesAloneAndNeverFollowsALink) {
    // Files named like temporary files may belong to another save in progress: they are left as
    // they are, and a link among them is never written through.
    auto path = dir.write("d.csv", "old");
    auto victim = dir.write("victim.txt", "untouched");
    // A link named like a temporary file points at another file. It is neither followed nor
    // removed, and a fresh look-alike temporary file is also left alone.
    fs::create_symlink(victim, dir / ".d.csv.kivo-tmp");
    auto other = dir.write(".d.csv.0123456789ab.kivo-tmp", "another save");
    ASSERT_TRUE(write_atomically(path, "new").has_value());
    EXPECT_EQ(TempDir::read(path), "new");
    EXPECT_EQ(TempDir::read(victim), "untouched");
    EXPECT_TRUE(fs::is_symlink(dir / ".d.csv.kivo-tmp"));
    EXPECT_EQ(TempDir::read(other), "another save");
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{".d.csv.0123456789ab.kivo-tmp", ".d.csv.kivo-tmp", "d.csv", "victim.txt"}));
}

TEST_F(WriteAtomically, RemovesTheTemporaryFilesOfAbandonedSavesOnly) {
    // A save removes what earlier saves of its document left when the program stopped in the
    // middle of them: temporary files written long ago that no save holds.
    auto path = dir.write("d.csv", "old");
    // The files marked old get a modification time one hour back. Of the cases, only the first is
    // removed: old, not locked, and named exactly like this document's temporary files.
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    const struct {
        const char* name;
        bool old;
        bool held;
        bool removed;
    } cases[] = {
        {".d.csv.00112233aabb.kivo-tmp", true, false, true},
        // A slow save still filling its file holds its lock.
        {".d.csv.445566778899.kivo-tmp", true, true, false},
        // A save that has only just made its file.
        {".d.csv.ccddeeff0011.kivo-tmp", false, false, false},
        // Another document's, and names that only look alike.
        {".e.csv.00112233aabb.kivo-tmp", true, false, false},
        {".d.csv.00112233AABB.kivo-tmp", true, false, false},
        {".d.csv.notes.kivo-tmp", true, false, false},
        {"d.csv.00112233aabb.kivo-tmp", true, false, false},
    };
    std::vector<int> held;
    std::vector<std::string> expected{"d.csv"};
    for (const auto& c : cases) {
        auto file = dir.write(c.name, "partial");
        if (c.old) {
            fs::last_write_time(file, long_ago);
        }
        if (c.held) {
            // The descriptor keeps the exclusive flock until it is closed at the end of the test.
            // O_CLOEXEC keeps it out of any child process.
            held.push_back(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_EQ(::flock(held.back(), LOCK_EX | LOCK_NB), 0);
        }
        if (!c.removed) {
            expected.emplace_back(c.name);
        }
    }
    // The save succeeds, removes only the one abandoned file, and leaves the other six.
    ASSERT_TRUE(write_atomically(path, "new").has_value());
    EXPECT_EQ(TempDir::read(path), "new");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir.path()), expected);
    for (int fd : held) {
        ::close(fd);
    }
}

TEST_F(WriteAtomically, AnAbandonedSaveLeavesTheDocumentAndNoTemporaryFile) {
    // Each case abandons the save at a different point, and checks that the document is either
    // untouched or fully new, with no temporary file left.
    enum class When { BeforeTheSave, WhileWriting, AfterTheSave };
    struct Case {
        const char* name;
        When when;
        std::string document;
    };
    const std::vector<Case> cases{
        {"abandoned before it starts", When::BeforeTheSave, "old"},
        {"abandoned while it writes", When::WhileWriting, "old"},
        {"abandoned once it landed", When::AfterTheSave, "new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = dir.write("d.xlsx", "old");
        SaveCutoff cutoff;
        if (c.when == When::BeforeTheSave) {
            cutoff.abandon();
        }
        // This overload writes through a callback that gets the temporary file's descriptor and
        // returns a std::error_code. The cutoff is passed by pointer.
        auto written = write_atomically(
            path,
            [&](int fd) {
                auto error = write_bytes(fd, "new");
                // Abandoning while the callback is still writing removes the temporary file at
                // once; the folder lists only the document before the callback returns.
                if (c.when == When::WhileWriting) {
                    EXPECT_EQ(names_in(dir.path()).size(), 2U) << "no temporary file while writing";
                    cutoff.abandon();
                    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"d.xlsx"});
                }
                return error;
            },
            &cutoff);
        if (c.when == When::AfterTheSave) {
            cutoff.abandon();
            EXPECT_TRUE(written.has_value());
        } else {
            ASSERT_FALSE(written.has_value());
            // Abandoning before the save or during it gives operation_canceled. Abandoning after
            // it lands changes nothing, and the result is success.
            EXPECT_EQ(written.error(), std::errc::operation_canceled);
        }
        EXPECT_EQ(TempDir::read(path), c.document);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"d.xlsx"});
    }
}

TEST_F(WriteAtomically, FallsBackToADirectWriteWhenTheRenameFails) {
    // A folder in the document's place cannot be replaced by a file: the rename fails, and so does
    // the direct write, whose error is returned; the temporary file is gone.
    fs::create_directories(dir / "d.xlsx");
    auto written = write_atomically(dir / "d.xlsx", "x");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), std::errc::is_a_directory);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"d.xlsx"});
}

TEST_F(WriteAtomically, AFailedWriteLeavesTheDocumentAndNoTemporaryFile) {
    auto path = dir.write("d.xlsx", "before");
    // A file size limit makes the write of the temporary file fail part way, as a full disk would.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // SIGXFSZ would end the process once the write passes the limit. Ignored, the write fails with
    // EFBIG instead, which comes back as file_too_large.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit drops to 4096 bytes, so the saved limits can be put back right after the
    // call.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto written = write_atomically(path, std::string(100000, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), std::errc::file_too_large);
    EXPECT_EQ(TempDir::read(path), "before");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"d.xlsx"});
}

TEST_F(WriteAtomically, SavesDocumentsWhoseNamesFillTheNameLimit) {
    for (const auto& name : long_names()) {
        SCOPED_TRACE(name.size());
        auto path = dir.write(name, "before");
        // Here the long names sit directly in the temporary folder, and the save must leave only
        // the document's name there.
        auto written = write_atomically(path, "after");
        ASSERT_TRUE(written.has_value()) << written.error().message();
        EXPECT_EQ(TempDir::read(path), "after");
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
        fs::remove(path);
    }
}

// One save's bytes: a letter repeated, with the letter and the round at both ends, so that a
// document made of two saves, or cut short, is seen.
std::string save_content(char letter, int round, std::size_t size) {
    // For 'A' in round 7 the mark is "A7;". It replaces the first and last three bytes, and the
    // rest of the content is 'A'.
    std::string mark = std::string(1, letter) + std::to_string(round) + ";";
    std::string bytes(size, letter);
    bytes.replace(0, mark.size(), mark);
    bytes.replace(bytes.size() - mark.size(), mark.size(), mark);
    return bytes;
}

bool is_whole_save(const std::string& bytes, std::size_t size) {
    if (bytes.size() != size) {
        return false;
    }
    // The first byte is the save's letter and the mark runs to the first ';'. The same mark must
    // end the content, and every byte between the two must be the letter. A mix of two saves, or a
    // cut one, fails one of these checks or the size check.
    char letter = bytes.front();
    auto mark_end = bytes.find(';');
    if (mark_end == std::string::npos) {
        return false;
    }
    std::string mark = bytes.substr(0, mark_end + 1);
    // The size check guards the substr below: the two marks must fit in the content without
    // overlapping.
    if (!bytes.ends_with(mark) || bytes.size() < 2 * mark.size()) {
        return false;
    }
    auto middle = std::string_view(bytes).substr(mark.size(), bytes.size() - 2 * mark.size());
    return middle.find_first_not_of(letter) == std::string_view::npos;
}

TEST_F(WriteAtomically, ConcurrentSavesOfOneDocumentEachLandWhole) {
    constexpr std::size_t SIZE = 192 * 1024;
    constexpr int ROUNDS = 60;
    const std::string letters = "ABC";
    auto path = dir.write("classeur.xlsx", save_content('Z', 0, SIZE));
    // stop and torn are shared with the reader thread, hence atomic. The reader counts every read
    // that is not one whole save.
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop.load()) {
            auto seen = TempDir::read(path);
            if (!is_whole_save(seen, SIZE)) {
                ++torn;
            }
        }
    });
    int failures = 0;
    std::vector<std::string> mixed;
    for (int round = 1; round <= ROUNDS; ++round) {
        std::vector<std::thread> writers;
        // Each round starts three saves, A, B and C, of the same round at once, and waits for all
        // of them.
        std::atomic<int> failed{0};
        for (char letter : letters) {
            writers.emplace_back([&, letter] {
                if (!write_atomically(path, save_content(letter, round, SIZE))) {
                    ++failed;
                }
            });
        }
        for (auto& writer : writers) {
            writer.join();
        }
        failures += failed.load();
        auto final_bytes = TempDir::read(path);
        // After the round the document must be one whole save, and its mark must carry this
        // round's number.
        if (!is_whole_save(final_bytes, SIZE) || final_bytes.find(std::to_string(round) + ";") == std::string::npos) {
            mixed.push_back(final_bytes.substr(0, 8));
        }
    }
    stop = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_TRUE(mixed.empty()) << mixed.size() << " rounds ended with a document that is no whole save";
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"classeur.xlsx"});
}

TEST_F(WriteAtomically, TheSaveThatStartedLastWinsEvenWhenItFinishesFirst) {
    auto path = dir.write("d.xlsx", "original");
    std::promise<void> first_started;
    std::promise<void> release_first;
    auto released = release_first.get_future().share();
    // The first save signals from inside its writer callback, then blocks until it is released.
    std::thread first([&] {
        auto written = write_atomically(path, [&](int fd) {
            first_started.set_value();
            released.wait();
            return ::write(fd, "first", 5) == 5 ? std::error_code() : std::error_code(errno, std::system_category());
        });
        EXPECT_TRUE(written.has_value());
    });
    first_started.get_future().wait();
    // The second save starts only after the first is already writing.
    std::thread second([&] { EXPECT_TRUE(write_atomically(path, "second").has_value()); });
    // The second save has its bytes on disk and waits for the first one's turn.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(TempDir::read(path), "original");
    release_first.set_value();
    first.join();
    second.join();
    EXPECT_EQ(TempDir::read(path), "second");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"d.xlsx"});
}

TEST_F(WriteAtomically, AFailedSaveLetsTheNextOneLand) {
    auto path = dir.write("d.xlsx", "original");
    // A writer that returns io_error fails the save and leaves the document as it was. The save
    // right after it still lands, so a failed save does not block later ones.
    auto failed = write_atomically(path, [](int) { return std::make_error_code(std::errc::io_error); });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), std::errc::io_error);
    EXPECT_EQ(TempDir::read(path), "original");
    // A document of "next" and a folder with no leftover file show that the failed save cleaned up
    // behind it.
    ASSERT_TRUE(write_atomically(path, "next").has_value());
    EXPECT_EQ(TempDir::read(path), "next");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"d.xlsx"});
}

TEST_F(WriteAtomically, ConcurrentSavesFromSeveralProcessesEachLandWhole) {
    constexpr std::size_t SIZE = 128 * 1024;
    constexpr int ROUNDS = 40;
    auto path = dir.write("budget.ods", save_content('Z', 0, SIZE));
    std::vector<pid_t> children;
    // Three forked processes each make 40 saves. ::_exit ends a child without running the parent's
    // gtest teardown or the atexit handlers it inherited.
    for (char letter : std::string("PQR")) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // A child exits 0 only when all 40 of its saves succeeded.
        if (child == 0) {
            int failed = 0;
            for (int round = 1; round <= ROUNDS; ++round) {
                if (!write_atomically(path, save_content(letter, round, SIZE))) {
                    ++failed;
                }
            }
            ::_exit(failed == 0 ? 0 : 1);
        }
        children.push_back(child);
    }
    int torn = 0;
    int exited = 0;
    std::vector<bool> done(children.size(), false);
    // The parent reads the document while polling the children with WNOHANG, and counts torn reads
    // until all three have exited.
    while (exited < static_cast<int>(children.size())) {
        if (!is_whole_save(TempDir::read(path), SIZE)) {
            ++torn;
        }
        for (std::size_t i = 0; i < children.size(); ++i) {
            int status = 0;
            // done keeps a child already reaped from being waited for a second time.
            if (!done[i] && ::waitpid(children[i], &status, WNOHANG) == children[i]) {
                done[i] = true;
                ++exited;
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a process saw a save fail";
            }
        }
    }
    EXPECT_EQ(torn, 0);
    EXPECT_TRUE(is_whole_save(TempDir::read(path), SIZE));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"budget.ods"});
}

TEST_F(WriteAtomically, AnOrdinaryUserReplacesOnlyTheDocumentsItMayWrite) {
    // The saves run in a child process as the unprivileged user "nobody", in a folder that user
    // may write: whether the document is replaced depends on the document alone.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "changing to another user takes root; the read-only case as the running user is "
                        "FileService.ReadOnlyDocumentsAreNeverReplaced";
    }
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) {
        GTEST_SKIP() << "the system has no user \"nobody\"";
    }
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    // The temporary folder gets mode 0711, so the other user may pass through it to "partage" but
    // not list it.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const auto folder = dir / "partage";
    fs::create_directories(folder);
    // The shared folder belongs to the other user, who may create files in it.
    ASSERT_EQ(::chown(folder.c_str(), uid, gid), 0);
    // The child's exit code: 0 when the document was replaced, else 10 and the refusal, 1 for
    // any other failure.
    struct Case {
        const char* name;
        bool own;
        mode_t mode;
        int exit_code;
    };
    const Case cases[] = {
        {"its own document, read-only", true, 0444, 10 + static_cast<int>(SaveRefusal::ReadOnly)},
        {"its own document, writable", true, 0644, 0},
        {"another user's document", false, 0644, 10 + static_cast<int>(SaveRefusal::NotWritable)},
        {"another user's document that everyone may write", false, 0666, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = folder / "document.xlsx";
        {
            // The stream is a temporary, so it is flushed and closed before the chown below.
            std::ofstream(path) << "avant";
        }
        // An owned document is given to the other user; the others stay root's (uid and gid 0).
        ASSERT_EQ(::chown(path.c_str(), c.own ? uid : 0, c.own ? gid : 0), 0);
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Supplementary groups and the gid are dropped before the uid, since after setuid the
            // child could no longer change them. Exit code 3 matches no case, so any failure here
            // fails the test.
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
                ::_exit(3);
            }
            auto written = write_atomically(path, "après");
            if (written) {
                ::_exit(0);
            }
            // The error is compared with each SaveRefusal value, and its number goes into the exit
            // code.
            for (auto refusal : {SaveRefusal::ReadOnly, SaveRefusal::NotWritable}) {
                if (written.error() == refusal) {
                    ::_exit(10 + static_cast<int>(refusal));
                }
            }
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
        EXPECT_EQ(TempDir::read(path), c.exit_code == 0 ? "après" : "avant");
        EXPECT_EQ(names_in(folder), std::vector<std::string>{"document.xlsx"});
        fs::remove(path);
    }
}

TEST_F(WriteAtomically, RefusesADocumentWithoutAnyWritePermission) {
    auto path = dir.write("lecture.xlsx", "avant");
    // Each mode lacks every write bit, 0555 included, and each is refused as read-only with the
    // matching French reason text.
    for (mode_t mode : {0444, 0400, 0000, 0555}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        auto written = write_atomically(path, "après");
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error(), SaveRefusal::ReadOnly);
        EXPECT_EQ(io_error_text(written.error()), "le fichier est en lecture seule");
        ::chmod(path.c_str(), 0600);
        EXPECT_EQ(TempDir::read(path), "avant");
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"lecture.xlsx"});
    }
}

// The access control list of a file as the kernel stores it: version 2, then entries of tag,
// permissions and id, sorted by tag and id.
std::string access_control_list(std::initializer_list<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>> entries) {
    std::string bytes;
    // Appends `value` as `size` bytes, least significant byte first.
    auto put = [&](std::uint64_t value, int size) {
        for (int i = 0; i < size; ++i) {
            bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
        }
    };
    // A four-byte version field, then eight bytes for each entry: two for the tag, two for the
    // permissions, four for the id.
    put(2, 4);
    for (const auto& [tag, permissions, id] : entries) {
        put(tag, 2);
        put(permissions, 2);
        put(id, 4);
    }
    return bytes;
}

std::string access_control_list_of(const fs::path& path) {
    std::string bytes(1024, '\0');
    // The buffer is 1 KiB. When the attribute is missing or cannot be read, the result is the
    // empty string.
    const ssize_t size = ::getxattr(path.c_str(), "system.posix_acl_access", bytes.data(), bytes.size());
    // getxattr gives -1 on error, which the size check turns into an empty result.
    bytes.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    return bytes;
}

TEST_F(WriteAtomically, KeepsTheGroupAndTheAccessControlList) {
    auto path = dir.write("partage.xlsx", "avant");
    // A group the user may give its files: any group for root, else the user's own.
    const gid_t group = ::geteuid() == 0 ? 65534 : ::getegid();
    // uid -1 leaves the owner as it is and changes only the group.
    ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(-1), group), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    // The id field for entries that name no user or group.
    constexpr std::uint32_t NO_ID = 0xFFFFFFFF;
    // rw for the owner, r for the user 65534 and the group (mask r), nothing for others.
    const auto acl = access_control_list({{0x01, 6, NO_ID}, {0x02, 4, 65534}, {0x04, 4, NO_ID}, {0x10, 4, NO_ID},
                                          {0x20, 0, NO_ID}});
    // setxattr writes the list in the byte layout built above.
    const bool with_acl = ::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
    // File systems without access control lists answer ENOTSUP or EOPNOTSUPP. The save is still
    // tested there, only without the list check.
    ASSERT_TRUE(with_acl || errno == ENOTSUP || errno == EOPNOTSUPP) << std::strerror(errno);

    ASSERT_TRUE(write_atomically(path, "après").has_value());
    EXPECT_EQ(TempDir::read(path), "après");
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_gid, group);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    if (with_acl) {
        EXPECT_EQ(access_control_list_of(path), acl);
    } else {
        std::cout << "The temporary folder takes no access control list: that part was not checked.\n";
    }
}

TEST_F(WriteAtomically, RootKeepsTheDocumentsOwner) {
    // Root saving a user's document (the program started with sudo) leaves it that user's: its
    // owner would otherwise lose the right to write it.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another user takes root";
    }
    auto path = dir.write("a-lui.xlsx", "avant");
    // The document is given to uid and gid 65534 with mode 0644. After the save, root must have
    // left the owner, group and mode unchanged.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_TRUE(write_atomically(path, "après").has_value());
    EXPECT_EQ(TempDir::read(path), "après");
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, 65534u);
    EXPECT_EQ(after.st_gid, 65534u);
    EXPECT_EQ(after.st_mode & 07777, 0644u);
}

} // namespace
} // namespace kivo
