// What a host relies on: buses, fixed answers, parameters, latency and its update, the
// audio callback with its bypass crossfade and meter hand-off.
#include "MessageLoopWait.h"
#include "PluginTestHelpers.h"

#include <gtest/gtest.h>
#include <limits>
#include <new>
#include <thread>

using namespace velmo_test;

namespace
{
// Runs the message loop until the processor reports the expected latency (the update is
// asynchronous) or the wait's deadline passes, and returns what it reports then.
int latencyOnceUpdated (VelmoProcessor& p, int expected)
{
    runLoopUntil ([&] { return p.getLatencySamples() == expected; });
    return p.getLatencySamples();
}

// Timer periods enough for the processor's latency poll to have run a few times.
constexpr int severalLatencyPolls = 150;

struct LatencyWatcher : juce::AudioProcessorListener
{
    int latencyChanges = 0;
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override
    {
        if (details.latencyChanged)
            ++latencyChanges;
    }
};
} // namespace

TEST (ProcessorHost, AcceptsMatchingMonoOrStereoOnly)
{
    using Set = juce::AudioChannelSet;
    struct Case
    {
        Set in, out;
        bool accepted;
    };
    const Case cases[] = {
        {Set::mono(), Set::mono(), true},
        {Set::stereo(), Set::stereo(), true},
        {Set::mono(), Set::stereo(), false},
        {Set::stereo(), Set::mono(), false},
        {Set::disabled(), Set::stereo(), false},
        {Set::disabled(), Set::disabled(), false},
        {Set::create5point1(), Set::create5point1(), false},
        {Set::quadraphonic(), Set::quadraphonic(), false},
    };
    VelmoProcessor p;
    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.in);
        layout.outputBuses.add (c.out);
        EXPECT_EQ (p.checkBusesLayoutSupported (layout), c.accepted)
            << c.in.getDescription() << " -> " << c.out.getDescription();

        // A refused layout leaves the current one in place.
        const auto before = p.getBusesLayout();
        EXPECT_EQ (p.setBusesLayout (layout), c.accepted);
        if (!c.accepted)
        {
            EXPECT_TRUE (p.getBusesLayout() == before);
        }
        p.setBusesLayout ({{Set::stereo()}, {Set::stereo()}});
    }
    EXPECT_EQ (p.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (p.getBus (false, 0)->getName(), "Output");
}

TEST (ProcessorHost, NewInstanceAnswers)
{
    VelmoProcessor p;
    EXPECT_EQ (p.getName(), "velmo");
    EXPECT_EQ (p.getLatencySamples(), 0);
    EXPECT_EQ (p.getTailLengthSeconds(), 0.0);
    EXPECT_EQ (p.getNumPrograms(), 1);
    EXPECT_EQ (p.getCurrentProgram(), 0);
    EXPECT_EQ (p.getProgramName (0), "Default");
    EXPECT_EQ (p.getProgramName (7), "Default");
    p.setCurrentProgram (3);
    p.changeProgramName (0, "x");
    EXPECT_EQ (p.getCurrentProgram(), 0);
    EXPECT_EQ (p.getProgramName (0), "Default");
    EXPECT_FALSE (p.acceptsMidi());
    EXPECT_FALSE (p.producesMidi());
    EXPECT_FALSE (p.isMidiEffect());
    EXPECT_TRUE (p.supportsDoublePrecisionProcessing());
    EXPECT_TRUE (p.hasEditor());
    ASSERT_NE (p.getBypassParameter(), nullptr);
    EXPECT_EQ (p.getBypassParameter(), p.apvts.getParameter ("bypass"));
    EXPECT_EQ (p.getMainBusNumInputChannels(), 2);
    EXPECT_EQ (p.getMainBusNumOutputChannels(), 2);
    EXPECT_FALSE (p.editorOpen.load());
    EXPECT_EQ (p.grPeakDb.load(), 0.0f);
}

TEST (ProcessorHost, TwoInstancesAreIndependent)
{
    VelmoProcessor a, b;
    setPlain (a, "reduction", 12.0f);
    EXPECT_FLOAT_EQ (plain (a, "reduction"), 12.0f);
    EXPECT_FLOAT_EQ (plain (b, "reduction"), 0.0f);
    EXPECT_NE (a.engine.get(), b.engine.get());
}

