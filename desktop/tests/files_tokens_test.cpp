/*
 * Tests the file-token registry. read_file_entries loads a strict JSON list of [token, path] pairs
 * from disk. register_file gives each new path a token, appends it to the Files list in memory and
 * writes the whole list back. lookup_token maps a token back to its path. Further tests cover the
 * same_path rules, the cap of 400 entries, replacement of the file by rename, failed writes,
 * concurrent registration and file permissions. They also cover which command-line arguments count
 * as documents of a flavor, and how relative ones are anchored to a start folder.
 */
#include "local/tokens.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/temp_dir.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// True only for exactly 32 characters, each a digit or one of a to f, so the check pins both the
// length and the lowercase form of generated tokens.
bool is_token(const std::string& token) {
    return token.size() == 32 && std::all_of(token.begin(), token.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// A malformed registry must load as no entries at all and keep its bytes as they were: reading
// never repairs or rewrites the file.
TEST(FilesTokens, MalformedRegistryFilesLoadNothingAndStayUnchanged) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The cases cover roots that are not arrays, pairs of the wrong size or type, JSON extensions
    // and leftovers, and encoding faults. They include a form feed, which JSON does not count as
    // white space, and 100000 levels of nesting, which must load nothing without crashing the
    // test. The NUL case passes an explicit length so the std::string keeps the NUL byte and the
    // text after it, rather than ending at the first list.
    const std::vector<Case> cases{
        {"empty", ""},
        {"white space only", " \n\t "},
        {"object", R"({"t":"p"})"},
        {"null", "null"},
        {"string", R"("abc")"},
        {"element not an array", R"([["t","p"],"x"])"},
        {"one item", R"([["t"]])"},
        {"three items", R"([["t","p","q"]])"},
        {"number item", R"([["t",1]])"},
        {"null item", R"([["t",null]])"},
        {"nested array item", R"([[["t"],"p"]])"},
        {"trailing comma", R"([["t","p"],])"},
        {"trailing text", R"([["t","p"]] x)"},
        {"second value", R"([["t","p"]][])"},
        {"unterminated", R"([["t","p"])"},
        {"byte order mark", "\xEF\xBB\xBF[[\"t\",\"p\"]]"},
        {"invalid UTF-8", "[[\"t\",\"caf\xE9\"]]"},
        {"lone surrogate escape", R"([["t","\ud800"]])"},
        {"comment", "[[\"t\",\"p\"]] // note"},
        {"single quotes", "[['t','p']]"},
        {"form feed white space", "\f[[\"t\",\"p\"]]"},
        {"deep nesting", std::string(100000, '[') + std::string(100000, ']')},
        {"NUL byte and text after the list", std::string{"[[\"t\",\"p\"]]\0[[\"u\",\"q\"]]", 22}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // dir.write returns the full path of the file it wrote, which is used both to load it and
        // to read it back.
        const auto file = dir.write("fichiers.json", c.bytes);
        // The lookup of "t" below shows that no part of a partly parsed list was kept.
        Files files{file, read_file_entries(file)};
        EXPECT_TRUE(files.entries.empty());
        EXPECT_EQ(lookup_token(files, "t"), std::nullopt);
        // The bytes are compared exactly, so any rewrite during loading, even one that only
        // normalises the content, fails the case.
        EXPECT_EQ(TempDir::read(file), c.bytes);
    }
}

// Tokens are not checked on load, so tokens that are not hexadecimal, empty tokens and repeated
// tokens all survive in file order.
TEST(FilesTokens, WellFormedRegistryFilesLoadAsWritten) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<FileEntry> expected;
    };
    const std::vector<Case> cases{
        {"empty list", "[]", {}},
        {"white space around", " \r\n[ [ \"a\" , \"b\" ] ]\t\n", {{"a", "b"}}},
        {"tokens not hexadecimal, duplicates kept",
         R"([["not-hex","/x"],["not-hex","/y"],["","/x"]])",
         {{"not-hex", "/x"}, {"not-hex", "/y"}, {"", "/x"}}},
        {"escapes decoded",
         R"([["t","C:\\Users\\Zoé\\a.xlsx"],["u","\u00e9\n\"q\""]])",
         {{"t", "C:\\Users\\Zoé\\a.xlsx"}, {"u", "é\n\"q\""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        EXPECT_EQ(read_file_entries(dir.write("fichiers.json", c.bytes)), c.expected);
    }
    // A missing file and a path that is a folder both load as an empty list rather than failing.
    TempDir dir;
    EXPECT_TRUE(read_file_entries(dir / "absent.json").empty());
    fs::create_directory(dir / "fichiers.json");
    EXPECT_TRUE(read_file_entries(dir / "fichiers.json").empty());
}

