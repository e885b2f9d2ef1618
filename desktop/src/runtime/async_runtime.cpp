#include "runtime/async_runtime.hpp"

#include <algorithm>
#include <exception>
#include <thread>

namespace kivo::async_runtime {

namespace {

// Network waits happen on the network loop (transfers.hpp), not here; but tasks still wait briefly
// on the main thread (window questions), so a small machine gets a few workers more than cores.
constexpr std::size_t MINIMUM_WORKERS = 8;

std::size_t choose_worker_count() {
    return std::max<std::size_t>(MINIMUM_WORKERS, std::thread::hardware_concurrency());
}

} // namespace

asio::thread_pool& pool() {
    // Deliberately leaked, see the header.
    static auto* const instance = new asio::thread_pool(choose_worker_count());
    return *instance;
}

std::size_t worker_count() {
    static const std::size_t count = choose_worker_count();
    return count;
}

void spawn(std::function<void()> task) {
    asio::post(pool(), [task = std::move(task)] {
        try {
            task();
        } catch (...) {
            std::terminate();
        }
    });
}

} // namespace kivo::async_runtime