// What a host lists: order, IDs, names, plain ranges, defaults and their texts, and every
// choice's text. The figures are written out here, not read from the parameter table the
// processor is built from, so a wrong row in the table fails as surely as a wrong build.
TEST (Parameters, TenInHostOrderWithRangesDefaultsAndTexts)
{
    struct Expected
    {
        const char* id;
        const char* name;
        float minimum, maximum;
        float defaultNormalised;
        const char* defaultText;
    };
    const Expected expected[] = {
        {"reduction", "Reduction", 0.0f, 20.0f, 0.0f, "0.00"},
        {"freq", "Frequency", 0.0f, 1.0f, 0.4672f, "5.40 kHz"},
        {"wet", "Dry/Wet", 0.0f, 10.0f, 1.0f, "10.00"},
        {"split", "Band Split", 0.0f, 1.0f, 0.0f, nullptr},
        {"listenMode", "Listen", 0.0f, 2.0f, 1.0f, "off"},
        {"listenType", "Listen Type", 0.0f, 1.0f, 0.0f, "invert"},
        {"response", "Response", 0.0f, 2.0f, 0.5f, "V"},
        {"speed", "Speed", 0.0f, 4.0f, 0.5f, "0"},
        {"hq", "HQ", 0.0f, 1.0f, 0.0f, nullptr},
        {"bypass", "Bypass", 0.0f, 1.0f, 0.0f, nullptr},
    };

    VelmoProcessor p;
    const auto& params = p.getParameters();
    ASSERT_EQ (params.size(), 10);
    for (int i = 0; i < 10; ++i)
    {
        const auto& e = expected[i];
        auto* param = dynamic_cast<juce::RangedAudioParameter*> (params[i]);
        ASSERT_NE (param, nullptr);
        EXPECT_EQ (param->getParameterID(), e.id) << i;
        EXPECT_EQ (param->getName (100), e.name) << i;
        EXPECT_EQ (param->getVersionHint(), 1) << e.id;
        EXPECT_EQ (param->getLabel(), "") << e.id;
        EXPECT_TRUE (param->isAutomatable()) << e.id;
        EXPECT_FALSE (param->isMetaParameter()) << e.id;
        EXPECT_EQ (param->convertFrom0to1 (0.0f), e.minimum) << e.id;
        EXPECT_EQ (param->convertFrom0to1 (1.0f), e.maximum) << e.id;
        EXPECT_NEAR (param->getDefaultValue(), e.defaultNormalised, 1e-6f) << e.id;
        EXPECT_NEAR (param->getValue(), e.defaultNormalised, 1e-6f) << e.id;
        if (e.defaultText != nullptr)
        {
            EXPECT_EQ (param->getCurrentValueAsText(), e.defaultText) << e.id;
        }
    }

    // Choice texts, every entry.
    const std::pair<const char*, juce::StringArray> choices[] = {
        {"listenMode", {"auto", "on", "off"}},
        {"listenType", {"invert", "filter"}},
        {"response", {"X", "V", "D"}},
        {"speed", {"+6", "+3", "0", "-3", "-6"}},
    };
    for (const auto& [id, names] : choices)
    {
        auto* choice = dynamic_cast<juce::AudioParameterChoice*> (p.apvts.getParameter (id));
        ASSERT_NE (choice, nullptr) << id;
        EXPECT_EQ (choice->choices, names) << id;
    }
    for (const char* id : {"split", "hq", "bypass"})
        EXPECT_NE (dynamic_cast<juce::AudioParameterBool*> (p.apvts.getParameter (id)), nullptr) << id;
}

TEST (Parameters, FrequencyTextPicksDecimalsOnTheUnroundedValue)
{
    const std::pair<double, const char*> cases[] = {
        {10000.0, "10.0 kHz"},
        {9999.6, "10.00 kHz"},
        {9994.9, "9.99 kHz"},
        {4500.0, "4.50 kHz"},
        {15385.42, "15.4 kHz"},
        {2004.35, "2.00 kHz"},
        {12345.0, "12.3 kHz"},
    };
    for (const auto& [hz, text] : cases)
        EXPECT_EQ (VelmoProcessor::frequencyText (hz), text) << hz;
}

