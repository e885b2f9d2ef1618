/*
 * Keeps every observation and setting under one mutex, so test threads and the shell's threads can
 * call it at once. open_address also notifies the condition variable that wait_opened sleeps on.
 * The directory, default-apps and program queries answer fixed errors, while message display and
 * scheme registration do nothing and succeed.
 */
#include "support/recording_system.hpp"

namespace kivo::test {

void RecordingSystem::set_scheme_handler(bool present) {
    std::lock_guard lock(m_mutex);
    m_scheme_handler = present;
}

void RecordingSystem::set_open_fails(std::string address_prefix) {
    std::lock_guard lock(m_mutex);
    m_failing_prefix = std::move(address_prefix);
}

std::vector<std::string> RecordingSystem::opened() const {
    std::lock_guard lock(m_mutex);
    return m_opened;
}

std::vector<std::string> RecordingSystem::handler_questions() const {
    std::lock_guard lock(m_mutex);
    return m_questions;
}

int RecordingSystem::microphone_settings_opened() const {
    std::lock_guard lock(m_mutex);
    return m_microphone;
}

bool RecordingSystem::wait_opened(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    // The predicate is checked under the lock before any waiting, so addresses opened before the
    // call count too.
    return m_changed.wait_for(lock, timeout, [&] { return m_opened.size() >= count; });
}

void RecordingSystem::clear() {
    std::lock_guard lock(m_mutex);
    // Only the records are reset; the scheme answer and the failing prefix stay as they were set.
    m_opened.clear();
    m_questions.clear();
    m_microphone = 0;
}

std::expected<std::filesystem::path, std::string> RecordingSystem::app_data_dir() const {
    return std::unexpected(std::string("Dossier indisponible."));
}

std::filesystem::path RecordingSystem::temp_dir() const {
    return std::filesystem::temp_directory_path();
}

std::expected<std::filesystem::path, std::string> RecordingSystem::program_path() const {
    return std::unexpected(std::string("Programme introuvable."));
}

std::expected<std::filesystem::path, std::string> RecordingSystem::resource_dir() const {
    return std::unexpected(std::string("Dossier indisponible."));
}

std::expected<void, std::string> RecordingSystem::open_address(std::string_view address) {
    std::lock_guard lock(m_mutex);
    // The address is recorded even when the open then fails.
    m_opened.emplace_back(address);
    m_changed.notify_all();
    if (!m_failing_prefix.empty() && address.starts_with(m_failing_prefix)) {
        return std::unexpected(std::string("Aucune application n’a pu ouvrir cette adresse."));
    }
    return {};
}

bool RecordingSystem::has_scheme_handler(std::string_view scheme) {
    std::lock_guard lock(m_mutex);
    m_questions.emplace_back(scheme);
    // False unless set_scheme_handler(true) was called.
    return m_scheme_handler;
}

std::expected<void, std::string> RecordingSystem::open_default_apps_settings(std::string_view) {
    return std::unexpected(std::string("Réglages inconnus."));
}

std::expected<void, std::string> RecordingSystem::open_microphone_settings() {
    std::lock_guard lock(m_mutex);
    ++m_microphone;
    return {};
}

void RecordingSystem::show_message(std::string_view, std::string_view) {}

std::expected<void, std::string> RecordingSystem::register_url_scheme(std::string_view, std::string_view) {
    return {};
}

} // namespace kivo::test