// Tokens are compared byte for byte, with no case folding and no trimming, and a token that
// contains a space can still be found.
TEST(FilesTokens, LookupIsExactAndFindsLoadedTokens) {
    TempDir dir;
    const auto file = dir.write("fichiers.json", R"([["ABC","/upper"],["abc","/lower"],["zz top","/z"]])");
    Files files{file, read_file_entries(file)};
    EXPECT_EQ(lookup_token(files, "zz top"), "/z");
    EXPECT_EQ(lookup_token(files, "abc"), "/lower");
    EXPECT_EQ(lookup_token(files, "ABC"), "/upper");
    EXPECT_EQ(lookup_token(files, "Abc"), std::nullopt);
    EXPECT_EQ(lookup_token(files, "abc "), std::nullopt);

    // A Files object that starts empty, with no earlier load, can still register paths.
    Files made{dir / "other.json", {}};
    const std::string token = register_file(made, "/docs/a.xlsx");
    std::string upper = token;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return static_cast<char>(std::toupper(c)); });
    EXPECT_EQ(lookup_token(made, token), "/docs/a.xlsx");
    // A generated token may hold only digits; then uppercasing changes nothing and there is no
    // case-sensitive miss to test.
    if (upper != token) {
        EXPECT_EQ(lookup_token(made, upper), std::nullopt);
    }
}

// Fifty distinct paths must give fifty well-formed tokens; the set size of 50 catches any repeated
// token.
TEST(FilesTokens, TokensAreThirtyTwoLowercaseHexDigitsAndDiffer) {
    TempDir dir;
    Files files{dir / "fichiers.json", {}};
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string token = register_file(files, "/docs/" + std::to_string(i) + ".xlsx");
        EXPECT_TRUE(is_token(token)) << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 50u);
    // Two calls giving different values rules out a generator that returns one fixed value.
    EXPECT_NE(random_u64(), random_u64());
}

// The file is overwritten with "sentinel" after the first registration, so any later write of the
// list would show up in its bytes.
TEST(FilesTokens, SamePathKeepsItsTokenAndDoesNotRewriteTheFile) {
    TempDir dir;
    const auto file = dir / "fichiers.json";
    Files files{file, {}};
    const std::string token = register_file(files, "/home/zoe/Rapport.xlsx");
    // Any rewrite would replace these bytes.
    dir.write("fichiers.json", "sentinel");

    EXPECT_EQ(register_file(files, "/home/zoe/Rapport.xlsx"), token);
    // A doubled slash and a "." segment make a path equal under same_path, so the stored token
    // comes back.
    EXPECT_EQ(register_file(files, "/home//zoe/./Rapport.xlsx"), token);
    EXPECT_EQ(TempDir::read(file), "sentinel");
    EXPECT_EQ(files.entries.size(), 1u);

    // The paths differ in case, so this is a new entry, and writing the whole list replaces the
    // sentinel.
    const std::string other_case = register_file(files, "/home/zoe/rapport.xlsx");
    EXPECT_NE(other_case, token);
    EXPECT_EQ(files.entries.size(), 2u);
    EXPECT_NE(TempDir::read(file), "sentinel");
}

// Each pair is checked both ways round. Empty segments, "." segments inside the path and a
// trailing slash are ignored. A ".." segment is not resolved, letter case matters, and a relative
// path never equals an absolute one. Because a backslash is not a separator, "a\.\b.xlsx" is a
// single name, so its "." is not dropped.
TEST(FilesTokens, PathComparison) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[]{
        {"/home/zoe/a.xlsx", "/home/zoe/a.xlsx", true},
        {"/home/zoe/a.xlsx", "/home//zoe/./a.xlsx", true},
        {"/home/zoe/", "/home/zoe", true},
        {"/home/zoe/a.xlsx", "/home/Zoe/a.xlsx", false},
        {"/home/zoe/a.xlsx", "home/zoe/a.xlsx", false},
        {"./a.xlsx", "a.xlsx", false},
        {"a/../b.xlsx", "b.xlsx", false},
        {"", "", true},
        // A backslash is a character of a file name here, not a separator.
        {"/home/zoe/a.xlsx", "\\home\\zoe\\a.xlsx", false},
        {"docs/a/b.xlsx", "docs/a\\b.xlsx", false},
        {"docs/a\\b.xlsx", "docs/a\\b.xlsx", true},
        {"docs/a\\b.xlsx", "docs//a\\b.xlsx", true},
        {"docs/a\\.\\b.xlsx", "docs/a\\b.xlsx", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string{c.a} + " | " + c.b);
        EXPECT_EQ(same_path(c.a, c.b), c.same);
        EXPECT_EQ(same_path(c.b, c.a), c.same);
    }
}

