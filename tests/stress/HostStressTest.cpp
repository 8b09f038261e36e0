// The built VST3 and LV2 under a long, unkind session, hosted the way a host hosts them:
// several instances at once, every sample rate from 8 kHz to 384 kHz with new block sizes
// and releaseResources between, thousands of blocks of random sizes from 1 to 8192 samples
// with random automation on every block, the state saved and restored mid-stream, and the
// editor opened and closed while an audio thread runs. Every output sample must be finite,
// the latency must follow HQ at every rate, and every restored state must equal the saved.
#include "PluginProcessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace
{
void pump (int ms)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (ms);
}

class HostStress : public ::testing::TestWithParam<const char*>
{
protected:
    void SetUp() override
    {
        manager.addDefaultFormats();
        const juce::String formatName = GetParam();
        for (auto* f : manager.getFormats())
            if (f->getName() == formatName)
                format = f;
        ASSERT_NE (format, nullptr) << "this JUCE build cannot host " << formatName;

        juce::OwnedArray<juce::PluginDescription> found;
        if (formatName == "VST3")
        {
            const auto bundle = juce::File (VELMO_VST3_BINARY).getParentDirectory().getParentDirectory().getParentDirectory();
            format->findAllTypesForFile (found, bundle.getFullPathName());
        }
        else
        {
            const auto bundle = juce::File (VELMO_LV2_BUNDLE);
            format->searchPathsForPlugins (juce::FileSearchPath (bundle.getParentDirectory().getFullPathName()), false);
            format->findAllTypesForFile (found, VELMO_LV2_URI);
        }
        ASSERT_EQ (found.size(), 1);
        description = *found[0];
    }

    std::unique_ptr<juce::AudioPluginInstance> load()
    {
        juce::String error;
        auto instance = manager.createPluginInstance (description, 48000.0, 512, error);
        EXPECT_NE (instance, nullptr) << error.toStdString();
        return instance;
    }

    static juce::AudioProcessorParameter* byName (juce::AudioProcessor& p, const juce::String& name)
    {
        for (auto* param : p.getParameters())
            if (param->getName (100) == name)
                return param;
        return nullptr;
    }

    juce::AudioPluginFormatManager manager;
    juce::AudioPluginFormat* format = nullptr;
    juce::PluginDescription description;
};

/** Fills a block with a voice-like tone and bright noise bursts, at a level that varies. */
void fill (juce::AudioBuffer<float>& buffer, int numSamples, std::mt19937& rng, double& phase)
{
    std::uniform_real_distribution<float> noise (-1.0f, 1.0f);
    const float level = std::uniform_real_distribution<float> (0.0f, 1.5f) (rng);
    const bool ess = (rng() & 3) == 0;
    for (int i = 0; i < numSamples; ++i)
    {
        phase += 0.02;
        const float v = level * (0.3f * (float) std::sin (phase) + (ess ? 0.4f * noise (rng) : 0.0f));
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            buffer.setSample (c, i, v);
    }
}

/** Counts the samples of a block that are not finite. */
int nonFinite (const juce::AudioBuffer<float>& buffer, int numSamples)
{
    int count = 0;
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = 0; i < numSamples; ++i)
            count += std::isfinite (buffer.getSample (c, i)) ? 0 : 1;
    return count;
}

/** Block sizes spread evenly over the octaves from 1 to 8192, capped at the prepared size. */
int randomBlockSize (std::mt19937& rng, int maxBlock)
{
    const double octaves = std::uniform_real_distribution<double> (0.0, 13.0) (rng);
    return std::clamp ((int) std::pow (2.0, octaves), 1, maxBlock);
}

std::string formatName (const ::testing::TestParamInfo<const char*>& param)
{
    return param.param;
}
} // namespace

