#pragma once
// A fake shell with what the platform, local and popup windows need: the shared states (one
// active server), the launcher window and a recording double of the system services.

#include "local/tokens.hpp"
#include "state/app_state.hpp"
#include "support/fake_shell.hpp"
#include "support/recording_system.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace kivo::test {

inline constexpr const char* TEST_SERVER = "https://plateforme.example/";

class PlatformFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    [[nodiscard]] std::filesystem::path data_dir() const { return dir / "data"; }
    void install_standalone_pages() const { dir.write("resources/standalone/pages/home.html", "<p>local</p>"); }
    // Waits until a window with the label exists; false on time-out.
    [[nodiscard]] bool wait_for_window(const std::string& label,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    [[nodiscard]] std::shared_ptr<FakeWindow> launcher() const { return shell->fake_window("settings"); }

    TempDir dir;
    std::shared_ptr<RecordingSystem> system = std::make_shared<RecordingSystem>();
    std::unique_ptr<FakeShell> shell;
    std::shared_ptr<AppState> state;
    std::shared_ptr<Files> files;
};

} // namespace kivo::test