// Two real files whose paths differ only by "/" against "\": each keeps its own token, and a
// token reads the file it was given for.
TEST(FilesTokens, FileNamedWithABackslashHasItsOwnToken) {
    TempDir dir;
    const auto nested = dir.write("docs/a/b.xlsx", "nested").string();
    // POSIX file names may contain a backslash, so this creates a file named "a\b.xlsx" beside the
    // folder docs/a.
    const auto literal = dir.write("docs/a\\b.xlsx", "literal").string();
    // The test is only meaningful if the two paths really differ.
    ASSERT_NE(nested, literal);
    // The registry sits in a data folder that does not exist yet, so registering must create it.
    Files files{dir / "data" / "fichiers.json", {}};
    const std::string nested_token = register_file(files, nested);
    const std::string literal_token = register_file(files, literal);
    EXPECT_NE(nested_token, literal_token);
    EXPECT_EQ(lookup_token(files, nested_token), nested);
    EXPECT_EQ(lookup_token(files, literal_token), literal);
    // Reading through the path found by lookup shows that the token leads to the file with the
    // backslash in its name, not to the nested one.
    EXPECT_EQ(TempDir::read(*lookup_token(files, literal_token)), "literal");

    // After a reload from disk, each path must find its own saved token instead of being given a
    // new one.
    Files reloaded{files.store_path, read_file_entries(files.store_path)};
    EXPECT_EQ(register_file(reloaded, literal), literal_token);
    EXPECT_EQ(register_file(reloaded, nested), nested_token);
}

TEST(FilesTokens, WrittenFileIsCompactJsonOfTheWholeList) {
    TempDir dir;
    const auto file = dir / "data" / "fichiers.json";
    // Entries loaded earlier are written too, ahead of the new one, so the file always holds the
    // whole list.
    Files files{file, {{"old", "C:\\dir\\a \"b\".xlsx"}, {"t2", "/é/\x01.csv"}}};
    const std::string token = register_file(files, "/new/c.ods");
    EXPECT_EQ(TempDir::read(file),
              "[[\"old\",\"C:\\\\dir\\\\a \\\"b\\\".xlsx\"],[\"t2\",\"/é/\\u0001.csv\"],[\"" + token +
                  "\",\"/new/c.ods\"]]");
    // Reading the file back gives exactly the entries held in memory.
    EXPECT_EQ(read_file_entries(file), files.entries);
    // A successful write leaves no temporary file behind.
    EXPECT_FALSE(fs::exists(dir / "data" / "fichiers.json.tmp"));
}

// The list holds at most 400 entries. A new path beyond that evicts the entry at the front, which
// is the oldest registration.
TEST(FilesTokens, TheFourHundredAndFirstRegistrationDropsTheOldest) {
    TempDir dir;
    const auto file = dir / "fichiers.json";
    Files files{file, {}};
    const std::string first = register_file(files, "/d/0.xlsx");
    // /d/1 to /d/399 fill the list to exactly 400, with /d/0 still at the front.
    for (int i = 1; i < 400; ++i) {
        (void)register_file(files, "/d/" + std::to_string(i) + ".xlsx");
    }
    ASSERT_EQ(files.entries.size(), 400u);
    // Registering an old path again does not move it to the end.
    EXPECT_EQ(register_file(files, "/d/0.xlsx"), first);
    // Its position is unchanged, so /d/0 is still the entry the next eviction will drop.
    EXPECT_EQ(files.entries.front().path, "/d/0.xlsx");

    (void)register_file(files, "/d/400.xlsx");
    EXPECT_EQ(files.entries.size(), 400u);
    // After /d/400 is added, /d/0 is gone, /d/1 leads, and the first token no longer resolves.
    EXPECT_EQ(files.entries.front().path, "/d/1.xlsx");
    EXPECT_EQ(files.entries.back().path, "/d/400.xlsx");
    EXPECT_EQ(lookup_token(files, first), std::nullopt);
    EXPECT_EQ(read_file_entries(file), files.entries);
}

