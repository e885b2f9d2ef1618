#pragma once
// Scripted native dialogs for the fake shell: each dialog takes the next scripted answer of its
// kind (a path, or none for a cancel) and records what it was shown with. Without a scripted
// answer a dialog is cancelled.

#include "webshell/dialogs.hpp"

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kivo::test {

class FakeDialogs final : public webshell::Dialogs {
public:
    void open_file(webshell::OpenDialogOptions options, webshell::DialogAnswer answer) override;
    void save_file(webshell::SaveDialogOptions options, webshell::DialogAnswer answer) override;

    // Any thread.
    void answer_open(std::optional<std::string> path);
    void answer_save(std::optional<std::string> path);
    [[nodiscard]] std::vector<webshell::OpenDialogOptions> opened() const;
    [[nodiscard]] std::vector<webshell::SaveDialogOptions> saved() const;
    // Whether each dialog was shown on the shell's main thread.
    [[nodiscard]] bool all_on_main_thread() const;

    // Set by the shell: tells whether the caller runs on its main thread.
    std::function<bool()> on_main_thread;

private:
    // Guards every member below.
    mutable std::mutex m_mutex;
    std::deque<std::optional<std::string>> m_open_answers;
    std::deque<std::optional<std::string>> m_save_answers;
    std::vector<webshell::OpenDialogOptions> m_opened;
    std::vector<webshell::SaveDialogOptions> m_saved;
    bool m_all_on_main = true;
};

} // namespace kivo::test
