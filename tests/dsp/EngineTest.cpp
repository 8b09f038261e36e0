#include "EngineFixtures.h"

#include <algorithm>
#include <bit>
#include <gtest/gtest.h>
#include <numeric>

using namespace velmo_test;

TEST (EngineLatency, AnImpulseLeavesAfterHalfTheFirPlusTheLookAhead)
{
    for (bool hq : {false, true})
    {
        Params p;
        p.hq = hq;
        auto e = makeEngine (48000, 1, p);
        std::vector<double> x (600, 0.0);
        x[0] = 0.01;
        const auto y = runMono (*e, x);
        const int expected = hq ? 179 : 35;
        for (int i = 0; i < (int) y.size(); ++i)
        {
            if (i == expected)
                EXPECT_NEAR (y[(size_t) i], 0.01, 0.01 * 0.2) << "hq " << hq;
            else
                EXPECT_EQ (y[(size_t) i], 0.0) << "hq " << hq << " sample " << i;
        }
    }
}

// Gain law with RESPONSE "V": figures the product is tuned to.
TEST (GainLaw, ResponseVMapsRelativeLevelsToTheTunedGains)
{
    struct Case
    {
        double reduction, level, gainDb;
    };
    const Case cases[] = {
        {0, -6, -0.496},
        {0, 0, -2.947},
        {0, 10, -12.186},
        {5, 0, -9.591},
        {9.7607, -10.5, -6.220},
        {9.7607, 0, -16.327},
        {9.7607, 5, -20.0},
        {20, -30, -3.003},
        {20, -20, -12.019},
    };
    Params p;
    p.response = 1;
    auto e = makeEngine (48000, 1, p);
    for (const auto& c : cases)
    {
        probe (*e).setFader (c.reduction);
        EXPECT_NEAR (probe (*e).gainForLevel (c.level), c.gainDb, 0.0015)
            << "reduction " << c.reduction << " level " << c.level;
    }
}

TEST (GainLaw, EndsOfTheFaderUseTheFirstAndLastCurvesAndClampBeyond)
{
    auto e = makeEngine (48000, 1);
    probe (*e).setFader (0.0);
    for (int k = 0; k < Engine::lawSize; ++k)
        ASSERT_EQ (probe (*e).gainLaw[k], probe (*e).curveTables[1][0][(size_t) k]) << k;

    std::vector<double> at0 (probe (*e).gainLaw, probe (*e).gainLaw + Engine::lawSize);
    probe (*e).setFader (-4.0);
    EXPECT_TRUE (std::equal (at0.begin(), at0.end(), probe (*e).gainLaw));

    probe (*e).setFader (20.0);
    std::vector<double> at20 (probe (*e).gainLaw, probe (*e).gainLaw + Engine::lawSize);
    probe (*e).setFader (35.0);
    EXPECT_TRUE (std::equal (at20.begin(), at20.end(), probe (*e).gainLaw));

    // Below the knee no reduction at all; far above it the -20 dB end.
    probe (*e).setFader (0.0);
    EXPECT_EQ (probe (*e).gainForLevel (probe (*e).gainLaw[0]), 0.0);
    EXPECT_EQ (probe (*e).gainForLevel (-60.0), 0.0);
    EXPECT_EQ (probe (*e).gainForLevel (500.0), -20.0);
}

TEST (GainLaw, EveryLawIsNonDecreasingAcrossTheFaderRange)
{
    auto e = makeEngine (48000, 1);
    for (int response = 0; response < 3; ++response)
    {
        probe (*e).params.response = response;
        for (double r = 0.0; r <= 20.0; r += 0.137)
        {
            probe (*e).setFader (r);
            for (int k = 1; k < Engine::lawSize; ++k)
                ASSERT_GE (probe (*e).gainLaw[k], probe (*e).gainLaw[k - 1])
                    << "response " << response << " reduction " << r << " k " << k;
        }
    }
}

TEST (GainLaw, CurveTablesMarkGainsACurveNeverReaches)
{
    // Curve 8 of "X" is flat at -19.9034 dB: deeper gains are never reached.
    auto e = makeEngine (48000, 1);
    const auto& t = probe (*e).curveTables[0][8];
    EXPECT_LT (t[398], 1000.0); // -19.90 dB
    EXPECT_EQ (t[399], 1000.0); // -19.95 dB
    EXPECT_EQ (t[0], -37.0); // its knee
}

TEST (WetDepth, SmoothedDepthStartsAtItsTargetForEachSetting)
{
    struct Case
    {
        double wet, depth;
    };
    for (const Case c : {Case{10, 1.0}, Case{5, 0.74989}, Case{0, 0.1}, Case{-3, 0.1}, Case{14, 1.0}})
    {
        Params p;
        p.wet = c.wet;
        auto e = makeEngine (48000, 1, p);
        e->process (nullptr, nullptr, 0, nullptr); // primes only
        EXPECT_NEAR (probe (*e).wetSmooth, c.depth, 1e-5) << "wet " << c.wet;
    }
}

