/*
 * Runs a copy of a test program through the shell with a private home and private XDG folders, and
 * returns std::system's wait status.
 */
#include "support/test_child.hpp"

#include <cstdlib>

namespace kivo::test {

int run_test_child(const std::filesystem::path& program, const char* variable, const std::filesystem::path& folder,
                   const std::string& filter) {
    std::string command = std::string(variable) + "='" + folder.string() + "'";
    // Each folder is created before the child starts, as folder/maison/NAME, and is passed as that
    // environment variable.
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
        std::filesystem::create_directories(folder / "maison" / name);
        command += std::string(" ") + name + "='" + (folder / "maison" / name).string() + "'";
    }
    // Both stdout and stderr go to "log" in the folder.
    command += " '" + program.string() + "' --gtest_filter=" + filter + " >'" + (folder / "log").string() + "' 2>&1";
    return std::system(command.c_str());
}

} // namespace kivo::test
