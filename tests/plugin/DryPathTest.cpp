// The latency-matched dry path and its bypass crossfade, alone: with a ramp as input
// (sample i holds i) every delayed read shows the delay it was made with.
#include "DryPath.h"

#include <gtest/gtest.h>
#include <limits>
#include <vector>

using velmo_plugin::DryPath;

namespace
{
// 1 kHz keeps the numbers small: a 5 ms delay fade is 5 samples, the 20 ms ramp 20.
constexpr double rate = 1000.0;

struct Chunk
{
    std::vector<double> dry, wet;
};

// Runs one chunk of a single channel whose input continues the ramp from `start` and whose
// processed signal is constant -1, and returns the output.
std::vector<double> runRamp (DryPath& path, int start, int n, bool bypassed)
{
    Chunk c{std::vector<double> ((size_t) n), std::vector<double> ((size_t) n, -1.0)};
    for (int i = 0; i < n; ++i)
        c.dry[(size_t) i] = start + i;
    double* dry[] = {c.dry.data()};
    double* wet[] = {c.wet.data()};
    path.process (dry, wet, 1, n, bypassed);
    return c.wet;
}
} // namespace

TEST (DryPath, DelayChangesGlideFromTheOldReadPositionToTheNew)
{
    DryPath path;
    path.prepare (1, 30, rate, true);
    path.setDelay (4);
    runRamp (path, 0, 50, true);

    // Bypassed: the output is the ramp delayed by 4, then by 20 after a 5-sample glide.
    path.setDelay (20);
    const auto y = runRamp (path, 50, 3, true); // the glide spans two chunks
    const auto z = runRamp (path, 53, 10, true);
    std::vector<double> out (y);
    out.insert (out.end(), z.begin(), z.end());
    for (int i = 0; i < (int) out.size(); ++i)
    {
        const double oldWeight = i < 5 ? (5.0 - i) / 5.0 : 0.0;
        const double expected = (50 + i - 20) + 16.0 * oldWeight; // 16 = 20 - 4
        EXPECT_DOUBLE_EQ (out[(size_t) i], expected) << i;
    }

    // A change during a glide starts a new one from where the first was heading.
    path.setDelay (4);
    runRamp (path, 63, 2, true);
    path.setDelay (10);
    const auto w = runRamp (path, 65, 6, true);
    for (int i = 0; i < 6; ++i)
    {
        const double oldWeight = i < 5 ? (5.0 - i) / 5.0 : 0.0;
        EXPECT_DOUBLE_EQ (w[(size_t) i], (65 + i - 10) + 6.0 * oldWeight) << i; // 6 = 10 - 4
    }

    // A delay beyond the lines is held at their length.
    path.setDelay (1000);
    EXPECT_EQ (path.delay(), 30);
}

TEST (DryPath, ActiveChunksKeepTheLinesCurrentAndTheProcessedSignalUntouched)
{
    DryPath path;
    path.prepare (1, 30, rate, false);
    path.setDelay (7);
    const auto active = runRamp (path, 0, 40, false);
    for (double v : active)
        ASSERT_EQ (v, -1.0);

    // The bypass ramp (20 samples) starts at once from lines that already hold the input.
    const auto y = runRamp (path, 40, 25, true);
    for (int i = 0; i < 25; ++i)
    {
        const double r = std::min (1.0, (i + 1) / 20.0);
        EXPECT_NEAR (y[(size_t) i], -1.0 * (1.0 - r) + (40 + i - 7) * r, 1e-9) << i;
    }
    EXPECT_EQ (path.mix(), 1.0);
}

TEST (DryPath, ChannelsWithoutALineAndNonFiniteInput)
{
    // Lines for one channel; the second is crossfaded against its undelayed input.
    DryPath path;
    path.prepare (1, 10, rate, true);
    path.setDelay (3);
    std::vector<double> dry0{1, 2, std::numeric_limits<double>::quiet_NaN(), 4, 5, 6};
    std::vector<double> dry1{1, std::numeric_limits<double>::infinity(), 3, 4, 5, 6};
    std::vector<double> wet0 (6, 0.0), wet1 (6, 0.0);
    double* dry[] = {dry0.data(), dry1.data()};
    double* wet[] = {wet0.data(), wet1.data()};
    path.process (dry, wet, 2, 6, true);
    EXPECT_EQ (wet0, (std::vector<double>{0, 0, 0, 1, 2, 0})) << "the NaN entered the line as silence";
    EXPECT_EQ (wet1, (std::vector<double>{1, 0, 3, 4, 5, 6}));
}
