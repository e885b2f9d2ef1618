// A restart after an installed update starts the new program file: a copy of this test program
// replaces its own file the way the installation does, restarts through the GTK shell, and the
// process that comes up must run the new file, not the replaced one.

#include "context/app_context.hpp"
#include "lib/run.hpp"
#include "support/temp_dir.hpp"
#include "update/updater.hpp"
#include "webshell/builder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libjavascriptcoregtk-4.1.so\nleak:libdbus-1.so\n";
}

namespace kivo {
namespace {

constexpr const char* FOLDER_VARIABLE = "KIVO_RESTART_TEST_DIR";

std::string running_inode() {
    struct stat info {};
    if (::stat("/proc/self/exe", &info) != 0) {
        return "?";
    }
    return std::to_string(info.st_ino);
}

// Runs only inside the copy that the test below starts.
TEST(RestartChild, ReplaceThenRestart) {
    const char* folder_text = std::getenv(FOLDER_VARIABLE);
    if (folder_text == nullptr) {
        GTEST_SKIP() << "started by RestartAfterUpdate only";
    }
    const std::filesystem::path folder(folder_text);
    if (std::filesystem::exists(folder / "first")) {
        // The restarted process.
        std::ofstream(folder / "second") << running_inode();
        return;
    }
    std::ofstream(folder / "first") << running_inode();
    const auto program = folder / "programme";
    ASSERT_TRUE(update::replace_file_atomically(program, test::TempDir::read(program)));
    struct stat replaced {};
    ASSERT_EQ(::stat(program.c_str(), &replaced), 0);
    std::ofstream(folder / "installed") << replaced.st_ino;

    auto context = std::make_shared<const context::AppContext>(
        context::build_app_context(context::embedded_asset_catalog()));
    auto runner = webshell::build_application(webshell::Builder{}, shell_config_from(context));
    ASSERT_TRUE(runner) << runner.error();
    (*runner)->app().restart();
    FAIL() << "restart returned";
}

TEST(RestartAfterUpdate, RunsTheNewProgramFile) {
    if (std::getenv(FOLDER_VARIABLE) != nullptr) {
        GTEST_SKIP();
    }
    test::TempDir folder;
    const auto program = folder / "programme";
    std::filesystem::copy_file("/proc/self/exe", program);
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    const std::string command = std::string(FOLDER_VARIABLE) + "='" + folder.path().string() + "' '" +
                                program.string() + "' --gtest_filter=RestartChild.* >'" +
                                (folder / "log").string() + "' 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test::TempDir::read(folder / "log");
    const std::string first = test::TempDir::read(folder / "first");
    const std::string installed = test::TempDir::read(folder / "installed");
    const std::string second = test::TempDir::read(folder / "second");
    ASSERT_FALSE(installed.empty()) << test::TempDir::read(folder / "log");
    EXPECT_NE(first, installed);
    EXPECT_EQ(second, installed) << test::TempDir::read(folder / "log");
}

} // namespace
} // namespace kivo
