/*
 * Checks the engine's preparation and filter design against values recomputed here from the
 * built-in voicing tables. Engines come from makeEngine and their inner state is read through
 * probe. FIR taps are evaluated with firResponse at the design bins i*fs/n, where a
 * frequency-sampling design must hit its target magnitude exactly. interpLog supplies the table
 * interpolation for those targets. Further tests cover tap symmetry, redesign and coefficient
 * updates against fresh or untouched engines, and the biquad pre-filter and smoothing
 * coefficients.
 */
#include "EngineFixtures.h"

#include <gtest/gtest.h>

using namespace velmo_test;

TEST (Preparation, SizesFirAndLookAheadForTheSampleRate)
{
    struct Case
    {
        double fs;
        int n, C;
    };
    // Each case gives a rate, its FIR length n and look-ahead C; for example, 48 kHz expects
    // latency 35 with latencySamples(false) and 35 + 144 = 179 with latencySamples(true).
    const Case cases[] = {{44100, 64, 132},
                          {48000, 70, 144},
                          {96000, 140, 288},
                          {192000, 280, 576},
                          {384000, 512, 1152},
                          {8000, 12, 24},
                          {1000, 8, 3}};
    for (const auto& c : cases)
    {
        auto e = makeEngine (c.fs, 2);
        EXPECT_EQ (probe (*e).firLength, c.n) << c.fs;
        EXPECT_EQ (probe (*e).lookahead, c.C) << c.fs;
        EXPECT_EQ (e->latencySamples (false), c.n / 2);
        EXPECT_EQ (e->latencySamples (true), c.n / 2 + c.C);
        for (const auto& ch : probe (*e).ch)
        {
            // The dry buffer must hold two FIR lengths, and the centre delay one more slot than
            // the look-ahead.
            EXPECT_EQ (ch.dry.size(), 2u * (size_t) c.n);
            EXPECT_EQ (ch.heldInputs.size(), (size_t) velmo_dsp::Engine::heldInputsLength (c.C));
            EXPECT_EQ (ch.dlyCentre.size(), (size_t) c.C + 1);
        }
    }
}

TEST (Preparation, BadSampleRateFallsBackTo48k)
{
    // Zero, negative, NaN and infinite rates must all give the same preparation as the 48 kHz case
    // above, FIR length 70 included.
    for (double fs : {0.0, -44100.0, std::nan (""), (double) INFINITY})
    {
        auto e = makeEngine (fs, 2);
        EXPECT_EQ (probe (*e).sampleRate, 48000.0);
        EXPECT_EQ (probe (*e).firLength, 70);
    }
}

namespace
{
// Interpolates v linearly in log frequency and holds the end values outside hz, which must be
// ascending. For example, hz {100, 1000} and v {0, 10} give 5 at about 316.2 Hz, halfway in log.
double interpLog (const std::vector<double>& hz, const std::vector<double>& v, double f)
{
    if (f <= hz.front())
        return v.front();
    if (f >= hz.back())
        return v.back();
    size_t i = 1;
    // Ends because f is below hz.back() here, so some later entry exceeds it.
    while (hz[i] <= f)
        ++i;
    return v[i - 1] + (v[i] - v[i - 1]) * std::log (f / hz[i - 1]) / std::log (hz[i] / hz[i - 1]);
}
} // namespace

// The FIR filters are frequency-sampling designs: at every design bin the filter's
// response must equal the magnitude asked for, with a constant delay of n/2.
TEST (FilterDesign, BandFilterResponseIsTheSteepHighPassAtTheBinFrequencies)
{
    const auto& v = builtIn();
    for (double fs : {44100.0, 48000.0, 96000.0})
        for (double knob : {0.0, 0.4672, 1.0})
        {
            Params p;
            p.freq = knob;
            auto e = makeEngine (fs, 1, p);
            const int n = probe (*e).firLength;
            const double fc = velmo_dsp::bandCentreHz (v, knob);
            // The Q widens with the centre frequency; at fc equal to bandQRefHz it is bandQ times
            // sqrt 2.
            const double q = v.bandQ * std::sqrt ((fc / v.bandQRefHz) * (fc / v.bandQRefHz) + 1.0);
            const double gain = interpLog (v.bandGainHz, v.bandGain, fc);
            for (int i = 0; i <= n / 2; ++i)
            {
                // Bins run only to n/2; at 48 kHz with n = 70, bin 1 lies at about 685.7 Hz.
                const double f = i * fs / n;
                // The DC bin must be exactly zero; every other bin is the gain times the high-pass
                // magnitude raised to the fourth power.
                const double expected = i == 0 ? 0.0 : gain * std::pow (velmo_dsp::highPassMagnitude (f / fc, q), 4);
                const auto r = firResponse (probe (*e).bandTaps, n, f, fs);
                EXPECT_NEAR (r.real(), expected, 1e-12) << fs << " knob " << knob << " bin " << i;
                // A purely real response at every bin is the constant n/2 delay showing as no
                // phase.
                EXPECT_NEAR (r.imag(), 0.0, 1e-12);
            }
        }
}

