// The memory one instance holds after prepareToPlay, and that the built-in voicing is built
// once however many instances there are. Linked first in this binary so that its test runs
// before anything else has made a processor. Allocations are counted by the tests'
// counting allocator (counting only; every other test in the binary is unaffected).
#include "CountingAllocator.h"
#include "PluginProcessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using velmo_test::allocationCount;
using velmo_test::heapBytesInUse;

TEST (Memory, OneInstanceAfterPrepareAndTheVoicingBuiltOnceForAll)
{
    // What each construction allocates: the first one also builds the process-wide data.
    constexpr int numInstances = 8;
    std::vector<std::unique_ptr<VelmoProcessor>> instances;
    std::vector<long long> calls, bytes;
    for (int i = 0; i < numInstances; ++i)
    {
        const long long calls0 = allocationCount(), heap0 = heapBytesInUse();
        instances.push_back (std::make_unique<VelmoProcessor>());
        calls.push_back (allocationCount() - calls0);
        bytes.push_back (heapBytesInUse() - heap0);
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
        const long long heap0 = heapBytesInUse();
        p.prepareToPlay (48000.0, 512);
        prepared48 = constructed + heapBytesInUse() - heap0;
    }
    {
        const long long heap0 = heapBytesInUse();
        p.prepareToPlay (192000.0, 512);
        prepared192 = prepared48 + heapBytesInUse() - heap0;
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
