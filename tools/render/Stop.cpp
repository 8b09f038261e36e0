/*
 * Keeps the first stop signal in one lock-free atomic that handlers set and long loops poll.
 */
#include "Stop.h"

#include <atomic>
#include <csignal>

namespace velmo_render
{
namespace
{
    std::atomic<int> stopSignal{0};
    static_assert (std::atomic<int>::is_always_lock_free, "a signal handler may only touch lock-free atomics");
} // namespace

void requestStop (int signal) noexcept
{
    int none = 0;
    // Only a change from 0 succeeds, so later signals are ignored. A non-positive number is stored
    // as SIGTERM so the stop still counts.
    stopSignal.compare_exchange_strong (none, signal > 0 ? signal : SIGTERM);
}

bool stopRequested() noexcept { return stopSignal.load (std::memory_order_relaxed) != 0; }

int stopSignalNumber() noexcept { return stopSignal.load(); }
} // namespace velmo_render
