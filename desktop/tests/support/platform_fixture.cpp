/*
 * Builds, for each test, a fake shell holding an AppState with one active server profile and an
 * empty Files list. It also opens the launcher window labelled "settings" on the shell's main
 * thread. TearDown drains the shell before destroying it and clears the handoff system last.
 */
#include "support/platform_fixture.hpp"

#include "platform/cloud_handoff.hpp"

#include <thread>

namespace kivo::test {

void PlatformFixture::SetUp() {
    set_handoff_system(system);
    shell = std::make_unique<FakeShell>(dir.path());
    Settings settings;
    settings.active = TEST_SERVER;
    settings.servers = {ServerProfile{TEST_SERVER, "plateforme.example", 0, 0, 0}};
    state = std::make_shared<AppState>(data_dir(), settings);
    shell->manage(state);
    files = std::make_shared<Files>(data_dir() / "fichiers.json", std::vector<FileEntry>{});
    shell->manage(files);
    shell->on_main([this] {
        webshell::WindowOptions options;
        options.label = "settings";
        options.url = "kivo-app://localhost/index.html";
        (void)shell->create_window(std::move(options));
    });
}

void PlatformFixture::TearDown() {
    shell->drain();
    shell.reset();
    set_handoff_system(nullptr);
}

bool PlatformFixture::wait_for_window(const std::string& label, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // The lookup runs through on_main and is retried every 5 ms until the deadline passes.
        if (shell->on_main([&] { return shell->fake_window(label) != nullptr; })) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

} // namespace kivo::test