// A file with 410 entries loads in full; the cap is applied only when the next registration
// writes.
TEST(FilesTokens, LongerLoadedListIsCutAtTheNextRegistration) {
    TempDir dir;
    std::string bytes = "[";
    for (int i = 0; i < 410; ++i) {
        bytes += (i == 0 ? "" : ",") + std::string{"[\"t"} + std::to_string(i) + "\",\"/p" +
                 std::to_string(i) + "\"]";
    }
    bytes += "]";
    const auto file = dir.write("fichiers.json", bytes);
    Files files{file, read_file_entries(file)};
    EXPECT_EQ(files.entries.size(), 410u);
    (void)register_file(files, "/new.xlsx");
    ASSERT_EQ(files.entries.size(), 400u);
    // 410 loaded entries plus 1 new one make 411, so the 11 oldest, t0 to t10, are dropped and t11
    // leads.
    EXPECT_EQ(files.entries.front().token, "t11");
    EXPECT_EQ(read_file_entries(file).size(), 400u);
}

// The registry file is replaced by a rename, never rewritten in place: a process that crashes
// halfway through a write leaves the previous list whole.
TEST(FilesTokens, RegistryFileIsReplacedNotRewrittenInPlace) {
    TempDir dir;
    const auto file = dir.write("fichiers.json", R"([["t","/a.xlsx"]])");
    // The hard link shares the current file's inode. Writing in place would change what
    // previous.json reads, while a rename gives the registry a new inode and leaves the link with
    // the old bytes.
    fs::create_hard_link(file, dir / "previous.json");
    Files files{file, read_file_entries(file)};
    (void)register_file(files, "/b.xlsx");
    EXPECT_EQ(TempDir::read(dir / "previous.json"), R"([["t","/a.xlsx"]])");
    EXPECT_EQ(read_file_entries(file).size(), 2u);
}

// A failed write does not fail the registration: a token still comes back and resolves from
// memory.
TEST(FilesTokens, WriteFailuresKeepTheRegistrationInMemory) {
    TempDir dir;
    // The data folder cannot be made: a regular file stands in its place.
    dir.write("blocked", "x");
    Files no_folder{dir / "blocked" / "fichiers.json", {}};
    const std::string token = register_file(no_folder, "/a.xlsx");
    EXPECT_TRUE(is_token(token));
    EXPECT_EQ(lookup_token(no_folder, token), "/a.xlsx");

    // The registry path is a folder: the rename fails and the temporary file is cleaned away.
    fs::create_directories(dir / "data" / "fichiers.json" / "inside");
    Files no_rename{dir / "data" / "fichiers.json", {}};
    const std::string second = register_file(no_rename, "/b.xlsx");
    // Even when the rename fails, the new entry is kept in memory.
    EXPECT_EQ(lookup_token(no_rename, second), "/b.xlsx");
    EXPECT_FALSE(fs::exists(dir / "data" / "fichiers.json.tmp"));
    // The next registration tries again with the whole list.
    fs::remove_all(dir / "data" / "fichiers.json");
    (void)register_file(no_rename, "/c.xlsx");
    // The two entries are /b.xlsx, kept from the failed attempt, and /c.xlsx, so the retry wrote
    // the entry that was never saved.
    EXPECT_EQ(read_file_entries(dir / "data" / "fichiers.json").size(), 2u);
}

// A path that is not valid UTF-8 cannot go into the JSON file, yet it still gets a working token
// in memory. Valid paths registered after it are still written.
TEST(FilesTokens, PathThatIsNotUtf8StaysInMemoryAndOutOfTheFile) {
    TempDir dir;
    const auto file = dir / "fichiers.json";
    Files files{file, {}};
    const std::string bad = register_file(files, "/docs/caf\xE9.xlsx");
    const std::string good = register_file(files, "/docs/ok.xlsx");
    EXPECT_EQ(lookup_token(files, bad), "/docs/caf\xE9.xlsx");
    EXPECT_EQ(read_file_entries(file), (std::vector<FileEntry>{{good, "/docs/ok.xlsx"}}));
}

