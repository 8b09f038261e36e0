// The tests' replacements of free(), pthread_mutex_lock and write(), beside the counting
// allocator: together they count what a watched thread does that an audio thread must not
// (allocate or free, lock, write). Link the object libraries velmo_realtime_watch and velmo_counting_allocator
// into a test executable to get them; one that loads a plug-in exports them
// (ENABLE_EXPORTS), so the plug-in's calls arrive here too.
#pragma once

#include "CountingAllocator.h"

namespace velmo_test
{
/** What the watched threads have done since the program started. */
struct RealTimeCalls
{
    long long allocations = 0;
    long long locks = 0;
    long long writes = 0;
    long long frees = 0; // free() itself or through operator delete, free (nullptr) included

    RealTimeCalls operator- (const RealTimeCalls& before) const
    {
        return {allocations - before.allocations, locks - before.locks, writes - before.writes, frees - before.frees};
    }
    RealTimeCalls& operator+= (const RealTimeCalls& more)
    {
        allocations += more.allocations;
        locks += more.locks;
        writes += more.writes;
        frees += more.frees;
        return *this;
    }
};

RealTimeCalls watchedCalls() noexcept;

/** Looks the C library's own definitions up now, so the lookup is never counted. */
void resolveRealCalls();

/** Runs f on the calling thread as the audio thread would, watched, and returns what it
    did. */
template <typename F>
RealTimeCalls watch (F&& f)
{
    resolveRealCalls();
    const auto before = watchedCalls();
    {
        const WatchedScope watched;
        f();
    }
    return watchedCalls() - before;
}
} // namespace velmo_test
