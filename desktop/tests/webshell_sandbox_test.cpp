// When WebKit would leave its web process sandbox out although the program asks for it: the
// variables and the marker file that make it do so, and their look-alikes that do not.

#include "support/temp_dir.hpp"
#include "webshell/gtk/gtk_sandbox.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace kivo {
namespace {

using webshell::gtk::sandbox_declined;

struct Case {
    const char* name;
    std::map<std::string, std::string> variables;
    // "file", "folder" or nothing at the marker's place.
    const char* marker;
    // A word the reason must hold, or null when WebKit keeps its sandbox.
    const char* reason;
};

TEST(SandboxDeclined, WhereWebKitLeavesItsSandboxOut) {
    const Case cases[] = {
        {"nothing", {}, nullptr, nullptr},
        {"turned off", {{"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"}}, nullptr,
         "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"},
        {"turned off by an empty value", {{"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", ""}}, nullptr,
         "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"},
        {"left on by 0", {{"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "0"}}, nullptr, nullptr},
        {"Snap", {{"SNAP", "/snap/x/1"}, {"SNAP_NAME", "x"}, {"SNAP_REVISION", "1"}}, nullptr, "SNAP_REVISION"},
        {"Snap, empty values", {{"SNAP", ""}, {"SNAP_NAME", ""}, {"SNAP_REVISION", ""}}, nullptr, "Snap"},
        {"two of Snap's three", {{"SNAP", "/snap/x/1"}, {"SNAP_NAME", "x"}}, nullptr, nullptr},
        {"Flatpak marker", {}, "file", "Flatpak"},
        {"Flatpak marker as a folder", {}, "folder", "Flatpak"},
    };
    for (const auto& each : cases) {
        test::TempDir dir;
        const auto marker = dir / ".flatpak-info";
        if (each.marker != nullptr && std::string(each.marker) == "file") {
            dir.write(".flatpak-info", "");
        } else if (each.marker != nullptr) {
            std::filesystem::create_directory(marker);
        }
        const auto lookup = [&](const char* name) -> const char* {
            auto found = each.variables.find(name);
            return found == each.variables.end() ? nullptr : found->second.c_str();
        };
        const auto declined = sandbox_declined(marker.c_str(), lookup);
        if (each.reason == nullptr) {
            EXPECT_FALSE(declined) << each.name << ": " << declined.value_or("");
        } else {
            ASSERT_TRUE(declined) << each.name;
            EXPECT_NE(declined->find(each.reason), std::string::npos) << each.name << ": " << *declined;
        }
    }
}

} // namespace
} // namespace kivo
