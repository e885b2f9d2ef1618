#include "webshell/exit_holds.hpp"

#include <utility>
#include <vector>

namespace kivo::webshell {

std::shared_ptr<void> ExitHolds::hold(std::function<void()> abandon) {
    std::uint64_t id = 0;
    bool taken = false;
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->given_up) {
            id = m_state->next++;
            m_state->held.emplace(id, std::move(abandon));
            taken = true;
        }
    }
    if (!taken) {
        if (abandon) {
            abandon();
        }
        return std::make_shared<int>(0);
    }
    // The hold ends with the last copy of the returned value.
    return std::shared_ptr<int>(new int(0), [state = m_state, id](int* mark) {
        delete mark;
        std::function<void()> wake;
        {
            std::lock_guard lock(state->mutex);
            state->held.erase(id);
            wake = state->wake;
        }
        if (wake) {
            wake();
        }
    });
}

bool ExitHolds::empty() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->held.empty();
}

void ExitHolds::on_release(std::function<void()> wake) {
    std::lock_guard lock(m_state->mutex);
    m_state->wake = std::move(wake);
}

void ExitHolds::give_up() {
    std::vector<std::function<void()>> abandons;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->given_up = true;
        for (auto& [id, abandon] : m_state->held) {
            abandons.push_back(std::exchange(abandon, nullptr));
        }
    }
    // Outside the lock: an abandon may wait for its work, whose hold then ends.
    for (const auto& abandon : abandons) {
        if (abandon) {
            abandon();
        }
    }
}

} // namespace kivo::webshell