namespace
{
// Ratio in dB of output to latency-aligned input over the samples [from, to).
double appliedGainDb (const std::vector<double>& in, const std::vector<double>& out, int latency, int from, int to)
{
    double num = 0, den = 0;
    for (int i = from; i < to; ++i)
    {
        num += out[(size_t) i] * out[(size_t) i];
        den += in[(size_t) (i - latency)] * in[(size_t) (i - latency)];
    }
    return 10.0 * std::log10 (num / den);
}
} // namespace

TEST (WetDepth, ScalesTheReductionAppliedToASteadySibilantTone)
{
    const double fs = 48000;
    const auto x = sine (7000, 0.2, fs, 24000);
    std::vector<double> gains;
    for (double wet : {10.0, 5.0, 0.0})
    {
        Params p;
        p.wet = wet;
        p.reduction = 12;
        auto e = makeEngine (fs, 1, p);
        gains.push_back (std::pow (10.0, appliedGainDb (x, runMono (*e, x), 35, 12000, 24000) / 20.0));
    }
    ASSERT_LT (gains[0], 0.5); // well into reduction at full depth
    EXPECT_NEAR (gains[1], 1.0 - 0.74989 * (1.0 - gains[0]), 2e-3);
    EXPECT_NEAR (gains[2], 1.0 - 0.1 * (1.0 - gains[0]), 2e-3);
}

// Settings changed while the engine runs take full effect: after each change the applied
// gain settles where a fresh engine with the new settings settles. DRY/WET sets the depth;
// RESPONSE also sets the floors under the levels, which a quiet tone feels.
TEST (WetDepth, ChangesWhileRunningSettleWhereAFreshEngineDoes)
{
    const double fs = 48000;
    const int segment = 60000, settled = 48000;
    struct Setting
    {
        double wet;
        int response;
    };
    const Setting settings[] = {{10, 1}, {5, 2}, {10, 0}, {2, 1}};
    for (double amplitude : {0.2, 0.004})
    {
        const auto x = sine (7000, amplitude, fs, segment);
        auto running = makeEngine (fs, 1);
        for (const Setting s : settings)
        {
            Params p;
            p.reduction = 12;
            p.wet = s.wet;
            p.response = s.response;
            velmo_dsp::applyParams (*running, p);
            const auto y = runMono (*running, x);
            auto fresh = makeEngine (fs, 1, p);
            const auto expected = runMono (*fresh, x);
            const double got = appliedGainDb (x, y, 35, settled, segment);
            const double want = appliedGainDb (x, expected, 35, settled, segment);
            EXPECT_NEAR (got, want, 0.002)
                << "amplitude " << amplitude << ", wet " << s.wet << ", response " << s.response;
        }
    }
}

TEST (EngineOutput, SteadySibilantToneSettlesAtTheGainOfTheLaw)
{
    const double fs = 48000;
    for (double reduction : {3.0, 8.0, 14.0})
    {
        Params p;
        p.reduction = reduction;
        auto e = makeEngine (fs, 1, p);
        const auto x = sine (8000, 0.25, fs, 24000);
        const auto y = runMono (*e, x);
        // The smoothed relative level is the gain computer's documented input; no output shows it.
        const double law = std::max (-19.94, probe (*e).gainForLevel (probe (*e).ch[0].relDb));
        EXPECT_LT (law, -0.5) << "the test tone must be sibilant enough to be reduced";
        EXPECT_NEAR (appliedGainDb (x, y, 35, 20000, 24000), law, 0.05) << "reduction " << reduction;
    }
}

TEST (EngineOutput, RelativeLevelOfAToneIsBandLevelOverWeightedReference)
{
    // An 8 kHz tone alone: the band filter passes it with gain |Hb|, the reference path
    // with |Hr| (pre-filter sections and weighting FIR), so the relative level settles at
    // the band level minus the (floored, slope-weighted) reference level. RESPONSE "D" has
    // near-symmetric slow reference times, so ripple barely biases the smoothed powers.
    const double fs = 48000, f = 8000;
    Params p;
    p.response = 2;
    for (double amplitude : {0.05, 0.5})
    {
        auto e = makeEngine (fs, 1, p);
        runMono (*e, sine (f, amplitude, fs, 48000));
        const int n = probe (*e).firLength;
        const double hb = std::abs (firResponse (probe (*e).bandTaps, n, f, fs));
        auto sectionGain = [&] (const velmo_dsp::Biquad& s)
        {
            const auto z1 = std::polar (1.0, -2.0 * M_PI * f / fs);
            return std::abs ((s.b0 + s.b1 * z1 + s.b2 * z1 * z1) / (1.0 + s.a1 * z1 + s.a2 * z1 * z1));
        };
        const double hr = std::abs (firResponse (probe (*e).refTaps, n, f, fs)) * sectionGain (probe (*e).hpf)
                          * sectionGain (probe (*e).peak1) * sectionGain (probe (*e).peak2);
        const auto& D = builtIn().modes[2];
        const double bandDb = 20.0 * std::log10 (amplitude * hb / std::sqrt (2.0));
        const double refAmplitude = amplitude * hr / std::sqrt (2.0) + std::pow (10.0, D.refFloorDb / 20.0);
        const double expected = bandDb - 20.0 * D.refSlope * std::log10 (refAmplitude);
        // The relative level itself is under test: documented channel state, seen nowhere else.
        EXPECT_NEAR (probe (*e).ch[0].relDb, expected, 0.3) << "amplitude " << amplitude;
    }
}

