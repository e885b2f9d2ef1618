/*
 * Tests for reading, repairing and writing the desktop settings file, each run in its own
 * temporary folder so the exact bytes and the set of file names can be checked afterwards. A file
 * that cannot be used loads as the defaults and is left untouched. A file that can be used may be
 * written as objects or as positional arrays. load_settings repairs what it reads (server list,
 * active server, window bounds, waiting server, version) and, when no server remains, adopts a
 * legacy address, all without writing anything. save_settings writes a fixed layout through a
 * temporary file and a rename, and returns a French sentence when it fails. Tests that call
 * load_settings first fix KIVO_APP_URL with AppUrlVariable, because migration reads that variable.
 */
#include "state/settings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "state/app_state.hpp"
#include "support/temp_dir.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Sets or clears KIVO_APP_URL for the life of the object, restoring the previous value after.
class AppUrlVariable {
  public:
    // Copies the old value into a string before changing anything, because a later setenv or
    // unsetenv may invalidate the pointer getenv returned.
    explicit AppUrlVariable(const char* value) {
        if (const char* previous = std::getenv("KIVO_APP_URL")) {
            m_previous = previous;
        }
        // A null value removes the variable, so a test can check the case where the variable is
        // absent, which is not the same as an empty value.
        if (value != nullptr) {
            ::setenv("KIVO_APP_URL", value, 1);
        } else {
            ::unsetenv("KIVO_APP_URL");
        }
    }
    // Puts back exactly what the constructor found: the saved text, or no variable at all when
    // none existed.
    ~AppUrlVariable() {
        if (m_previous) {
            ::setenv("KIVO_APP_URL", m_previous->c_str(), 1);
        } else {
            ::unsetenv("KIVO_APP_URL");
        }
    }
    // Copying is deleted because each copy's destructor would restore the variable again, possibly
    // after a later object had already changed it.
    AppUrlVariable(const AppUrlVariable&) = delete;
    AppUrlVariable& operator=(const AppUrlVariable&) = delete;

  private:
    // Empty when the variable was absent at construction; an engaged but empty string means it was
    // set to "".
    std::optional<std::string> m_previous;
};

// Returns the bare file names directly inside the folder, without recursing, so a test can prove
// no temporary or backup file was left behind; directory_iterator throws if the folder cannot be
// opened.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Fills ServerProfile fields in the order url, label, last_ok, last_latency_ms, last_opened; the
// zero and empty defaults equal what a server entry that gives only its url loads as.
ServerProfile server(std::string url, std::string label = "", std::uint64_t last_ok = 0,
                     std::uint64_t last_latency_ms = 0, std::uint64_t last_opened = 0) {
    return {std::move(url), std::move(label), last_ok, last_latency_ms, last_opened};
}

// The exact bytes save_settings writes for Settings{}: two-space indent, no trailing newline,
// doubles always with a fraction part (1440.0, 1.0), and no pending_active key because none is
// set.
constexpr const char* DEFAULT_LAYOUT = R"({
  "version": 1,
  "active": "",
  "auto_open": true,
  "servers": [],
  "window": {
    "width": 1440.0,
    "height": 920.0,
    "maximized": false,
    "zoom": 1.0
  }
})";

