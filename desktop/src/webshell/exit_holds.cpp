#include "webshell/exit_holds.hpp"

#include <utility>

namespace kivo::webshell {

std::shared_ptr<void> ExitHolds::hold(ExitAbandon abandon) {
    std::uint64_t id = 0;
    bool taken = false;
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->ending) {
            id = m_state->next++;
            m_state->held.emplace(id, std::move(abandon));
            taken = true;
        }
    }
    if (!taken) {
        run_abandon(abandon);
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

bool ExitHolds::begin_end() {
    // One look under the lock: a hold is either counted here or refused.
    std::lock_guard lock(m_state->mutex);
    m_state->ending = true;
    return !m_state->held.empty();
}

void ExitHolds::give_up() {
    std::vector<ExitAbandon> abandons;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->ending = true;
        for (auto& [id, abandon] : m_state->held) {
            abandons.push_back(std::exchange(abandon, nullptr));
        }
    }
    // Outside the lock: an abandon may wait for its work, whose hold then ends.
    for (const auto& abandon : abandons) {
        run_abandon(abandon);
    }
}

std::vector<std::string> ExitHolds::take_losses() {
    std::lock_guard lock(m_state->mutex);
    return std::exchange(m_state->losses, {});
}

void ExitHolds::run_abandon(const ExitAbandon& abandon) {
    if (!abandon) {
        return;
    }
    if (auto lost = abandon()) {
        std::lock_guard lock(m_state->mutex);
        m_state->losses.push_back(std::move(*lost));
    }
}

} // namespace kivo::webshell