TEST (FilterDesign, SplitFilterFollowsTheShapeTables)
{
    const auto& v = builtIn();
    // At the knob ends a single table applies, with its own corner.
    struct Case
    {
        double knob;
        size_t table;
    };
    // Knob 0 uses the first table and knob 1 the third, each with its own corner frequency.
    for (const Case c : {Case{0.0, 0}, Case{1.0, 2}})
    {
        Params p;
        p.freq = c.knob;
        auto e = makeEngine (48000, 1, p);
        const int n = probe (*e).firLength;
        for (int i = 1; i <= n / 2; ++i)
        {
            const double f = i * 48000.0 / n;
            // Maps log frequency to a table position in steps of 0.02, starting 4 below the
            // corner's logarithm; a bin exactly at the corner gives kappa 200.
            const double kappa = (std::log (f / v.shapeCornerHz[c.table]) + 4.0) / 0.02;
            const auto& t = v.shapes[c.table];
            double db;
            // Positions at or below 0 take the first entry, and positions at or past 350 take the
            // last.
            if (kappa <= 0)
                db = t.front();
            else if (kappa >= 350)
                db = t.back();
            else
                db = t[(size_t) kappa] + (t[(size_t) kappa + 1] - t[(size_t) kappa]) * (kappa - std::floor (kappa));
            EXPECT_NEAR (firResponse (probe (*e).splitTaps, n, f, 48000).real(), std::pow (10.0, db / 20.0), 1e-12)
                << "bin " << i;
        }
        EXPECT_NEAR (std::abs (firResponse (probe (*e).splitTaps, n, 0.0, 48000)), 0.0, 1e-12); // blocks DC
    }
}

TEST (FilterDesign, ReferenceWeightingFollowsTheCurveAndIsFlatBeyondIt)
{
    const auto& v = builtIn();
    auto e = makeEngine (96000, 1);
    const int n = probe (*e).firLength;
    for (int i = 0; i <= n / 2; ++i)
    {
        // The table side is read at 1 Hz or above, while the taps themselves are evaluated at the
        // true bin frequency, DC included.
        const double f = std::max (1.0, i * 96000.0 / n);
        const double expected = std::pow (10.0, interpLog (v.refEqHz, v.refEqDb, f) / 20.0);
        EXPECT_NEAR (firResponse (probe (*e).refTaps, n, i * 96000.0 / n, 96000).real(), expected, 1e-12)
            << "bin " << i;
        EXPECT_NEAR (probe (*e).specA[i], expected, 1e-12); // the working space ends holding the last spectrum
    }
    EXPECT_NEAR (toDb (firResponse (probe (*e).refTaps, n, 0, 96000).real()), -1.63727, 1e-9);
}

TEST (FilterDesign, TapsAreSymmetricAboutTheCentre)
{
    Params p;
    p.freq = 0.31;
    auto e = makeEngine (44100, 1, p);
    // K is the centre tap, so pairs at equal distance d on either side must be bit for bit equal.
    const int n = probe (*e).firLength, K = n / 2;
    for (int d = 1; d < K; ++d)
    {
        EXPECT_EQ (probe (*e).bandTaps[K - d], probe (*e).bandTaps[K + d]);
        EXPECT_EQ (probe (*e).splitTaps[K - d], probe (*e).splitTaps[K + d]);
        EXPECT_EQ (probe (*e).refTaps[K - d], probe (*e).refTaps[K + d]);
    }
}

TEST (FilterDesign, RedesignForANewFrequencyMatchesAFreshDesign)
{
    // The reference taps are kept between redesigns; the band and split taps must be
    // exactly what a fresh preparation at that frequency gives.
    auto moved = makeEngine (48000, 1);
    // Changing the frequency in place and calling designFilters exercises the redesign path
    // without a new preparation.
    probe (*moved).params.freq = 0.9;
    probe (*moved).designFilters();
    Params p;
    p.freq = 0.9;
    auto fresh = makeEngine (48000, 1, p);
    // Seventy is the FIR length at 48 kHz, so every tap of all three filters is compared.
    for (int t = 0; t < 70; ++t)
    {
        EXPECT_EQ (probe (*moved).bandTaps[t], probe (*fresh).bandTaps[t]);
        EXPECT_EQ (probe (*moved).splitTaps[t], probe (*fresh).splitTaps[t]);
        EXPECT_EQ (probe (*moved).refTaps[t], probe (*fresh).refTaps[t]);
    }
}

namespace
{
double biquadGainDb (const velmo_dsp::Biquad& s, double f, double fs)
{
    const auto z1 = std::polar (1.0, -2.0 * M_PI * f / fs);
    // Evaluates the section's transfer function on the unit circle, with a0 taken as 1, to get the
    // gain at f.
    const auto h = (s.b0 + s.b1 * z1 + s.b2 * z1 * z1) / (1.0 + s.a1 * z1 + s.a2 * z1 * z1);
    return toDb (std::abs (h));
}
} // namespace

