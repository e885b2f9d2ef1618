#include "webshell/dialogs.hpp"

#include "webshell/app.hpp"

#include <atomic>
#include <future>
#include <memory>

namespace kivo::webshell {

namespace {

// The answer of one dialog. A callback that is dropped without being called (the dialog went away,
// the posted work never ran) answers "cancelled", so the waiting thread never hangs.
class PendingAnswer {
public:
    ~PendingAnswer() { give(std::nullopt); }
    void give(std::optional<std::string> path) {
        if (!m_given.exchange(true)) {
            m_promise.set_value(std::move(path));
        }
    }
    std::future<std::optional<std::string>> future() { return m_promise.get_future(); }

private:
    std::promise<std::optional<std::string>> m_promise;
    std::atomic<bool> m_given{false};
};

template <typename Options, typename Show>
std::optional<std::string> wait_for_dialog(App& app, Options options, Show show) {
    // Waiting on the main thread would stop the loop that runs the dialog.
    if (app.on_main_thread()) {
        return std::nullopt;
    }
    auto dialogs = app.dialogs();
    if (dialogs == nullptr) {
        return std::nullopt;
    }
    auto chosen = std::future<std::optional<std::string>>();
    {
        auto answer = std::make_shared<PendingAnswer>();
        chosen = answer->future();
        app.post([dialogs, answer, options = std::move(options), show]() mutable {
            show(*dialogs, std::move(options),
                 [answer](std::optional<std::string> path) { answer->give(std::move(path)); });
        });
    }
    return chosen.get();
}

} // namespace

std::optional<std::string> choose_file_to_open(App& app, OpenDialogOptions options) {
    return wait_for_dialog(app, std::move(options), [](Dialogs& dialogs, OpenDialogOptions o, DialogAnswer a) {
        dialogs.open_file(std::move(o), std::move(a));
    });
}

std::optional<std::string> choose_file_to_save(App& app, SaveDialogOptions options) {
    return wait_for_dialog(app, std::move(options), [](Dialogs& dialogs, SaveDialogOptions o, DialogAnswer a) {
        dialogs.save_file(std::move(o), std::move(a));
    });
}

} // namespace kivo::webshell