TEST(Settings, UnusableFilesGiveTheDefaultsAndStayUnchanged) {
    // Without this, an address in the environment would be migrated into the empty server list and
    // the result would no longer equal Settings{}.
    const AppUrlVariable no_variable{nullptr};
    // Used only by the unterminated row, where it follows the opening bracket of the server array.
    const std::string server_a = R"({"url":"https://a.example/"})";
    // Each row breaks one rule of a file that would otherwise load as something other than the
    // defaults, in a field other than the broken one: a reader that let the fault through, or
    // skipped the broken part, would not give the defaults.
    {
        // Control case: a file holding only auto_open false loads as something other than the
        // defaults, so each row below reaches the defaults only because the whole file is
        // rejected.
        TempDir base;
        base.write("desktop-settings.json", R"({"auto_open":false})");
        ASSERT_NE(load_settings(base.path()), Settings{});
    }
    // Numbers must be plain integers of the right width: 1.0 and 1e0 fail although they equal 1,
    // 4294967296 is 2^32 and 18446744073709551616 is 2^64. The NUL row passes length 27 (19 bytes,
    // the NUL, then 7) so that the embedded NUL and the text after it are kept. A byte order mark
    // and a leading form feed are not accepted as white space.
    const std::vector<std::pair<const char*, std::string>> cases{
        {"empty file", ""},
        {"white space only", " \r\n\t "},
        {"byte order mark", "\xEF\xBB\xBF{\"auto_open\":false}"},
        {"invalid UTF-8", "{\"auto_open\":false,\"active\":\"caf\xE9\"}"},
        {"invalid UTF-8 outside a string", "{\"auto_open\":false}\xFF"},
        {"NUL byte and text after the value", std::string{"{\"auto_open\":false}\0{\"x\":1}", 27}},
        {"duplicate top-level key", R"({"auto_open":false,"auto_open":false})"},
        {"duplicate window key", R"({"auto_open":false,"window":{"width":900,"height":700,"zoom":1,"zoom":1}})"},
        {"duplicate server key",
         R"({"auto_open":false,"servers":[{"url":"https://a.example/","url":"https://a.example/"}]})"},
        {"server without url", R"({"auto_open":false,"servers":[{"label":"A"}]})"},
        {"server as empty array", R"({"auto_open":false,"servers":[[]]})"},
        {"window without height", R"({"auto_open":false,"window":{"width":900}})"},
        {"window as empty array", R"({"auto_open":false,"window":[]})"},
        {"null version", R"({"auto_open":false,"version":null})"},
        {"null active", R"({"auto_open":false,"active":null})"},
        {"null servers", R"({"auto_open":false,"servers":null})"},
        {"null window", R"({"auto_open":false,"window":null})"},
        {"null label", R"({"auto_open":false,"servers":[{"url":"https://a.example/","label":null}]})"},
        {"null zoom", R"({"auto_open":false,"window":{"width":900,"height":700,"zoom":null}})"},
        {"negative version", R"({"auto_open":false,"version":-1})"},
        {"fractional version", R"({"auto_open":false,"version":1.5})"},
        {"version with a fraction part", R"({"auto_open":false,"version":1.0})"},
        {"version with an exponent", R"({"auto_open":false,"version":1e0})"},
        {"version beyond 32 bits", R"({"auto_open":false,"version":4294967296})"},
        {"negative last_ok", R"({"auto_open":false,"servers":[{"url":"https://a.example/","last_ok":-5}]})"},
        {"fractional last_ok", R"({"auto_open":false,"servers":[{"url":"https://a.example/","last_ok":0.5}]})"},
        {"last_opened beyond 64 bits",
         R"({"auto_open":false,"servers":[{"url":"https://a.example/","last_opened":18446744073709551616}]})"},
        {"auto_open as a number", R"({"servers":[{"url":"https://a.example/"}],"auto_open":0})"},
        {"auto_open as a string", R"({"servers":[{"url":"https://a.example/"}],"auto_open":"false"})"},
        {"active as a number", R"({"auto_open":false,"active":5})"},
        {"url as an array", R"({"auto_open":false,"servers":[{"url":["https://a.example/"]}]})"},
        {"width as a string", R"({"auto_open":false,"window":{"width":"900","height":700}})"},
        {"maximized as a number", R"({"auto_open":false,"window":{"width":900,"height":700,"maximized":0}})"},
        {"width too large for a double", R"({"auto_open":false,"window":{"width":1e400,"height":700}})"},
        {"servers as an object", R"({"auto_open":false,"servers":{}})"},
        {"servers as a text", R"({"auto_open":false,"servers":"https://a.example/"})"},
        {"a server as a text", R"({"auto_open":false,"servers":["https://a.example/"]})"},
        {"window as a number", R"({"auto_open":false,"window":1})"},
        {"settings array too long", R"([1,"",false,[],[900,700],0])"},
        {"server array too long", R"({"auto_open":false,"servers":[["https://a.example/","A",0,0,0,0]]})"},
        {"window array too long", R"({"auto_open":false,"window":[900,700,false,1.0,1]})"},
        {"top-level text", R"("settings")"},
        {"top-level number", "1"},
        {"top-level null", "null"},
        {"second value", R"({"auto_open":false} {})"},
        {"stray character", R"({"auto_open":false}x)"},
        {"trailing comma", R"({"auto_open":false,})"},
        {"comment", R"({"auto_open":false} // note)"},
        {"unterminated", R"({"auto_open":false,"servers":[)" + server_a},
        {"form feed around", "\f{\"auto_open\":false}"},
        {"lone surrogate escape", R"({"auto_open":false,"active":"\udc00"})"},
    };
    // Each row checks three things: the defaults are returned, the file keeps its bytes, and no
    // other file was created beside it.
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        TempDir dir;
        const auto file = dir.write("desktop-settings.json", bytes);
        EXPECT_EQ(load_settings(dir.path()), Settings{});
        EXPECT_EQ(TempDir::read(file), bytes);
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"desktop-settings.json"});
    }

    // A missing settings file gives the defaults and loading creates nothing, not even the file.
    TempDir missing;
    EXPECT_EQ(load_settings(missing.path()), Settings{});
    EXPECT_TRUE(fs::is_empty(missing.path()));
    // A folder standing where the file should be is read as the defaults rather than as an error.
    TempDir folder;
    fs::create_directory(folder / "desktop-settings.json");
    EXPECT_EQ(load_settings(folder.path()), Settings{});
    // A data folder that does not exist is not created by loading.
    EXPECT_EQ(load_settings(folder / "does-not-exist"), Settings{});
    EXPECT_FALSE(fs::exists(folder / "does-not-exist"));
}

TEST(Settings, UsableFilesInBothForms) {
    const AppUrlVariable no_variable{nullptr};
    // Differs from the defaults only in auto_open, the field most rows below use to show that a
    // file was actually read.
    Settings auto_open_off;
    auto_open_off.auto_open = false;

    // The active server is the second one and carries a port; the window brace lists width,
    // height, maximized, zoom, the order used by the array form.
    Settings full;
    full.active = "https://b.example:8443/";
    full.auto_open = false;
    full.servers = {server("https://a.example/", "A", 10, 20, 30), server("https://b.example:8443/", "B")};
    full.window = {1000.5, 700.0, true, 1.25};

    // Positions in the array form are version, active, auto_open, servers, window. Short arrays
    // leave the later fields at their defaults, so [1000,700] gives maximized false and zoom 1.0,
    // and the version 7 read is replaced by the repaired version on load.
    Settings from_arrays;
    from_arrays.active = "https://a.example/";
    from_arrays.auto_open = false;
    from_arrays.servers = {server("https://a.example/")};
    from_arrays.window = {1000.0, 700.0, false, 1.0};

    // The largest version row reads 4294967295, which is 2^32 − 1, and still equals Settings{}
    // because loading resets the version.
    const std::vector<std::tuple<const char*, std::string, Settings>> cases{
        {"empty object", "{}", Settings{}},
        {"empty array", "[]", Settings{}},
        {"white space around", " \r\n\t{}\n\n", Settings{}},
        {"only auto_open false", R"({"auto_open":false})", auto_open_off},
        {"unknown keys with any value, repeated, nested",
         R"({"x":{"a":1,"a":[null,{"b":{"c":[[[[]]]]}}]},"x":null,"auto_open":false,"y":-1.5e3})",
         auto_open_off},
        {"all fields, keys in another order",
         R"({"window":{"zoom":1.25,"maximized":true,"height":700,"width":1000.5},
             "servers":[{"last_opened":30,"url":"https://a.example/","label":"A","last_ok":10,"last_latency_ms":20},
                        {"url":"https://b.example:8443/","label":"B","extra":[1,{"deep":[[[]]]}]}],
             "auto_open":false,"active":"https://b.example:8443/","version":1})",
         full},
        {"array forms, short arrays", R"([7,"https://a.example/",false,[["https://a.example/"]],[1000,700]])",
         from_arrays},
        {"largest version", R"({"version":4294967295})", Settings{}},
        {"minus zero is not negative", R"({"servers":[{"url":"https://a.example/","last_ok":-0}]})",
         [] {
             // The file names no active server, so repair makes the first server active; -0 is
             // accepted as the value 0.
             Settings s;
             s.active = "https://a.example/";
             s.servers = {server("https://a.example/")};
             return s;
         }()},
    };
    // Every row loads through load_settings, so the expected values already include the repairs.
    for (const auto& [name, bytes, expected] : cases) {
        SCOPED_TRACE(name);
        TempDir dir;
        dir.write("desktop-settings.json", bytes);
        EXPECT_EQ(load_settings(dir.path()), expected);
    }
}

// parse_settings performs no repair: a missing version stays 0 and 3 stays 3, whereas
// load_settings always ends with version 1.
TEST(Settings, MissingVersionReadsAsZero) {
    EXPECT_EQ(parse_settings("{}")->version, 0u);
    EXPECT_EQ(parse_settings("[]")->version, 0u);
    EXPECT_EQ(parse_settings(R"({"version":3})")->version, 3u);
}

TEST(Settings, RepairsAtStart) {
    const AppUrlVariable no_variable{nullptr};
    // Compares only the fields that repair touches, so each row states just the URLs, the active
    // server and the window.
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> urls;
        std::string active;
        WindowState window;
    };
    // First row: of eight entries only the two already in normal form survive, in file order.
    // Mixed case, a missing slash, :443, a path, http and a leading space each cause a drop, never
    // a rewrite. The active server matches the normal text exactly, so it is kept.
    const std::vector<Case> cases{
        {"servers not in normal form are dropped, in order",
         R"({"servers":[{"url":"https://A.example/"},{"url":"https://a.example/"},{"url":"https://c.example"},
            {"url":"https://c.example:443/"},{"url":"https://c.example/path"},{"url":"http://c.example/"},
            {"url":" https://c.example/"},{"url":"https://b.example:8443/"}],"active":"https://b.example:8443/"})",
         {"https://a.example/", "https://b.example:8443/"},
         "https://b.example:8443/",
         {}},
        {"active not in the list becomes the first server",
         R"({"servers":[{"url":"https://a.example/"},{"url":"https://b.example/"}],"active":"https://z.example/"})",
         {"https://a.example/", "https://b.example/"},
         "https://a.example/",
         {}},
        {"active differing in spelling becomes the first server",
         R"({"servers":[{"url":"https://a.example/"},{"url":"https://b.example/"}],"active":"https://B.example/"})",
         {"https://a.example/", "https://b.example/"},
         "https://a.example/",
         {}},
        {"no server leaves no active server", R"({"active":"https://a.example/"})", {}, "", {}},
        {"duplicates are kept",
         R"({"servers":[["https://a.example/"],["https://a.example/"]],"active":"https://a.example/"})",
         {"https://a.example/", "https://a.example/"},
         "https://a.example/",
         {}},
        {"window below its bounds",
         R"({"window":{"width":100,"height":10,"zoom":0}})",
         {},
         "",
         {860.0, 640.0, false, 0.5}},
        {"window above its bounds",
         R"({"window":{"width":9000,"height":10000,"zoom":5,"maximized":true}})",
         {},
         "",
         {7680.0, 4320.0, true, 2.0}},
        {"window inside its bounds is not rounded",
         R"({"window":{"width":860.25,"height":4319.5,"zoom":1.25}})",
         {},
         "",
         {860.25, 4319.5, false, 1.25}},
        {"a waiting server becomes active",
         R"({"servers":[{"url":"https://a.example/"},{"url":"https://b.example/"}],"active":"https://a.example/",
            "pending_active":"https://b.example/"})",
         {"https://a.example/", "https://b.example/"},
         "https://b.example/",
         {}},
        {"a waiting server no longer registered is dropped",
         R"({"servers":[{"url":"https://a.example/"}],"active":"https://a.example/","pending_active":"https://z.example/"})",
         {"https://a.example/"},
         "https://a.example/",
         {}},
        {"a waiting server, the active one removed meanwhile",
         R"([1,"https://z.example/",true,[["https://a.example/"],["https://b.example/"]],[900,700],"https://b.example/"])",
         {"https://a.example/", "https://b.example/"},
         "https://b.example/",
         {900.0, 700.0, false, 1.0}},
        {"negative window values",
         R"({"window":{"width":-1e300,"height":-0.0,"zoom":-2}})",
         {},
         "",
         {860.0, 640.0, false, 0.5}},
    };
    // After any load the waiting server is cleared and the version is 1, whatever the file held.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("desktop-settings.json", c.bytes);
        const Settings settings = load_settings(dir.path());
        std::vector<std::string> urls;
        for (const auto& s : settings.servers) {
            urls.push_back(s.url);
        }
        EXPECT_EQ(urls, c.urls);
        EXPECT_EQ(settings.active, c.active);
        EXPECT_EQ(settings.window, c.window);
        EXPECT_EQ(settings.pending_active, "");
        EXPECT_EQ(settings.version, 1u);
    }
}