TEST (FilterDesign, ReferencePreFilterSectionsHitTheirDesignPoints)
{
    const auto& v = builtIn();
    for (double fs : {44100.0, 96000.0})
    {
        auto e = makeEngine (fs, 2);
        // Minus 3.0103 dB is the half-power point a first-order high-pass must reach at its
        // corner.
        EXPECT_NEAR (biquadGainDb (probe (*e).hpf, v.hpHz, fs), -3.0103, 1e-3); // first-order corner
        EXPECT_LT (biquadGainDb (probe (*e).hpf, 0.0, fs), -200.0); // blocks DC
        EXPECT_NEAR (biquadGainDb (probe (*e).peak1, v.peak1Hz, fs), v.peak1Db, 1e-9);
        EXPECT_NEAR (biquadGainDb (probe (*e).peak2, v.peak2Hz, fs), v.peak2Db, 1e-9);
        // Well above its design point, the second peak section must be close to flat.
        EXPECT_NEAR (biquadGainDb (probe (*e).peak2, 10000.0, fs), 0.0, 0.01);
        EXPECT_EQ (probe (*e).lpf.b0, 1.0); // low-pass off in the built-in voicing
        for (const auto& ch : probe (*e).ch)
            EXPECT_EQ (ch.peak1.b0, probe (*e).peak1.b0);
    }
}

TEST (FilterDesign, SmoothingCoefficientsFollowResponseSpeedAndSplit)
{
    const auto& v = builtIn();
    const double fs = 48000;
    // The one-pole coefficient for a time constant in milliseconds; for example, 10 ms at 48 kHz
    // gives exp(-1/480), about 0.99792, and 0 ms gives 0.
    auto coef = [fs] (double ms) { return ms > 0 ? std::exp (-1.0 / (ms * 0.001 * fs)) : 0.0; };

    Params p;
    p.response = 1; // "V"
    p.speed = 0; // "+6": fastest
    auto e = makeEngine (fs, 1, p);
    const auto& V = v.modes[1];
    EXPECT_DOUBLE_EQ (probe (*e).smoothing.band.attack, coef (V.bandAttackMs * 0.228468));
    EXPECT_DOUBLE_EQ (probe (*e).smoothing.band.release, coef (V.bandReleaseMs * 0.228468));
    EXPECT_DOUBLE_EQ (probe (*e).smoothing.refPow.attack, coef (V.refPowAttackMs)); // reference not scaled by SPEED
    EXPECT_DOUBLE_EQ (probe (*e).smoothing.rel.attack, coef (V.relAttackMs)); // nor the relative level
    EXPECT_EQ (probe (*e).smoothing.ref2.attack, 0.0); // 0 ms: follows at once

    // Split, response and speed are changed together before one updateCoefs call, so the second
    // group of checks sees all three at once.
    probe (*e).params.split = true;
    probe (*e).params.response = 2; // "D"
    probe (*e).params.speed = 9; // clamps to "-6"
    probe (*e).updateCoefs();
    const auto& D = v.modes[2];
    EXPECT_DOUBLE_EQ (probe (*e).smoothing.band.attack, coef (D.bandAttackMs * 1.93416));
    EXPECT_DOUBLE_EQ (probe (*e).smoothing.rel.attack, coef (D.relAttackMs * 2.40035));
    EXPECT_DOUBLE_EQ (probe (*e).smoothing.rel.release, coef (D.relReleaseMs * 2.61318));
}

TEST (FilterDesign, UpdateCoefsKeepsEveryChannelsFilterMemory)
{
    // Mid-stream, updateCoefs with the settings unchanged must leave every channel's state
    // (section memories, detectors, rings) as it was: the output goes on bit for bit as if
    // it had not been called.
    Params p;
    p.reduction = 10;
    auto updated = makeEngine (48000, 2, p), untouched = makeEngine (48000, 2, p);
    const auto left = twoToneVoiceWithEsses (48000, 6000, 1), right = twoToneVoiceWithEsses (48000, 6000, 2);
    auto part = [] (const std::vector<double>& v, int from, int to)
    { return std::vector<double> (v.begin() + from, v.begin() + to); };
    run (*updated, {part (left, 0, 3000), part (right, 0, 3000)}, 512);
    run (*untouched, {part (left, 0, 3000), part (right, 0, 3000)}, 512);
    // It is called twice, so a repeated update must also leave the state alone.
    probe (*updated).updateCoefs();
    probe (*updated).updateCoefs();
    const std::vector<std::vector<double>> tail{part (left, 3000, 6000), part (right, 3000, 6000)};
    // Both engines saw the same first half; only the second half's outputs are compared, block
    // size kept at 512.
    EXPECT_EQ (run (*updated, tail, 512), run (*untouched, tail, 512));
}
