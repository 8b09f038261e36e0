// The real-time paths of the engine allocate nothing, shown with the tests' counting
// allocator.
#include "CountingAllocator.h"
#include "EngineFixtures.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <new>
#include <thread>

using namespace velmo_test;

TEST (RealTimeSafety, CountingAllocatorSeesAllocations)
{
    // A vector that grows once, the way a careless audio path would allocate. Its storage
    // escapes through a volatile pointer, so the compiler may not elide the allocations (it
    // may for a new-expression whose result goes unused).
    static double* volatile escaped = nullptr;
    const long long before = allocationCount();
    std::vector<double> v (100);
    escaped = v.data();
    v.resize (1000);
    escaped = v.data();
    EXPECT_GE (allocationCount() - before, 2);
    EXPECT_EQ (escaped, v.data());
}

TEST (RealTimeSafety, CountingAllocatorSeesEveryFormOfNewAndGatesByThread)
{
    // The aligned and nothrow forms are counted too (a form left to the library can bypass
    // the count: its aligned new calls aligned_alloc itself); only the watched thread adds
    // to the watched count.
    struct alignas (64) Wide
    {
        double x[8];
    };
    static void* volatile escaped = nullptr;
    const long long all0 = allocationCount(), watched0 = watchedAllocationCount();
    std::uintptr_t wideAddress = 0;
    {
        const WatchedScope watched;
        auto* wide = new Wide;
        escaped = wide;
        wideAddress = reinterpret_cast<std::uintptr_t> (wide);
        delete wide;
        auto* wides = new (std::nothrow) Wide[3];
        escaped = wides;
        delete[] wides;
        auto* one = new (std::nothrow) double;
        escaped = one;
        delete one;
    }
    EXPECT_EQ (watchedAllocationCount() - watched0, 3);
    EXPECT_EQ (wideAddress % alignof (Wide), 0u);
    std::thread (
        []
        {
            auto* elsewhere = new double[4];
            escaped = elsewhere;
            delete[] elsewhere;
        })
        .join();
    EXPECT_EQ (watchedAllocationCount() - watched0, 3);
    EXPECT_GE (allocationCount() - all0, 4);
    EXPECT_NE (escaped, nullptr);
}

TEST (RealTimeSafety, ProcessingAndSettingChangesAllocateNothing)
{
    for (double fs : {44100.0, 192000.0})
    {
        auto e = makeEngine (fs, 2);
        const int block = 700;
        const auto x = twoToneVoiceWithEsses (fs, block, 11);
        std::vector<double> outL (block), outR (block);
        const double* in[2] = {x.data(), x.data()};
        double* out[2] = {outL.data(), outR.data()};
        std::vector<double> poisoned = x;
        poisoned[3] = std::nan ("");
        const double* badIn[2] = {poisoned.data(), x.data()};

        const long long before = allocationCount();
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
        EXPECT_EQ (allocationCount() - before, 0) << "at " << fs;
    }
}
