// The navigation guard module put in place from the program's own bytes: a private folder named by
// the module's content, a damaged or foreign file replaced, folders that are not the user's own
// refused, and copies starting at the same time never meeting a partly written module.

#include "support/temp_dir.hpp"
#include "webshell/gtk/gtk_guard_module.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace kivo {
namespace {

using webshell::gtk::guard_module_bytes;
using webshell::gtk::guard_module_digest;
using webshell::gtk::place_guard_module;

// The program's folder is created under the base with this name, and the module's own folder goes
// inside it.
constexpr const char* IDENTIFIER = "org.kivo.essai";
// Each fault text is searched for as a substring of the error that place_guard_module returns, so
// only this fragment has to match, whatever path the message holds.
constexpr const char* OTHERS_WRITE = "n’est pas un dossier privé de l’utilisateur (d’autres utilisateurs peuvent y écrire)";
constexpr const char* OTHER_OWNER = "n’est pas un dossier privé de l’utilisateur (il appartient à un autre utilisateur)";
constexpr const char* A_LINK = "est un lien symbolique, et non un dossier de l’application";
constexpr const char* NOT_A_FOLDER = "n’est pas un dossier :";

// lstat reports a link's own mode rather than its target's. The 07777 mask drops the file-type
// bits and keeps the permission, setuid, setgid and sticky bits, so a private folder compares
// equal to exactly 0700.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Only the last folder gets owner_all (0700). Any parents that create_directories makes keep the
// default mode the process's umask gives.
std::filesystem::path private_folder(const test::TempDir& dir, const char* name) {
    auto folder = dir / name;
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    return folder;
}

TEST(GuardModule, TheEmbeddedModuleIsNamedByItsContent) {
    // The module must be non-trivial and start with the ELF magic bytes. Its digest must be 64
    // characters long, because the folder name embeds it.
    EXPECT_GT(guard_module_bytes().size(), 1000u);
    EXPECT_EQ(guard_module_bytes().substr(0, 4), "\x7f" "ELF");
    EXPECT_EQ(guard_module_digest().size(), 64u);
}

TEST(GuardModule, PutInAPrivateFolderNamedByItsContentAndReplacedWhenNotWhole) {
    test::TempDir dir;
    // The base folder and the program's folder are created when missing.
    const auto base = dir / "cache" / "absent";
    // Neither "cache" nor "absent" exists yet, so two levels of base are created before the
    // program's folder.
    auto placed = place_guard_module(base, IDENTIFIER, guard_module_bytes(), guard_module_digest());
    ASSERT_TRUE(placed) << placed.error();
    // The module's folder is named "navigation-guard-" followed by the digest. A different digest
    // therefore gives a different folder.
    EXPECT_EQ(*placed, base / IDENTIFIER / ("navigation-guard-" + std::string(guard_module_digest())));
    const auto module = *placed / "libkivo-navigation-guard.so";
    EXPECT_EQ(test::TempDir::read(module), guard_module_bytes());
    // Every level, from the base down to the module's folder, must be 0700, including the base
    // folders made here.
    for (const auto& folder : {base, base / IDENTIFIER, *placed}) {
        EXPECT_EQ(mode_of(folder), 0700u) << folder;
    }

    // Whatever else lies under the module's name is replaced by the module itself; a link is
    // replaced, never followed.
    const auto elsewhere = dir.write("ailleurs.so", "ne pas toucher");
    // This has the module's length but other bytes, so the placement cannot pass by comparing
    // sizes alone.
    const std::string same_size_other(guard_module_bytes().size(), 'x');
    struct Case {
        const char* name;
        std::function<void()> damage;
    };
    // Each case damages the module that the previous round left whole. The link case removes it
    // first, because the missing case has just recreated it.
    const std::vector<Case> cases{
        {"truncated", [&] { std::filesystem::resize_file(module, 100); }},
        {"same size, other bytes", [&] { dir.write(module.lexically_relative(dir.path()).string(), same_size_other); }},
        {"missing", [&] { std::filesystem::remove(module); }},
        {"a link", [&] {
             std::filesystem::remove(module);
             // The link points at a file outside the module's folder. The check after the loop
             // proves that this file was never written through the link.
             std::filesystem::create_symlink(elsewhere, module);
         }},
    };
    for (const auto& damaged : cases) {
        SCOPED_TRACE(damaged.name);
        damaged.damage();
        auto again = place_guard_module(base, IDENTIFIER, guard_module_bytes(), guard_module_digest());
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, *placed);
        EXPECT_FALSE(std::filesystem::is_symlink(module));
        EXPECT_EQ(test::TempDir::read(module), guard_module_bytes());
        // The module alone: no temporary copy is left beside it.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(*placed), {}), 1);
    }
    EXPECT_EQ(test::TempDir::read(elsewhere), "ne pas toucher");

