#pragma once
// The program's async runtime: one process-wide pool of worker threads on which the probing
// launcher commands, popup windows and the update check run as tasks. Any thread may spawn a
// task. Tasks never touch widgets: they post what the windows need to the main loop. Tasks never
// wait on the network either: requests go to the network loop (transfers.hpp), whose completions
// come back here as new tasks.

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace kivo::async_runtime {

// The pool, started at first use. It is never destroyed: the process ending ends its threads, so
// a task still running at exit never meets a destroyed pool. Its executor also drives timers.
[[nodiscard]] asio::thread_pool& pool();

// How many worker threads the pool has.
[[nodiscard]] std::size_t worker_count();

// Runs the task on a worker thread. An exception escaping the task ends the process, as any
// unrecoverable fault does.
void spawn(std::function<void()> task);

// Runs the function on a worker thread; the future receives its result or its exception.
// NOTE: a task that waits on such a future holds its worker meanwhile; tasks that need another
// task's result should rather pass on a callback.
template <class F>
[[nodiscard]] auto spawn_future(F&& function) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    using Result = std::invoke_result_t<std::decay_t<F>>;
    auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<F>(function));
    auto future = task->get_future();
    asio::post(pool(), [task] { (*task)(); });
    return future;
}

} // namespace kivo::async_runtime