TEST (Parameters, FrequencyParameterShowsTheKnobFrequencyWhateverTheLength)
{
    VelmoProcessor p;
    auto* freq = p.apvts.getParameter ("freq");
    const std::pair<float, const char*> cases[] = {{0.0f, "2.00 kHz"}, {0.4672f, "5.40 kHz"}, {1.0f, "15.4 kHz"}};
    for (const auto& [position, text] : cases)
        for (int maxLength : {2, 5, 100})
            EXPECT_EQ (freq->getText (position, maxLength), text) << position << " " << maxLength;
}

TEST (Parameters, TypedFrequencyWithAUnitSetsThatFrequencyABareNumberIsAPosition)
{
    VelmoProcessor p;
    auto* freq = p.apvts.getParameter ("freq");
    auto shownFor = [&] (const juce::String& typed) { return freq->getText (freq->getValueForText (typed), 100); };

    const std::pair<const char*, const char*> cases[] = {
        {"5.40 kHz", "5.40 kHz"},
        {"5.4 kHz", "5.40 kHz"},
        {"5400 Hz", "5.40 kHz"},
        {"5.4k", "5.40 kHz"},
        {" 5,4 KHZ ", "5.40 kHz"},
        {"10.0 kHz", "10.0 kHz"}, // where the read-out switches to one decimal
        {"9999 Hz", "10.00 kHz"},
        {"1 kHz", "2.00 kHz"}, // beyond the knob's ends: the end
        {"40 kHz", "15.4 kHz"},
        {"0.4672", "5.40 kHz"}, // a bare number is the knob position
        {"1", "15.4 kHz"},
        {"5", "15.4 kHz"},
        {"5 apples", "15.4 kHz"}, // no unit of frequency: a position too
    };
    for (const auto& [typed, shown] : cases)
        EXPECT_EQ (shownFor (typed), shown) << typed;

    // Every position's text reads back to a position showing the same text.
    int mismatches = 0;
    for (int step = 0; step <= 10000; ++step)
    {
        const auto text = freq->getText ((float) step / 10000.0f, 100);
        if (shownFor (text) != text && ++mismatches <= 5)
            ADD_FAILURE() << "position " << step << " shows " << text << ", typed back it shows " << shownFor (text);
    }
}

TEST (Parameters, FloatValuesSnapToTheirInterval)
{
    VelmoProcessor p;
    setPlain (p, "reduction", 3.004f);
    EXPECT_FLOAT_EQ (plain (p, "reduction"), 3.0f);
    setPlain (p, "freq", 0.46724f);
    EXPECT_FLOAT_EQ (plain (p, "freq"), 0.4672f);
    setPlain (p, "wet", 7.777f);
    EXPECT_FLOAT_EQ (plain (p, "wet"), 7.78f);
}

TEST (Parameters, ReadParamsSnapshot)
{
    VelmoProcessor p;
    const auto defaults = p.readParams();
    EXPECT_DOUBLE_EQ (defaults.reduction, 0.0);
    EXPECT_NEAR (defaults.freq, 0.4672, 1e-7);
    EXPECT_DOUBLE_EQ (defaults.wet, 10.0);
    EXPECT_FALSE (defaults.split);
    EXPECT_EQ (defaults.listen, 0);
    EXPECT_EQ (defaults.response, 1);
    EXPECT_EQ (defaults.speed, 2);
    EXPECT_FALSE (defaults.hq);

    // listenMode auto / on / off against listenType and the held FREQUENCY knob.
    struct Case
    {
        int mode, type;
        bool held;
        int listen;
    };
    const Case cases[] = {
        {0, 0, false, 0},
        {0, 1, false, 0},
        {0, 0, true, 2},
        {0, 1, true, 1},
        {1, 0, false, 2},
        {1, 1, false, 1},
        {1, 1, true, 1},
        {2, 0, true, 0},
        {2, 1, true, 0},
        {2, 1, false, 0},
    };
    for (const auto& c : cases)
    {
        setPlain (p, "listenMode", (float) c.mode);
        setPlain (p, "listenType", (float) c.type);
        p.freqHeld = c.held;
        EXPECT_EQ (p.readParams().listen, c.listen) << c.mode << " " << c.type << " " << c.held;
    }
}