    // Another version of the module goes into a folder of its own, beside the first.
    auto other = place_guard_module(base, IDENTIFIER, "autre version", std::string(64, 'a'));
    ASSERT_TRUE(other) << other.error();
    EXPECT_NE(*other, *placed);
    EXPECT_EQ(test::TempDir::read(module), guard_module_bytes());
}

// A base folder reached through links (a cache folder moved to another disk, a runtime folder
// named by a link) is the real folder it names: the program's folders go there.
TEST(GuardModule, ABaseFolderReachedThroughLinksIsUsed) {
    struct Case {
        const char* name;
        // Prepares the base folder and answers it with the real folder it names.
        std::function<std::pair<std::filesystem::path, std::filesystem::path>(const test::TempDir&)> base;
    };
    const std::vector<Case> cases{
        {"base is a link",
         [](const test::TempDir& dir) {
             auto target = private_folder(dir, "autre-disque/cache");
             std::filesystem::create_directory_symlink(target, dir / "lien");
             return std::pair{dir / "lien", target};
         }},
        {"base is a link to a link",
         [](const test::TempDir& dir) {
             auto target = private_folder(dir, "autre-disque/cache");
             std::filesystem::create_directory_symlink(target, dir / "lien");
             std::filesystem::create_directory_symlink(dir / "lien", dir / "lien-du-lien");
             return std::pair{dir / "lien-du-lien", target};
         }},
        {"a parent of the base is a link",
         [](const test::TempDir& dir) {
             auto target = private_folder(dir, "maison-ailleurs");
             std::filesystem::create_directory_symlink(target, dir / "maison");
             // ".cache" does not exist under the real folder yet. It is created there, and the
             // expected path uses the resolved folder, not the link.
             return std::pair{dir / "maison" / ".cache", target / ".cache"};
         }},
    };
    for (const auto& linked : cases) {
        SCOPED_TRACE(linked.name);
        test::TempDir dir;
        const auto [base, real] = linked.base(dir);
        auto placed = place_guard_module(base, IDENTIFIER, guard_module_bytes(), guard_module_digest());
        ASSERT_TRUE(placed) << placed.error();
        EXPECT_EQ(*placed, real / IDENTIFIER / ("navigation-guard-" + std::string(guard_module_digest())));
        EXPECT_EQ(test::TempDir::read(*placed / "libkivo-navigation-guard.so"), guard_module_bytes());
        // The program's folder is looked at in the real folder, since mode_of does not follow
        // links.
        EXPECT_EQ(mode_of(real / IDENTIFIER), 0700u);
    }
}

