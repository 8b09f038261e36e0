// The built VST3 and LV2 under a long, unkind session, hosted the way a host hosts them:
// several instances at once, every sample rate from 8 kHz to 384 kHz with new block sizes
// and releaseResources between, thousands of blocks of random sizes from 1 to 8192 samples
// with random automation on every block, the state saved and restored mid-stream, and the
// editors of several instances on the desktop at once, opened and closed while an audio
// thread runs. Every output sample must be finite, the latency must follow HQ at every rate,
// every restored state must equal the saved, and every editor must show the panel.
#include "HostX11.h"
#include "HostedPlugin.h"
#include "MessageLoopWait.h"
#include "PluginProcessor.h"
#include "VelmoEditor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace
{
// One turn of the host's event loop.
void pump (int ms)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (ms);
    dispatchQueuedXEvents();
}

class HostStress : public velmo_test::HostedPluginTest
{
};

/** Runs a loop on a thread of its own until it goes out of scope, however the test ends. */
class AudioThread
{
public:
    explicit AudioThread (std::function<void (const std::atomic<bool>& stop)> body)
        : thread ([this, loop = std::move (body)] { loop (stop); })
    {
    }
    ~AudioThread()
    {
        stop = true;
        thread.join();
    }

private:
    std::atomic<bool> stop{false};
    std::thread thread;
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
    const double rates[] = {
        8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000};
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
                    params[(int) (rng() % (unsigned) params.size())]->setValueNotifyingHost (
                        std::uniform_real_distribution<float> (0.0f, 1.0f) (rng));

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
                const int src = (int) (rng() % numInstances),
                          dst = (src + 1 + (int) (rng() % (numInstances - 1))) % numInstances;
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
                velmo_test::runLoopUntil (
                    [&]
                    {
                        dispatchQueuedXEvents();
                        again.reset();
                        to.getStateInformation (again);
                        return again == saved;
                    });
                EXPECT_TRUE (saved == again) << "restored state differs from the saved one"
                                             << (saved == before ? " (they were the same before)" : "");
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
            velmo_test::runLoopUntil (
                [&]
                {
                    if (p.getLatencySamples() == expected)
                        return true;
                    dispatchQueuedXEvents();
                    buffer.setSize (2, std::min (64, maxBlock[0]), false, false, true);
                    buffer.clear();
                    p.processBlock (buffer, midi);
                    return false;
                });
            EXPECT_EQ (p.getLatencySamples(), expected) << "hq " << hq;
        }
    }
    for (auto& p : instances)
        p->releaseResources();
    EXPECT_GE (blocksRun, 7000);
    EXPECT_GT (restores, 20);
}