//==============================================================================
TEST (Latency, FollowsHqAfterPrepareAndAsynchronously)
{
    VelmoProcessor p;
    p.prepareToPlay (48000.0, 512);
    EXPECT_EQ (p.getLatencySamples(), 35);

    setPlain (p, "hq", 1.0f);
    EXPECT_EQ (p.getLatencySamples(), 35) << "the update runs on the message loop, not in the setter";
    EXPECT_EQ (latencyOnceUpdated (p, 179), 179);

    setPlain (p, "hq", 0.0f);
    EXPECT_EQ (latencyOnceUpdated (p, 35), 35);

    // prepareToPlay reads hq as it is now, and the update still pending from the change
    // agrees with it once delivered.
    setPlain (p, "hq", 1.0f);
    p.prepareToPlay (96000.0, 256);
    EXPECT_EQ (p.getLatencySamples(), 140 / 2 + 288);
    ASSERT_TRUE (runPostedMessages());
    EXPECT_EQ (p.getLatencySamples(), 358);
}

TEST (Latency, BeforeTheFirstPrepareUsesTheEngineStartSizes)
{
    VelmoProcessor p;
    setPlain (p, "hq", 1.0f);
    EXPECT_EQ (latencyOnceUpdated (p, 131), 131);
    setPlain (p, "hq", 0.0f);
    EXPECT_EQ (latencyOnceUpdated (p, 35), 35);
}

TEST (Latency, ManyToggledFromAnotherThreadGiveOneUpdateWithTheValueAtThatTime)
{
    VelmoProcessor p;
    p.prepareToPlay (48000.0, 512);
    LatencyWatcher watcher;
    p.addListener (&watcher);

    std::thread automation (
        [&p]
        {
            for (int i = 0; i < 101; ++i)
                setPlain (p, "hq", (i % 2 == 0) ? 1.0f : 0.0f);
        });
    automation.join();
    EXPECT_EQ (latencyOnceUpdated (p, 179), 179);
    runLoopFor (severalLatencyPolls); // no second report follows
    EXPECT_EQ (watcher.latencyChanges, 1);

    // On and off again before the loop runs: the update sees off.
    std::thread flicker (
        [&p]
        {
            setPlain (p, "hq", 0.0f);
            setPlain (p, "hq", 1.0f);
            setPlain (p, "hq", 0.0f);
        });
    flicker.join();
    EXPECT_EQ (latencyOnceUpdated (p, 35), 35);
    runLoopFor (severalLatencyPolls);
    EXPECT_EQ (watcher.latencyChanges, 2);
    p.removeListener (&watcher);
}

TEST (Latency, OtherParametersNeverTriggerTheUpdate)
{
    VelmoProcessor p;
    p.prepareToPlay (48000.0, 512);
    // A stale figure the update would overwrite if it ran.
    p.setLatencySamples (1234);
    for (const char* id :
         {"reduction", "freq", "wet", "split", "listenMode", "listenType", "response", "speed", "bypass"})
    {
        auto* param = p.apvts.getParameter (id);
        param->setValueNotifyingHost (1.0f - param->getValue());
    }
    ASSERT_TRUE (runPostedMessages());
    runLoopFor (severalLatencyPolls);
    EXPECT_EQ (p.getLatencySamples(), 1234);

    setPlain (p, "hq", 1.0f);
    EXPECT_EQ (latencyOnceUpdated (p, 179), 179);
}

TEST (Latency, NoUpdateReachesADestroyedInstance)
{
    // The instance lives in storage that is overwritten after destruction, so an update
    // delivered late would read garbage instead of a still-intact object.
    alignas (VelmoProcessor) static unsigned char storage[sizeof (VelmoProcessor)];
    auto* p = new (storage) VelmoProcessor();
    p->prepareToPlay (48000.0, 512);
    VelmoProcessor witness;
    witness.prepareToPlay (48000.0, 512);

    setPlain (*p, "hq", 1.0f);
    setPlain (witness, "hq", 1.0f);
    p->~VelmoProcessor();
    std::memset (storage, 0xa5, sizeof (storage));
    // The loop did deliver updates (the destroyed one's, had it been left queued, first):
    // the surviving instance got its own.
    EXPECT_EQ (latencyOnceUpdated (witness, 179), 179);
    ASSERT_TRUE (runPostedMessages());
}