// The reference detector's smoothed power of a steady tone against the reference path's
// designed response: high-pass, both peaks and the weighting FIR. Tones below the high-pass
// corner, on each peak and in the sibilant band, where a missing or misplaced section shows.
TEST (EngineOutput, ReferencePowerOfAToneFollowsEveryReferenceFilter)
{
    const double fs = 48000;
    const auto& v = builtIn();
    Params p;
    p.response = 2; // slow reference times: little ripple in the power
    std::vector<double> offsets;
    const std::vector<double> tones{30.0, v.peak1Hz, v.peak2Hz, 8000.0};
    for (double f : tones)
    {
        auto e = makeEngine (fs, 1, p);
        const double amplitude = 0.5;
        const auto x = sine (f, amplitude, fs, 96000);
        runMono (*e, {x.begin(), x.begin() + 48000});
        // The power ripples at twice the tone's frequency: averaged over the last second.
        double power = 0.0;
        const int step = 16;
        for (size_t i = 48000; i < x.size(); i += step)
        {
            runMono (*e, {x.begin() + (long) i, x.begin() + (long) i + step});
            power += probe (*e).ch[0].refPow * step / 48000.0;
        }
        auto sectionGain = [&] (const velmo_dsp::Biquad& s)
        {
            const auto z1 = std::polar (1.0, -2.0 * M_PI * f / fs);
            return std::abs ((s.b0 + s.b1 * z1 + s.b2 * z1 * z1) / (1.0 + s.a1 * z1 + s.a2 * z1 * z1));
        };
        const double hr = std::abs (firResponse (probe (*e).refTaps, probe (*e).firLength, f, fs))
                          * sectionGain (probe (*e).hpf) * sectionGain (probe (*e).peak1)
                          * sectionGain (probe (*e).peak2);
        // The detector's power is documented channel state, seen in no output.
        offsets.push_back (10.0 * std::log10 (power) - 20.0 * std::log10 (amplitude * hr / std::sqrt (2.0)));
    }
    // Attack and release that differ lift the smoothed power by the same 0.35 dB or so at
    // every tone; a section missing or in the wrong place moves a tone's level by 0.8 dB
    // (the smaller peak) or more.
    for (size_t i = 0; i < tones.size(); ++i)
    {
        EXPECT_NEAR (offsets[i], 0.0, 0.5) << tones[i] << " Hz";
        EXPECT_NEAR (offsets[i], offsets.back(), 0.1) << tones[i] << " Hz against " << tones.back() << " Hz";
    }
}

TEST (EngineOutput, MeterTakesTheDeepestReductionSinceTheLastRead)
{
    Params p;
    p.reduction = 20;
    auto e = makeEngine (48000, 1, p);
    EXPECT_EQ (e->takeDeepestReduction(), 0.0); // nothing processed yet
    runMono (*e, sine (9000, 0.9, 48000, 20000));
    EXPECT_NEAR (e->takeDeepestReduction(), -19.94, 1e-9);
    EXPECT_EQ (e->takeDeepestReduction(), 0.0); // the read started a new interval
}

TEST (EngineOutput, GainNeverGoesBelowTheVoicingFloor)
{
    Params p;
    p.reduction = 20;
    for (bool hq : {false, true})
    {
        p.hq = hq;
        auto e = makeEngine (48000, 1, p);
        const auto x = sine (9000, 0.9, 48000, 20000);
        const auto y = runMono (*e, x);
        EXPECT_NEAR (e->takeDeepestReduction(), -19.94, 1e-9);
        EXPECT_NEAR (appliedGainDb (x, y, e->latencySamples (hq), 15000, 20000), -19.94, 0.01);
    }
}

TEST (ListenModes, InvertWithoutReductionLeavesEightThousandthsOfTheInput)
{
    Params p;
    p.listen = 2;
    auto e = makeEngine (48000, 1, p);
    const auto x = sine (200, 0.5, 48000, 4000);
    const auto y = runMono (*e, x);
    for (int i = 35; i < 4000; ++i)
        ASSERT_NEAR (y[(size_t) i], 0.008 * x[(size_t) i - 35], 1e-15) << i;
}

