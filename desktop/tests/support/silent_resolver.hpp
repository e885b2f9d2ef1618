#pragma once
// A test that needs name lookups which never get an answer (a resolver that swallows queries, as
// hotel networks and dropped VPNs do) runs again in a child process of its own: a private mount
// namespace (`unshare -m`) where /etc/resolv.conf names a UDP socket on the loopback that nobody
// answers, with every proxy variable unset. Needs root and the unshare tool; without them the test
// is skipped.
//
//     KIVO_RUN_UNDER_SILENT_RESOLVER();
//     ... the test body, whose lookups of names outside /etc/hosts never end ...

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace kivo::test {

struct SilentResolverRun {
    // True in the child, where the body of the test runs.
    bool inside = false;
    // Why the test cannot run here.
    std::optional<std::string> skipped;
};

// In the child: inside. Else runs the current test in the child, records a failure when it fails,
// and returns not inside.
[[nodiscard]] SilentResolverRun rerun_under_silent_resolver();

// How long the silent resolver makes a lookup wait before glibc gives up on it.
inline constexpr std::chrono::seconds SILENT_RESOLVER_TIMEOUT{20};

// A name that only the resolver could answer.
inline constexpr const char* UNANSWERED_HOST = "nowhere.invalid.example";

// The deadline of the transfers that wait for that name, and the room their end gets past it on a
// loaded sanitizer run: both far below the resolver's time-out.
inline constexpr std::chrono::milliseconds UNANSWERED_DEADLINE{2000};
inline constexpr std::chrono::milliseconds UNANSWERED_SLACK{1500};
static_assert(UNANSWERED_DEADLINE + UNANSWERED_SLACK * 4 < SILENT_RESOLVER_TIMEOUT);

// How many threads the process has.
[[nodiscard]] std::size_t live_threads();

} // namespace kivo::test

// In the child, goes on with the test body; else ends the test with the child's outcome, or skips it.
#define KIVO_RUN_UNDER_SILENT_RESOLVER()                                                                     \
    do {                                                                                                     \
        const auto kivo_silent_run = ::kivo::test::rerun_under_silent_resolver();                            \
        if (kivo_silent_run.skipped) {                                                                       \
            GTEST_SKIP() << *kivo_silent_run.skipped;                                                        \
        }                                                                                                    \
        if (!kivo_silent_run.inside) {                                                                       \
            return;                                                                                          \
        }                                                                                                    \
    } while (false)
