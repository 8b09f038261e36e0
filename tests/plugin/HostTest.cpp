// The built VST3 and LV2, loaded by path through JUCE's plug-in hosting the way a host
// loads them, against the processor run in this process.
#include "HostedPlugin.h"
#include "PluginTestHelpers.h"

#include <gtest/gtest.h>

using namespace velmo_test;

namespace
{
void pump (int ms)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (ms);
}

class Hosted : public HostedPluginTest
{
protected:
    // Runs blocks until the host has been told the expected latency (or a few seconds pass):
    // the plug-in updates it asynchronously and some formats report it from the audio call.
    // LV2 carries parameter changes, both ways, inside the audio calls: a host delivers
    // them with the next block.
    static void deliver (juce::AudioPluginInstance& instance)
    {
        juce::AudioBuffer<float> buffer (2, 512);
        buffer.clear();
        juce::MidiBuffer midi;
        instance.processBlock (buffer, midi);
        pump (20);
    }

    static int settleLatency (juce::AudioPluginInstance& instance, int expected)
    {
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        for (int i = 0; i < 200 && instance.getLatencySamples() != expected; ++i)
        {
            buffer.clear();
            instance.processBlock (buffer, midi);
            pump (10);
        }
        return instance.getLatencySamples();
    }
};

// Settings away from the defaults, as normalised values a host sends.
const std::pair<const char*, float> settings[] = {
    { "Reduction", 0.6f },
    { "Frequency", 0.3f },
    { "Dry/Wet", 0.8f },
    { "Band Split", 1.0f },
    { "Response", 0.0f },
    { "Speed", 0.75f },
    { "HQ", 1.0f },
};
} // namespace

TEST_P (Hosted, ShowsNameParametersAndLatencyAndFollowsHq)
{
    auto instance = load();
    ASSERT_NE (instance, nullptr);
    EXPECT_EQ (instance->getName(), "velmo");

    const juce::StringArray expectedNames { "Reduction", "Frequency", "Dry/Wet", "Band Split", "Listen", "Listen Type", "Response", "Speed", "HQ", "Bypass" };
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
        auto* hosted = byName (*instance, name);
        auto* own = byName (local, name);
        ASSERT_NE (hosted, nullptr) << name;
        ASSERT_NE (own, nullptr) << name;
        hosted->setValueNotifyingHost (value);
        own->setValueNotifyingHost (value);
    }

    // Let the hosted copy take its settings in, then start both afresh.
    instance->setPlayConfigDetails (2, 2, 48000.0, 512);
    instance->prepareToPlay (48000.0, 512);
    deliver (*instance);
    EXPECT_EQ (settleLatency (*instance, 179), 179);
    instance->releaseResources();
    instance->prepareToPlay (48000.0, 512);
    local.prepareToPlay (48000.0, 512);
    pump (50);
    EXPECT_EQ (local.getLatencySamples(), 179);

    const auto x = voiceWithEsses (48000.0, 512 * 60, 21);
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

INSTANTIATE_TEST_SUITE_P (Formats, Hosted, ::testing::Values ("VST3", "LV2"), formatTestName);