TEST (ListenModes, FilterOutputsTheDetectionBand)
{
    Params p;
    p.listen = 1;
    auto e = makeEngine (48000, 1, p);
    const auto low = runMono (*e, sine (200, 0.5, 48000, 4000));
    double peak = 0;
    for (int i = 1000; i < 4000; ++i)
        peak = std::max (peak, std::abs (low[(size_t) i]));
    EXPECT_LT (peak, 1e-4); // a low tone is far below the band

    auto e2 = makeEngine (48000, 1, p);
    const auto x = sine (12000, 0.5, 48000, 4000);
    const auto high = runMono (*e2, x);
    const double hb = std::abs (firResponse (probe (*e2).bandTaps, 70, 12000, 48000));
    EXPECT_NEAR (appliedGainDb (x, high, 35, 1000, 4000), toDb (hb), 0.01);
}

TEST (BandSplit, WithoutReductionTheOutputIsExactlyTheDelayedInput)
{
    for (bool hq : {false, true})
    {
        Params p;
        p.split = true;
        p.hq = hq;
        auto e = makeEngine (48000, 2, p);
        // Voiced material only: its relative sibilance level is far below the knee.
        const auto left = sine (220, 0.5, 48000, 5000);
        const auto right = sine (150, 0.3, 48000, 5000) + sine (410, 0.2, 48000, 5000, 1.0);
        const auto y = run (*e, {left, right}, 256);
        const int latency = e->latencySamples (hq);
        for (int i = latency; i < 5000; ++i)
        {
            ASSERT_EQ (y[0][(size_t) i], left[(size_t) (i - latency)]) << "hq " << hq << " sample " << i;
            ASSERT_EQ (y[1][(size_t) i], right[(size_t) (i - latency)]) << "hq " << hq << " sample " << i;
        }
    }
}

TEST (BandSplit, ReducesOnlyTheUpperBand)
{
    Params p;
    p.split = true;
    p.reduction = 12;
    auto e = makeEngine (48000, 1, p);
    const auto hi = sine (9000, 0.3, 48000, 24000);
    const auto lo = sine (300, 0.3, 48000, 24000);
    const auto y = runMono (*e, hi + lo);
    // Separate the two tones in the output by correlating with each.
    auto amplitudeOf = [&] (double f)
    {
        double c = 0, s = 0;
        for (int i = 12000; i < 24000; ++i)
        {
            c += y[(size_t) i] * std::cos (2 * M_PI * f * (i - 35) / 48000);
            s += y[(size_t) i] * std::sin (2 * M_PI * f * (i - 35) / 48000);
        }
        return 2.0 * std::hypot (c, s) / 12000;
    };
    EXPECT_NEAR (amplitudeOf (300), 0.3, 0.003);
    EXPECT_LT (amplitudeOf (9000), 0.3 * 0.5);
}

// The split band's look-ahead delay holds only silence once BAND-SPLIT has been off for a
// whole look-ahead, however the blocks fall. Switched back on (with HQ) in a sibilant, for
// one look-ahead the output reduces nothing: it is exactly the delayed input, with no
// echo of the split band from before the switch went off.
TEST (BandSplit, SwitchedBackOnItCarriesNothingFromBeforeItWasOff)
{
    const double fs = 48000;
    const int length = 10000;
    const int offAt = 7700; // inside the sibilant burst from 7200 to 10080
    const auto x = twoToneVoiceWithEsses (fs, length, 5);
    Params on;
    on.split = true;
    on.hq = true;
    on.reduction = 12;
    Params off = on;
    off.split = false;
    const int lookahead = probe (*makeEngine (fs, 1, on)).lookahead;
    for (int offFor : {lookahead + 1, lookahead + 37, 700})
        for (int chunk : {1, 64, 500})
        {
            auto e = makeEngine (fs, 1, on);
            const int onAgainAt = offAt + offFor;
            std::vector<double> y ((size_t) length);
            for (int start = 0; start < length;)
            {
                // Blocks also end where the switch moves.
                const int end = std::min (
                    {start + chunk, length, start < offAt ? offAt : (start < onAgainAt ? onAgainAt : length)});
                velmo_dsp::applyParams (*e, start >= offAt && start < onAgainAt ? off : on);
                const double* in[] = {x.data() + start};
                double* out[] = {y.data() + start};
                e->process (in, out, end - start, nullptr);
                start = end;
            }
            const int latency = e->latencySamples (true);
            for (int i = onAgainAt; i < onAgainAt + lookahead; ++i)
                ASSERT_EQ (y[(size_t) i], x[(size_t) (i - latency)])
                    << "off for " << offFor << ", blocks of " << chunk << ", sample " << i;
            // Past the look-ahead the split band is reduced again.
            double differs = 0;
            for (int i = onAgainAt + lookahead; i < length; ++i)
                differs = std::max (differs, std::abs (y[(size_t) i] - x[(size_t) (i - latency)]));
            EXPECT_GT (differs, 0.01) << "off for " << offFor << ", blocks of " << chunk;
        }
}

