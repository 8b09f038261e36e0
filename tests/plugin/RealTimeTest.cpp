// processBlock must neither allocate nor take a lock. This binary counts every global
// allocation (the tests' counting allocator), every pthread mutex lock and every write()
// made by the watched thread.
#include "CountingAllocator.h"
#include "MessageLoopWait.h"
#include "PluginTestHelpers.h"

#include <atomic>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

using velmo_test::isWatched;

namespace
{
std::atomic<long> locks{0};
std::atomic<long> writes{0};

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

/** Runs f as the audio thread would and returns {allocations, locks} made during it. */
template <typename F>
std::pair<long, long> watch (F&& f)
{
    const long long a0 = velmo_test::watchedAllocationCount();
    const long l0 = locks.load();
    realLock(); // so the lookups themselves are never counted
    realWrite();
    {
        const velmo_test::WatchedScope watched;
        f();
    }
    return {(long) (velmo_test::watchedAllocationCount() - a0), locks.load() - l0};
}
} // namespace

extern "C" ssize_t write (int fd, const void* data, size_t size)
{
    if (isWatched())
        writes.fetch_add (1, std::memory_order_relaxed);
    return realWrite() (fd, data, size);
}

extern "C" int pthread_mutex_lock (pthread_mutex_t* mutex)
{
    if (isWatched())
        locks.fetch_add (1, std::memory_order_relaxed);
    return realLock() (mutex);
}

using namespace velmo_test;

TEST (RealTimeSafety, TheCountersSeeAllocationsAndLocks)
{
    juce::CriticalSection section;
    std::mutex mutex;
    const auto [a, l] = watch ([&]
                               {
        auto* v = new std::vector<double> (100);
        delete v;
        const juce::ScopedLock sl (section);
        const std::lock_guard<std::mutex> guard (mutex); });
    EXPECT_GE (a, 2);
    EXPECT_GE (l, 2);
}

TEST (RealTimeSafety, ProcessBlockAllocatesNothingAndTakesNoLock)
{
    const char* ids[] = {"reduction", "freq", "wet", "split", "listenMode", "listenType", "response", "speed", "hq", "bypass"};
    for (double fs : {44100.0, 192000.0})
    {
        VelmoProcessor p;
        setPlain (p, "reduction", 10.0f);
        const int block = 512;
        p.prepareToPlay (fs, block);
        const auto x = voiceWithEsses (fs, block * 8, 4);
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
            std::pair<long, long> total{0, 0};
            for (int round = 0; round < rounds; ++round)
            {
                prepareRound (round);
                fill (round);
                const auto [a, l] = watch ([&]
                                           {
                    p.processBlock (buffer, midi);
                    p.processBlock (doubles, midi); });
                total.first += a;
                total.second += l;
            }
            return total;
        };

        // Steady state.
        const auto [steadyAllocs, steadyLocks] = measure (40, [] (int) {});
        EXPECT_EQ (steadyAllocs, 0) << "steady state at " << fs;
        EXPECT_EQ (steadyLocks, 0) << "steady state at " << fs;

        // Every parameter automated between blocks, as a host's automation would, plus the
        // held FREQUENCY knob; the blocks see redesigns, bypass ramps and HQ fades.
        const auto [automatedAllocs, automatedLocks] = measure (120, [&] (int round)
                                                                {
            auto* param = p.apvts.getParameter (ids[round % 10]);
            param->setValueNotifyingHost (std::fmod (param->getValue() + 0.37f, 1.0f));
            p.freqHeld = (round / 7) % 2 == 1; });
        EXPECT_EQ (automatedAllocs, 0) << "automated at " << fs;
        EXPECT_EQ (automatedLocks, 0) << "automated at " << fs;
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
        std::pair<long, long> counts;
        long writesMade = 0;
        std::thread audio ([&]
                           {
            const long w0 = writes.load();
            counts = watch ([&]
                            {
                auto* param = p.apvts.getParameter (id);
                param->setValue (value);
                param->sendValueChangedMessageToListeners (value);
                p.processBlock (buffer, midi); });
            writesMade = writes.load() - w0; });
        audio.join();
        return std::make_tuple (counts.first, counts.second, writesMade);
    };

    const auto [otherAllocs, otherLocks, otherWrites] = deliverOnAnAudioThread ("split", 1.0f);
    const auto [hqAllocs, hqLocks, hqWrites] = deliverOnAnAudioThread ("hq", 1.0f);
    EXPECT_EQ (hqAllocs, otherAllocs);
    EXPECT_EQ (hqLocks, otherLocks);
    EXPECT_EQ (hqWrites, 0);
    EXPECT_EQ (otherWrites, 0);

    EXPECT_EQ (p.getLatencySamples(), 35);
    // The processor's timer picks the change up on the message thread.
    velmo_test::runLoopUntil ([&]
                              { return p.getLatencySamples() == 179; });
    EXPECT_EQ (p.getLatencySamples(), 179);
}
