// The tests' replacement of the global allocator: every form of operator new is counted, so a
// test can show that a real-time path allocates nothing. Link the object library
// velmo_counting_allocator into a test executable to get it (an executable may replace the
// allocation functions only once).
#pragma once

namespace velmo_test
{
/** Calls of any global operator new or new[] made on any thread since the program started. */
long long allocationCount() noexcept;

/** Those of the calls above made by a thread while it was watched (see WatchedScope). */
long long watchedAllocationCount() noexcept;

/** Whether the calling thread is inside a WatchedScope. Tests that also count locks or
    system calls gate them by the same flag, so only the watched thread is counted. */
bool isWatched() noexcept;

/** Marks the calling thread as watched for the scope's lifetime (scopes do not nest). */
class WatchedScope
{
public:
    WatchedScope() noexcept;
    ~WatchedScope();
    WatchedScope (const WatchedScope&) = delete;
    WatchedScope& operator= (const WatchedScope&) = delete;
};

/** The bytes the heap holds now: the C library's count, or AddressSanitizer's own in a
    sanitizer build (it serves the program from a heap that mallinfo2 does not see). */
long long heapBytesInUse() noexcept;
} // namespace velmo_test
