// The built VST3 and LV2, loaded by path through JUCE's plug-in hosting the way a host
// loads them, against the processor run in this process.
#include "HostedPlugin.h"
#include "MessageLoopWait.h"
#include "PluginTestHelpers.h"
#include "lv2/Lv2Ports.h"

#include <gtest/gtest.h>

#include <set>

using namespace velmo_test;

namespace
{
class Hosted : public HostedPluginTest
{
protected:
    // LV2 carries parameter changes, both ways, inside the audio calls: a host delivers
    // them with the next block (and JUCE's LV2 hosting passes the plug-in's side on to its
    // parameter objects from a 60 Hz timer, which the tests that read them wait for).
    static void deliver (juce::AudioPluginInstance& instance)
    {
        juce::AudioBuffer<float> buffer (2, 512);
        buffer.clear();
        juce::MidiBuffer midi;
        instance.processBlock (buffer, midi);
        runPostedMessages();
    }

    // Runs blocks until the host has been told the expected latency (or the wait's deadline
    // passes): the plug-in updates it asynchronously and some formats report it from the
    // audio call.
    static int settleLatency (juce::AudioPluginInstance& instance, int expected)
    {
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        runLoopUntil (
            [&]
            {
                if (instance.getLatencySamples() == expected)
                    return true;
                buffer.clear();
                instance.processBlock (buffer, midi);
                return false;
            });
        return instance.getLatencySamples();
    }

    /** Sets a hosted parameter to what our processor's parameter of that name holds at a
        normalised value. VST3 takes the same normalised value; an LV2 host normalises each port
        over the port's own range, and velmo.lv2's ports carry plain values in their units
        (FREQUENCY in hertz). An LV2 host rebuilds the instance in prepareToPlay from the port
        values delivered with audio calls so far, so LV2 settings go in after it. */
    static void setAsTheProcessor (juce::AudioPluginInstance& instance, const char* name, float normalised)
    {
        auto* hosted = byName (instance, name);
        ASSERT_NE (hosted, nullptr) << name;
        if (instance.getPluginDescription().pluginFormatName != "LV2" || hosted == instance.getBypassParameter())
        {
            hosted->setValueNotifyingHost (normalised);
            return;
        }
        for (const auto* param : velmo_params::all)
            if (juce::String (param->name) == name)
            {
                const juce::NormalisableRange<float> range (param->minimum, param->maximum, param->step);
                const float port =
                    velmo_lv2::portValue (*param, range.snapToLegalValue (range.convertFrom0to1 (normalised)));
                const float lo = velmo_lv2::portValue (*param, param->minimum),
                            hi = velmo_lv2::portValue (*param, param->maximum);
                hosted->setValueNotifyingHost ((port - std::min (lo, hi)) / (std::max (lo, hi) - std::min (lo, hi)));
                return;
            }
        FAIL() << "no parameter " << name;
    }
};

// The LV2 build alone, for what only LV2 hosts do.
class HostedLv2 : public Hosted
{
protected:
    juce::String formatToLoad() const override { return "LV2"; }
};

// Settings away from the defaults, as normalised values a host sends.
const std::pair<const char*, float> settings[] = {
    {"Reduction", 0.6f},
    {"Frequency", 0.3f},
    {"Dry/Wet", 0.8f},
    {"Band Split", 1.0f},
    {"Response", 0.0f},
    {"Speed", 0.75f},
    {"HQ", 1.0f},
};
} // namespace

TEST_P (Hosted, ShowsNameParametersAndLatencyAndFollowsHq)
{
    auto instance = load();
    ASSERT_NE (instance, nullptr);
    EXPECT_EQ (instance->getName(), "velmo");

    const juce::StringArray expectedNames{"Reduction",
                                          "Frequency",
                                          "Dry/Wet",
                                          "Band Split",
                                          "Listen",
                                          "Listen Type",
                                          "Response",
                                          "Speed",
                                          "HQ",
                                          "Bypass"};
    juce::StringArray names;
    for (auto* param : instance->getParameters())
        names.add (param->getName (100));
    if (juce::String (GetParam()) == "VST3")
    {
        EXPECT_EQ (names, expectedNames) << names.joinIntoString (", ");
        // VST3 asks the plug-in for its texts.
        auto* freq = byName (*instance, "Frequency");
        ASSERT_NE (freq, nullptr);
        EXPECT_EQ (freq->getText (0.4672f, 100), "5.40 kHz");
    }
    else
    {
        // LV2 has no parameter order and the host adds a bypass control of its own.
        for (const auto& name : expectedNames)
            EXPECT_TRUE (names.contains (name)) << name;
        for (const auto& name : names)
            EXPECT_TRUE (expectedNames.contains (name)) << name;
        EXPECT_LE (names.size(), 11);
    }

    instance->setPlayConfigDetails (2, 2, 48000.0, 512);
    instance->prepareToPlay (48000.0, 512);
    EXPECT_EQ (settleLatency (*instance, 35), 35);

    auto* hq = byName (*instance, "HQ");
    ASSERT_NE (hq, nullptr);
    hq->setValueNotifyingHost (1.0f);
    EXPECT_EQ (settleLatency (*instance, 179), 179);
    hq->setValueNotifyingHost (0.0f);
    EXPECT_EQ (settleLatency (*instance, 35), 35);
    instance->releaseResources();
}

