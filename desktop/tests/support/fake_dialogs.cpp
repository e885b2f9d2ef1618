/*
 * Implements the scripted dialogs: each call records its options and whether it ran on the shell's
 * main thread, then answers with the next scripted path of its kind.
 */
#include "support/fake_dialogs.hpp"

namespace kivo::test {

namespace {

// An empty queue answers nullopt, which the dialogs pass on as a cancel.
std::optional<std::string> take(std::deque<std::optional<std::string>>& answers) {
    if (answers.empty()) {
        return std::nullopt;
    }
    auto answer = std::move(answers.front());
    answers.pop_front();
    return answer;
}

} // namespace

void FakeDialogs::open_file(webshell::OpenDialogOptions options, webshell::DialogAnswer answer) {
    std::optional<std::string> chosen;
    {
        std::lock_guard lock(m_mutex);
        // Once any dialog runs off the main thread, the flag stays false for good; while
        // on_main_thread is unset, every call counts as on it.
        m_all_on_main = m_all_on_main && (!on_main_thread || on_main_thread());
        m_opened.push_back(std::move(options));
        chosen = take(m_open_answers);
    }
    // Called after the lock is released, so the callback may script or query this object again
    // without blocking on its mutex.
    answer(std::move(chosen));
}

void FakeDialogs::save_file(webshell::SaveDialogOptions options, webshell::DialogAnswer answer) {
    std::optional<std::string> chosen;
    {
        std::lock_guard lock(m_mutex);
        m_all_on_main = m_all_on_main && (!on_main_thread || on_main_thread());
        m_saved.push_back(std::move(options));
        chosen = take(m_save_answers);
    }
    answer(std::move(chosen));
}

void FakeDialogs::answer_open(std::optional<std::string> path) {
    std::lock_guard lock(m_mutex);
    m_open_answers.push_back(std::move(path));
}

void FakeDialogs::answer_save(std::optional<std::string> path) {
    std::lock_guard lock(m_mutex);
    m_save_answers.push_back(std::move(path));
}

std::vector<webshell::OpenDialogOptions> FakeDialogs::opened() const {
    std::lock_guard lock(m_mutex);
    return m_opened;
}

std::vector<webshell::SaveDialogOptions> FakeDialogs::saved() const {
    std::lock_guard lock(m_mutex);
    return m_saved;
}

bool FakeDialogs::all_on_main_thread() const {
    std::lock_guard lock(m_mutex);
    return m_all_on_main;
}

} // namespace kivo::test
