// Signals no microphone makes, but a broken chain or a careless edit can: the engine must
// stay finite, bounded and within its gain floor, and come out of them unharmed.
#include "EngineFixtures.h"

#include <gtest/gtest.h>

using namespace velmo_test;

namespace
{
struct Extreme
{
    const char* name;
    std::vector<double> (*make) (double fs, int length);
};

std::vector<double> dc (double, int n) { return std::vector<double> ((size_t) n, 1.0); }
std::vector<double> square1k (double fs, int n)
{
    std::vector<double> s ((size_t) n);
    for (int i = 0; i < n; ++i)
        s[(size_t) i] = std::fmod (i * 1000.0 / fs, 1.0) < 0.5 ? 1.0 : -1.0;
    return s;
}
std::vector<double> nyquist (double, int n)
{
    std::vector<double> s ((size_t) n);
    for (int i = 0; i < n; ++i)
        s[(size_t) i] = (i & 1) ? -1.0 : 1.0;
    return s;
}
std::vector<double> hot (double fs, int n) // +40 dBFS sibilant bursts
{
    auto s = twoToneVoiceWithEsses (fs, n, 5);
    for (auto& v : s)
        v *= 100.0;
    return s;
}
std::vector<double> denormal (double fs, int n)
{
    auto s = twoToneVoiceWithEsses (fs, n, 6);
    for (auto& v : s)
        v *= 1e-310;
    return s;
}
std::vector<double> clicks (double, int n) // full-scale single-sample spikes in silence
{
    std::vector<double> s ((size_t) n, 0.0);
    for (int i = 100; i < n; i += 997)
        s[(size_t) i] = (i & 2) ? 1.0 : -1.0;
    return s;
}
} // namespace

TEST (ExtremeAudio, OutputStaysFiniteBoundedAndAboveTheGainFloor)
{
    const Extreme signals[] = {{"DC", dc},
                               {"square 1 kHz", square1k},
                               {"Nyquist", nyquist},
                               {"+40 dBFS", hot},
                               {"denormal", denormal},
                               {"clicks", clicks}};
    const double fs = 48000;
    const int length = 24000;
    for (const auto& sig : signals)
    {
        const auto x = sig.make (fs, length);
        double peakIn = 0;
        for (double v : x)
            peakIn = std::max (peakIn, std::abs (v));
        for (int variant = 0; variant < 4; ++variant)
        {
            Params p;
            p.reduction = 20;
            p.hq = (variant & 1) != 0;
            p.split = (variant & 2) != 0;
            auto e = makeEngine (fs, 2, p);
            const auto y = run (*e, {x, x}, 480);
            double peakOut = 0;
            for (const auto& ch : y)
                for (double v : ch)
                {
                    ASSERT_TRUE (std::isfinite (v)) << sig.name << " variant " << variant;
                    peakOut = std::max (peakOut, std::abs (v));
                }
            // The gain never rises above unity; the split band may ring a little past the
            // input's peak, so allow the filter's overshoot.
            EXPECT_LE (peakOut, 2.0 * peakIn + 1e-300) << sig.name << " variant " << variant;
            const double deepest = e->takeDeepestReduction();
            EXPECT_GE (deepest, -19.94 - 1e-9) << sig.name;
            EXPECT_LE (deepest, 0.0) << sig.name;
        }
    }
}

TEST (ExtremeAudio, AnHourOfSilenceChangesNothingAfterwards)
{
    // An hour of silence (as a paused session might feed it), then speech: the engine must
    // neither drift nor lose its timing, and treat the speech as after a short pause.
    const double fs = 48000;
    const int block = 4096;
    const int64_t hour = (int64_t) fs * 3600;
    Params p;
    p.reduction = 12;
    p.hq = true;
    auto e = makeEngine (fs, 1, p);
    std::vector<double> silence ((size_t) block, 0.0), out ((size_t) block);
    const double* in[1] = {silence.data()};
    double* o[1] = {out.data()};
    bool allZero = true;
    for (int64_t done = 0; done < hour; done += block)
    {
        e->process (in, o, block, nullptr);
        for (double v : out)
            allZero &= v == 0.0;
    }
    EXPECT_TRUE (allZero);
    EXPECT_EQ (e->takeDeepestReduction(), 0.0);
    // Channel state read directly: a clock that wrapped in silence would not show in the output.
    EXPECT_GE (probe (*e).ch[0].clock, hour);

    auto fresh = makeEngine (fs, 1, p);
    runMono (*fresh, std::vector<double> ((size_t) fs * 10, 0.0), block);
    const auto speech = twoToneVoiceWithEsses (fs, 48000, 8);
    const auto afterHour = runMono (*e, speech, block);
    const auto afterPause = runMono (*fresh, speech, block);
    for (size_t i = 0; i < speech.size(); ++i)
        ASSERT_NEAR (afterHour[i], afterPause[i], 1e-12) << i;
}