TEST_P (Hosted, RestoresASavedState)
{
    juce::MemoryBlock state;
    {
        auto first = load();
        ASSERT_NE (first, nullptr);
        first->setPlayConfigDetails (2, 2, 48000.0, 512);
        first->prepareToPlay (48000.0, 512);
        for (const auto& [name, value] : settings)
        {
            auto* param = byName (*first, name);
            ASSERT_NE (param, nullptr) << name;
            param->setValueNotifyingHost (value);
        }
        deliver (*first);
        first->getStateInformation (state);
        first->releaseResources();
    }
    ASSERT_GT (state.getSize(), 0u);

    auto second = load();
    ASSERT_NE (second, nullptr);
    second->setPlayConfigDetails (2, 2, 48000.0, 512);
    second->prepareToPlay (48000.0, 512);
    second->setStateInformation (state.getData(), (int) state.getSize());
    deliver (*second);
    runLoopUntil (
        [&]
        {
            for (const auto& [name, value] : settings)
                if (std::abs (byName (*second, name)->getValue() - value) > 1e-4f)
                    return false;
            return true;
        });
    for (const auto& [name, value] : settings)
        EXPECT_NEAR (byName (*second, name)->getValue(), value, 1e-4f) << name;
    EXPECT_NEAR (byName (*second, "Listen")->getValue(), 1.0f, 1e-6f) << "untouched parameters keep their defaults";
}

TEST_P (Hosted, OutputMatchesTheProcessorInThisProcess)
{
    auto instance = load();
    ASSERT_NE (instance, nullptr);
    VelmoProcessor local;
    for (const auto& [name, value] : settings)
    {
        auto* own = byName (local, name);
        ASSERT_NE (own, nullptr) << name;
        own->setValueNotifyingHost (value);
    }

    // Let the hosted copy take its settings in, then start both afresh.
    instance->setPlayConfigDetails (2, 2, 48000.0, 512);
    instance->prepareToPlay (48000.0, 512);
    for (const auto& [name, value] : settings)
        setAsTheProcessor (*instance, name, value);
    deliver (*instance);
    EXPECT_EQ (settleLatency (*instance, 179), 179);
    instance->releaseResources();
    instance->prepareToPlay (48000.0, 512);
    local.prepareToPlay (48000.0, 512);
    runPostedMessages();
    EXPECT_EQ (local.getLatencySamples(), 179);

    const auto x = harmonicVoiceWithEsses (48000.0, 512 * 60, 21);
    juce::AudioBuffer<float> a (2, 512), b (2, 512);
    juce::MidiBuffer midi;
    double worst = 0.0, energy = 0.0, removed = 0.0;
    for (int start = 0; start + 512 <= (int) x.size(); start += 512)
    {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 512; ++i)
            {
                a.setSample (c, i, x[(size_t) (start + i)] * (c == 0 ? 1.0f : 0.5f));
                b.setSample (c, i, x[(size_t) (start + i)] * (c == 0 ? 1.0f : 0.5f));
            }
        instance->processBlock (a, midi);
        local.processBlock (b, midi);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 512; ++i)
            {
                worst = std::max (worst, (double) std::abs (a.getSample (c, i) - b.getSample (c, i)));
                energy += (double) b.getSample (c, i) * b.getSample (c, i);
                const int src = start + i - 179;
                if (src >= 0)
                    removed += std::abs ((double) b.getSample (c, i) - x[(size_t) src] * (c == 0 ? 1.0 : 0.5));
            }
    }
    EXPECT_GT (energy, 1.0);
    EXPECT_GT (removed, 1.0) << "the comparison would be empty if neither copy touched the audio";
    EXPECT_LT (worst, 1e-6);
    instance->releaseResources();
}

namespace
{
/** The plug-in's own bypass control as the host lists it: in VST3 and in LV2 (its
    lv2:enabled port) it is the host's bypass too, one control. */
juce::AudioProcessorParameter* pluginBypass (juce::AudioPluginInstance& instance)
{
    return instance.getBypassParameter();
}
} // namespace

