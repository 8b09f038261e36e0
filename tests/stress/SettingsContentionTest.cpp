// The per-user settings file shared by every instance of every host a user runs: threads of
// this process and a second process write different zooms as fast as they can while other
// threads read. Every read must find a complete file holding one of the written zooms.
#include "PluginProcessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
bool isWritten (double zoom, const std::vector<float>& written)
{
    for (const float w : written)
        if (std::abs (zoom - (double) w) < 1e-4)
            return true;
    return false;
}

std::string readWhole (const juce::File& file)
{
    std::ifstream in (file.getFullPathName().toStdString(), std::ios::binary);
    return std::string ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
}
} // namespace

TEST (SettingsContention, ReadersSeeOnlyCompleteFilesWhileThreadsAndAnotherProcessWrite)
{
    const auto file = VelmoProcessor::settingsFile();
    ASSERT_TRUE (VelmoProcessor::rememberUiScale (1.0f));
    // Threads write the first pairs, the second process the last one.
    const std::vector<std::pair<float, float>> pairs = {{0.8f, 1.2f}, {1.3f, 1.4f}, {1.6f, 1.7f}, {0.75f, 1.95f}};
    std::vector<float> written{1.0f};
    for (const auto& [a, b] : pairs)
        written.insert (written.end(), {a, b});

    const auto duration = std::chrono::milliseconds (1500);
    const pid_t child = fork();
    ASSERT_GE (child, 0);
    if (child == 0)
    {
        const auto end = std::chrono::steady_clock::now() + duration;
        bool ok = true;
        for (int i = 0; std::chrono::steady_clock::now() < end; ++i)
            ok = VelmoProcessor::rememberUiScale (i % 2 ? pairs.back().first : pairs.back().second) && ok;
        _exit (ok ? 0 : 1);
    }

    std::atomic<bool> stop{false};
    std::atomic<int> failedWrites{0}, writes{0}, reads{0}, badReads{0};
    std::vector<std::thread> threads;
    for (size_t w = 0; w + 1 < pairs.size(); ++w)
        threads.emplace_back (
            [&, w]
            {
                for (int i = 0; !stop.load(); ++i)
                {
                    if (!VelmoProcessor::rememberUiScale (i % 2 ? pairs[w].first : pairs[w].second))
                        ++failedWrites;
                    ++writes;
                }
            });
    juce::String example;
    std::mutex exampleLock;
    for (int r = 0; r < 3; ++r)
        threads.emplace_back (
            [&, r]
            {
                while (!stop.load())
                {
                    bool good;
                    juce::String seen;
                    if (r == 0)
                    {
                        // As the processor reads it.
                        const float zoom = VelmoProcessor::recallUiScale();
                        good = isWritten (zoom, written);
                        seen = juce::String (zoom);
                    }
                    else
                    {
                        // The bytes themselves: a complete document of ours.
                        const auto text = readWhole (file);
                        const auto xml = juce::parseXMLIfTagMatches (text, "velmoSettings");
                        good = xml != nullptr && xml->hasAttribute ("uiScale")
                               && isWritten (xml->getDoubleAttribute ("uiScale"), written);
                        seen = text;
                    }
                    if (!good)
                    {
                        ++badReads;
                        const std::lock_guard<std::mutex> hold (exampleLock);
                        example = seen;
                    }
                    ++reads;
                }
            });

    // At least the child's time, and until the readers and writers have done enough to have
    // met (a busy machine runs them seldom).
    std::this_thread::sleep_for (duration);
    while (reads.load() <= 100 || writes.load() <= 100)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    stop = true;
    for (auto& t : threads)
        t.join();
    int status = 0;
    ASSERT_EQ (waitpid (child, &status, 0), child);
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "the second process failed to write";

    EXPECT_EQ (badReads.load(), 0) << "for example: " << example;
    EXPECT_EQ (failedWrites.load(), 0);
    EXPECT_GT (reads.load(), 100);
    EXPECT_GT (writes.load(), 100);
    EXPECT_TRUE (isWritten (VelmoProcessor::recallUiScale(), written));
    // No temporary file is left beside it.
    EXPECT_EQ (file.getParentDirectory().getNumberOfChildFiles (juce::File::findFiles), 1);
}