//==============================================================================
namespace
{
// One processor per scenario, stereo, 48 kHz, with sibilance to work on.
struct Rig
{
    explicit Rig (bool hq, int block = 256)
    {
        setPlain (p, "reduction", 20.0f);
        setPlain (p, "hq", hq ? 1.0f : 0.0f);
        runPostedMessages();
        p.prepareToPlay (48000.0, block);
    }
    VelmoProcessor p;
};
} // namespace

TEST (AudioCallback, BypassCrossfadesLinearlyToTheDrySignalDelayedByTheLatency)
{
    for (bool hq : {false, true})
    {
        const int block = 256;
        Rig bypassed (hq, block), reference (hq, block);
        const int latency = bypassed.p.getLatencySamples();
        ASSERT_EQ (latency, hq ? 179 : 35);

        const auto x = harmonicVoiceWithEsses (48000.0, 300 * block, 3);
        const int onAt = 100 * block; // bypass switched on before this block (0.53 s)
        const int offAt = 200 * block; // and off again before this one
        std::vector<float> y (x.size()), engineOut (x.size());

        juce::AudioBuffer<float> buffer (2, block), refBuffer (2, block);
        juce::MidiBuffer midi;
        float deepestActive = 0.0f;
        for (int start = 0; start < (int) x.size(); start += block)
        {
            if (start == onAt)
                setPlain (bypassed.p, "bypass", 1.0f);
            if (start == offAt)
                setPlain (bypassed.p, "bypass", 0.0f);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < block; ++i)
                {
                    buffer.setSample (c, i, x[(size_t) (start + i)]);
                    refBuffer.setSample (c, i, x[(size_t) (start + i)]);
                }
            bypassed.p.grPeakDb = 0.0f;
            bypassed.p.processBlock (buffer, midi);
            reference.p.processBlock (refBuffer, midi);
            for (int i = 0; i < block; ++i)
            {
                y[(size_t) (start + i)] = buffer.getSample (1, i);
                engineOut[(size_t) (start + i)] = refBuffer.getSample (1, i);
            }

            const bool fullyBypassed = start >= onAt + 960 && start + block <= offAt;
            if (fullyBypassed)
            {
                EXPECT_EQ (bypassed.p.grPeakDb.load(), 0.0f) << "meter published while bypassed, block at " << start;
            }
            else if (start < onAt)
            {
                deepestActive = std::min (deepestActive, bypassed.p.grPeakDb.load());
            }
        }

        EXPECT_LT (deepestActive, -3.0f) << "no reduction was published while active";

        // The engine runs whether bypassed or not, so the reference gives its output.
        for (int i = 0; i < (int) x.size(); ++i)
        {
            double r = 0.0;
            if (i >= onAt && i < offAt)
                r = std::min (1.0, (i - onAt + 1) / 960.0);
            else if (i >= offAt)
                r = std::max (0.0, 1.0 - (i - offAt + 1) / 960.0);
            const double dry = i >= latency ? x[(size_t) (i - latency)] : 0.0;
            const double expected = engineOut[(size_t) i] * (1.0 - r) + dry * r;
            ASSERT_NEAR (y[(size_t) i], expected, 1e-6) << "hq " << hq << ", sample " << i << ", mix " << r;
            if (r == 1.0)
            {
                ASSERT_EQ (y[(size_t) i], (float) dry) << "fully bypassed output is the delayed input, sample " << i;
            }
        }
    }
}

// The bypass the first block finds is where the audio starts, with no ramp, whether the host
// set it before preparing or only after (as an LV2 host's ports arrive with the first run).
TEST (AudioCallback, StartsWhereTheFirstBlockFindsTheBypassWithoutARamp)
{
    const auto x = harmonicVoiceWithEsses (48000.0, 2048, 5);
    VelmoProcessor active;
    setPlain (active, "reduction", 20.0f);
    active.prepareToPlay (48000.0, 128);
    const auto processed = run (active, x, 128);

    struct Case
    {
        const char* name;
        float beforePrepare, afterPrepare;
    };
    for (const auto& c : {Case{"set before preparing", 1.0f, 1.0f},
                          Case{"set after preparing", 0.0f, 1.0f},
                          Case{"released after preparing", 1.0f, 0.0f}})
    {
        SCOPED_TRACE (c.name);
        VelmoProcessor p;
        setPlain (p, "reduction", 20.0f);
        setPlain (p, "bypass", c.beforePrepare);
        p.prepareToPlay (48000.0, 128);
        setPlain (p, "bypass", c.afterPrepare);
        const auto y = run (p, x, 128);
        for (int i = 0; i < (int) x.size(); ++i)
        {
            const float dry = i >= 35 ? x[(size_t) (i - 35)] : 0.0f;
            ASSERT_EQ (y[(size_t) i], c.afterPrepare > 0.5f ? dry : processed[(size_t) i]) << i;
        }
    }
}

