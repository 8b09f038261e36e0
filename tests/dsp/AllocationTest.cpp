// Counts every global allocation, so the real-time paths of the engine can be shown to
// allocate nothing.
#include "EngineFixtures.h"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <new>

namespace
{
std::atomic<long> allocations{0};
}

// The replacements stay out of line, as the language treats them anyway: inlined into a
// caller, GCC would pair that caller's `new` with the std::free inside `delete` and warn
// (-Wmismatched-new-delete) about a mismatch that is not there.
[[gnu::noinline]] void* operator new (std::size_t size)
{
    allocations.fetch_add (1, std::memory_order_relaxed);
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[] (std::size_t size) { return operator new (size); }
[[gnu::noinline]] void* operator new (std::size_t size, std::align_val_t align)
{
    allocations.fetch_add (1, std::memory_order_relaxed);
    if (void* p = std::aligned_alloc ((size_t) align, (size + (size_t) align - 1) / (size_t) align * (size_t) align))
        return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[] (std::size_t size, std::align_val_t align) { return operator new (size, align); }
[[gnu::noinline]] void operator delete (void* p) noexcept { std::free (p); }
[[gnu::noinline]] void operator delete[] (void* p) noexcept { std::free (p); }
[[gnu::noinline]] void operator delete (void* p, std::size_t) noexcept { std::free (p); }
[[gnu::noinline]] void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }
[[gnu::noinline]] void operator delete (void* p, std::align_val_t) noexcept { std::free (p); }
[[gnu::noinline]] void operator delete[] (void* p, std::align_val_t) noexcept { std::free (p); }
[[gnu::noinline]] void operator delete (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
[[gnu::noinline]] void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }

using namespace velmo_test;

TEST (RealTimeSafety, CountingAllocatorSeesAllocations)
{
    // A vector that grows once, the way a careless audio path would allocate. Its storage
    // escapes through a volatile pointer, so the compiler may not elide the allocations (it
    // may for a new-expression whose result goes unused).
    static double* volatile escaped = nullptr;
    const long before = allocations.load();
    std::vector<double> v (100);
    escaped = v.data();
    v.resize (1000);
    escaped = v.data();
    EXPECT_GE (allocations.load() - before, 2);
    EXPECT_EQ (escaped, v.data());
}

TEST (RealTimeSafety, ProcessingAndSettingChangesAllocateNothing)
{
    for (double fs : {44100.0, 192000.0})
    {
        auto e = makeEngine (fs, 2);
        const int block = 700;
        const auto x = voiceWithEsses (fs, block, 11);
        std::vector<double> outL (block), outR (block);
        const double* in[2] = {x.data(), x.data()};
        double* out[2] = {outL.data(), outR.data()};
        std::vector<double> poisoned = x;
        poisoned[3] = std::nan ("");
        const double* badIn[2] = {poisoned.data(), x.data()};

        const long before = allocations.load();
        for (int round = 0; round < 6; ++round)
        {
            velmo_dsp::Params p;
            p.freq = 0.1 * round;
            p.reduction = 3.0 * round;
            p.response = round % 3;
            p.speed = round % 5;
            p.split = (round & 1) != 0;
            p.hq = (round & 2) != 0;
            p.listen = round % 3;
            velmo_dsp::applyParams (*e, p);
            e->process (in, out, block, nullptr); // includes a REDUCTION glide
            e->process (badIn, out, block, nullptr); // and a recovery from NaN
        }
        EXPECT_EQ (allocations.load() - before, 0) << "at " << fs;
    }
}