TEST (Chunking, AnyChunkSizeGivesTheSameOutputAsOneCall)
{
    const double fs = 44100;
    const int length = 9000;
    const auto left = twoToneVoiceWithEsses (fs, length, 3);
    const auto right = twoToneVoiceWithEsses (fs, length, 4);
    Params p;
    p.reduction = 9;
    for (int variant = 0; variant < 3; ++variant)
    {
        p.hq = variant == 1;
        p.split = variant == 2;
        auto whole = makeEngine (fs, 2, p);
        const auto expected = run (*whole, {left, right}, length);
        for (int chunk : {1, 7, 63, 64, 65, 511, 4096})
        {
            auto e = makeEngine (fs, 2, p);
            const auto got = run (*e, {left, right}, chunk);
            ASSERT_EQ (got, expected) << "chunk " << chunk << " variant " << variant;
        }
    }
}

// A host may prepare a running engine again, at its rate or another, with new settings. It
// must then render exactly as a fresh engine with those settings: nothing it derived or
// filled for the old ones may survive, the settled depth and HQ fade least of all.
TEST (Preparation, PreparedAgainItRendersExactlyAsAFreshEngine)
{
    const int length = 6000;
    struct Change
    {
        double wetBefore, wetAfter;
        bool hqBefore, hqAfter;
        double rateAfter;
    };
    for (const Change c : {Change{10, 3, true, true, 48000},
                           Change{4, 10, false, true, 48000},
                           Change{10, 10, true, false, 44100},
                           Change{7, 2, false, false, 96000}})
    {
        Params before, after;
        before.reduction = after.reduction = 12;
        before.wet = c.wetBefore;
        after.wet = c.wetAfter;
        before.hq = c.hqBefore;
        after.hq = c.hqAfter;
        const auto left = twoToneVoiceWithEsses (c.rateAfter, length, 3);
        const auto right = twoToneVoiceWithEsses (c.rateAfter, length, 4);

        auto e = makeEngine (48000, 2, before);
        run (*e, {left, right}, 512);
        probe (*e).params = after;
        e->prepare (c.rateAfter, 2);
        velmo_dsp::applyParams (*e, after);
        auto fresh = makeEngine (c.rateAfter, 2, after);
        ASSERT_EQ (run (*e, {left, right}, 512), run (*fresh, {left, right}, 512))
            << "wet " << c.wetBefore << " to " << c.wetAfter << ", HQ " << c.hqBefore << " to " << c.hqAfter << ", "
            << c.rateAfter << " Hz";
    }
}

// Channels are processed in pairs, with an odd one alone; none may leak into another. Each
// channel of a multichannel engine must give exactly what a mono engine gives for its
// signal, through settled settings, REDUCTION glides and HQ and listen switches.
TEST (Channels, EachChannelSoundsExactlyAsIfItWereAlone)
{
    const double fs = 48000;
    const int length = 6000;
    struct Case
    {
        const char* name;
        Params params;
        Params later; // switched to halfway through
    };
    Params hq;
    hq.reduction = 12;
    hq.hq = true;
    Params split = hq;
    split.split = true;
    split.response = 0;
    Params listen = hq;
    listen.listen = 2;
    Params filterListen = split;
    filterListen.listen = 1;
    Params glideFrom;
    glideFrom.reduction = 3;
    Params glideTo = glideFrom;
    glideTo.reduction = 19;
    glideTo.hq = true;
    const Case cases[] = {{"HQ", hq, hq},
                          {"split", split, split},
                          {"invert listen", listen, listen},
                          {"filter listen", filterListen, filterListen},
                          {"glide and HQ switch", glideFrom, glideTo}};

    for (const Case& c : cases)
        for (int channels : {2, 3, 5})
        {
            std::vector<std::vector<double>> input;
            for (int i = 0; i < channels; ++i)
                input.push_back (twoToneVoiceWithEsses (fs, length, 20u + (unsigned) i)
                                 + sine (90.0 * (i + 1), 0.2, fs, length));
            auto together = makeEngine (fs, channels, c.params);
            std::vector<std::unique_ptr<Engine>> alone;
            for (int i = 0; i < channels; ++i)
                alone.push_back (makeEngine (fs, 1, c.params));

            std::vector<std::vector<double>> got ((size_t) channels), expected ((size_t) channels);
            for (int start = 0; start < length; start += 300)
            {
                const Params& p = start < length / 2 ? c.params : c.later;
                std::vector<std::vector<double>> chunk;
                for (const auto& x : input)
                    chunk.emplace_back (x.begin() + start, x.begin() + start + 300);
                probe (*together).params = p;
                const auto out = run (*together, chunk, 300);
                for (int i = 0; i < channels; ++i)
                {
                    probe (*alone[(size_t) i]).params = p;
                    const auto mono = runMono (*alone[(size_t) i], chunk[(size_t) i], 300);
                    got[(size_t) i].insert (got[(size_t) i].end(), out[(size_t) i].begin(), out[(size_t) i].end());
                    expected[(size_t) i].insert (expected[(size_t) i].end(), mono.begin(), mono.end());
                }
            }
            for (int i = 0; i < channels; ++i)
                ASSERT_EQ (got[(size_t) i], expected[(size_t) i]) << c.name << ", channel " << i << " of " << channels;
        }
}

