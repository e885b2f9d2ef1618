#include "files/close_guards.hpp"
#include "files/file_service.hpp"
#include "files/local_scheme.hpp"
#include "support/fake_shell.hpp"
#include "support/scheme_call.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo {
namespace {

namespace fs = std::filesystem;
using test::FakeShell;
using test::TempDir;

using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers JSON_HEADERS{{"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}};

std::string detail(const webshell::SchemeResponse& response) {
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
    serve_file_service(request, app, request.window_label, std::move(responder));
}

// A file of the given size that takes no room on the disk.
fs::path sparse_file(const fs::path& path, std::uint64_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    return path;
}

class FileService : public testing::Test {
protected:
    FileService() : shell(dir / "shell") {
        files = std::make_shared<Files>(dir / "data" / "fichiers.json", std::vector<FileEntry>{});
        shell.manage(files);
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

    webshell::SchemeResponse post(const std::string& service, std::string body = {}, Headers headers = {},
                                  const std::string& method = "POST") {
        auto request = test::scheme_request("kivo-local://localhost/__fichier__/" + service, method, std::move(body));
        request.headers = std::move(headers);
        return test::call_scheme(shell, serve_local_request, request);
    }

    TempDir dir;
    FakeShell shell;
    std::shared_ptr<Files> files;
};

TEST_F(FileService, AdmissionChecksInOrder) {
    struct Case {
        const char* name;
        std::string method;
        Headers headers;
        int status;
        std::string detail;
    };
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = post("etat", {}, c.headers, c.method);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.headers, JSON_HEADERS);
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
    const char* services[]{"etat?modifie=1", "ouvrir", "enregistrer-sous?nom=a.xlsx", "lire?jeton=", "ecrire?jeton=",
                           "fermer", "annuler"};
    for (const auto& page : pages) {
        for (const std::string service : services) {
            const std::string target = service.ends_with("jeton=") ? service + token : service;
            SCOPED_TRACE(std::string(page.name) + " " + target);
            // A close-all runs only for the refused pages' turn, where nothing may end it.
            files->closing_all = !page.admitted;
            shell.fake_dialogs().answer_open(std::nullopt);
            shell.fake_dialogs().answer_save(std::nullopt);
            const auto opened = shell.fake_dialogs().opened().size();
            const auto saved = shell.fake_dialogs().saved().size();
            auto request = test::scheme_request("kivo-local://localhost/__fichier__/" + target, "POST", "written");
            request.page_url = page.url;
            auto response = test::call_scheme(shell, serve_local_request, request);
            if (page.admitted) {
                EXPECT_NE(response.status, 403);
                continue;
            }
            EXPECT_EQ(response.status, 403);
            EXPECT_EQ(response.headers, JSON_HEADERS);
            EXPECT_EQ(detail(response), "Origine refusée.");
            EXPECT_FALSE(is_close_guarded(*files, "local"));
            EXPECT_TRUE(files->closing_all.load());
            EXPECT_TRUE(shell.on_main([&] { return shell.window("local") != nullptr; }));
            EXPECT_EQ(shell.fake_dialogs().opened().size(), opened);
            EXPECT_EQ(shell.fake_dialogs().saved().size(), saved);
            EXPECT_EQ(TempDir::read(document), "original");
            EXPECT_EQ(files->entries.size(), 1u);
        }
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
    EXPECT_EQ(post("etat/").status, 200);
    EXPECT_EQ(post("etat//").status, 200);
    // Repeated prefixes go, a prefix without its leading slash does not.
    EXPECT_EQ(post("/__fichier__/etat").status, 200);
    for (const char* name : {"", "__fichier__/etat", "Etat", "supprimer", "etat/x", "lire.json"}) {
        SCOPED_TRACE(name);
        auto response = post(name);
        EXPECT_EQ(response.status, 404);
        EXPECT_EQ(detail(response), "Service inconnu.");
    }
}

TEST_F(FileService, WithoutFilesTheServiceIsUnavailable) {
    TempDir other;
    FakeShell bare(other.path());
    auto response = test::call_scheme(
        bare, serve_local_request, test::scheme_request("kivo-local://localhost/__fichier__/lire", "POST"));
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(detail(response), "Service de fichiers indisponible.");
}

TEST_F(FileService, BodyLimitIsThreeHundredMebibytes) {
    std::string body(MAX_DOCUMENT_BYTES + 1, 'x');
    auto request = test::scheme_request("kivo-local://localhost/__fichier__/etat", "POST");
    request.body = std::move(body);
    auto refused = test::call_scheme(shell, direct_service, request);
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(detail(refused), "Fichier trop volumineux (300 Mo au plus).");
    request.body.pop_back();
    EXPECT_EQ(test::call_scheme(shell, direct_service, request).status, 200);
}

TEST_F(FileService, ReadAnswersTheBytesWithNameAndToken) {
    auto path = dir.write("docs/mon rapport été.xlsx", std::string("PK\x03\x04\0\xff", 6));
    auto token = register_file(*files, path.string());
    auto response = post("lire?jeton=" + token);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers, (Headers{{"Content-Type", "application/octet-stream"},
                                         {"Cache-Control", "no-store"},
                                         {"X-KIVO-Nom", "mon+rapport+%C3%A9t%C3%A9.xlsx"},
                                         {"X-KIVO-Jeton", token}}));
    EXPECT_EQ(response.body, std::string("PK\x03\x04\0\xff", 6));
}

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
    EXPECT_EQ(post("lire?jeton=" + upper).status, 404);

    fs::remove(path);
    auto deleted = post("lire?jeton=" + token);
    EXPECT_EQ(deleted.status, 404);
    EXPECT_EQ(detail(deleted), "Fichier illisible : No such file or directory (os error 2)");
    EXPECT_EQ(lookup_token(*files, token), path.string());

    fs::create_directory(path);
    auto folder = post("lire?jeton=" + token);
    EXPECT_EQ(folder.status, 404);
    EXPECT_EQ(detail(folder), "Fichier illisible : Is a directory (os error 21)");
}

TEST_F(FileService, ReadRefusesFilesAboveTheLimit) {
    auto at_limit = register_file(*files, sparse_file(dir / "at.xlsx", MAX_DOCUMENT_BYTES).string());
    auto above = register_file(*files, sparse_file(dir / "above.xlsx", MAX_DOCUMENT_BYTES + 1).string());
    auto big = post("lire?jeton=" + above);
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(detail(big), "Fichier trop volumineux (300 Mo au plus).");
    auto exact = post("lire?jeton=" + at_limit);
    EXPECT_EQ(exact.status, 200);
    EXPECT_EQ(exact.body.size(), MAX_DOCUMENT_BYTES);
}

TEST_F(FileService, ReadOfADeviceStopsAtTheLimit) {
    // A device reports no size: reading stops one byte past the limit instead of filling memory.
    auto token = register_file(*files, "/dev/zero");
    auto response = post("lire?jeton=" + token);
    EXPECT_EQ(response.status, 413);
}

TEST_F(FileService, OpenShowsTheDialogAndRegistersTheChoice) {
    auto path = dir.write("Budget 2026.xlsx", "cells");
    shell.fake_dialogs().answer_open(path.string());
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
    EXPECT_EQ(shown[0].filters[0].extensions, (std::vector<std::string>{"xlsx", "csv"}));
    EXPECT_FALSE(shown[0].start_folder.has_value());
    EXPECT_TRUE(shell.fake_dialogs().all_on_main_thread());

    // Opened again, the path keeps its token.
    shell.fake_dialogs().answer_open(path.string());
    EXPECT_EQ(post("ouvrir").header("X-KIVO-Jeton"), token);
    EXPECT_TRUE(shell.fake_dialogs().opened()[1].filters.empty());
}

TEST_F(FileService, CancelledDialogsAnswerAnEmptyReply) {
    shell.fake_dialogs().answer_open(std::nullopt);
    shell.fake_dialogs().answer_save(std::nullopt);
    for (const char* service : {"ouvrir", "enregistrer-sous"}) {
        SCOPED_TRACE(service);
        auto response = post(service, "content");
        EXPECT_EQ(response.status, 204);
        EXPECT_TRUE(response.headers.empty());
        EXPECT_TRUE(response.body.empty());
    }
    std::lock_guard lock(files->entries_mutex);
    EXPECT_TRUE(files->entries.empty());
}

TEST_F(FileService, OpenFailures) {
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
    auto path = dir.write("docs/classeur.xlsx", "old content that is longer");
    auto token = register_file(*files, path.string());
    auto response = post("ecrire?jeton=" + token, "new");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers, JSON_HEADERS);
    nlohmann::json expected{{"dossier", (dir / "docs").string()}, {"jeton", token}, {"nom", "classeur.xlsx"}};
    EXPECT_EQ(response.body, expected.dump());
    EXPECT_EQ(TempDir::read(path), "new");
    EXPECT_FALSE(fs::exists(dir / "docs" / ".classeur.xlsx.kivo-tmp"));
}

TEST_F(FileService, WriteFailures) {
    auto unknown = post("ecrire?jeton=abc", "x");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(detail(unknown), "Emplacement inconnu : utilisez « Enregistrer sous… ».");

    // A deleted document whose folder remains is written anew.
    auto path = dir.write("docs/a.csv", "1");
    auto token = register_file(*files, path.string());
    fs::remove(path);
    EXPECT_EQ(post("ecrire?jeton=" + token, "2").status, 200);
    EXPECT_EQ(TempDir::read(path), "2");

    fs::remove_all(dir / "docs");
    auto gone = post("ecrire?jeton=" + token, "3");
    EXPECT_EQ(gone.status, 410);
    EXPECT_EQ(detail(gone), "Le fichier n'est plus accessible (No such file or directory (os error 2)) : "
                            "utilisez « Enregistrer sous… ».");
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
        EXPECT_EQ(body["dossier"], dir.path().string());
    }
}