TEST (AudioCallback, SingleAndDoublePrecisionAgree)
{
    VelmoProcessor single, twin;
    for (auto* p : {&single, &twin})
    {
        setPlain (*p, "reduction", 14.0f);
        setPlain (*p, "freq", 0.3f);
        setPlain (*p, "split", 1.0f);
        setPlain (*p, "hq", 1.0f);
        p->prepareToPlay (44100.0, 300);
    }
    const auto x = harmonicVoiceWithEsses (44100.0, 44100, 9);
    const auto a = run<float> (single, x, 300);
    const auto b = run<double> (twin, x, 300);
    double worst = 0.0, energy = 0.0;
    for (size_t i = 0; i < x.size(); ++i)
    {
        worst = std::max (worst, std::abs ((double) a[i] - b[i]));
        energy += b[i] * b[i];
    }
    EXPECT_GT (energy, 1.0);
    EXPECT_LT (worst, 2e-7);
}

TEST (AudioCallback, BlocksLongerThanAnnouncedMatchAnnouncedOnes)
{
    // The long blocks run in several engine calls; the bypass ramp and the dry delay carry
    // across them, so the result equals the same programme in announced-size blocks.
    VelmoProcessor longBlocks, shortBlocks;
    for (auto* p : {&longBlocks, &shortBlocks})
    {
        setPlain (*p, "reduction", 10.0f);
        p->prepareToPlay (48000.0, 64);
    }
    const auto x = harmonicVoiceWithEsses (48000.0, 64 * 100, 4);
    juce::MidiBuffer midi;
    auto feed = [&] (VelmoProcessor& p, int start, int n, std::vector<float>& out)
    {
        juce::AudioBuffer<float> buffer (2, n);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < n; ++i)
                buffer.setSample (c, i, x[(size_t) (start + i)]);
        p.processBlock (buffer, midi);
        for (int i = 0; i < n; ++i)
            out[(size_t) (start + i)] = buffer.getSample (0, i);
    };
    std::vector<float> a (x.size()), b (x.size());
    for (int start = 0; start < (int) x.size(); start += 64 * 25)
    {
        // Bypass flips at the start of every long block: its ramp (960 samples) spans many chunks.
        const float bypass = (start / (64 * 25)) % 2 == 1 ? 1.0f : 0.0f;
        setPlain (longBlocks, "bypass", bypass);
        setPlain (shortBlocks, "bypass", bypass);
        feed (longBlocks, start, 64 * 25, a);
        for (int s = start; s < start + 64 * 25; s += 64)
            feed (shortBlocks, s, 64, b);
    }
    for (size_t i = 0; i < x.size(); ++i)
        ASSERT_EQ (a[i], b[i]) << i;
}

TEST (AudioCallback, ChannelsBeyondTheInputsAreZeroed)
{
    VelmoProcessor mono, reference;
    ASSERT_TRUE (mono.setBusesLayout ({{juce::AudioChannelSet::mono()}, {juce::AudioChannelSet::mono()}}));
    ASSERT_TRUE (reference.setBusesLayout ({{juce::AudioChannelSet::mono()}, {juce::AudioChannelSet::mono()}}));
    mono.prepareToPlay (48000.0, 256);
    reference.prepareToPlay (48000.0, 256);

    const auto x = harmonicVoiceWithEsses (48000.0, 256, 2);
    juce::AudioBuffer<float> wide (3, 256), narrow (1, 256);
    for (int i = 0; i < 256; ++i)
    {
        wide.setSample (0, i, x[(size_t) i]);
        wide.setSample (1, i, 0.5f);
        wide.setSample (2, i, -0.25f);
        narrow.setSample (0, i, x[(size_t) i]);
    }
    juce::MidiBuffer midi;
    mono.processBlock (wide, midi);
    reference.processBlock (narrow, midi);
    for (int i = 0; i < 256; ++i)
    {
        ASSERT_EQ (wide.getSample (1, i), 0.0f);
        ASSERT_EQ (wide.getSample (2, i), 0.0f);
        ASSERT_EQ (wide.getSample (0, i), narrow.getSample (0, i));
    }
}