TEST (Chunking, ZeroLengthCallsPrimeButChangeNothingElse)
{
    Params p;
    p.reduction = 7;
    auto e = makeEngine (48000, 1, p);
    e->process (nullptr, nullptr, 0, nullptr);
    EXPECT_TRUE (probe (*e).primed);
    EXPECT_EQ (probe (*e).faderSmooth, 7.0);

    // Mid-stream, calls without samples leave every channel as they found it: the output
    // goes on bit for bit as if they had not been made. HQ is on, so that the look-ahead
    // queue's timing shows in the output too (where an entry leaves it by age).
    p.hq = true;
    auto called = makeEngine (48000, 1, p), untouched = makeEngine (48000, 1, p);
    const auto x = twoToneVoiceWithEsses (48000, 8000, 5);
    for (size_t from = 0; from < x.size(); from += 100)
    {
        const std::vector<double> chunk (x.begin() + (long) from, x.begin() + (long) from + 100);
        called->process (nullptr, nullptr, from % 200 == 0 ? 0 : -5, nullptr);
        ASSERT_EQ (runMono (*called, chunk), runMono (*untouched, chunk)) << "from sample " << from;
    }
    EXPECT_EQ (called->takeDeepestReduction(), untouched->takeDeepestReduction());
}

TEST (Glide, ReductionChangesGlideWithATenMillisecondTimeConstant)
{
    auto e = makeEngine (48000, 1);
    const auto x = sine (200, 0.1, 48000, 480);
    runMono (*e, x);
    probe (*e).params.reduction = 10;
    runMono (*e, x); // 10 ms
    EXPECT_NEAR (probe (*e).faderSmooth, 10.0 * (1.0 - std::exp (-1.0)), 0.01);
    runMono (*e, sine (200, 0.1, 48000, 48000));
    EXPECT_EQ (probe (*e).faderSmooth, 10.0); // snapped
}

TEST (HqFade, SwitchingHqCrossfadesOverFourMilliseconds)
{
    auto e = makeEngine (48000, 1);
    const auto x = sine (200, 0.1, 48000, 192);
    runMono (*e, x);
    EXPECT_EQ (probe (*e).hqFade, 0.0);
    probe (*e).params.hq = true;
    runMono (*e, x); // 4 ms
    EXPECT_NEAR (probe (*e).hqFade, 1.0 - std::exp (-1.0), 1e-3);
    runMono (*e, sine (200, 0.1, 48000, 4800));
    EXPECT_EQ (probe (*e).hqFade, 1.0);
}

TEST (LookAhead, WithHqTheGainFallsBeforeASibilantArrives)
{
    const double fs = 48000;
    std::vector<double> x (12000, 0.0);
    const auto burst = sine (8000, 0.5, fs, 4000);
    std::copy (burst.begin(), burst.end(), x.begin() + 6000);
    auto onsetGain = [&] (bool hq)
    {
        Params p;
        p.hq = hq;
        p.reduction = 12;
        auto e = makeEngine (fs, 1, p);
        const auto y = runMono (*e, x);
        const int L = e->latencySamples (hq);
        return appliedGainDb (x, y, L, 6000 + L, 6000 + L + 24); // first half millisecond
    };
    // Without look-ahead the first half millisecond of the burst passes untouched; with it
    // the gain is already on its way down.
    EXPECT_LT (onsetGain (true), -1.0);
    EXPECT_GT (onsetGain (false), -0.05);
}

namespace
{
/** The gain in dB each output sample carries: out over the input `latency` samples earlier. */
std::vector<double> gainTrace (const std::vector<double>& in, const std::vector<double>& out, int latency)
{
    std::vector<double> db (out.size(), NAN);
    for (size_t i = (size_t) latency; i < out.size(); ++i)
        db[i] = toDb (out[i] / in[i - (size_t) latency]);
    return db;
}

/** A moving average of the last `length` values (the first ones start from 0 dB). */
std::vector<double> movingAverage (const std::vector<double>& v, int length)
{
    std::vector<double> out (v.size());
    for (size_t i = 0; i < v.size(); ++i)
    {
        double sum = 0.0;
        for (int k = 0; k < length; ++k)
            sum += i >= (size_t) k ? v[i - (size_t) k] : 0.0;
        out[i] = sum / length;
    }
    return out;
}
} // namespace

