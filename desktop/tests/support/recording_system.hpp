#pragma once
// A test double of the system services that records the addresses handed to the desktop, the
// scheme handler questions and the settings pages opened, from any thread, and lets a test wait
// for them.

#include "os/system.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace kivo::test {

class RecordingSystem final : public os::System {
public:
    // What the double answers.
    void set_scheme_handler(bool present);
    void set_open_fails(std::string address_prefix);

    // What it saw, in order.
    [[nodiscard]] std::vector<std::string> opened() const;
    [[nodiscard]] std::vector<std::string> handler_questions() const;
    [[nodiscard]] int microphone_settings_opened() const;
    // Waits until at least `count` addresses were opened; false on time-out.
    [[nodiscard]] bool wait_opened(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void clear();

    [[nodiscard]] std::expected<std::filesystem::path, std::string> app_data_dir() const override;
    [[nodiscard]] std::optional<std::filesystem::path> downloads_dir() const override { return std::nullopt; }
    [[nodiscard]] std::optional<std::filesystem::path> documents_dir() const override { return std::nullopt; }
    [[nodiscard]] std::filesystem::path temp_dir() const override;
    [[nodiscard]] std::expected<std::filesystem::path, std::string> program_path() const override;
    [[nodiscard]] std::expected<std::filesystem::path, std::string> resource_dir() const override;
    [[nodiscard]] std::expected<void, std::string> open_address(std::string_view address) override;
    [[nodiscard]] bool has_scheme_handler(std::string_view scheme) override;
    [[nodiscard]] std::expected<void, std::string> open_default_apps_settings(std::string_view product_name) override;
    [[nodiscard]] std::expected<void, std::string> open_microphone_settings() override;
    void show_message(std::string_view caption, std::string_view text) override;
    [[nodiscard]] std::expected<void, std::string> register_url_scheme(std::string_view scheme,
                                                                       std::string_view product_name) override;

private:
    // Guards every member below.
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_scheme_handler = false;
    std::string m_failing_prefix;
    std::vector<std::string> m_opened;
    std::vector<std::string> m_questions;
    int m_microphone = 0;
};

} // namespace kivo::test
