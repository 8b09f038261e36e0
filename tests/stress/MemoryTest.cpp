// The memory one instance holds after prepareToPlay, and that the built-in voicing is built
// once however many instances there are. Linked first in this binary so that its test runs
// before anything else has made a processor. Allocations are counted by replacing the
// global allocator (counting only; every other test in the binary is unaffected).
#include "PluginProcessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include <memory>
#include <new>
#include <vector>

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
std::atomic<long long> allocationCalls{0};

long long heapInUse()
{
#if VELMO_ASAN
    // AddressSanitizer serves every allocation from a heap of its own, which mallinfo2 does
    // not see; it counts the bytes handed out itself.
    return (long long) __sanitizer_get_current_allocated_bytes();
#else
    const auto info = mallinfo2();
    return (long long) (info.uordblks + info.hblkhd);
#endif
}
} // namespace

// The replacements stay out of line, as the language treats them anyway: inlined into a
// caller, GCC would pair a `new` and a `delete` by what they call inside (std::malloc, or the
// other operator) and warn (-Wmismatched-new-delete) about a mismatch that is not there.
[[gnu::noinline]] void* operator new (std::size_t size)
{
    ++allocationCalls;
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[] (std::size_t size) { return operator new (size); }
[[gnu::noinline]] void operator delete (void* p) noexcept { std::free (p); }
[[gnu::noinline]] void operator delete[] (void* p) noexcept { std::free (p); }
[[gnu::noinline]] void operator delete (void* p, std::size_t) noexcept { std::free (p); }
[[gnu::noinline]] void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }

TEST (Memory, OneInstanceAfterPrepareAndTheVoicingBuiltOnceForAll)
{
    // What each construction allocates: the first one also builds the process-wide data.
    constexpr int numInstances = 8;
    std::vector<std::unique_ptr<VelmoProcessor>> instances;
    std::vector<long long> calls, bytes;
    for (int i = 0; i < numInstances; ++i)
    {
        const long long calls0 = allocationCalls.load(), heap0 = heapInUse();
        instances.push_back (std::make_unique<VelmoProcessor>());
        calls.push_back (allocationCalls.load() - calls0);
        bytes.push_back (heapInUse() - heap0);
    }
    // Every instance after the first does the same work (give or take an allocation the
    // framework makes now and then), well short of the first: nothing built once per
    // process is built again.
    const auto [fewest, most] = std::minmax_element (calls.begin() + 1, calls.end());
    EXPECT_LE (*most - *fewest, 4);
    EXPECT_GT (calls[0] - *most, 20);

    auto& p = *instances.back();
    const long long constructed = bytes.back();
    long long prepared48 = 0, prepared192 = 0;
    {
        const long long heap0 = heapInUse();
        p.prepareToPlay (48000.0, 512);
        prepared48 = constructed + heapInUse() - heap0;
    }
    {
        const long long heap0 = heapInUse();
        p.prepareToPlay (192000.0, 512);
        prepared192 = prepared48 + heapInUse() - heap0;
    }
    std::printf ("first construction: %lld allocations; each further one: %lld allocations, %lld bytes\n",
                 calls[0],
                 calls[1],
                 constructed);
    std::printf ("one instance after prepareToPlay (512-sample blocks): 48 kHz %lld bytes, 192 kHz %lld bytes"
                 " (sizeof VelmoProcessor %zu, sizeof Engine %zu)\n",
                 prepared48,
                 prepared192,
                 sizeof (VelmoProcessor),
                 sizeof (velmo_dsp::Engine));
    RecordProperty ("bytes_at_48k", (int) prepared48);
    RecordProperty ("bytes_at_192k", (int) prepared192);
    // The engine alone is a large object; an instance is more than that and, at four times
    // the rate, holds longer filters and look-ahead.
    EXPECT_GT (prepared48, (long long) sizeof (velmo_dsp::Engine));
    EXPECT_GT (prepared192, prepared48);
}