// Four threads each make 25 registrations over 20 distinct paths (i % 20), so 4 × 20 = 80 entries.
// Each thread's calls i and i−20 name the same path and must return the same token. The file must
// equal the final list, so writes from different threads must not mix.
TEST(FilesTokens, ConcurrentRegistrationsKeepTheListAndFileWhole) {
    TempDir dir;
    const auto file = dir / "fichiers.json";
    Files files{file, {}};
    std::vector<std::thread> threads;
    std::vector<std::vector<std::string>> tokens(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i % 20) + ".xlsx";
                tokens[static_cast<std::size_t>(t)].push_back(register_file(files, path));
                (void)lookup_token(files, tokens[static_cast<std::size_t>(t)].back());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(files.entries.size(), 80u);
    EXPECT_EQ(read_file_entries(file), files.entries);
    for (const auto& list : tokens) {
        for (std::size_t i = 20; i < list.size(); ++i) {
            EXPECT_EQ(list[i], list[i - 20]);
        }
    }
}

// The last extension of the final path component is matched without regard to case, against a set
// chosen by the flavor. The cases reject a name that is only an extension, a name with no dot or
// an empty extension, an extension sitting on a folder name, a non-text byte, and the empty
// flavor.
TEST(FilesTokens, AcceptedExtensionsByFlavor) {
    struct Case {
        const char* path;
        const char* flavor;
        bool accepted;
    };
    const Case cases[]{
        {"Rapport.XLSX", "vuvedud", true},
        {"/home/zoe/archive.tar.xlsx", "vuvedud", true},
        {"budget.Ods", "vuvedud", true},
        {"notes.kivo", "vuvedud", true},
        {"notes.txt", "vuvedud", false},
        {".xlsx", "vuvedud", false},
        {"/home/zoe/.xlsx", "vuvedud", false},
        {"xlsx", "vuvedud", false},
        {"a.", "vuvedud", false},
        {"a.xlsx.bak", "vuvedud", false},
        {"dir.xlsx/name", "vuvedud", false},
        {"a.xl\xE9", "vuvedud", false},
        {"deck.pptx", "slider", true},
        {"deck.pptx", "slides", false},
        {"a.xlsx", "slides", false},
        {"a.xlsx", "", false},
        {"letter.MD", "docx", true},
        {"scan.pdf", "pdf", true},
        {"scan.pdf", "vuvedud", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string{c.path} + " / " + c.flavor);
        EXPECT_EQ(accepts_extension(c.path, c.flavor), c.accepted);
    }
}

