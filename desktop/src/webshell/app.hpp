#pragma once
// The application as the window shell runs it: managed state by type, windows by label, events,
// folders, exit and restart, and posting work to the main thread.
//
// Unless a method says otherwise it is called on the main thread.

#include "webshell/components.hpp"
#include "webshell/dialogs.hpp"
#include "webshell/exit_holds.hpp"
#include "webshell/menu.hpp"
#include "webshell/types.hpp"
#include "webshell/window.hpp"

#include <any>
#include <future>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace kivo::webshell {

// Values held by the shell, one per type, for the life of the application. Any thread.
class StateStore {
public:
    // Manages the value unless one of its type is managed already; answers whether it was taken.
    template <typename T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(m_mutex);
        return m_values.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
    }

    // The managed value of the type, or null.
    template <typename T>
    [[nodiscard]] std::shared_ptr<T> state() const {
        std::lock_guard lock(m_mutex);
        auto it = m_values.find(std::type_index(typeid(T)));
        if (it == m_values.end()) {
            return nullptr;
        }
        return std::any_cast<std::shared_ptr<T>>(it->second);
    }

private:
    // Guards m_values.
    mutable std::mutex m_mutex;
    std::unordered_map<std::type_index, std::any> m_values;
};

// The payload of an event is JSON text.
using EventHandler = std::function<void(const std::string& payload)>;

class App {
public:
    virtual ~App() = default;

    // Managed state, any thread.
    [[nodiscard]] StateStore& states() { return m_states; }
    template <typename T>
    bool manage(std::shared_ptr<T> value) {
        return m_states.manage(std::move(value));
    }
    template <typename T>
    [[nodiscard]] std::shared_ptr<T> state() const {
        return m_states.state<T>();
    }

    // The registered components, in registration order.
    [[nodiscard]] virtual const std::vector<std::shared_ptr<Component>>& components() const = 0;

    [[nodiscard]] virtual const std::string& product_name() const = 0;
    [[nodiscard]] virtual const std::string& version() const = 0;
    [[nodiscard]] virtual const std::string& identifier() const = 0;

    // Windows by label.
    [[nodiscard]] virtual std::expected<std::shared_ptr<Window>, std::string> create_window(WindowOptions options) = 0;
    [[nodiscard]] virtual std::shared_ptr<Window> window(const std::string& label) const = 0;
    [[nodiscard]] virtual std::vector<std::shared_ptr<Window>> windows() const = 0;

    // Application events: listen from any source, emit to every listener.
    virtual std::uint64_t listen(const std::string& event, EventHandler handler) = 0;
    virtual void unlisten(std::uint64_t id) = 0;
    virtual void emit(const std::string& event, const std::string& payload) = 0;
    // The page of the window listens to (or stops listening to) an event: emitting it calls the
    // page's listeners.
    virtual void listen_from_page(const std::string& window_label, const std::string& event) = 0;
    virtual void unlisten_from_page(const std::string& window_label, const std::string& event) = 0;

    [[nodiscard]] virtual std::expected<std::string, std::string> folder(Folder which) const = 0;

    // The native open and save dialogs; null when the shell has none. Any thread.
    [[nodiscard]] virtual std::shared_ptr<Dialogs> dialogs() const { return nullptr; }

    // Ends the process with the code, after the components' exit hooks.
    virtual void exit(int code) = 0;
    // Starts the program again with the same arguments and ends this process. Once an exit has
    // begun, or when the system asks the program to end meanwhile, the program ends instead.
    virtual void restart() = 0;
    // Any thread. Work in flight that an exit or a restart lets end first: the process ends once
    // every hold is released, or after a few seconds, when the `abandon` of each hold still held
    // is called (on the main thread) before the process goes. Once the end has begun, no work
    // starts: `abandon` is called at once, on the calling thread. What the abandons say was lost
    // is told to the user before the process goes. The hold lasts as long as the value.
    [[nodiscard]] virtual std::shared_ptr<void> hold_exit(ExitAbandon abandon) = 0;

    // Any thread: runs the work on the main thread, later.
    virtual void post(std::function<void()> work) = 0;
    [[nodiscard]] virtual bool on_main_thread() const = 0;

    // From a worker thread: runs the work on the main thread and waits for its answer. On the
    // main thread the work runs at once.
    template <typename F>
    auto run_on_main(F work) -> decltype(work()) {
        using R = decltype(work());
        if (on_main_thread()) {
            return work();
        }
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
        auto answer = task->get_future();
        post([task] { (*task)(); });
        return answer.get();
    }

private:
    StateStore m_states;
};

} // namespace kivo::webshell