TEST (AudioCallback, NonFiniteInputLeavesNoTraceInActiveOrBypassedOutput)
{
    for (float bypass : {0.0f, 1.0f})
    {
        VelmoProcessor p;
        setPlain (p, "reduction", 12.0f);
        setPlain (p, "bypass", bypass);
        p.prepareToPlay (48000.0, 256);
        auto x = harmonicVoiceWithEsses (48000.0, 256 * 40, 6);
        x[256 * 10 + 17] = std::numeric_limits<float>::quiet_NaN();
        x[256 * 10 + 90] = std::numeric_limits<float>::infinity();
        x[256 * 20 + 3] = -std::numeric_limits<float>::infinity();
        // Switch bypass during the run as well, so the ramp reads the lines too.
        const auto y = run (p, std::vector<float> (x.begin(), x.begin() + 256 * 25), 256);
        setPlain (p, "bypass", 1.0f - bypass);
        const auto z = run (p, std::vector<float> (x.begin() + 256 * 25, x.end()), 256);

        double tailEnergy = 0.0;
        for (float v : y)
            ASSERT_TRUE (std::isfinite (v)) << "bypass " << bypass;
        for (float v : z)
        {
            ASSERT_TRUE (std::isfinite (v)) << "bypass " << bypass;
            tailEnergy += (double) v * v;
        }
        EXPECT_GT (tailEnergy, 1.0) << "the plug-in went silent after the bad samples";
    }
}

TEST (AudioCallback, UnusableHostFiguresStillGiveFiniteAudio)
{
    // A sample rate the engine cannot run at is replaced by 48 kHz, and the bypass ramp
    // follows the rate the engine actually runs at.
    for (double fs : {0.0, -44100.0, std::nan (""), std::numeric_limits<double>::infinity()})
    {
        VelmoProcessor p;
        setPlain (p, "reduction", 12.0f);
        p.prepareToPlay (fs, 0);
        EXPECT_EQ (p.getLatencySamples(), 35) << fs;
        const auto x = harmonicVoiceWithEsses (48000.0, 4096, 7);
        auto y = run (p, x, 100);
        setPlain (p, "bypass", 1.0f);
        y = run (p, x, 100);
        for (int i = 0; i < (int) y.size(); ++i)
            ASSERT_TRUE (std::isfinite (y[(size_t) i])) << fs;
        // 20 ms at 48 kHz: after 960 samples of the second run the output is the dry signal.
        EXPECT_EQ (y[2000], x[2000 - 35]) << fs;

        juce::AudioBuffer<float> none (0, 64);
        juce::MidiBuffer midi;
        p.processBlock (none, midi);
    }
}

TEST (AudioCallback, UnpreparedBlocksPassThrough)
{
    VelmoProcessor p;
    juce::AudioBuffer<float> buffer (2, 64);
    for (int i = 0; i < 64; ++i)
    {
        buffer.setSample (0, i, 0.1f * (float) i);
        buffer.setSample (1, i, -0.1f);
    }
    juce::MidiBuffer midi;
    p.processBlock (buffer, midi);
    EXPECT_FLOAT_EQ (buffer.getSample (0, 10), 1.0f);
    EXPECT_FLOAT_EQ (buffer.getSample (1, 10), -0.1f);
}

