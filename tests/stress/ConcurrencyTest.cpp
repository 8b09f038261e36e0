// One processor used from every side at once, as a host and a user do: an audio thread runs
// processBlock without pause while a host thread automates every parameter (HQ included,
// so the latency update fires), another saves and restores the state, and on the message
// thread the panel's timer ticks and its pointer handlers drag, click and wheel the
// controls. The output stays finite throughout; built with ThreadSanitizer this test is
// the one that shows the threads share nothing but atomics.
#include "MessageLoopWait.h"
#include "MouseEvents.h"
#include "PluginProcessor.h"
#include "VelmoFace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

TEST (Concurrency, AudioAutomationStateAndPanelAtOnce)
{
    VelmoProcessor p;
    p.prepareToPlay (48000.0, 512);

    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0}, nonFinite{0}, automations{0}, restores{0};

    std::thread audio (
        [&]
        {
            std::mt19937 rng (1);
            juce::AudioBuffer<float> buffer (2, 512);
            juce::MidiBuffer midi;
            double phase = 0.0;
            while (!stop.load())
            {
                const int n = 1 + (int) (rng() % 512);
                buffer.setSize (2, n, false, false, true);
                for (int i = 0; i < n; ++i)
                {
                    phase += 0.05;
                    const float v = 0.4f * (float) std::sin (phase) + 0.2f * ((float) (rng() % 2001) / 1000.0f - 1.0f);
                    buffer.setSample (0, i, v);
                    buffer.setSample (1, i, -v);
                }
                p.processBlock (buffer, midi);
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < n; ++i)
                        nonFinite += std::isfinite (buffer.getSample (c, i)) ? 0 : 1;
                ++blocks;
            }
        });

    std::thread automation (
        [&]
        {
            std::mt19937 rng (2);
            std::uniform_real_distribution<float> unit (0.0f, 1.0f);
            const auto& params = p.getParameters();
            while (!stop.load())
            {
                for (auto* param : params)
                {
                    param->beginChangeGesture();
                    param->setValueNotifyingHost (unit (rng));
                    param->endChangeGesture();
                }
                ++automations;
                std::this_thread::yield();
            }
        });

    std::thread state (
        [&]
        {
            while (!stop.load())
            {
                juce::MemoryBlock block;
                p.getStateInformation (block);
                p.setStateInformation (block.getData(), (int) block.getSize());
                ++restores;
                std::this_thread::sleep_for (std::chrono::milliseconds (2));
            }
        });

    // The panel on this, the message thread.
    {
        VelmoFace face (p);
        face.setBounds (0, 0, 832, 536);
        std::mt19937 rng (3);
        const auto now = juce::Time::getCurrentTime();
        auto event = [&] (juce::Point<float> at, int clicks)
        { return velmo_test::mouseEventOn (face, at, juce::ModifierKeys::leftButtonModifier, clicks, now); };
        // At least 1.5 s, and until every thread has done enough of its part to have met the
        // others (a busy machine runs them seldom).
        const auto end = juce::Time::getMillisecondCounter() + 1500;
        const auto everyoneHasRun = [&]
        { return blocks.load() > 100 && automations.load() > 10 && restores.load() > 10; };
        while (juce::Time::getMillisecondCounter() < end || !everyoneHasRun())
        {
            const juce::Point<float> at ((float) (rng() % 832), (float) (rng() % 536));
            face.mouseDown (event (at, 1));
            for (int i = 1; i <= 5; ++i)
                face.mouseDrag (event (at.translated (0.0f, -8.0f * (float) i), 1));
            face.mouseUp (event (at.translated (0.0f, -40.0f), 1));
            if (rng() % 4 == 0)
                face.mouseDoubleClick (event (at, 2));
            juce::MouseWheelDetails wheel{};
            wheel.deltaY = (rng() % 2 ? 1.0f : -1.0f) * 0.1f;
            face.mouseWheelMove (event (at, 0), wheel);
            face.timerCallback();
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        }
    }
    stop = true;
    audio.join();
    automation.join();
    state.join();

    EXPECT_EQ (nonFinite.load(), 0);
    EXPECT_GT (blocks.load(), 100);
    EXPECT_GT (automations.load(), 10);
    EXPECT_GT (restores.load(), 10);
    // Once everyone has stopped, the latency reported follows the HQ setting left behind. A
    // change made off the message thread is picked up by the processor's timer, so the loop
    // runs until then.
    const auto expected = [&] { return p.engine->latencySamples (p.readParams().hq); };
    velmo_test::runLoopUntil ([&] { return p.getLatencySamples() == expected(); });
    EXPECT_EQ (p.getLatencySamples(), expected());
}
