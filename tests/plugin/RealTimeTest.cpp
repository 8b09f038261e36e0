// processBlock must neither allocate nor take a lock. This binary counts every global
// allocation (the tests' counting allocator), every pthread mutex lock and every write()
// made by the watched thread.
#include "MessageLoopWait.h"
#include "PluginTestHelpers.h"
#include "RealTimeWatch.h"

#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace velmo_test;

TEST (RealTimeSafety, TheCountersSeeAllocationsAndLocks)
{
    juce::CriticalSection section;
    std::mutex mutex;
    const auto calls = watch (
        [&]
        {
            auto* v = new std::vector<double> (100);
            delete v;
            const juce::ScopedLock sl (section);
            const std::lock_guard<std::mutex> guard (mutex);
        });
    EXPECT_GE (calls.allocations, 2);
    EXPECT_GE (calls.locks, 2);
}

TEST (RealTimeSafety, ProcessBlockAllocatesNothingAndTakesNoLock)
{
    const char* ids[] = {
        "reduction", "freq", "wet", "split", "listenMode", "listenType", "response", "speed", "hq", "bypass"};
    for (double fs : {44100.0, 192000.0})
    {
        VelmoProcessor p;
        setPlain (p, "reduction", 10.0f);
        const int block = 512;
        p.prepareToPlay (fs, block);
        const auto x = harmonicVoiceWithEsses (fs, block * 8, 4);
        juce::AudioBuffer<float> buffer (2, block);
        juce::AudioBuffer<double> doubles (2, block);
        juce::MidiBuffer midi;

        auto fill = [&] (int round)
        {
            const int offset = (round % 8) * block;
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < block; ++i)
                {
                    buffer.setSample (c, i, x[(size_t) (offset + i)]);
                    doubles.setSample (c, i, x[(size_t) (offset + i)]);
                }
        };

        // Blocks in both precisions, each round after its preparation step; the totals of
        // allocations and locks taken inside processBlock.
        auto measure = [&] (int rounds, auto prepareRound)
        {
            RealTimeCalls total;
            for (int round = 0; round < rounds; ++round)
            {
                prepareRound (round);
                fill (round);
                total += watch (
                    [&]
                    {
                        p.processBlock (buffer, midi);
                        p.processBlock (doubles, midi);
                    });
            }
            return total;
        };

        // Steady state.
        const auto steady = measure (40, [] (int) {});
        EXPECT_EQ (steady.allocations, 0) << "steady state at " << fs;
        EXPECT_EQ (steady.locks, 0) << "steady state at " << fs;

        // Every parameter automated between blocks, as a host's automation would, plus the
        // held FREQUENCY knob; the blocks see redesigns, bypass ramps and HQ fades.
        const auto automated = measure (120,
                                        [&] (int round)
                                        {
                                            auto* param = p.apvts.getParameter (ids[round % 10]);
                                            param->setValueNotifyingHost (std::fmod (param->getValue() + 0.37f, 1.0f));
                                            p.freqHeld = (round / 7) % 2 == 1;
                                        });
        EXPECT_EQ (automated.allocations, 0) << "automated at " << fs;
        EXPECT_EQ (automated.locks, 0) << "automated at " << fs;
        velmo_test::runPostedMessages(); // the updates the automation posted, before the next rate
    }
}

TEST (RealTimeSafety, HqDeliveredInsideTheProcessCallPostsNoMessage)
{
    // A host that delivers automation inside its process call sets the parameter and
    // notifies its listeners on the audio thread, then runs the block. The framework's own
    // notification takes a lock; changing hq must add nothing to it (no message posted, no
    // write to the message loop's pipe), and the latency still reaches the host.
    VelmoProcessor p;
    p.prepareToPlay (48000.0, 256);
    juce::AudioBuffer<float> buffer (2, 256);
    juce::MidiBuffer midi;
    auto deliverOnAnAudioThread = [&] (const char* id, float value)
    {
        RealTimeCalls calls;
        std::thread audio (
            [&]
            {
                calls = watch (
                    [&]
                    {
                        auto* param = p.apvts.getParameter (id);
                        param->setValue (value);
                        param->sendValueChangedMessageToListeners (value);
                        p.processBlock (buffer, midi);
                    });
            });
        audio.join();
        return calls;
    };

    const auto other = deliverOnAnAudioThread ("split", 1.0f);
    const auto hq = deliverOnAnAudioThread ("hq", 1.0f);
    EXPECT_EQ (hq.allocations, other.allocations);
    EXPECT_EQ (hq.locks, other.locks);
    EXPECT_EQ (hq.writes, 0);
    EXPECT_EQ (other.writes, 0);

    EXPECT_EQ (p.getLatencySamples(), 35);
    // The processor's timer picks the change up on the message thread.
    velmo_test::runLoopUntil ([&] { return p.getLatencySamples() == 179; });
    EXPECT_EQ (p.getLatencySamples(), 179);
}