// With HQ the applied gain is the instant gain's deepest value over the look-ahead (the
// C + 1 samples the audio is held back), smoothed by two moving averages, as equal as whole
// lengths allow, that together span those C + 1 samples again: each dip is at full depth as
// the delayed audio reaches it, and the gain moves no earlier than it must. The instant gain
// is read off the same engine without HQ; the input rides on an offset so that no sample is
// near zero and every sample shows its gain. An odd look-ahead (88200 Hz) splits unevenly.
TEST (LookAhead, HqGainIsTheHeldMinimumSmoothedAcrossTheLookAhead)
{
    for (double fs : {48000.0, 88200.0})
    {
        const int length = (int) fs / 2; // well short of the box sums' renewal
        auto x = twoToneVoiceWithEsses (fs, length, 12);
        for (auto& v : x)
            v = 0.3 * v + 1.0;
        Params p;
        p.reduction = 12;
        auto instantEngine = makeEngine (fs, 1, p);
        p.hq = true;
        auto hqEngine = makeEngine (fs, 1, p);
        const int C = hqEngine->latencySamples (true) - hqEngine->latencySamples (false);
        const auto instant = gainTrace (x, runMono (*instantEngine, x), instantEngine->latencySamples (false));
        const auto applied = gainTrace (x, runMono (*hqEngine, x), hqEngine->latencySamples (true));

        const int firstFull = instantEngine->latencySamples (false); // the first instant gain read off
        std::vector<double> held (instant.size(), 0.0);
        for (size_t i = (size_t) firstFull + (size_t) C; i < held.size(); ++i)
            held[i] = *std::min_element (instant.begin() + (long) i - C, instant.begin() + (long) i + 1);
        const int shorter = (C + 2) / 2;
        const auto expected = movingAverage (movingAverage (held, shorter), C + 2 - shorter);

        const auto [lowest, highest] = std::minmax_element (expected.begin() + 3 * C + firstFull, expected.end());
        ASSERT_LT (*lowest, *highest - 3.0) << "the gain must move, at " << fs;
        double worst = 0.0;
        for (size_t i = (size_t) (3 * C + firstFull); i < expected.size(); ++i)
            worst = std::max (worst, std::abs (applied[i] - expected[i]));
        EXPECT_LT (worst, 1e-9) << "at " << fs; // an uneven split of the same span is 1e-5 off
    }
}

TEST (BoxFilters, RunningSumsAreRenewedWithoutAJump)
{
    // Every 65536 samples the box filters' running sums are recomputed from their histories.
    // With HQ on at full depth the output is the delayed input times the look-ahead gain D,
    // so a steady sibilant tone shows D sample by sample: steady before the renewal, it may
    // move across it by rounding only.
    Params p;
    p.hq = true;
    p.reduction = 10;
    auto e = makeEngine (48000, 1, p);
    const int renewal = 65536;
    const auto x = sine (8000, 0.25, 48000, renewal + 2000);
    const auto y = runMono (*e, x);
    const int L = e->latencySamples (true);
    auto largestStep = [&] (int from, int to)
    {
        double largest = 0.0, previous = NAN;
        for (int i = from; i < to; ++i)
        {
            const double delayed = x[(size_t) (i - L)];
            if (std::abs (delayed) < 0.1) // the tone's zero crossings
                continue;
            const double d = toDb (y[(size_t) i] / delayed);
            if (!std::isnan (previous))
                largest = std::max (largest, std::abs (d - previous));
            previous = d;
        }
        return largest;
    };
    EXPECT_LT (largestStep (renewal - 20000, renewal - 100), 1e-9) << "the tone must hold the gain steady";
    EXPECT_LT (largestStep (renewal - 100, renewal + 100), 1e-9);
}

// Where the look-ahead gain cannot move, the engine skips the held minimum and the box
// filters. That must give the bits the full stages give, the meter's too: here with sibilant
// bursts that start and stop at other times in each channel, both channels' ending just
// before a renewal of the box sums and one channel's across another, in blocks of several
// sizes.
TEST (QuietRuns, SkippingTheGainStagesGivesTheSameBits)
{
    const double fs = 48000;
    const int length = 140000; // past two renewals, at 65536 and 131072
    auto withBursts = [&] (unsigned seed, std::initializer_list<std::pair<double, double>> bursts)
    {
        std::vector<double> s = sine (180.0, 0.3, fs, length) + sine (360.0, 0.15, fs, length, 0.4);
        const auto hiss = noise (0.5, length, seed);
        double hp = 0, previous = 0;
        for (int i = 0; i < length; ++i)
        {
            hp = 0.6 * (hp + hiss[(size_t) i] - previous); // a crude high-pass, as twoToneVoiceWithEsses
            previous = hiss[(size_t) i];
            for (auto [from, to] : bursts)
                if (i >= from * fs && i < to * fs)
                    s[(size_t) i] += hp;
        }
        return s;
    };
    const auto left = withBursts (5, {{0.2, 0.3}, {1.25, 1.3}, {2.0, 2.05}});
    const auto right = withBursts (6, {{0.25, 0.4}, {1.0, 1.1}, {1.22, 1.29}, {2.72, 2.74}});

    Params p;
    p.reduction = 9;
    for (int variant = 0; variant < 4; ++variant) // HQ; without; with BAND-SPLIT; switched
    {
        p.hq = variant == 0 || variant == 2;
        p.split = variant == 2;
        for (int chunk : {1, 100, 512, 2000})
        {
            auto skipping = makeEngine (fs, 2, p);
            auto full = makeEngine (fs, 2, p);
            probe (*full).skipQuietRuns = false;
            std::vector<double> outSkipping[2], outFull[2];
            for (auto* o : {outSkipping, outFull})
                o[0].resize ((size_t) length), o[1].resize ((size_t) length);
            for (int start = 0; start < length; start += chunk)
            {
                const int n = std::min (chunk, length - start);
                if (variant == 3) // HQ fades in and out where both channels are quiet
                    probe (*skipping).params.hq = probe (*full).params.hq = start < 0.7 * fs || start >= 2.3 * fs;
                const double* in[2] = {left.data() + start, right.data() + start};
                double* a[2] = {outSkipping[0].data() + start, outSkipping[1].data() + start};
                double* b[2] = {outFull[0].data() + start, outFull[1].data() + start};
                skipping->process (in, a, n, nullptr);
                full->process (in, b, n, nullptr);
                ASSERT_EQ (std::bit_cast<uint64_t> (skipping->takeDeepestReduction()),
                           std::bit_cast<uint64_t> (full->takeDeepestReduction()))
                    << "meter, variant " << variant << ", chunk " << chunk << ", at " << start;
            }
            for (int c = 0; c < 2; ++c)
                ASSERT_EQ (outSkipping[c], outFull[c])
                    << "channel " << c << ", variant " << variant << ", chunk " << chunk;
        }
    }
}

