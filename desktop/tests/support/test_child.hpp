#pragma once
// Tests that need a process of their own (one that restarts, quits or is killed) run a copy of
// their own test program with a filter naming the child's test.

#include <filesystem>
#include <string>

namespace kivo::test {

// Runs the program file with only the tests of the filter, the environment variable naming the
// folder, and a home and XDG folders of its own inside the folder ("maison"); waits for it and
// answers its wait status. Its output goes to "log" in the folder.
[[nodiscard]] int run_test_child(const std::filesystem::path& program, const char* variable,
                                 const std::filesystem::path& folder, const std::string& filter);

} // namespace kivo::test