// The plug-in's bypass control (its power switch, as the host lists it) and the host's own
// bypass each give the dry input delayed by the reported latency, once the crossfade is over.
TEST_P (Hosted, BypassByThePluginsControlOrTheHostGivesTheLatencyMatchedDrySignal)
{
    for (const bool useHostBypass : {false, true})
    {
        SCOPED_TRACE (useHostBypass ? "host's bypass" : "plug-in's bypass control");
        auto instance = load();
        ASSERT_NE (instance, nullptr);
        auto* bypass = useHostBypass ? instance->getBypassParameter() : pluginBypass (*instance);
        ASSERT_NE (bypass, nullptr);
        instance->setPlayConfigDetails (2, 2, 48000.0, 512);
        instance->prepareToPlay (48000.0, 512);
        byName (*instance, "Reduction")->setValueNotifyingHost (1.0f);
        ASSERT_EQ (settleLatency (*instance, 35), 35);

        const int blocks = 12, latency = 35;
        const auto x = velmo_test::steadyHiss (512 * blocks, 7);
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        double processedFromDry = 0.0, bypassedFromDry = 0.0;
        for (int b = 0; b < blocks; ++b)
        {
            if (b == 6)
                bypass->setValueNotifyingHost (1.0f);
            for (int c = 0; c < 2; ++c)
                buffer.copyFrom (c, 0, x.data() + b * 512, 512);
            instance->processBlock (buffer, midi);
            auto& worst = b < 6 ? processedFromDry : bypassedFromDry;
            // Block 6 delivers the change and the next two hold the 960-sample crossfade.
            if ((b >= 2 && b < 6) || b >= 9)
                for (int i = 0; i < 512; ++i)
                    worst = std::max (
                        worst, (double) std::abs (buffer.getSample (0, i) - x[(size_t) (b * 512 + i - latency)]));
        }
        EXPECT_GT (processedFromDry, 1e-2) << "the plug-in must be changing the signal before";
        EXPECT_LT (bypassedFromDry, 1e-6);
        instance->releaseResources();
    }
}

INSTANTIATE_TEST_SUITE_P (Formats, Hosted, ::testing::Values ("VST3", "LV2"), formatTestName);

// LV2 hosts: after a state restore the host takes every port value back from the state, so
// every control it shows is told its value, changed or not.
TEST_F (HostedLv2, RestoringAStateSendsEveryValueToTheHost)
{
    auto instance = load();
    ASSERT_NE (instance, nullptr);
    instance->setPlayConfigDetails (2, 2, 48000.0, 512);
    instance->prepareToPlay (48000.0, 512);
    byName (*instance, "Dry/Wet")->setValueNotifyingHost (0.25f);
    deliver (*instance);
    juce::MemoryBlock state;
    instance->getStateInformation (state);

    struct Counter : juce::AudioProcessorParameter::Listener
    {
        void parameterValueChanged (int index, float) override { heard.insert (index); }
        void parameterGestureChanged (int, bool) override {}
        std::set<int> heard;
    } counter;
    std::vector<juce::AudioProcessorParameter*> properties;
    for (auto* param : instance->getParameters())
        if (param != instance->getBypassParameter()) // the lv2:enabled port
            properties.push_back (param);
    ASSERT_EQ (properties.size(), 9u);
    for (auto* param : properties)
        param->addListener (&counter);

    instance->setStateInformation (state.getData(), (int) state.getSize()); // nothing changes
    deliver (*instance);
    runLoopUntil ([&] { return counter.heard.size() == properties.size(); });
    for (auto* param : properties)
    {
        EXPECT_EQ (counter.heard.count (param->getParameterIndex()), 1u) << param->getName (100);
        param->removeListener (&counter);
    }
    EXPECT_NEAR (byName (*instance, "Dry/Wet")->getValue(), 0.25f, 1e-6f);
    instance->releaseResources();
}

// The LV2 build is stereo only (see the README); a host puts a mono track through its first
// channel, the second silent or a copy. Each channel is de-essed on its own, so the first
// comes out as the processor in this process gives it with a mono layout.
TEST_F (HostedLv2, MonoTrackIsDeEssedOnItsOneChannel)
{
    const auto x = harmonicVoiceWithEsses (48000.0, 512 * 60, 9);
    VelmoProcessor mono;
    ASSERT_TRUE (mono.setBusesLayout ({{juce::AudioChannelSet::mono()}, {juce::AudioChannelSet::mono()}}));
    setPlain (mono, "reduction", 12.0f);
    mono.prepareToPlay (48000.0, 512);
    const auto expected = run (mono, x, 512, 1);

    for (const bool copyToSecond : {false, true})
    {
        SCOPED_TRACE (copyToSecond ? "copied to both inputs" : "second input silent");
        auto instance = load();
        ASSERT_NE (instance, nullptr);
        instance->setPlayConfigDetails (2, 2, 48000.0, 512);
        instance->prepareToPlay (48000.0, 512);
        byName (*instance, "Reduction")->setValueNotifyingHost (12.0f / 20.0f); // plain 12 of 0..20
        deliver (*instance);
        instance->releaseResources();
        instance->prepareToPlay (48000.0, 512);

        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        double worst = 0.0, removed = 0.0;
        for (int start = 0; start + 512 <= (int) x.size(); start += 512)
        {
            buffer.copyFrom (0, 0, x.data() + start, 512);
            if (copyToSecond)
                buffer.copyFrom (1, 0, x.data() + start, 512);
            else
                buffer.clear (1, 0, 512);
            instance->processBlock (buffer, midi);
            for (int i = 0; i < 512; ++i)
            {
                const auto out = buffer.getSample (0, i);
                worst = std::max (worst, (double) std::abs (out - expected[(size_t) (start + i)]));
                if (start + i >= 35)
                    removed += std::abs (out - x[(size_t) (start + i - 35)]);
            }
        }
        EXPECT_LT (worst, 1e-6);
        EXPECT_GT (removed, 1.0) << "the track must actually be de-essed";
        instance->releaseResources();
    }
}