// A broken upstream plug-in can send NaN or infinity. The block that carries it may not
// pass it on, and from the next block on the engine must behave as if freshly prepared.
TEST (NonFiniteInput, EngineRecoversOnTheNextBlock)
{
    const double fs = 48000;
    const int block = 512;
    const auto clean = twoToneVoiceWithEsses (fs, block * 8, 7);
    for (double bad : {std::nan (""), (double) INFINITY, (double) -INFINITY, 1e300})
        for (bool hq : {false, true})
        {
            Params p;
            p.hq = hq;
            p.reduction = 10;
            auto e = makeEngine (fs, 2, p);
            run (*e, {clean, clean}, block); // some history first

            std::vector<double> poisoned (clean.begin(), clean.begin() + block);
            poisoned[100] = bad;
            const auto hit = run (*e, {poisoned, clean}, block);
            for (int c = 0; c < 2; ++c)
                for (double v : hit[(size_t) c])
                    ASSERT_TRUE (std::isfinite (v)) << "bad " << bad;

            const std::vector<double> next (clean.begin(), clean.begin() + block * 4);
            const auto after = run (*e, {next, next}, block);
            auto fresh = makeEngine (fs, 2, p);
            const auto expected = run (*fresh, {next, next}, block);
            EXPECT_EQ (after, expected) << "bad " << bad << " hq " << hq;
            EXPECT_TRUE (std::isfinite (e->takeDeepestReduction()));
        }
}

TEST (Glide, GainsWhileGlidingEqualThoseOfALawRebuiltEverySample)
{
    // While REDUCTION glides the engine reads the law entry by entry instead of rebuilding
    // all of it each sample. Against an engine that is handed each sample's fader value and
    // a freshly built law, the output must be identical, for every response mode.
    const double fs = 48000;
    const auto x = twoToneVoiceWithEsses (fs, 6000, 12);
    for (int response = 0; response < 3; ++response)
        for (const auto& [from, to] : {std::pair{0.0, 20.0}, std::pair{20.0, 3.0}, std::pair{14.0, 19.0}})
        {
            Params p;
            p.response = response;
            p.reduction = from;
            p.hq = true;
            auto gliding = makeEngine (fs, 1, p);
            auto stepped = makeEngine (fs, 1, p);
            const std::vector<double> lead (x.begin(), x.begin() + 1000);
            runMono (*gliding, lead);
            runMono (*stepped, lead);

            probe (*gliding).params.reduction = to;
            const std::vector<double> rest (x.begin() + 1000, x.end());
            const auto got = runMono (*gliding, rest, 300);

            const double k10 = std::exp (-1.0 / (0.01 * fs));
            double f = from;
            std::vector<double> expected (rest.size());
            for (size_t i = 0; i < rest.size(); ++i)
            {
                f = f + (to - f) * (1.0 - k10);
                if (std::abs (f - to) < 1e-5)
                    f = to;
                probe (*stepped).params.reduction = f;
                probe (*stepped).faderSmooth = f;
                probe (*stepped).setFader (f);
                const double* in[1] = {&rest[i]};
                double* out[1] = {&expected[i]};
                stepped->process (in, out, 1, nullptr);
            }
            ASSERT_EQ (got, expected) << "response " << response << " from " << from << " to " << to;
            EXPECT_TRUE (std::equal (
                probe (*gliding).gainLaw, probe (*gliding).gainLaw + Engine::lawSize, probe (*stepped).gainLaw));
        }
}
