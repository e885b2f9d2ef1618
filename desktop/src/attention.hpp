#pragma once
// What the page titles tell: the unread count and whether a call is coming in. Held by the shell
// as managed state; any thread reads and writes it.

#include <atomic>
#include <cstdint>

namespace kivo {

struct Attention {
    std::atomic<std::uint64_t> unread{0};
    std::atomic<bool> call{false};
};

} // namespace kivo