TEST (AudioCallback, MeterKeepsTheDeepestReductionUntilTaken)
{
    VelmoProcessor p;
    setPlain (p, "reduction", 20.0f);
    p.prepareToPlay (48000.0, 512);
    const auto x = harmonicVoiceWithEsses (48000.0, 48000, 8);
    float previous = 0.0f;
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    for (int start = 0; start + 512 <= (int) x.size(); start += 512)
    {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 512; ++i)
                buffer.setSample (c, i, x[(size_t) (start + i)]);
        p.processBlock (buffer, midi);
        // Until the panel takes it, the reading only ever goes down.
        ASSERT_LE (p.grPeakDb.load(), previous) << start;
        previous = p.grPeakDb.load();
    }
    EXPECT_LT (previous, -3.0f);
    EXPECT_GE (previous, -20.0f);
    EXPECT_EQ (p.grPeakDb.exchange (0.0f), previous);

    // Once taken, each reading is the newest blocks' own: after a second of silence the
    // reduction has let go.
    buffer.clear();
    for (int b = 0; b < 94; ++b)
    {
        p.grPeakDb.exchange (0.0f);
        p.processBlock (buffer, midi);
    }
    EXPECT_GT (p.grPeakDb.load(), previous + 3.0f);
}

TEST (AudioCallback, HugeAnnouncedBlockSizesNeitherThrowNorBreakTheNextBlocks)
{
    // The chunk handed to the engine is capped, so preparing for any announced size costs
    // no more memory than a large ordinary block, and the blocks the host then delivers
    // come out exactly as after an ordinary preparation.
    const auto x = harmonicVoiceWithEsses (48000.0, 512 * 40, 11);
    VelmoProcessor reference;
    setPlain (reference, "reduction", 15.0f);
    reference.prepareToPlay (48000.0, 512);
    const auto expected = run (reference, x, 512);

    for (int announced : {1 << 28, 1 << 29, 1 << 30, (1 << 30) + 8, std::numeric_limits<int>::max()})
    {
        VelmoProcessor p;
        setPlain (p, "reduction", 15.0f);
        EXPECT_NO_THROW (p.prepareToPlay (48000.0, announced)) << announced;
        EXPECT_EQ (p.getLatencySamples(), 35) << announced;
        const auto y = run (p, x, 512);
        for (size_t i = 0; i < x.size(); ++i)
            ASSERT_EQ (y[i], expected[i]) << announced << ", sample " << i;
    }
}

TEST (AudioCallback, HqSwitchedWhileBypassedMovesTheDryDelayWithoutAGap)
{
    // Bypassed, the output is the input delayed by the latency. Switching HQ changes that
    // delay by the look-ahead: the output glides from the old delay to the new one over
    // 5 ms (240 samples at 48 kHz) instead of dropping to silence and clicking.
    const int block = 128, fade = 240;
    VelmoProcessor p;
    setPlain (p, "bypass", 1.0f);
    p.prepareToPlay (48000.0, block);

    std::vector<float> x (48000);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = 0.5f * (float) std::sin (2.0 * M_PI * 1000.0 * (double) i / 48000.0);

    const int onAt = 100 * block, offAt = 200 * block;
    std::vector<float> y (x.size());
    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;
    for (int start = 0; start < (int) x.size(); start += block)
    {
        if (start == onAt || start == offAt)
            setPlain (p, "hq", start == onAt ? 1.0f : 0.0f);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < block; ++i)
                buffer.setSample (c, i, x[(size_t) (start + i)]);
        p.processBlock (buffer, midi);
        for (int i = 0; i < block; ++i)
            y[(size_t) (start + i)] = buffer.getSample (0, i);
    }

    auto delayed = [&] (int i, int d) { return i >= d ? (double) x[(size_t) (i - d)] : 0.0; };
    for (int i = 0; i < (int) x.size(); ++i)
    {
        const bool afterOn = i >= onAt && i < offAt;
        const int from = afterOn ? 35 : 179, to = afterOn ? 179 : 35;
        const int since = i - (afterOn ? onAt : offAt);
        double expected = delayed (i, afterOn ? 179 : 35);
        if (i >= onAt && since < fade)
        {
            const double old = (double) (fade - since) / fade;
            expected = delayed (i, to) + (delayed (i, from) - delayed (i, to)) * old;
        }
        ASSERT_NEAR (y[(size_t) i], expected, 1e-6) << "sample " << i;
    }

    // What a listener hears: no step larger than the tone's own steepest one (0.065 per
    // sample) plus the fade's, and no dropout.
    double steepest = 0.0;
    for (size_t i = 36; i < y.size(); ++i)
        steepest = std::max (steepest, (double) std::abs (y[i] - y[i - 1]));
    EXPECT_LT (steepest, 0.075);
}
