#pragma once
// The update found by the last check, held until the user accepts it. Managed state; any thread
// takes the lock, only to put or take the record.

#include <mutex>
#include <optional>

#include "platform/update/updater.hpp"

namespace kivo {

struct Pending {
    // Guards `update`.
    std::mutex mutex;
    std::optional<update::UpdateRecord> update;
};

} // namespace kivo