TEST_P (HostStress, EditorsOpenAndCloseWhileAudioRuns)
{
    // Several instances, their editors open at the same time on the desktop (as a host shows
    // them: that is when a VST3 view is attached), opened and closed round after round while
    // one audio thread runs every instance and the host automates.
    constexpr int numInstances = 3, rounds = 4;
    std::vector<std::unique_ptr<juce::AudioPluginInstance>> instances;
    for (int i = 0; i < numInstances; ++i)
    {
        instances.push_back (load());
        ASSERT_NE (instances.back(), nullptr);
        instances.back()->setPlayConfigDetails (2, 2, 48000.0, 1024);
        instances.back()->prepareToPlay (48000.0, 1024);
    }

    // The size the panel opens at here: the zoom a new instance starts with, fitted to this
    // display.
    const auto expectedSize = VelmoEditor::startupSize (VelmoProcessor::clampUiScale (VelmoProcessor::recallUiScale()),
                                                        VelmoEditor::displayUserArea());

    // Editors go to the top-left, bottom-right and top-right corners of the display, so each
    // keeps a part of its own on screen when the next opens.
    const auto area = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea;
    const juce::Point<int> corner[numInstances] = {
        area.getTopLeft(), area.getBottomRight() - expectedSize, {area.getRight() - expectedSize.x, area.getY()}};
    constexpr int minPanelColours = 100;

    std::atomic<int> bad[numInstances]{}, blocks[numInstances]{};
    {
        AudioThread audio (
            [&] (const std::atomic<bool>& stop)
            {
                std::mt19937 rng (7);
                juce::AudioBuffer<float> buffer (2, 1024);
                juce::MidiBuffer midi;
                double phase = 0.0;
                while (!stop.load())
                    for (int k = 0; k < numInstances; ++k)
                    {
                        const int n = randomBlockSize (rng, 1024);
                        buffer.setSize (2, n, false, false, true);
                        fill (buffer, n, rng, phase);
                        instances[(size_t) k]->processBlock (buffer, midi);
                        bad[k] += nonFinite (buffer, n);
                        ++blocks[k];
                    }
            });

        const auto states = [&]
        {
            std::vector<juce::MemoryBlock> saved ((size_t) numInstances);
            for (int k = 0; k < numInstances; ++k)
                instances[(size_t) k]->getStateInformation (saved[(size_t) k]);
            return saved;
        };
        const auto expectSameStates = [&] (const std::vector<juce::MemoryBlock>& expected, const char* what)
        {
            const auto now = states();
            for (int k = 0; k < numInstances; ++k)
                EXPECT_TRUE (now[(size_t) k] == expected[(size_t) k])
                    << what << " changed the state of instance " << k << ":\n"
                    << now[(size_t) k].toString() << "\nwas\n"
                    << expected[(size_t) k].toString();
        };

        std::mt19937 rng (11);
        for (int round = 0; round < rounds; ++round)
        {
            SCOPED_TRACE (round);
            const auto beforeOpening = states();
            std::vector<std::unique_ptr<juce::AudioProcessorEditor>> editors;
            for (int k = 0; k < numInstances; ++k)
            {
                auto& p = *instances[(size_t) k];
                editors.emplace_back (p.createEditorIfNeeded());
                auto* editor = editors.back().get();
                ASSERT_NE (editor, nullptr);
                EXPECT_EQ (p.getActiveEditor(), editor);
                EXPECT_EQ (editor->getWidth(), expectedSize.x) << "instance " << k;
                EXPECT_EQ (editor->getHeight(), expectedSize.y) << "instance " << k;

                // On the desktop, in a corner of its own, as a host shows it.
                editor->setTopLeftPosition (corner[k]);
                editor->addToDesktop (juce::ComponentPeer::windowHasTitleBar);
                editor->setVisible (true);
                ASSERT_TRUE (editor->isShowing()) << "instance " << k;

                // The plug-in's panel shows in the part of the editor no earlier one covers: the
                // host alone would show its frame's one colour there.
                juce::RectangleList<int> uncovered (editor->getScreenBounds());
                for (int j = 0; j < k; ++j)
                    uncovered.subtract (editors[(size_t) j]->getScreenBounds());
                juce::Rectangle<int> own;
                for (const auto& r : uncovered)
                    if (r.getWidth() * r.getHeight() > own.getWidth() * own.getHeight())
                        own = r;
                int colours = 0;
                velmo_test::runLoopUntil (
                    [&]
                    {
                        dispatchQueuedXEvents();
                        colours = distinctColoursOnScreen (own.getX(), own.getY(), own.getWidth(), own.getHeight());
                        return colours >= minPanelColours;
                    });
                EXPECT_GE (colours, minPanelColours)
                    << "instance " << k << ": the panel does not show in " << own.toString();
                EXPECT_EQ (editor->getWidth(), expectedSize.x) << "instance " << k;
                EXPECT_EQ (editor->getHeight(), expectedSize.y) << "instance " << k;
            }

            expectSameStates (beforeOpening, "opening the editors");

            // The host automates every instance while the panels are open.
            for (int i = 0; i < 10; ++i)
            {
                for (auto& p : instances)
                {
                    auto* param = p->getParameters()[(int) (rng() % (unsigned) p->getParameters().size())];
                    param->setValueNotifyingHost (std::uniform_real_distribution<float> (0.0f, 1.0f) (rng));
                }
                pump (15);
            }
            // A host delivers automation with an instance's next block: the state to compare
            // with is the one after every instance has run a block since the last change.
            int blocksSoFar[numInstances];
            for (int k = 0; k < numInstances; ++k)
                blocksSoFar[k] = blocks[k].load();
            velmo_test::runLoopUntil (
                [&]
                {
                    dispatchQueuedXEvents();
                    for (int k = 0; k < numInstances; ++k)
                        if (blocks[k].load() < blocksSoFar[k] + 2)
                            return false;
                    return true;
                });

            // Closing the editors, in another order than they opened.
            const auto beforeClosing = states();
            for (int k = numInstances; --k >= 0;)
            {
                editors[(size_t) k].reset();
                EXPECT_EQ (instances[(size_t) k]->getActiveEditor(), nullptr);
            }
            pump (20);
            expectSameStates (beforeClosing, "closing the editors");
        }
        // Audio ran all along: every instance has run blocks while panels came and went (the
        // count is waited for, as a busy machine runs the audio thread seldom).
        velmo_test::runLoopUntil (
            [&]
            {
                for (int k = 0; k < numInstances; ++k)
                    if (blocks[k].load() <= 50)
                        return false;
                return true;
            });
    }
    for (int k = 0; k < numInstances; ++k)
    {
        instances[(size_t) k]->releaseResources();
        EXPECT_EQ (bad[k].load(), 0) << "instance " << k;
        EXPECT_GT (blocks[k].load(), 50) << "instance " << k;
    }
}

INSTANTIATE_TEST_SUITE_P (Formats, HostStress, ::testing::Values ("VST3", "LV2"), velmo_test::formatTestName);
