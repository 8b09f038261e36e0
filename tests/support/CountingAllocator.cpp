#include "CountingAllocator.h"

#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include <new>

// GCC says __SANITIZE_ADDRESS__, clang __has_feature (address_sanitizer).
#if defined(__SANITIZE_ADDRESS__)
#define VELMO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMO_ASAN 1
#endif
#endif
#if VELMO_ASAN
// The sanitizer runtime's count of the bytes the program holds (declared here: GCC does not
// ship sanitizer/allocator_interface.h).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace
{
// Constant-initialised: the framework's static initialisers allocate before this file's
// dynamic initialisers would run.
std::atomic<long long> allCalls{0};
std::atomic<long long> watchedCalls{0};
thread_local bool watched = false;

void count() noexcept
{
    allCalls.fetch_add (1, std::memory_order_relaxed);
    if (watched)
        watchedCalls.fetch_add (1, std::memory_order_relaxed);
}

void* allocate (std::size_t size) noexcept
{
    count();
    return std::malloc (size == 0 ? 1 : size);
}

void* allocateAligned (std::size_t size, std::align_val_t align) noexcept
{
    count();
    const auto a = (std::size_t) align;
    // aligned_alloc wants a multiple of the alignment.
    return std::aligned_alloc (a, (size == 0 ? a : (size + a - 1) / a * a));
}

void* orThrow (void* p)
{
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}
} // namespace

namespace velmo_test
{
long long allocationCount() noexcept { return allCalls.load (std::memory_order_relaxed); }
long long watchedAllocationCount() noexcept { return watchedCalls.load (std::memory_order_relaxed); }
// Not instrumented: the tests' free() asks, also before AddressSanitizer has started.
__attribute__ ((no_sanitize_address)) bool isWatched() noexcept { return watched; }
WatchedScope::WatchedScope() noexcept { watched = true; }
WatchedScope::~WatchedScope() { watched = false; }

long long heapBytesInUse() noexcept
{
#if VELMO_ASAN
    return (long long) __sanitizer_get_current_allocated_bytes();
#else
    const auto info = mallinfo2();
    return (long long) (info.uordblks + info.hblkhd);
#endif
}
} // namespace velmo_test

// The replacements stay out of line, as the language treats them anyway: inlined into a
// caller, GCC would pair a `new` with the std::free inside a `delete` and warn
// (-Wmismatched-new-delete) about a mismatch that is not there, an error under -Werror in the
// sanitizer build. Every form is replaced, so that no allocation reaches the library's own
// operator new (under AddressSanitizer that one would not pair with std::free either).
[[gnu::noinline]] void* operator new (std::size_t size) { return orThrow (allocate (size)); }
[[gnu::noinline]] void* operator new[] (std::size_t size) { return orThrow (allocate (size)); }
[[gnu::noinline]] void* operator new (std::size_t size, const std::nothrow_t&) noexcept { return allocate (size); }
[[gnu::noinline]] void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept { return allocate (size); }
[[gnu::noinline]] void* operator new (std::size_t size, std::align_val_t align)
{
    return orThrow (allocateAligned (size, align));
}
[[gnu::noinline]] void* operator new[] (std::size_t size, std::align_val_t align)
{
    return orThrow (allocateAligned (size, align));
}
[[gnu::noinline]] void* operator new (std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept
{
    return allocateAligned (size, align);
}
[[gnu::noinline]] void* operator new[] (std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept
{
    return allocateAligned (size, align);
}

[[gnu::noinline]] void operator delete (void* p) noexcept { std::free (p); }
[[gnu::noinline]] void operator delete[] (void* p) noexcept { std::free (p); }
[[gnu::noinline]] void operator delete (void* p, std::size_t) noexcept { std::free (p); }
[[gnu::noinline]] void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }
[[gnu::noinline]] void operator delete (void* p, const std::nothrow_t&) noexcept { std::free (p); }
[[gnu::noinline]] void operator delete[] (void* p, const std::nothrow_t&) noexcept { std::free (p); }
[[gnu::noinline]] void operator delete (void* p, std::align_val_t) noexcept { std::free (p); }
[[gnu::noinline]] void operator delete[] (void* p, std::align_val_t) noexcept { std::free (p); }
[[gnu::noinline]] void operator delete (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
[[gnu::noinline]] void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
[[gnu::noinline]] void operator delete (void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free (p); }
[[gnu::noinline]] void operator delete[] (void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free (p); }
