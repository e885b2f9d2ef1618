#pragma once
// Document paths of second starts that arrive before setup has created `Files`; setup takes them
// whole.

#include <mutex>
#include <string>
#include <vector>

namespace kivo {

struct PendingOpens {
    std::unique_lock<std::mutex> lock;
    std::vector<std::string>& paths;
};

// Waits for the queue's mutex and answers the locked queue.
[[nodiscard]] PendingOpens lock_pending_opens();

} // namespace kivo
