#include "app/pending_opens.hpp"

namespace kivo {

namespace {
// Guards `pending_paths`.
std::mutex pending_mutex;
std::vector<std::string> pending_paths;
} // namespace

PendingOpens lock_pending_opens() {
    return PendingOpens{std::unique_lock(pending_mutex), pending_paths};
}

} // namespace kivo