TEST_P (HostStress, ManyInstancesEverySampleRateRandomBlocksAutomationAndStateRestores)
{
    constexpr int numInstances = 3;
    std::vector<std::unique_ptr<juce::AudioPluginInstance>> instances;
    for (int i = 0; i < numInstances; ++i)
    {
        instances.push_back (load());
        ASSERT_NE (instances.back(), nullptr);
    }
    std::mt19937 rng (20261212);
    const double rates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000};
    constexpr int blocksPerRate = 200;
    juce::AudioBuffer<float> buffer (2, 8192);
    juce::MidiBuffer midi;
    double phase = 0.0;
    int blocksRun = 0, restores = 0;

    for (const double rate : rates)
    {
        SCOPED_TRACE (rate);
        // A new configuration for every instance: each its own block size.
        int maxBlock[numInstances];
        for (int k = 0; k < numInstances; ++k)
        {
            auto& p = *instances[(size_t) k];
            p.releaseResources();
            maxBlock[k] = 1 + (int) (rng() % 8192);
            p.setPlayConfigDetails (2, 2, rate, maxBlock[k]);
            p.prepareToPlay (rate, maxBlock[k]);
        }

        for (int b = 0; b < blocksPerRate; ++b)
        {
            for (int k = 0; k < numInstances; ++k)
            {
                auto& p = *instances[(size_t) k];
                // Automation: a few parameters move before every block.
                const auto& params = p.getParameters();
                for (int m = 1 + (int) (rng() % 3); m > 0; --m)
                    params[(int) (rng() % (unsigned) params.size())]->setValueNotifyingHost (std::uniform_real_distribution<float> (0.0f, 1.0f) (rng));

                const int n = randomBlockSize (rng, maxBlock[k]);
                buffer.setSize (2, n, false, false, true);
                fill (buffer, n, rng, phase);
                p.processBlock (buffer, midi);
                ASSERT_EQ (nonFinite (buffer, n), 0) << "instance " << k << ", block " << b << " of " << n;
                ++blocksRun;
            }

            // Mid-stream, one instance's state goes into another: saving the other then gives
            // the same state, and the same parameter values.
            if (b % 20 == 10)
            {
                const int src = (int) (rng() % numInstances), dst = (src + 1 + (int) (rng() % (numInstances - 1))) % numInstances;
                auto& from = *instances[(size_t) src];
                auto& to = *instances[(size_t) dst];
                juce::MemoryBlock saved, before, again;
                from.getStateInformation (saved);
                to.getStateInformation (before);
                ASSERT_GT (saved.getSize(), 0u);
                to.setStateInformation (saved.getData(), (int) saved.getSize());
                buffer.setSize (2, 1, false, false, true);
                buffer.clear();
                to.processBlock (buffer, midi); // LV2 hosts deliver restored values with a block
                pump (5);
                to.getStateInformation (again);
                EXPECT_TRUE (saved == again) << "restored state differs from the saved one" << (saved == before ? " (they were the same before)" : "");
                ++restores;
            }
            if (b % 8 == 0)
                pump (1);
        }

        // The latency follows HQ at this rate, as the processor in this process reports it.
        VelmoProcessor local;
        local.prepareToPlay (rate, 512);
        for (const bool hq : {true, false})
        {
            auto& p = *instances[0];
            byName (p, "HQ")->setValueNotifyingHost (hq ? 1.0f : 0.0f);
            const int expected = local.engine->latencySamples (hq);
            for (int i = 0; i < 200 && p.getLatencySamples() != expected; ++i)
            {
                buffer.setSize (2, std::min (64, maxBlock[0]), false, false, true);
                buffer.clear();
                p.processBlock (buffer, midi);
                pump (5);
            }
            EXPECT_EQ (p.getLatencySamples(), expected) << "hq " << hq;
        }
    }
    for (auto& p : instances)
        p->releaseResources();
    EXPECT_GE (blocksRun, 7000);
    EXPECT_GT (restores, 20);
}

TEST_P (HostStress, EditorOpensAndClosesWhileAudioRuns)
{
    // JUCE 7.0.5's LV2 host ends the process with an X error (BadAtom from ChangeProperty)
    // when it makes the LV2 editor outside a window on the desktop, whatever the plug-in.
    if (juce::String (GetParam()) == "LV2")
        GTEST_SKIP() << "the LV2 editor is not hosted off-screen by this JUCE";
    auto instance = load();
    ASSERT_NE (instance, nullptr);
    instance->setPlayConfigDetails (2, 2, 48000.0, 1024);
    instance->prepareToPlay (48000.0, 1024);

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, blocks{0};
    std::thread audio ([&]
                       {
        std::mt19937 rng (7);
        juce::AudioBuffer<float> buffer (2, 1024);
        juce::MidiBuffer midi;
        double phase = 0.0;
        while (!stop.load())
        {
            const int n = randomBlockSize (rng, 1024);
            buffer.setSize (2, n, false, false, true);
            fill (buffer, n, rng, phase);
            instance->processBlock (buffer, midi);
            bad += nonFinite (buffer, n);
            ++blocks;
        } });

    std::mt19937 rng (11);
    for (int round = 0; round < 6; ++round)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (instance->createEditorIfNeeded());
        ASSERT_NE (editor, nullptr);
        editor->setSize (editor->getWidth(), editor->getHeight());
        for (int i = 0; i < 10; ++i)
        {
            // The host automates while the panel is open.
            auto* param = instance->getParameters()[(int) (rng() % (unsigned) instance->getParameters().size())];
            param->setValueNotifyingHost (std::uniform_real_distribution<float> (0.0f, 1.0f) (rng));
            pump (15);
        }
        editor.reset();
        pump (10);
    }
    stop = true;
    audio.join();
    instance->releaseResources();
    EXPECT_EQ (bad.load(), 0);
    EXPECT_GT (blocks.load(), 50);
}

INSTANTIATE_TEST_SUITE_P (Formats, HostStress, ::testing::Values ("VST3", "LV2"), formatName);