TEST(GuardModule, FoldersThatAreNotTheUsersOwnAreRefusedWithTheirFault) {
    struct Case {
        const char* name;
        // Prepares the base folder and answers it.
        std::function<std::filesystem::path(const test::TempDir&)> base;
        const char* fault;
    };
    const std::vector<Case> cases{
        {"base writable by others",
         [](const test::TempDir& dir) {
             auto base = private_folder(dir, "ouvert");
             // perms::all gives 0777, so any user can write to the base.
             std::filesystem::permissions(base, std::filesystem::perms::all);
             return base;
         },
         OTHERS_WRITE},
        {"base writable by the group",
         [](const test::TempDir& dir) {
             auto base = private_folder(dir, "groupe");
             // Adding group_write turns 0700 into 0720. Write access for the group alone is enough
             // to be refused.
             std::filesystem::permissions(base, std::filesystem::perms::group_write, std::filesystem::perm_options::add);
             return base;
         },
         OTHERS_WRITE},
        {"base is a link to a folder writable by others",
         [](const test::TempDir& dir) {
             auto target = private_folder(dir, "cible-ouverte");
             std::filesystem::permissions(target, std::filesystem::perms::all);
             std::filesystem::create_directory_symlink(target, dir / "lien");
             return dir / "lien";
         },
         OTHERS_WRITE},
        {"base is a link to a file",
         [](const test::TempDir& dir) {
             // The link names an empty regular file, so the base resolves to something that is not
             // a folder.
             std::filesystem::create_symlink(dir.write("fichier", ""), dir / "lien");
             return dir / "lien";
         },
         NOT_A_FOLDER},
        {"program folder is a link",
         [](const test::TempDir& dir) {
             auto base = private_folder(dir, "base-lien");
             auto target = private_folder(dir, "cible-programme");
             // The link's target is itself private, yet the program's folder is refused because it
             // is a link.
             std::filesystem::create_directory_symlink(target, base / IDENTIFIER);
             return base;
         },
         A_LINK},
        {"module folder writable by others",
         [](const test::TempDir& dir) {
             auto base = private_folder(dir, "base-module");
             // The module's folder is made ahead of time with mode 0777, while the base above it
             // stays private. The refusal must therefore come from the deepest level.
             auto folder = base / IDENTIFIER / ("navigation-guard-" + std::string(guard_module_digest()));
             std::filesystem::create_directories(folder);
             std::filesystem::permissions(folder, std::filesystem::perms::all);
             return base;
         },
         OTHERS_WRITE},
        {"module folder is a file",
         [](const test::TempDir& dir) {
             auto base = private_folder(dir, "base-fichier");
             // A regular file sits where the module's folder would go.
             dir.write("base-fichier/" + std::string(IDENTIFIER) + "/navigation-guard-" +
                           std::string(guard_module_digest()),
                       "");
             return base;
         },
         NOT_A_FOLDER},
    };
    for (const auto& unsafe : cases) {
        SCOPED_TRACE(unsafe.name);
        test::TempDir dir;
        auto base = unsafe.base(dir);
        auto placed = place_guard_module(base, IDENTIFIER, guard_module_bytes(), guard_module_digest());
        // Every case must fail, and its error must name the expected fault.
        ASSERT_FALSE(placed);
        EXPECT_NE(placed.error().find(unsafe.fault), std::string::npos) << placed.error();
    }

    // Only root can hand a folder to another owner, so the rest of the test is skipped for other
    // users.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a folder of another user needs root to make";
    }
    test::TempDir dir;
    auto base = private_folder(dir, "autrui");
    // The base is given to uid and gid 65534, which differ from root running the test.
    ASSERT_EQ(::chown(base.c_str(), 65534, 65534), 0);
    auto placed = place_guard_module(base, IDENTIFIER, guard_module_bytes(), guard_module_digest());
    ASSERT_FALSE(placed);
    EXPECT_NE(placed.error().find(OTHER_OWNER), std::string::npos) << placed.error();
    // The base stays empty, so nothing is created beneath it before the refusal.
    EXPECT_TRUE(std::filesystem::is_empty(base));
}

// Copies of the program starting at the same time, each putting the module in place over a damaged
// one and then reading it as a web process would load it: each reads the whole module.
TEST(GuardModule, CopiesStartingTogetherNeverReadAPartlyWrittenModule) {
    test::TempDir dir;
    const auto base = private_folder(dir, "runtime");
    constexpr int COPIES = 6;
    constexpr int ROUNDS = 25;
    for (int round = 0; round < ROUNDS; ++round) {
        // Each round first puts a whole module in place and then cuts it to 10 bytes. Every child
        // then finds a damaged module and may rewrite it while the other children read.
        auto placed = place_guard_module(base, IDENTIFIER, guard_module_bytes(), guard_module_digest());
        ASSERT_TRUE(placed) << placed.error();
        std::filesystem::resize_file(*placed / "libkivo-navigation-guard.so", 10);
        std::vector<pid_t> children;
        for (int copy = 0; copy < COPIES; ++copy) {
            // Six children run at once. Each places the module and reads it back, as a loading
            // process would.
            pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                auto mine = place_guard_module(base, IDENTIFIER, guard_module_bytes(), guard_module_digest());
                const bool whole =
                    mine && test::TempDir::read(*mine / "libkivo-navigation-guard.so") == guard_module_bytes();
                ::_exit(whole ? 0 : 1);
            }
            children.push_back(child);
        }
        for (pid_t child : children) {
            int status = 0;
            // Every child is waited for and reaped before the next round damages the module again.
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            // A child that failed to place the module, or that read anything but the whole module,
            // exits with a nonzero status. The round number is added to the failure message.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        }
    }
}

} // namespace
} // namespace kivo