// The legacy address is taken from server-url.txt, or from KIVO_APP_URL when that file is missing
// or not UTF-8, and only when repair leaves no server. It is trimmed and normalized, its label is
// the display label and it becomes the active server. A file that exists but holds an invalid or
// empty address stops the search, so the variable is not read.
TEST(Settings, MigratesTheLegacyAddressWhenNoServerIsLeft) {
    struct Case {
        const char* name;
        std::optional<std::string> legacy_file;
        const char* variable;
        const char* settings_file;
        std::vector<ServerProfile> servers;
    };
    const std::vector<Case> cases{
        {"legacy file with white space around",
         "  https://Legacy.example:8443/path \r\n",
         "https://other.example/",
         nullptr,
         {server("https://legacy.example:8443/", "legacy.example:8443")}},
        {"legacy file without scheme",
         "legacy.example\n",
         nullptr,
         nullptr,
         {server("https://legacy.example/", "legacy.example")}},
        {"variable when the file is missing",
         std::nullopt,
         " legacy.example ",
         nullptr,
         {server("https://legacy.example/", "legacy.example")}},
        {"variable when the file is not UTF-8",
         std::string{"https://caf\xE9.example/"},
         "legacy.example",
         nullptr,
         {server("https://legacy.example/", "legacy.example")}},
        {"invalid address in the file: the variable is not consulted",
         "http://legacy.example/",
         "https://other.example/",
         nullptr,
         {}},
        {"empty file: no migration", "", "https://other.example/", nullptr, {}},
        {"invalid variable", std::nullopt, "ftp://legacy.example/", nullptr, {}},
        {"neither file nor variable", std::nullopt, nullptr, nullptr, {}},
        {"a server is left: no migration",
         "https://legacy.example/",
         nullptr,
         R"({"servers":[{"url":"https://kept.example/"}]})",
         {server("https://kept.example/")}},
        {"every server dropped: migration",
         "https://legacy.example/",
         nullptr,
         R"({"servers":[{"url":"https://Dropped.example/"}],"active":"https://Dropped.example/"})",
         {server("https://legacy.example/", "legacy.example")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set per case before loading; a null pointer removes the variable, so an earlier case
        // cannot leak into this one.
        const AppUrlVariable variable{c.variable};
        TempDir dir;
        // std::nullopt means no legacy file at all, which differs from the empty-file case.
        if (c.legacy_file) {
            dir.write("server-url.txt", *c.legacy_file);
        }
        if (c.settings_file != nullptr) {
            dir.write("desktop-settings.json", c.settings_file);
        }
        // Taken before loading so the check after loading shows that no file was added or removed.
        const auto before = names_in(dir.path());
        const Settings settings = load_settings(dir.path());
        EXPECT_EQ(settings.servers, c.servers);
        EXPECT_EQ(settings.active, c.servers.empty() ? "" : c.servers.front().url);
        // Loading writes nothing: the repaired value reaches the file at the next save.
        EXPECT_EQ(names_in(dir.path()), before);
        // Migration reads the legacy file but never deletes or rewrites it.
        if (c.legacy_file) {
            EXPECT_EQ(TempDir::read(dir / "server-url.txt"), *c.legacy_file);
        }
    }
}

TEST(Settings, WrittenLayoutIsExact) {
    TempDir dir;
    ASSERT_TRUE(save_settings(dir.path(), Settings{}));
    EXPECT_EQ(TempDir::read(dir / "desktop-settings.json"), DEFAULT_LAYOUT);

    Settings settings;
    // Set explicitly because parse_settings at the end keeps the version it reads, and the
    // comparison needs the same value.
    settings.version = 1;
    settings.active = "https://b.example:8443/";
    settings.auto_open = false;
    settings.servers = {
        server("https://a.example/", "Zoé \"A\" \\ /\n\t\x01\x7f", 1700000000, 42, 18446744073709551615ULL),
        server("https://b.example:8443/", "b.example:8443")};
    // 0.1 + 0.2 is written as 0.30000000000000004, the shortest text that reads back as the same
    // double, while 1.1 stays 1.1.
    settings.window = {1440.5, 0.1 + 0.2, true, 1.1};
    ASSERT_TRUE(save_settings(dir.path(), settings));
    EXPECT_EQ(TempDir::read(dir / "desktop-settings.json"),
              "{\n"
              "  \"version\": 1,\n"
              "  \"active\": \"https://b.example:8443/\",\n"
              "  \"auto_open\": false,\n"
              "  \"servers\": [\n"
              "    {\n"
              "      \"url\": \"https://a.example/\",\n"
              "      \"label\": \"Zoé \\\"A\\\" \\\\ /\\n\\t\\u0001\x7f\",\n"
              "      \"last_ok\": 1700000000,\n"
              "      \"last_latency_ms\": 42,\n"
              "      \"last_opened\": 18446744073709551615\n"
              "    },\n"
              "    {\n"
              "      \"url\": \"https://b.example:8443/\",\n"
              "      \"label\": \"b.example:8443\",\n"
              "      \"last_ok\": 0,\n"
              "      \"last_latency_ms\": 0,\n"
              "      \"last_opened\": 0\n"
              "    }\n"
              "  ],\n"
              "  \"window\": {\n"
              "    \"width\": 1440.5,\n"
              "    \"height\": 0.30000000000000004,\n"
              "    \"maximized\": true,\n"
              "    \"zoom\": 1.1\n"
              "  }\n"
              "}");
    // Reading the written bytes without repair gives back the same values, so nothing is lost
    // between save and parse.
    EXPECT_EQ(parse_settings(TempDir::read(dir / "desktop-settings.json")), settings);
}

// The waiting server is written last and only when there is one, so that the file keeps the layout
// older versions read (they skip the key); a wrong type makes the file unusable like any field.
TEST(Settings, AWaitingServerIsWrittenLastAndOnlyWhenSet) {
    TempDir dir;
    Settings settings;
    settings.active = "https://a.example/";
    settings.servers = {server("https://a.example/"), server("https://b.example/")};
    settings.pending_active = "https://b.example/";
    ASSERT_TRUE(save_settings(dir.path(), settings));
    const auto text = TempDir::read(dir / "desktop-settings.json");
    // The key comes after the closing brace of window, which itself ends with zoom 1.0.
    EXPECT_TRUE(text.ends_with("    \"zoom\": 1.0\n  },\n  \"pending_active\": \"https://b.example/\"\n}")) << text;
    EXPECT_EQ(parse_settings(text), settings);

    settings.pending_active.clear();
    ASSERT_TRUE(save_settings(dir.path(), settings));
    EXPECT_EQ(TempDir::read(dir / "desktop-settings.json").find("pending_active"), std::string::npos);

    // The waiting server follows the same strict rules as any field: a number, null, a duplicate
    // key, or a seventh array element makes the file unusable.
    EXPECT_FALSE(parse_settings(R"({"pending_active":1})"));
    EXPECT_FALSE(parse_settings(R"({"pending_active":null})"));
    EXPECT_FALSE(parse_settings(R"({"pending_active":"","pending_active":""})"));
    EXPECT_FALSE(parse_settings(R"([1,"",true,[],[900,700],"",7])"));
}

// Checks that load, then save, then load is stable; the settings are already repaired, so loading
// changes nothing.
TEST(Settings, SavedFileLoadsBackAndResavesToTheSameBytes) {
    const AppUrlVariable no_variable{nullptr};
    TempDir dir;
    Settings settings;
    settings.active = "https://b.example/";
    settings.servers = {server("https://a.example/", "A", 5, 6, 7), server("https://b.example/", "B", 8)};
    settings.window = {1234.5, 765.25, true, 0.75};
    ASSERT_TRUE(save_settings(dir.path(), settings));
    const std::string first = TempDir::read(dir / "desktop-settings.json");
    const Settings loaded = load_settings(dir.path());
    EXPECT_EQ(loaded, settings);
    ASSERT_TRUE(save_settings(dir.path(), loaded));
    EXPECT_EQ(TempDir::read(dir / "desktop-settings.json"), first);
    // After a successful save only the settings file remains; the temporary file has been renamed
    // away.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"desktop-settings.json"});
}

// Every missing folder on the path, here three levels deep, is created before the file is written.
TEST(Settings, SaveCreatesTheDataFolder) {
    TempDir dir;
    const auto data = dir / "a" / "b" / "org.kivo.vuvedud.desktop";
    ASSERT_TRUE(save_settings(data, Settings{}));
    EXPECT_EQ(TempDir::read(data / "desktop-settings.json"), DEFAULT_LAYOUT);
}

// The data folder and the settings file are the user's alone; a folder already private keeps
// its mode.
TEST(Settings, SavedStateIsPrivateToTheUser) {
    // With umask 022 a new folder would get 0755 by default, so getting 0700 shows that save sets
    // the modes itself.
    const mode_t previous_mask = ::umask(022);
    auto mode_of = [](const fs::path& path) {
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
        return status.st_mode & 07777;
    };
    // A new folder becomes 0700, an existing 0755 folder is narrowed to 0700, and 0300, which has
    // no group or other bits, is left as it is.
    const std::pair<std::optional<mode_t>, mode_t> cases[]{{std::nullopt, 0700}, {0755, 0700}, {0300, 0300}};
    for (const auto& [existing, expected] : cases) {
        SCOPED_TRACE(existing ? std::to_string(*existing) : "made");
        TempDir dir;
        const auto data = dir / "share" / "org.kivo.vuvedud.desktop";
        if (existing) {
            fs::create_directories(data);
            // A leftover temporary file with mode 0644 must not pass its mode on; the final file
            // is expected to be 0600.
            dir.write("share/org.kivo.vuvedud.desktop/desktop-settings.json.tmp", "old");
            ASSERT_EQ(::chmod((data / "desktop-settings.json.tmp").c_str(), 0644), 0);
            ASSERT_EQ(::chmod(data.c_str(), *existing), 0);
        }
        ASSERT_TRUE(save_settings(data, Settings{}));
        // Before the next case, 0300 is widened to 0700 so that the owner can list the folder
        // again.
        EXPECT_EQ(mode_of(data), expected);
        EXPECT_EQ(mode_of(data / "desktop-settings.json"), 0600u);
        ::chmod(data.c_str(), 0700);
    }
    ::umask(previous_mask);
}

TEST(Settings, SaveErrors) {
    Settings settings;
    settings.servers = {server("https://a.example/", "A")};
    settings.active = "https://a.example/";

    TempDir dir;
    dir.write("file", "x");
    // A data path that is a regular file, or that lies under one, gives the folder sentence, not
    // the write sentence.
    EXPECT_EQ(save_settings(dir / "file", settings).error(), "Répertoire de configuration indisponible.");
    EXPECT_EQ(save_settings(dir / "file" / "sub", settings).error(),
              "Répertoire de configuration indisponible.");

    // The temporary file cannot be written: a folder stands in its place.
    TempDir blocked_temp;
    blocked_temp.write("desktop-settings.json", "previous");
    // The folder under the temporary name is not empty, so the temporary file cannot be created
    // and the existing file keeps "previous".
    fs::create_directories(blocked_temp / "desktop-settings.json.tmp" / "inside");
    EXPECT_EQ(save_settings(blocked_temp.path(), settings).error(), "Configuration non enregistrable.");
    EXPECT_EQ(TempDir::read(blocked_temp / "desktop-settings.json"), "previous");

    // The rename fails: the previous settings stay whole and the temporary file stays beside them.
    TempDir blocked_rename;
    // A non-empty folder named desktop-settings.json makes the rename fail after the temporary
    // file was written, and that temporary file is left in place.
    blocked_rename.write("desktop-settings.json/previous", "previous");
    EXPECT_EQ(save_settings(blocked_rename.path(), settings).error(), "Configuration non enregistrable.");
    EXPECT_EQ(TempDir::read(blocked_rename / "desktop-settings.json" / "previous"), "previous");
    EXPECT_TRUE(fs::is_regular_file(blocked_rename / "desktop-settings.json.tmp"));

    // Values the file cannot hold.
    TempDir unserialisable;
    Settings bad_label = settings;
    // Labels that are not UTF-8, and zoom values that are NaN or infinite, cannot be written as
    // JSON. The folder stays empty, so this check runs before any temporary file is created.
    bad_label.servers[0].label = "caf\xE9";
    EXPECT_EQ(save_settings(unserialisable.path(), bad_label).error(), "Réglages non sérialisables.");
    Settings bad_zoom = settings;
    bad_zoom.window.zoom = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(save_settings(unserialisable.path(), bad_zoom).error(), "Réglages non sérialisables.");
    bad_zoom.window.zoom = std::numeric_limits<double>::infinity();
    EXPECT_EQ(save_settings(unserialisable.path(), bad_zoom).error(), "Réglages non sérialisables.");
    EXPECT_TRUE(fs::is_empty(unserialisable.path()));
}

// A save replaces the file by a rename, never rewrites it in place: a crash halfway through a
// write leaves the previous settings whole.
TEST(Settings, SaveReplacesTheFileNotItsContent) {
    TempDir dir;
    const auto file = dir.write("desktop-settings.json", "previous");
    // The hard link shares the old file's content; if save rewrote the file in place,
    // previous.json would show the new bytes.
    fs::create_hard_link(file, dir / "previous.json");
    ASSERT_TRUE(save_settings(dir.path(), Settings{}));
    EXPECT_EQ(TempDir::read(dir / "previous.json"), "previous");
    EXPECT_EQ(TempDir::read(file), DEFAULT_LAYOUT);
}

TEST(Settings, SnapshotIsACopy) {
    Settings settings;
    settings.servers = {server("https://a.example/", "A")};
    settings.active = "https://a.example/";
    // The state is built from a copy of settings, and the snapshot is checked against that same
    // value after the returned copy is changed and emptied.
    AppState state{"/nowhere", settings};
    Settings copy = settings_snapshot(state);
    EXPECT_EQ(copy, settings);
    copy.servers[0].label = "changed";
    copy.servers.clear();
    EXPECT_EQ(settings_snapshot(state), settings);
}

TEST(Settings, CurrentServer) {
    // An empty text gives its own sentence before normalizing, while white space alone reaches the
    // normalizer and gets its empty-address sentence.
    EXPECT_EQ(current_server("").error(), "Aucun serveur n’est encore configuré.");
    EXPECT_EQ(current_server(" \t").error(), "Indiquez l’adresse Web de votre institution.");
    EXPECT_EQ(current_server("http://a.example/").error(),
              "Utilisez une adresse HTTPS sans identifiant, paramètre ni fragment.");
    ASSERT_TRUE(current_server("https://a.example/"));
    EXPECT_EQ(current_server("https://a.example/")->href(), "https://a.example/");
    // Accepts any spelling of an address and returns its normal form; it does not require the
    // stored text to be normal already.
    EXPECT_EQ(current_server("A.example:8443/x")->href(), "https://a.example:8443/");
}

TEST(Settings, IsNormalizedAddress) {
    for (const char* text :
         {"https://a.example/", "https://a.example:8443/", "https://[::1]/", "https://127.0.0.1/"}) {
        SCOPED_TRACE(text);
        // True only for text that is already exactly its own normal form, so each false row is one
        // a repair on load would drop.
        EXPECT_TRUE(is_normalized_address(text));
    }
    for (const char* text :
         {"", "https://A.example/", "https://a.example", "https://a.example:443/", "https://a.example/x",
          "a.example", "http://a.example/", "https://a.example/ ", "https://a.example/?"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(is_normalized_address(text));
    }
}

// unix_secs truncates toward zero, so 1999 ms gives 1, and clamps times before the epoch to 0;
// now_secs must fall within 2 seconds after a time(nullptr) reading taken just before it.
TEST(Settings, NowSecs) {
    using namespace std::chrono;
    const system_clock::time_point epoch{};
    EXPECT_EQ(unix_secs(epoch - seconds{1}), 0u);
    EXPECT_EQ(unix_secs(epoch - nanoseconds{1}), 0u);
    EXPECT_EQ(unix_secs(epoch), 0u);
    EXPECT_EQ(unix_secs(epoch + milliseconds{1999}), 1u);
    EXPECT_EQ(unix_secs(epoch + seconds{1700000000}), 1700000000u);
    const auto before = static_cast<std::uint64_t>(std::time(nullptr));
    const auto now = now_secs();
    EXPECT_GE(now, before);
    EXPECT_LE(now, before + 2);
}

} // namespace
} // namespace kivo
