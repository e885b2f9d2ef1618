#pragma once
// The update found by the last check, held until the user accepts it. Managed state; any thread
// takes the lock.

#include <mutex>
#include <optional>
#include <string>

namespace kivo {

// A release the update feed offered, newer than the running version.
struct PendingUpdate {
    std::string version;
    std::string notes;
    std::string download_url;
    std::string signature;
};

struct Pending {
    // Guards `update`.
    std::mutex mutex;
    std::optional<PendingUpdate> update;
};

} // namespace kivo
