#include "RealTimeWatch.h"

#include <atomic>
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

namespace
{
std::atomic<long long> locks{0};
std::atomic<long long> writes{0};
long long frees = 0; // through the __atomic builtins: see VELMO_NOT_INSTRUMENTED

/** The definition of name that this binary's own replaces (the C library's), looked up on
    first use and kept in cache. The caches are constant-initialised: the framework's static
    initialisers lock mutexes before this file's dynamic initialisers run, so no state of the
    wrappers may wait for those. */
template <typename Fn>
Fn nextDefinition (std::atomic<Fn>& cache, const char* name)
{
    auto fn = cache.load (std::memory_order_acquire);
    if (fn == nullptr)
    {
        fn = reinterpret_cast<Fn> (dlsym (RTLD_NEXT, name));
        cache.store (fn, std::memory_order_release);
    }
    return fn;
}

using LockFn = int (*) (pthread_mutex_t*);
std::atomic<LockFn> resolvedLock{nullptr};
LockFn realLock() { return nextDefinition (resolvedLock, "pthread_mutex_lock"); }

using WriteFn = ssize_t (*) (int, const void*, size_t);
std::atomic<WriteFn> resolvedWrite{nullptr};
WriteFn realWrite() { return nextDefinition (resolvedWrite, "write"); }

// free() is called before AddressSanitizer has set up its shadow memory (its start-up looks
// functions up, and the lookup frees an error message), so the replacement and what it
// calls are not instrumented, and it uses the compiler's atomic builtins rather than
// std::atomic, whose member functions are compiled (and instrumented) out of line there.
#define VELMO_NOT_INSTRUMENTED __attribute__ ((no_sanitize_address))

using FreeFn = void (*) (void*);
FreeFn resolvedFree = nullptr;
// Set while this thread looks free() up: the lookup may free memory of its own, which then
// stays allocated rather than recursing into the lookup.
thread_local bool lookingUpFree = false;
VELMO_NOT_INSTRUMENTED FreeFn realFree()
{
    auto fn = __atomic_load_n (&resolvedFree, __ATOMIC_ACQUIRE);
    if (fn == nullptr)
    {
        lookingUpFree = true;
        fn = reinterpret_cast<FreeFn> (dlsym (RTLD_NEXT, "free"));
        __atomic_store_n (&resolvedFree, fn, __ATOMIC_RELEASE);
        lookingUpFree = false;
    }
    return fn;
}
} // namespace

namespace velmo_test
{
RealTimeCalls watchedCalls() noexcept
{
    return {watchedAllocationCount(),
            locks.load (std::memory_order_relaxed),
            writes.load (std::memory_order_relaxed),
            __atomic_load_n (&frees, __ATOMIC_RELAXED)};
}

void resolveRealCalls()
{
    realLock();
    realWrite();
    realFree();
}
} // namespace velmo_test

extern "C" ssize_t write (int fd, const void* data, size_t size)
{
    if (velmo_test::isWatched())
        writes.fetch_add (1, std::memory_order_relaxed);
    return realWrite() (fd, data, size);
}

extern "C" int pthread_mutex_lock (pthread_mutex_t* mutex)
{
    if (velmo_test::isWatched())
        locks.fetch_add (1, std::memory_order_relaxed);
    return realLock() (mutex);
}

// Counted whatever it is given: free (nullptr) is no work for the C library, but a checker
// that hosts run (lv2lint) reports any call of it on the audio thread.
extern "C" VELMO_NOT_INSTRUMENTED void free (void* memory)
{
    if (velmo_test::isWatched())
        __atomic_fetch_add (&frees, 1, __ATOMIC_RELAXED);
    if (lookingUpFree)
        return;
    realFree() (memory);
}