// A document argument must name an existing regular file, or a symbolic link to one, whose
// extension the flavor accepts. Folders, hidden-style names, missing files, arguments that start
// with a dash, URLs, the empty string and names that are not text are all refused.
TEST(FilesTokens, DocumentArgumentsAreExistingFilesOfTheFlavor) {
    TempDir dir;
    const auto report = dir.write("Rapport.XLSX", "x").string();
    const auto notes = dir.write("notes.txt", "x").string();
    const auto archive = dir.write("archive.tar.xlsx", "x").string();
    const auto hidden = dir.write(".xlsx", "x").string();
    // This file exists so that, after the change of folder below, "-x.xlsx" names a real file and
    // is still refused for its leading dash.
    const auto dashed = dir.write("-x.xlsx", "x").string();
    const auto not_text = dir.write("caf\xE9.xlsx", "x").string();
    fs::create_directory(dir / "x.xlsx");
    fs::create_symlink(archive, dir / "link.csv");

    struct Case {
        std::string argument;
        bool document;
    };
    const std::vector<Case> cases{
        {report, true},
        {notes, false},
        {archive, true},
        {(dir / "link.csv").string(), true},
        {(dir / "x.xlsx").string(), false},
        {hidden, false},
        {(dir / "missing.xlsx").string(), false},
        {"-x.xlsx", false},
        {"--nouveau", false},
        {"kivo-vuvedud://open?path=" + report, false},
        {"", false},
        // An existing file, but its name is not text.
        {not_text, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        EXPECT_EQ(is_document_argument(c.argument, "vuvedud"), c.document);
    }
    (void)dashed;

    // A relative path is taken relative to the current folder.
    const auto previous = fs::current_path();
    // The current folder belongs to the whole process, so it is set back before the test ends.
    fs::current_path(dir.path());
    EXPECT_TRUE(is_document_argument("Rapport.XLSX", "vuvedud"));
    EXPECT_FALSE(is_document_argument("-x.xlsx", "vuvedud"));
    fs::current_path(previous);
}

// The given count of leading arguments is skipped, then each document argument is yielded in
// order. With a skip of 1, the first a is dropped, "--nouveau" and notes.txt are not documents,
// and a then b remain. Once the arguments are used up, every further call returns nullopt.
TEST(FilesTokens, DocumentArgumentYieldsDocumentsInOrderAfterTheSkipped) {
    TempDir dir;
    const auto a = dir.write("a.xlsx", "x").string();
    const auto b = dir.write("b.csv", "x").string();
    const auto notes = dir.write("notes.txt", "x").string();

    auto documents = document_argument({a, "--nouveau", notes, a, b}, 1, "vuvedud");
    EXPECT_EQ(documents.next(), a);
    EXPECT_EQ(documents.next(), b);
    EXPECT_EQ(documents.next(), std::nullopt);
    EXPECT_EQ(documents.next(), std::nullopt);

    // A skip larger than the number of arguments leaves nothing to yield.
    auto skipped_all = document_argument({a, b}, 5, "vuvedud");
    EXPECT_EQ(skipped_all.next(), std::nullopt);
    // The "slider" flavor accepts neither .xlsx nor .csv.
    auto other_flavor = document_argument({"prog", a, b}, 1, "slider");
    EXPECT_EQ(other_flavor.next(), std::nullopt);
}

// Argument 0 and absolute paths, options, URLs and empty strings pass through unchanged. Relative
// paths are joined to the start folder as written, so "./" is kept.
TEST(FilesTokens, RelativeDocumentArgumentsAreJoinedOntoTheStartFolder) {
    const std::vector<std::string> arguments{"prog", "budget.xlsx", "./a/b.csv", "/abs/c.xlsx", "--nouveau",
                                             "kivo-vuvedud://open?path=%2F", ""};
    EXPECT_EQ(anchor_document_arguments(arguments, "/home/zoe"),
              (std::vector<std::string>{"prog", "/home/zoe/budget.xlsx", "/home/zoe/./a/b.csv", "/abs/c.xlsx",
                                        "--nouveau", "kivo-vuvedud://open?path=%2F", ""}));
    // Without a known start folder a relative path names nothing.
    for (const char* folder : {"", "home/zoe"}) {
        SCOPED_TRACE(folder);
        // With an empty or relative start folder, each relative argument becomes an empty string
        // instead of being resolved against the current folder.
        EXPECT_EQ(anchor_document_arguments(arguments, folder),
                  (std::vector<std::string>{"prog", "", "", "/abs/c.xlsx", "--nouveau",
                                            "kivo-vuvedud://open?path=%2F", ""}));
    }
}

// The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits, so the result compares directly with modes such as 0700.
mode_t mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// The registry lists every document path: the data folder and the file are the user's alone.
TEST(FilesTokens, RegistryIsPrivateToTheUser) {
    // Under umask 022, folders default to 0755 and files to 0644, so a result of 0700 or 0600
    // shows that the code narrowed the mode itself.
    const mode_t previous_mask = ::umask(022);
    struct Case {
        const char* name;
        std::optional<mode_t> existing_folder;
        mode_t folder_after;
    };
    // A new folder, or one that the group or others can enter, ends at 0700; a folder already
    // closed to them, such as 0300, keeps its mode.
    const Case cases[]{
        {"folder made", std::nullopt, 0700},
        {"open folder closed", 0755, 0700},
        {"folder entered by the group", 0710, 0700},
        {"private folder kept", 0300, 0300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto data = dir / "share" / "org.kivo.vuvedud.desktop";
        if (c.existing_folder) {
            fs::create_directories(data);
            ASSERT_EQ(::chmod(data.c_str(), *c.existing_folder), 0);
            // A temporary file left by an earlier run does not pass its mode on.
            dir.write("share/org.kivo.vuvedud.desktop/fichiers.json.tmp", "old");
            // The leftover temporary file is readable by all, yet the registry must still end at
            // 0600.
            ASSERT_EQ(::chmod((data / "fichiers.json.tmp").c_str(), 0644), 0);
        }
        Files files{data / "fichiers.json", {}};
        (void)register_file(files, "/home/zoe/budget.xlsx");
        EXPECT_EQ(mode_of(data), c.folder_after);
        // The registry file is readable and writable by its owner only.
        EXPECT_EQ(mode_of(data / "fichiers.json"), 0600u);
        EXPECT_EQ(read_file_entries(data / "fichiers.json").size(), 1u);
        ::chmod(data.c_str(), 0700);
    }
    ::umask(previous_mask);
}

} // namespace
} // namespace kivo
