#include "Engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velmo_dsp
{
namespace
{
    constexpr double ln10 = 2.302585092994045684;
    constexpr double dbPerNeper10 = 10.0 / ln10; // 10 log10(x) = dbPerNeper10 * ln(x)
    constexpr double dbToNeper20 = ln10 / 20.0;  // 10^(g/20) = exp(g * dbToNeper20)

    int clampIndex (int32_t value, int hi) noexcept { return std::clamp ((int) value, 0, hi); }

    // One-pole smoother with separate attack and release: attack when the new input is
    // above the smoothed value.
    inline void smooth (double& y, double x, double attack, double release) noexcept
    {
        y = x + (y - x) * (x > y ? attack : release);
    }

    // out[j] = sum_{k=0}^{n-1} taps[k] * lin[n-1+j-k] for j in [0, count), count rounded up
    // to 8 (lin must be readable that far). Each output sums its taps in ascending k, as a
    // plain FIR would, so the result does not depend on how a signal is cut into blocks;
    // the speed comes from computing eight neighbouring outputs side by side.
    using Vec4 = double __attribute__ ((vector_size (32)));

    __attribute__ ((target_clones ("avx2", "default"))) void firBlock (const double* taps, int n, const double* lin, int count, double* out) noexcept
    {
        for (int j0 = 0; j0 < count; j0 += 8)
        {
            Vec4 acc0 {}, acc1 {};
            const double* base = lin + n - 1 + j0;
            for (int k = 0; k < n; ++k)
            {
                const double h = taps[k];
                const Vec4 hv { h, h, h, h };
                Vec4 x0, x1;
                std::memcpy (&x0, base - k, sizeof (x0));
                std::memcpy (&x1, base - k + 4, sizeof (x1));
                acc0 += hv * x0;
                acc1 += hv * x1;
            }
            std::memcpy (out + j0, &acc0, sizeof (acc0));
            std::memcpy (out + j0 + 4, &acc1, sizeof (acc1));
        }
    }
} // namespace

Engine::Engine (const Voicing& voicingToUse)
    : voicing (voicingToUse)
{
    splitCornerLn.reserve (voicing.splitCornerHz.size());
    for (double hz : voicing.splitCornerHz)
        splitCornerLn.push_back (std::log (hz));

    buildCurveTables();
    std::fill (std::begin (gainLaw), std::end (gainLaw), never);
}

void Engine::buildCurveTables()
{
    for (size_t m = 0; m < 3; ++m)
    {
        curveTables[m].clear();
        for (const Curve& curve : voicing.curves[m])
        {
            std::vector<double> table (lawSize);
            const size_t points = std::min (curve.x.size(), curve.y.size());
            if (points < 2)
            {
                table[0] = -never;
                std::fill (table.begin() + 1, table.end(), never);
            }
            else
            {
                const auto& x = curve.x;
                const auto& y = curve.y;
                for (int k = 0; k < lawSize; ++k)
                {
                    const double g = -0.05 * k;
                    double level;
                    if (g >= y[0])
                    {
                        level = x[0];
                    }
                    else
                    {
                        size_t i = 1;
                        while (i < points && !(y[i] <= g))
                            ++i;
                        if (i < points)
                        {
                            const double d = y[i - 1] - y[i];
                            const double f = d > 0 ? (y[i - 1] - g) / d : 0.0;
                            level = x[i - 1] + (x[i] - x[i - 1]) * f;
                        }
                        else
                        {
                            const double slope = (y[points - 1] - y[points - 2]) / (x[points - 1] - x[points - 2]);
                            level = slope >= -1e-9 ? never : x[points - 1] + (g - y[points - 1]) / slope;
                        }
                    }
                    table[(size_t) k] = std::min (never, level);
                }
            }
            for (int k = 1; k < lawSize; ++k)
                table[(size_t) k] = std::max (table[(size_t) k], table[(size_t) k - 1]);
            curveTables[m].push_back (std::move (table));
        }

        // Where both neighbouring curves are non-decreasing after the "never" substitution,
        // their "never" entries form a tail and stay clear of the marker, the blend is
        // non-decreasing for every weight (rounding is monotonic), so setFader need not run
        // its running maximum.
        const auto& steps = voicing.reductionSteps[m];
        const size_t count = std::min (steps.size(), curveTables[m].size());
        segmentMonotone[m].assign (std::max<size_t> (count, 1), 0);
        for (size_t i = 1; i < count; ++i)
        {
            const double d = (steps[i] - steps[i - 1]) * voicing.stepSlope;
            const auto& A = curveTables[m][i - 1];
            const auto& B = curveTables[m][i];
            bool ok = true, inTail = false;
            double prevA = -1e300, prevB = -1e300;
            for (int k = 0; k < lawSize && ok; ++k)
            {
                double a = A[(size_t) k], b = B[(size_t) k];
                if (a >= never && b < never)
                    a = b + d;
                else if (a < never && b >= never)
                    b = a - d;
                if (a >= never)
                {
                    inTail = true;
                    continue;
                }
                ok = !inTail && a >= prevA && b >= prevB && a < never - 1.0 && b < never - 1.0;
                prevA = a;
                prevB = b;
            }
            segmentMonotone[m][i] = ok ? 1 : 0;
        }
    }
}

int32_t Engine::firLengthFor (double fs) noexcept
{
    const double half = std::round (35.0 * fs / 48000.0); // rounds halves away from zero
    const int32_t halfTaps = (int32_t) std::clamp (half, 4.0, (double) maxFirLength / 2);
    return 2 * halfTaps;
}

int32_t Engine::lookaheadFor (double fs, double lookaheadMs) noexcept
{
    const double samples = std::round (lookaheadMs * 0.001 * fs);
    // The upper bound only guards absurd rates: 3 ms at a million samples per second is 3000.
    return (int32_t) std::clamp (std::isfinite (samples) ? samples : 2.0, 2.0, (double) (1 << 20));
}

void Engine::prepare (double newSampleRate, int channels)
{
    sampleRate = (std::isfinite (newSampleRate) && newSampleRate > 0) ? newSampleRate : 48000.0;
    numChannels = std::clamp (channels, 1, maxChannels);
    firLength = firLengthFor (sampleRate);
    lookahead = lookaheadFor (sampleRate, voicing.lookaheadMs);
    boxLen1 = lookahead / 2 + 1;
    boxLen2 = lookahead - lookahead / 2 + 1;

    const int n = firLength;
    cosTable.resize ((size_t) n);
    for (int m = 0; m < n; ++m)
        cosTable[(size_t) m] = std::cos (2.0 * M_PI * m / n);
    lnBinHz.resize ((size_t) n / 2 + 1);
    lnBinHz[0] = 0.0;
    for (int i = 1; i <= n / 2; ++i)
        lnBinHz[(size_t) i] = std::log (i * sampleRate / n);
    refSpectrum.assign ((size_t) n / 2 + 1, 0.0);
    refTapsCurrent = false;

    for (Ch& c : ch)
        resetChannel (c);

    designFilters();
    updateCoefs();
    primed = false;
}

void Engine::resetChannel (Ch& c)
{
    const size_t n = (size_t) firLength, la = (size_t) lookahead;
    c.dry.assign (2 * n, 0.0);
    c.pre.assign (2 * n, 0.0);
    c.dlyCentre.assign (la + 1, 0.0);
    c.dlySplit.assign (la + 1, 0.0);
    c.dlyBand.assign (la + 1, 0.0);
    c.minVal.assign (la + 2, 0.0);
    c.minTime.assign (la + 2, 0);
    c.box1.assign ((size_t) boxLen1, 0.0);
    c.box2.assign ((size_t) boxLen2, 0.0);
    clearChannel (c);
}

void Engine::clearChannel (Ch& c) noexcept
{
    for (auto* v : { &c.dry, &c.pre, &c.dlyCentre, &c.dlySplit, &c.dlyBand, &c.minVal, &c.box1, &c.box2 })
        std::fill (v->begin(), v->end(), 0.0);
    std::fill (c.minTime.begin(), c.minTime.end(), 0);
    c.pos = 0;
    c.bandPow = 0.0;
    c.bandDb = -300.0;
    c.refPow = 0.0;
    c.refPow2 = 0.0;
    c.refDb = -300.0;
    c.relDb = -300.0;
    c.dlyPos = 0;
    c.minHead = 0;
    c.minCount = 0;
    c.box1Pos = c.box2Pos = 0;
    c.box1Sum = c.box2Sum = 0.0;
    c.clock = 0;
    Biquad* sections[] = { &c.hpf, &c.lpf, &c.peak1, &c.peak2 };
    const Biquad* templates[] = { &hpf, &lpf, &peak1, &peak2 };
    for (int i = 0; i < 4; ++i)
    {
        sections[i]->copyCoefficientsFrom (*templates[i]);
        sections[i]->s1 = sections[i]->s2 = 0.0;
    }
}

void Engine::setFader (double reductionDb) noexcept
{
    const int m = clampIndex (params.response, 2);
    const auto& steps = voicing.reductionSteps[(size_t) m];
    const auto& tables = curveTables[(size_t) m];
    const size_t count = std::min (steps.size(), tables.size());

    if (count == 0)
    {
        std::fill (std::begin (gainLaw), std::end (gainLaw), never);
        return;
    }
    if (count == 1)
    {
        std::copy (tables[0].begin(), tables[0].end(), gainLaw);
        return;
    }

    const double c = std::min (steps[count - 1], std::max (steps[0], reductionDb));
    size_t i = (size_t) (std::upper_bound (steps.begin(), steps.begin() + (long) count, c) - steps.begin());
    i = std::min (std::max<size_t> (i, 1), count - 1);
    const double lo = steps[i - 1], hi = steps[i];
    const double u = hi > lo ? (c - lo) / (hi - lo) : 0.0;
    const double d = (hi - lo) * voicing.stepSlope;
    const double* A = tables[i - 1].data();
    const double* B = tables[i].data();

    // Branch-free so the compiler can vectorise it: this runs on every sample while
    // REDUCTION glides.
    for (int k = 0; k < lawSize; ++k)
    {
        const double a0 = A[k], b0 = B[k];
        const bool aNever = a0 >= never, bNever = b0 >= never;
        const double a = (aNever && !bNever) ? b0 + d : a0;
        const double b = (!aNever && bNever) ? a - d : b0;
        gainLaw[k] = a >= never ? never : (1.0 - u) * a + u * b;
    }
    if (!segmentMonotone[(size_t) m][i])
        for (int k = 1; k < lawSize; ++k)
            gainLaw[k] = std::max (gainLaw[k], gainLaw[k - 1]);
}

double Engine::gainForLevel (double h) const noexcept
{
    const auto& modeCurves = voicing.curves[(size_t) clampIndex (params.response, 2)];
    const size_t curveCount = modeCurves.size();
    if (curveCount == 0)
        return 0.0;
    if (curveCount == 1)
    {
        const auto& cx = modeCurves[0].x;
        const auto& cy = modeCurves[0].y;
        const size_t pts = std::min (cx.size(), cy.size());
        if (pts == 0)
            return 0.0;
        if (pts == 1 || h <= cx[0])
            return cy[0];
        if (h >= cx[pts - 1])
            return cy[pts - 1] + (h - cx[pts - 1]) * (cy[pts - 1] - cy[pts - 2]) / (cx[pts - 1] - cx[pts - 2]);
        const size_t i = std::clamp<size_t> ((size_t) (std::upper_bound (cx.begin(), cx.begin() + (long) pts, h) - cx.begin()), 1, pts - 1);
        return cy[i - 1] + (cy[i] - cy[i - 1]) * (h - cx[i - 1]) / (cx[i] - cx[i - 1]);
    }
    if (gainLaw[0] >= h)
        return 0.0;
    if (h >= gainLaw[lawSize - 1])
        return -20.0;
    // First entry above h, in 1..400 (a NaN level lands on 400).
    const int i = (int) (std::upper_bound (gainLaw + 1, gainLaw + lawSize - 1, h) - gainLaw);
    const double lo = gainLaw[i - 1], hi = gainLaw[i];
    const double f = lo < hi ? (h - lo) / (hi - lo) : 1.0;
    return -0.05 * (i - 1 + f);
}

bool Engine::stateIsFinite() const noexcept
{
    double sum = grMin;
    for (int c = 0; c < numChannels; ++c)
    {
        const Ch& s = ch[c];
        sum += s.bandPow + s.bandDb + s.refPow + s.refPow2 + s.refDb + s.relDb + s.box1Sum + s.box2Sum;
        for (const Biquad* q : { &s.hpf, &s.lpf, &s.peak1, &s.peak2 })
            sum += q->s1 + q->s2;
    }
    return std::isfinite (sum);
}

void Engine::restartAfterNonFinite (double* const* out, int numSamples) noexcept
{
    for (int c = 0; c < numChannels; ++c)
        for (int j = 0; j < numSamples; ++j)
            if (!std::isfinite (out[c][j]))
                out[c][j] = 0.0;
    for (Ch& c : ch)
        clearChannel (c);
    if (!std::isfinite (grMin))
        grMin = 0.0;
    primed = false;
}

void Engine::process (const double* const* in, double* const* out, int numSamples, double* /*extra*/) noexcept
{
    const double wetTarget = std::pow (10.0, -std::pow (1.0 - std::clamp (params.wet / 10.0, 0.0, 1.0), 3.0));
    const double hqTarget = params.hq ? 1.0 : 0.0;
    if (!primed)
    {
        wetSmooth = wetTarget;
        faderSmooth = params.reduction;
        hqFade = hqTarget;
        setFader (params.reduction);
        primed = true;
    }

    const double k10 = std::exp (-1.0 / (0.01 * sampleRate));
    const double k4 = std::exp (-1.0 / (0.004 * sampleRate));
    const int m = clampIndex (params.response, 2);
    const ResponseMode& R = voicing.modes[(size_t) m];
    const double ampFloor = std::pow (10.0, R.refFloorDb / 20.0);
    const double powFloor = std::pow (10.0, std::max (-300.0, R.bandFloorDb) / 10.0);
    const bool hold2 = R.ref2AttackMs > 0 || R.ref2ReleaseMs > 0;

    if (numSamples <= 0)
        return;

    const int n = firLength;
    const int half = n / 2;
    const int C = lookahead;
    const int queueCap = C + 2;
    const bool split = params.split;
    const int listen = params.listen;
    const bool useRefFir = !voicing.refEqHz.empty();
    const bool useLpf = voicing.lpHz > 0;
    const bool usePeak1 = voicing.peak1Hz > 0;
    const bool usePeak2 = voicing.peak2Hz > 0;
    const double refDbScale = 20.0 * R.refSlope / ln10; // 20 refSlope log10(a) = refDbScale ln(a)
    const double floorDb = -voicing.maxReductionDb;
    const double* sc = smoothCoef;
    double poison = 0.0; // becomes NaN if any input or output sample is not finite

    for (int start = 0; start < numSamples; start += subBlock)
    {
        const int count = std::min (subBlock, numSamples - start);
        const int padded = (count + 7) & ~7;

        // FIR stage: depends only on the input, so a whole sub-block at a time.
        for (int c = 0; c < numChannels; ++c)
        {
            Ch& s = ch[c];
            const double* x = in[c] + start;
            // The n-1 most recent samples, oldest first, then the new ones.
            std::copy (s.dry.begin() + s.pos + 1, s.dry.begin() + s.pos + n, linDry);
            std::copy (s.pre.begin() + s.pos + 1, s.pre.begin() + s.pos + n, linPre);
            for (int j = 0; j < count; ++j)
            {
                const double xv = x[j];
                poison += xv * 0.0;
                double v = s.hpf.process (xv);
                if (usePeak1)
                    v = s.peak1.process (v);
                if (usePeak2)
                    v = s.peak2.process (v);
                s.dry[(size_t) s.pos] = s.dry[(size_t) (s.pos + n)] = xv;
                s.pre[(size_t) s.pos] = s.pre[(size_t) (s.pos + n)] = v;
                linDry[n - 1 + j] = xv;
                linPre[n - 1 + j] = v;
                if (++s.pos == n)
                    s.pos = 0;
            }
            std::fill (linDry + n - 1 + count, linDry + n - 1 + padded, 0.0);
            std::fill (linPre + n - 1 + count, linPre + n - 1 + padded, 0.0);

            firBlock (bandTaps, n, linDry, count, bandOut[c]);
            if (split)
                firBlock (splitTaps, n, linDry, count, splitOut[c]);
            else
                std::fill (splitOut[c], splitOut[c] + count, 0.0);
            if (useRefFir)
                firBlock (refTaps, n, linPre, count, refOut[c]);
            else
                std::copy (linPre + n - 1 - half, linPre + n - 1 - half + count, refOut[c]);
            if (useLpf)
                for (int j = 0; j < count; ++j)
                    refOut[c][j] = s.lpf.process (refOut[c][j]);
            std::copy (linDry + n - 1 - half, linDry + n - 1 - half + count, centreOut[c]);
        }

        // Per-sample stage: detectors, gain computer, look-ahead and output.
        for (int j = 0; j < count; ++j)
        {
            wetSmooth += (wetTarget - wetSmooth) * (1.0 - k10);
            if (faderSmooth != params.reduction)
            {
                double f = faderSmooth + (params.reduction - faderSmooth) * (1.0 - k10);
                if (std::abs (f - params.reduction) < 1e-5)
                    f = params.reduction;
                faderSmooth = f;
                setFader (f);
            }
            hqFade = hqFade + (hqTarget - hqFade) * (1.0 - k4);
            if (std::abs (hqFade - hqTarget) < 1e-4)
                hqFade = hqTarget;
            const double G = hqFade;
            const double W = wetSmooth;

            for (int c = 0; c < numChannels; ++c)
            {
                Ch& s = ch[c];
                const double b = bandOut[c][j];
                const double sp = splitOut[c][j];
                const double z = centreOut[c][j];
                const double e = refOut[c][j];

                smooth (s.bandPow, b * b, sc[0], sc[1]);
                const double P = dbPerNeper10 * std::log (s.bandPow + powFloor);
                if (!R.relative)
                    smooth (s.bandDb, P, sc[2], sc[3]);
                const double r = e * e;

                double h;
                if (R.relative)
                {
                    smooth (s.refPow, r, sc[8], sc[9]);
                    const double q = std::max (R.relFloorDb, P - refDbScale * std::log (std::sqrt (std::max (s.refPow, 0.0)) + ampFloor));
                    smooth (s.relDb, q, sc[10], sc[11]);
                    h = s.relDb;
                }
                else
                {
                    double f;
                    if (R.refLogDomain)
                    {
                        smooth (s.refPow, r, sc[8], sc[9]);
                        smooth (s.refDb, dbPerNeper10 * std::log (s.refPow + 1e-30), sc[4], sc[5]);
                        f = std::exp (s.refDb * ln10 / 10.0);
                    }
                    else
                    {
                        smooth (s.refPow, r, sc[4], sc[5]);
                        f = s.refPow;
                        if (hold2)
                        {
                            smooth (s.refPow2, f, sc[6], sc[7]);
                            f = s.refPow2;
                        }
                    }
                    h = s.bandDb - refDbScale * std::log (std::sqrt (std::max (f, 0.0)) + ampFloor);
                }

                const double t = gainForLevel (h);
                const double S = std::max (floorDb, t);

                // Look-ahead delays: the signals C samples ago.
                s.dlyCentre[(size_t) s.dlyPos] = z;
                s.dlySplit[(size_t) s.dlyPos] = sp;
                s.dlyBand[(size_t) s.dlyPos] = b;
                s.dlyPos = s.dlyPos == C ? 0 : s.dlyPos + 1;
                const double zD = s.dlyCentre[(size_t) s.dlyPos];
                const double sD = s.dlySplit[(size_t) s.dlyPos];
                const double bD = s.dlyBand[(size_t) s.dlyPos];

                // Sliding minimum over the last C+1 gains (monotonic queue).
                while (s.minCount > 0)
                {
                    int newest = s.minHead + s.minCount - 1;
                    if (newest >= queueCap)
                        newest -= queueCap;
                    if (!(s.minVal[(size_t) newest] >= S))
                        break;
                    --s.minCount;
                }
                {
                    int slot = s.minHead + s.minCount;
                    if (slot >= queueCap)
                        slot -= queueCap;
                    s.minVal[(size_t) slot] = S;
                    s.minTime[(size_t) slot] = s.clock;
                    ++s.minCount;
                }
                while (s.minCount > 1 && s.minTime[(size_t) s.minHead] <= s.clock - (C + 1))
                {
                    if (++s.minHead == queueCap)
                        s.minHead = 0;
                    --s.minCount;
                }
                const double M = s.minVal[(size_t) s.minHead];

                // Two box filters in series smooth the held minimum.
                s.box1Sum += M - s.box1[(size_t) s.box1Pos];
                s.box1[(size_t) s.box1Pos] = M;
                if (++s.box1Pos == boxLen1)
                    s.box1Pos = 0;
                const double a1 = s.box1Sum / boxLen1;
                s.box2Sum += a1 - s.box2[(size_t) s.box2Pos];
                s.box2[(size_t) s.box2Pos] = a1;
                if (++s.box2Pos == boxLen2)
                    s.box2Pos = 0;
                const double D = s.box2Sum / boxLen2;
                if ((++s.clock & 0xffff) == 0)
                {
                    // Running sums drift by rounding; renew them from their histories.
                    s.box1Sum = 0.0;
                    for (double v : s.box1)
                        s.box1Sum += v;
                    s.box2Sum = 0.0;
                    for (double v : s.box2)
                        s.box2Sum += v;
                }

                grMin = std::min (grMin, D * G + S * (1.0 - G));

                double o = 0.0;
                if (G < 0.999999999)
                {
                    const double gI = std::exp (S * dbToNeper20);
                    const double y = split ? z + (gI - 1.0) * W * sp : (1.0 - W * (1.0 - gI)) * z;
                    const double p = listen == 1 ? b : (listen == 2 ? y - 0.992 * z : y);
                    o = p * (1.0 - G);
                }
                if (G > 1e-9)
                {
                    const double gL = std::exp (D * dbToNeper20);
                    const double y = split ? zD + (gL - 1.0) * W * sD : (1.0 - W * (1.0 - gL)) * zD;
                    const double p = listen == 1 ? bD : (listen == 2 ? y - 0.992 * zD : y);
                    o += p * G;
                }
                out[c][start + j] = o;
                poison += o * 0.0;
            }
        }
    }

    if (!std::isfinite (poison) || !stateIsFinite())
        restartAfterNonFinite (out, numSamples);
}
} // namespace velmo_dsp