TEST_F(FileService, SaveAsLimitsTheNameAndStartsOutsideAMissingDocumentsFolder) {
    shell.fake_dialogs().answer_save(std::nullopt);
    std::string name;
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
    EXPECT_FALSE(shown.start_folder.has_value());
}

TEST_F(FileService, SaveAsWriteFailure) {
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
    const std::vector<Case> cases{{"?modifie=1", true},  {"?modifie=true", false}, {"?modifie=01", false},
                                  {"", false},            {"?modifie=1&modifie=0", true},
                                  {"?modifie=%31", true}, {"?modifie=1%20", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        set_close_guard(*files, "local", !c.guarded);
        EXPECT_EQ(post(std::string("etat") + c.query).body, R"({"ok":true})");
        EXPECT_EQ(is_close_guarded(*files, "local"), c.guarded);
    }
}

TEST_F(FileService, CancelOutsideACloseAllChangesNothing) {
    set_close_guard(*files, "local", true);
    EXPECT_EQ(post("annuler").body, R"({"ok":true})");
    EXPECT_TRUE(is_close_guarded(*files, "local"));
    EXPECT_TRUE(shell.on_main([&] { return shell.window("local") != nullptr; }));
}

TEST(FileServiceHelpers, ExtensionLists) {
    EXPECT_EQ(normalize_extension(" ..XLSX "), "xlsx");
    EXPECT_EQ(normalize_extension("abcdefghij"), "abcdefghij");
    EXPECT_EQ(normalize_extension("abcdefghijk"), std::nullopt);
    EXPECT_EQ(normalize_extension("*.txt"), std::nullopt);
    EXPECT_EQ(normalize_extension("tar.gz"), std::nullopt);
    EXPECT_EQ(normalize_extension("é"), std::nullopt);
    EXPECT_EQ(normalize_extension(""), std::nullopt);
    std::string many;
    for (int i = 0; i < 30; ++i) {
        many += "e" + std::to_string(i) + ",bad!,";
    }
    auto list = parse_extension_list(many);
    ASSERT_EQ(list.size(), 24u);
    EXPECT_EQ(list.front(), "e0");
    EXPECT_EQ(list.back(), "e23");
}

TEST(FileServiceHelpers, SanitizeCountsCharacters) {
    EXPECT_EQ(sanitize_file_name("a\x7f\xc2\x80\xc2\x9f|b", 10), "ab");
    EXPECT_EQ(sanitize_file_name("ééé", 2), "éé");
    EXPECT_EQ(sanitize_file_name("\xff", 5), "\xEF\xBF\xBD");
}

TEST(FileServiceHelpers, EncodedFileName) {
    EXPECT_EQ(encoded_file_name("/x/a*b-c._d~e!f'g(h)i+j&k=l;m.xlsx"),
              "a*b-c._d%7Ee%21f%27g%28h%29i%2Bj%26k%3Dl%3Bm.xlsx");
    EXPECT_EQ(encoded_file_name("/x/caf\xE9.csv"), "caf%EF%BF%BD.csv");
    EXPECT_EQ(encoded_file_name("/"), "");
}

TEST(FileServiceHelpers, FileInfo) {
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
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    ASSERT_TRUE(write_atomically(path, "after").has_value());
    EXPECT_EQ(TempDir::read(path), "after");
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // A new file took the old one's place: a reader that opened the old one still sees it whole.
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(WriteAtomically, AReaderOfTheOldFileKeepsTheOldContent) {
    auto path = dir.write("d.xlsx", "before");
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
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(write_atomically(path, "still secret").has_value());
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(WriteAtomically, WritesThroughASymbolicLink) {
    auto real = dir.write("store/real.xlsx", "old");
    fs::create_directories(dir / "desk");
    fs::create_symlink("../store/real.xlsx", dir / "desk" / "link.xlsx");
    ASSERT_TRUE(write_atomically(dir / "desk" / "link.xlsx", "new").has_value());
    EXPECT_TRUE(fs::is_symlink(dir / "desk" / "link.xlsx"));
    EXPECT_EQ(TempDir::read(real), "new");
}

TEST_F(WriteAtomically, ReplacesAStaleTemporaryFileAndNeverFollowsALinkInItsPlace) {
    auto path = dir.write("d.csv", "old");
    auto victim = dir.write("victim.txt", "untouched");
    fs::create_symlink(victim, dir / ".d.csv.kivo-tmp");
    ASSERT_TRUE(write_atomically(path, "new").has_value());
    EXPECT_EQ(TempDir::read(path), "new");
    EXPECT_EQ(TempDir::read(victim), "untouched");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / ".d.csv.kivo-tmp")));
}

TEST_F(WriteAtomically, FallsBackToADirectWriteWhenTheRenameFails) {
    // A folder in the document's place cannot be replaced by a file: the rename fails, and so does
    // the direct write, whose error is returned; the temporary file is gone.
    fs::create_directories(dir / "d.xlsx");
    auto written = write_atomically(dir / "d.xlsx", "x");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), std::errc::is_a_directory);
    EXPECT_FALSE(fs::exists(dir / ".d.xlsx.kivo-tmp"));
}

TEST_F(WriteAtomically, AFailedWriteLeavesTheDocumentAndNoTemporaryFile) {
    auto path = dir.write("d.xlsx", "before");
    // A file size limit makes the write of the temporary file fail part way, as a full disk would.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto written = write_atomically(path, std::string(100000, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), std::errc::file_too_large);
    EXPECT_EQ(TempDir::read(path), "before");
    EXPECT_FALSE(fs::exists(dir / ".d.xlsx.kivo-tmp"));
}

} // namespace
} // namespace kivo
