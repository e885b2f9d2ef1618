/*
 * Tests the local scheme in two layers: first the pure helpers (route parsing, UUID check, static
 * content types, request URI splitting, Office font style sheets), then whole requests through
 * serve_local_request with a FakeShell over a real temporary standalone folder. The fixture writes
 * pages that carry placeholder text, so the tests can show which values a served page receives.
 * Together the tests pin down which paths and methods are served, which ones fall to the single
 * 404 answer, and when a request line goes to stderr.
 */
#include "local/local_scheme.hpp"
#include "local/office_fonts.hpp"
#include "local/tokens.hpp"
#include "support/fake_shell.hpp"
#include "support/scheme_call.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

namespace kivo {
namespace {

namespace fs = std::filesystem;
using test::FakeShell;
using test::TempDir;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The headers every local answer carries, in this order. Tests compare the whole vector, so the
// order and the exact values both count.
Headers local_headers(const std::string& type) {
    return {{"Content-Type", type}, {"Cache-Control", "no-cache"}, {"X-Content-Type-Options", "nosniff"}};
}

const std::string HTML = "text/html; charset=utf-8";
const std::string PLAIN = "text/plain; charset=utf-8";

// Renders a parsed route as short text so the route table can compare plain strings. "none" means
// no route, Document and Static add their id or path, and the final branch reads value.index for
// the one alternative left.
std::string route_name(const std::optional<LocalRoute>& route) {
    if (!route) {
        return "none";
    }
    return std::visit(
        [](const auto& value) -> std::string {
            using T = std::decay_t<decltype(value)>;
            // if constexpr keeps only the matching branch for each alternative, so value.id and
            // value.relative_path are compiled only where that type has them.
            if constexpr (std::is_same_v<T, LocalRoute::Home>) {
                return "Home";
            } else if constexpr (std::is_same_v<T, LocalRoute::New>) {
                return "New";
            } else if constexpr (std::is_same_v<T, LocalRoute::Open>) {
                return "Open";
            } else if constexpr (std::is_same_v<T, LocalRoute::Document>) {
                return "Document " + value.id;
            } else if constexpr (std::is_same_v<T, LocalRoute::Static>) {
                return "Static " + value.relative_path;
            } else if constexpr (std::is_same_v<T, LocalRoute::OfficeCss>) {
                return "OfficeCss";
            } else {
                return "Font " + std::to_string(value.index);
            }
        },
        route->value);
}

// Rules shown by the table: keywords are case-sensitive, and the base path needs its final slash.
// Extra trailing slashes still match. A document id must be exactly 8-4-4-4-12 hex digits. A font
// index has 1 to 5 digits, so "00000" is font 0 but a sixth digit fails. Static paths keep percent
// escapes and inner "." or empty segments as written. They are refused for "..", a leading "." or
// empty segment, backslashes, or a drive-like "C:" / "c:".
TEST(LocalRoutes, ParseTable) {
    struct Case {
        std::string path;
        std::string route;
    };
    // Lowercase id, so the table covers both letter cases of a document id.
    const std::string uuid = "6f1c2a9e-1b2c-4d3e-8f40-123456789abc";
    const std::vector<Case> cases{
        {"/duziza/local/vuvedud/", "Home"},
        {"/duziza/local/vuvedud///", "Home"},
        {"/duziza/local/vuvedud", "none"},
        {"/duziza/local/vuvedud/nouveau", "New"},
        {"/duziza/local/vuvedud/nouveau/", "New"},
        {"/duziza/local/vuvedud/nouveau//", "New"},
        {"/duziza/local/vuvedud/Nouveau", "none"},
        {"/duziza/local/vuvedud/nouveau/x", "none"},
        {"/duziza/local/vuvedud/ouvrir", "Open"},
        {"/duziza/local/vuvedud/ouvrir/", "Open"},
        {"/duziza/local/vuvedud/" + uuid, "Document " + uuid},
        {"/duziza/local/vuvedud/" + uuid + "/", "Document " + uuid},
        {"/duziza/local/vuvedud/ABCDEFAB-ABCD-ABCD-ABCD-ABCDEFABCDEF", "Document ABCDEFAB-ABCD-ABCD-ABCD-ABCDEFABCDEF"},
        {"/duziza/local/vuvedud/ABCDEFAB-ABCD-ABCD-ABCD-ABCDEFABCDE", "none"},
        {"/duziza/local/vuvedud/ABCDEFAB-ABCD-ABCD-ABCD-ABCDEFABCDEF0", "none"},
        {"/duziza/local/vuvedud/ABCDEFA-BABCD-ABCD-ABCD-ABCDEFABCDEF", "none"},
        {"/duziza/local/vuvedud/GBCDEFAB-ABCD-ABCD-ABCD-ABCDEFABCDEF", "none"},
        {"/duziza/local/vuvedud/a/" + uuid, "none"},
        {"/duziza/local/docx/", "none"},
        {"/Duziza/local/vuvedud/", "none"},
        {"/__polices__/office.css", "OfficeCss"},
        {"/__polices__/0", "Font 0"},
        {"/__polices__/00000", "Font 0"},
        {"/__polices__/99999", "Font 99999"},
        {"/__polices__/000000", "none"},
        {"/__polices__/+1", "none"},
        {"/__polices__/", "none"},
        {"/__polices__/1a", "none"},
        {"/__polices__/office.css/", "none"},
        {"/static/js/app.js", "Static static/js/app.js"},
        {"/static/a/./b.js", "Static static/a/./b.js"},
        {"/static/a//b.js/", "Static static/a//b.js/"},
        {"/static/%2e%2e/x", "Static static/%2e%2e/x"},
        {"/static/..%2fpages/home.html", "Static static/..%2fpages/home.html"},
        {"/static/", "none"},
        {"/static/../pages/home.html", "none"},
        {"/static/a/../../pages/home.html", "none"},
        {"/static/a\\..\\..\\pages\\home.html", "none"},
        {"/static/..", "none"},
        {"/static/./a.js", "none"},
        {"/static//etc/passwd", "none"},
        {"/static/\\etc\\passwd", "none"},
        {"/static/C:/x.js", "none"},
        {"/static/c:x.js", "none"},
        {"/static", "none"},
        {"/", "none"},
        {"", "none"},
        {"/__fichier__/lire", "none"},
    };
    // SCOPED_TRACE names the path that failed, since every case shares one EXPECT.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(route_name(parse_local_route(c.path)), c.route);
    }
}

// 36 characters with dashes after 8, 12, 16 and 20 characters and hex digits of either case. One
// character too few or too many, a misplaced dash, a 'g' or a brace each fail.
TEST(LocalRoutes, Uuid) {
    EXPECT_TRUE(is_uuid("00000000-0000-0000-0000-000000000000"));
    EXPECT_TRUE(is_uuid("abcdefAB-CDEF-0123-4567-89abcdefABCD"));
    EXPECT_FALSE(is_uuid("00000000-0000-0000-0000-00000000000"));
    EXPECT_FALSE(is_uuid("00000000-0000-0000-0000-0000000000000"));
    EXPECT_FALSE(is_uuid("000000000-000-0000-0000-000000000000"));
    EXPECT_FALSE(is_uuid("00000000-0000-0000-0000-00000000000g"));
    EXPECT_FALSE(is_uuid("{0000000-0000-0000-0000-000000000000"));
}

// The type comes from the last extension of the last '/' segment and is matched case-sensitively
// ("app.JS" is unknown). A name must come before the dot (".css" and "a." are unknown). ".js.map"
// maps to JSON, and a backslash is not a separator, so "a\b.css" is CSS.
TEST(LocalRoutes, StaticContentTypes) {
    struct Case {
        const char* path;
        const char* type;
    };
    const std::vector<Case> cases{
        {"static/a.html", "text/html; charset=utf-8"},
        {"static/a.js", "application/javascript; charset=utf-8"},
        {"static/a.mjs", "application/javascript; charset=utf-8"},
        {"static/a.css", "text/css; charset=utf-8"},
        {"static/a.json", "application/json; charset=utf-8"},
        {"static/a.js.map", "application/json; charset=utf-8"},
        {"static/a.svg", "image/svg+xml"},
        {"static/a.png", "image/png"},
        {"static/a.jpg", "image/jpeg"},
        {"static/a.jpeg", "image/jpeg"},
        {"static/a.gif", "image/gif"},
        {"static/a.webp", "image/webp"},
        {"static/a.ico", "image/x-icon"},
        {"static/a.woff", "font/woff"},
        {"static/a.woff2", "font/woff2"},
        {"static/a.wasm", "application/wasm"},
        {"static/a.ttf", "font/ttf"},
        {"static/app.JS", "application/octet-stream"},
        {"static/a.htm", "application/octet-stream"},
        {"static/a.txt", "application/octet-stream"},
        {"static/js", "application/octet-stream"},
        {"static/.css", "application/octet-stream"},
        {"static/x.css/a", "application/octet-stream"},
        {"static/a\\b.css", "text/css; charset=utf-8"},
        {"static/a.", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(static_content_type(c.path), c.type);
    }
}

// The path is what follows the host, and it becomes "/" when empty. The fragment is dropped. The
// query is absent without '?', and an empty string after a bare '?'.
TEST(LocalRoutes, RequestUris) {
    EXPECT_EQ(split_request_uri("kivo-local://localhost/a/b?x=1#f").path, "/a/b");
    EXPECT_EQ(split_request_uri("kivo-local://localhost/a/b?x=1#f").query, "x=1");
    EXPECT_EQ(split_request_uri("kivo-local://localhost").path, "/");
    EXPECT_EQ(split_request_uri("kivo-local://localhost?q").path, "/");
    EXPECT_EQ(split_request_uri("kivo-local://localhost?q").query, "q");
    EXPECT_FALSE(split_request_uri("http://kivo-local.localhost/x").query.has_value());
    EXPECT_EQ(split_request_uri("http://kivo-local.localhost/x?").query, "");
}

// No Office fonts are found in the test environment, so the sheet is only its header comment. Each
// font gives an @font-face pointing at /__polices__/ plus its list position. A second name that
// differs from the family gets one more rule, with its double quotes removed. font_content_type
// ignores case, and falls back to font/ttf for anything but otf and ttc, woff included.
TEST(OfficeFonts, StyleSheetOfTheListAndFontTypes) {
    EXPECT_TRUE(office_fonts().empty());
    EXPECT_EQ(office_fonts_css(office_fonts()),
              "/* Polices de Microsoft Office trouvées sur cet ordinateur (office_fonts) */\n");
    std::vector<OfficeFont> fonts{
        {"/f/calibri.ttf", "Calibri", "Calibri", 400, false, false},
        {"/f/calibrib.ttf", "Calibri", "Calibri Bold \"Web\"", 700, true, true},
    };
    EXPECT_EQ(office_fonts_css(fonts),
              "/* Polices de Microsoft Office trouvées sur cet ordinateur (office_fonts) */\n"
              "@font-face{font-family:\"Calibri\";src:url(\"/__polices__/0\");font-weight:400;font-style:normal;"
              "font-display:swap}\n"
              "@font-face{font-family:\"Calibri\";src:url(\"/__polices__/1\");font-weight:700;font-style:italic;"
              "font-display:swap}\n"
              "@font-face{font-family:\"Calibri Bold Web\";src:url(\"/__polices__/1\");font-weight:700;"
              "font-style:italic;font-display:swap}\n");
    EXPECT_EQ(font_content_type("/f/a.OTF"), "font/otf");
    EXPECT_EQ(font_content_type("/f/a.ttc"), "font/collection");
    EXPECT_EQ(font_content_type("/f/a.ttf"), "font/ttf");
    EXPECT_EQ(font_content_type("/f/a"), "font/ttf");
    EXPECT_EQ(font_content_type("/f/a.woff"), "font/ttf");
}

// The scheme over a real standalone folder next to the (fake) program.
class LocalScheme : public testing::Test {
protected:
    // Builds resources/standalone under the temporary folder. new.html holds "kivo-modele-demande"
    // twice and editor.html the all-zero id twice, and served pages replace both. secret.txt sits
    // outside the root, so escapes can be tested. Logging starts off.
    LocalScheme() : shell(dir.path()) {
        root = dir / "resources" / "standalone";
        dir.write("resources/standalone/pages/home.html", "<p>accueil</p>");
        dir.write("resources/standalone/pages/new.html", "<p data-modele=\"kivo-modele-demande\">kivo-modele-demande</p>");
        dir.write("resources/standalone/pages/native.html", "<p>ouvrir</p>");
        dir.write("resources/standalone/pages/editor.html",
                  "<p id=\"00000000-0000-4000-8000-000000000000\">00000000-0000-4000-8000-000000000000</p>");
        dir.write("resources/standalone/static/js/app.js", "console.log(1);");
        dir.write("resources/standalone/static/a/b.js", "b");
        dir.write("resources/standalone/static/%2e%2e/x", "literal");
        dir.write("resources/secret.txt", "outside");
        ::unsetenv("KIVO_LOCAL_LOG");
    }
    // Clears the variable again so a test that sets it does not affect later tests in the same
    // process.
    ~LocalScheme() override { ::unsetenv("KIVO_LOCAL_LOG"); }

    // Sends one request with the given method to serve_local_request through the fake shell, as a
    // page of the program would.
    webshell::SchemeResponse get(const std::string& path, const std::string& method = "GET") {
        return test::call_scheme(shell, serve_local_request,
                                 test::scheme_request("kivo-local://localhost" + path, method));
    }

    // Every refused or failed lookup gives this same 404: plain text, identical headers and one
    // fixed message.
    void expect_absent(const webshell::SchemeResponse& response) {
        EXPECT_EQ(response.status, 404);
        EXPECT_EQ(response.headers, local_headers(PLAIN));
        EXPECT_EQ(response.body, "Page absente de l'application.");
    }

    TempDir dir;
    FakeShell shell;
    fs::path root;
};

// The query does not change home. For "nouveau", the first modele value replaces both placeholders
// only when it has at most 80 characters like "facture_2". A space (%20 or +), encoded markup, 81
// characters, a differently cased name or no parameter at all leave them empty. A document id
// replaces the editor's placeholder with its letter case kept.
TEST_F(LocalScheme, ServesThePages) {
    struct Case {
        std::string path;
        std::string body;
    };
    const std::vector<Case> cases{
        {"/duziza/local/vuvedud/", "<p>accueil</p>"},
        {"/duziza/local/vuvedud//", "<p>accueil</p>"},
        {"/duziza/local/vuvedud/?fichier=abc", "<p>accueil</p>"},
        {"/duziza/local/vuvedud/ouvrir", "<p>ouvrir</p>"},
        {"/duziza/local/vuvedud/nouveau/?modele=facture_2", "<p data-modele=\"facture_2\">facture_2</p>"},
        {"/duziza/local/vuvedud/nouveau?modele=a%20b", "<p data-modele=\"\"></p>"},
        {"/duziza/local/vuvedud/nouveau?modele=a+b", "<p data-modele=\"\"></p>"},
        {"/duziza/local/vuvedud/nouveau?modele=" + std::string(81, 'x'), "<p data-modele=\"\"></p>"},
        {"/duziza/local/vuvedud/nouveau?modele=" + std::string(80, 'x'),
         "<p data-modele=\"" + std::string(80, 'x') + "\">" + std::string(80, 'x') + "</p>"},
        {"/duziza/local/vuvedud/nouveau?modele=x&modele=y", "<p data-modele=\"x\">x</p>"},
        {"/duziza/local/vuvedud/nouveau?modele=%3Cscript%3E", "<p data-modele=\"\"></p>"},
        {"/duziza/local/vuvedud/nouveau?Modele=x", "<p data-modele=\"\"></p>"},
        {"/duziza/local/vuvedud/nouveau", "<p data-modele=\"\"></p>"},
        {"/duziza/local/vuvedud/ABCDEFAB-ABCD-ABCD-ABCD-ABCDEFABCDEF",
         "<p id=\"ABCDEFAB-ABCD-ABCD-ABCD-ABCDEFABCDEF\">ABCDEFAB-ABCD-ABCD-ABCD-ABCDEFABCDEF</p>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto response = get(c.path);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.headers, local_headers(HTML));
        EXPECT_EQ(response.body, c.body);
    }
}

// "nouveau" falls back to the home page when new.html is missing, but a document page has no
// fallback and becomes absent.
TEST_F(LocalScheme, NewFallsBackToHome) {
    fs::remove(root / "pages" / "new.html");
    EXPECT_EQ(get("/duziza/local/vuvedud/nouveau?modele=x").body, "<p>accueil</p>");
    fs::remove(root / "pages" / "editor.html");
    expect_absent(get("/duziza/local/vuvedud/6f1c2a9e-1b2c-4d3e-8f40-123456789abc"));
}

// A lone 0xE9 byte is not valid UTF-8, so the page is refused as absent rather than served as it
// is.
TEST_F(LocalScheme, PagesThatAreNotUtf8AreAbsent) {
    dir.write("resources/standalone/pages/native.html", "caf\xE9");
    expect_absent(get("/duziza/local/vuvedud/ouvrir"));
}

// "%2e%2e" names a real folder because escapes are not decoded, so it stays inside the root.
// Escapes, plain folders, missing files and paths outside static all get the same 404.
TEST_F(LocalScheme, ServesStaticFilesInsideTheFolderOnly) {
    auto script = get("/static/js/app.js");
    EXPECT_EQ(script.status, 200);
    EXPECT_EQ(script.headers, local_headers("application/javascript; charset=utf-8"));
    EXPECT_EQ(script.body, "console.log(1);");
    EXPECT_EQ(get("/static/a/./b.js").body, "b");
    EXPECT_EQ(get("/static/%2e%2e/x").body, "literal");
    for (const char* path : {"/static/../pages/home.html", "/static/./a.js", "/static/C:/x.js", "/static/",
                             "/static/../../secret.txt", "/static/..\\..\\secret.txt", "/static/%2e%2e/../../secret.txt",
                             "/static/..%2f..%2fsecret.txt", "/static/js", "/static/missing.js",
                             "/pages/home.html", "/secret.txt", "/"}) {
        SCOPED_TRACE(path);
        expect_absent(get(path));
    }
}

// Opening a FIFO for reading waits for a writer. A 404 here shows the scheme turns away files that
// are not regular before it reads them.
TEST_F(LocalScheme, SpecialFilesInStaticAreAbsentRatherThanBlocking) {
    ASSERT_EQ(::mkfifo((root / "static" / "pipe.js").c_str(), 0644), 0);
    expect_absent(get("/static/pipe.js"));
}

// With no fonts found, every index, even 0, is absent, and so are the malformed ones.
TEST_F(LocalScheme, FontsStyleSheetAndFontFiles) {
    auto css = get("/__polices__/office.css");
    EXPECT_EQ(css.status, 200);
    EXPECT_EQ(css.headers, local_headers("text/css; charset=utf-8"));
    EXPECT_EQ(css.body, "/* Polices de Microsoft Office trouvées sur cet ordinateur (office_fonts) */\n");
    for (const char* path : {"/__polices__/0", "/__polices__/00000", "/__polices__/000000", "/__polices__/+1",
                             "/__polices__/"}) {
        SCOPED_TRACE(path);
        expect_absent(get(path));
    }
}

// Only GET and HEAD are served; other methods get 405 with an empty body. HEAD is answered here
// with the page body as well.
TEST_F(LocalScheme, MethodsAndTheFileServicePrefix) {
    auto post = get("/duziza/local/vuvedud/", "POST");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.headers, local_headers(PLAIN));
    EXPECT_TRUE(post.body.empty());
    EXPECT_EQ(get("/nowhere", "PUT").status, 405);

    auto head = get("/duziza/local/vuvedud/", "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "<p>accueil</p>");

    // The prefix without its final slash is an ordinary path.
    EXPECT_EQ(get("/__fichier__", "POST").status, 405);
    expect_absent(get("/__fichier__"));

    // With it, the request goes to the file service, whatever the method.
    auto service = get("/__fichier__/lire", "POST");
    // In this fixture, whose shell manages no Files, the service answers 503 and forbids caching
    // with no-store.
    EXPECT_EQ(service.status, 503);
    EXPECT_EQ(service.header("Cache-Control"), "no-store");
    auto bare = get("/__fichier__/", "GET");
    // The bare service prefix is itself a route of the service, which refuses GET with a JSON
    // detail.
    EXPECT_EQ(bare.status, 405);
    EXPECT_EQ(bare.body, R"({"detail":"Méthode refusée."})");
}

// home.html gates every route: without it, pages, static files and the font sheet are all absent.
// Writing it back brings the new content on the next request, so it is read again each time.
TEST_F(LocalScheme, WithoutHomeEveryPathIsAbsent) {
    EXPECT_EQ(get("/static/js/app.js").status, 200);
    fs::remove(root / "pages" / "home.html");
    for (const char* path : {"/duziza/local/vuvedud/", "/duziza/local/vuvedud/ouvrir", "/static/js/app.js",
                             "/__polices__/office.css"}) {
        SCOPED_TRACE(path);
        expect_absent(get(path));
    }
    dir.write("resources/standalone/pages/home.html", "<p>de retour</p>");
    EXPECT_EQ(get("/duziza/local/vuvedud/").body, "<p>de retour</p>");
}

// Logging depends only on KIVO_LOCAL_LOG being present, even as an empty string. Each line gives
// status, method and full URI. The file service request adds no line.
TEST_F(LocalScheme, RequestLogWhenAsked) {
    testing::internal::CaptureStderr();
    (void)get("/nowhere?x=1");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    ::setenv("KIVO_LOCAL_LOG", "", 1);
    testing::internal::CaptureStderr();
    (void)get("/nowhere?x=1");
    (void)get("/duziza/local/vuvedud/", "POST");
    (void)get("/duziza/local/vuvedud/");
    (void)get("/__fichier__/lire", "POST");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[kivo-local] 404 GET kivo-local://localhost/nowhere?x=1\n"
              "[kivo-local] 405 POST kivo-local://localhost/duziza/local/vuvedud/\n"
              "[kivo-local] 200 GET kivo-local://localhost/duziza/local/vuvedud/\n");
}

} // namespace
} // namespace kivo
