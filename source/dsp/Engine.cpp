#include "Engine.h"
#include "FastMath.h"
#include "Kernels.h"

#include <algorithm>
#if defined(__SSE2__)
#include <immintrin.h>
#endif
#include <cmath>

// The engine's setup, its gain law, the per-call driver process() and applyParams. The
// per-sample stages that process() runs are in EngineStages.cpp, the filter design in
// FilterDesign.cpp.
namespace velmo_dsp
{
namespace
{
    using fastmath::ln10;
    using kernels::anyNonFinite;

    // The level table of one gain-law curve: entry k is the relative level at which the
    // curve reaches -0.05 k dB of gain (never where it does not get that deep), made
    // non-decreasing.
    std::vector<double> levelTable (const Curve& curve)
    {
        std::vector<double> table (Engine::lawSize);
        const size_t points = std::min (curve.x.size(), curve.y.size());
        if (points < 2)
        {
            table[0] = -Engine::never;
            std::fill (table.begin() + 1, table.end(), Engine::never);
        }
        else
        {
            const auto& x = curve.x;
            const auto& y = curve.y;
            for (int k = 0; k < Engine::lawSize; ++k)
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
                        level = slope >= -1e-9 ? Engine::never : x[points - 1] + (g - y[points - 1]) / slope;
                    }
                }
                table[(size_t) k] = std::min (Engine::never, level);
            }
        }
        for (int k = 1; k < Engine::lawSize; ++k)
            table[(size_t) k] = std::max (table[(size_t) k], table[(size_t) k - 1]);
        return table;
    }

    // Flushes denormal results and inputs to zero for the duration of a call, and restores
    // the caller's mode after. Smoothers and filters decaying through the denormal range
    // would otherwise run many times slower on some processors; hosts usually set this
    // already (the plug-in does), so for them nothing changes.
    class DenormalsOff
    {
    public:
        DenormalsOff() noexcept
        {
#if defined(__SSE2__)
            saved = _mm_getcsr();
            _mm_setcsr (saved | 0x8040); // flush-to-zero and denormals-are-zero
#elif defined(__aarch64__)
            asm volatile("mrs %0, fpcr" : "=r"(saved));
            asm volatile("msr fpcr, %0" : : "r"(saved | (1ull << 24)));
#endif
        }
        ~DenormalsOff()
        {
#if defined(__SSE2__)
            _mm_setcsr (saved);
#elif defined(__aarch64__)
            asm volatile("msr fpcr, %0" : : "r"(saved));
#endif
        }
        DenormalsOff (const DenormalsOff&) = delete;
        DenormalsOff& operator= (const DenormalsOff&) = delete;

    private:
#if defined(__aarch64__)
        uint64_t saved = 0;
#else
        unsigned int saved = 0;
#endif
    };
} // namespace

//==============================================================================
// Setup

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
            curveTables[m].push_back (levelTable (curve));

        // For each segment between two steps: the first entry from which the blend of its
        // two curves (after the "never" substitution) is not guaranteed to rise. Up to
        // there both curves rise and stay clear of the marker, so their blend rises for
        // every weight (rounding is monotonic) and setFader need not take a running maximum.
        const auto& steps = voicing.reductionSteps[m];
        const size_t count = std::min (steps.size(), curveTables[m].size());
        segmentSafeUntil[m].assign (std::max<size_t> (count, 1), 0);
        for (size_t i = 1; i < count; ++i)
        {
            const double d = (steps[i] - steps[i - 1]) * voicing.stepSlope;
            const auto& A = curveTables[m][i - 1];
            const auto& B = curveTables[m][i];
            double prevA = -1e300, prevB = -1e300;
            int k = 0;
            for (; k < lawSize; ++k)
            {
                double a = A[(size_t) k], b = B[(size_t) k];
                if (a >= never && b < never)
                    a = b + d;
                else if (a < never && b >= never)
                    b = a - d;
                if (!(a >= prevA && b >= prevB && a < never - 1.0 && b < never - 1.0))
                    break;
                prevA = a;
                prevB = b;
            }
            segmentSafeUntil[m][i] = (int16_t) k;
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

    for (auto& scratch : heldScratch)
        scratch.assign ((size_t) heldInputsLength (lookahead), 0.0);
    splitRingZeros = lookahead + 1;
    settledRun = {};
    derivedForCall.k10 = std::exp (-1.0 / (0.01 * sampleRate));
    derivedForCall.k4 = std::exp (-1.0 / (0.004 * sampleRate));

    designFilters();
    updateCoefs();
    primed = false;
}

void Engine::resetChannel (Ch& c)
{
    const size_t n = (size_t) firLength, la = (size_t) lookahead;
    c.dry.assign (2 * n, 0.0);
    c.dlyCentre.assign (la + 1, 0.0);
    c.dlySplit.assign (la + 1, 0.0);
    c.dlyBand.assign (la + 1, 0.0);
    c.heldInputs.assign ((size_t) heldInputsLength (lookahead), 0.0);
    c.box1.assign ((size_t) boxLen1, 0.0);
    c.box2.assign ((size_t) boxLen2, 0.0);
    clearChannel (c);
}

void Engine::clearChannel (Ch& c) noexcept
{
    // Gains of 0 dB before the start: no gain is above that, so the held minimum is that of
    // the gains since the start.
    for (auto* v : {&c.dry, &c.dlyCentre, &c.dlySplit, &c.dlyBand, &c.heldInputs, &c.box1, &c.box2})
        std::fill (v->begin(), v->end(), 0.0);
    c.pos = 0;
    c.bandPow = 0.0;
    c.bandDb = -300.0;
    c.refPow = 0.0;
    c.refPow2 = 0.0;
    c.refDb = -300.0;
    c.relDb = -300.0;
    c.dlyPos = 0;
    c.box1Pos = c.box2Pos = 0;
    c.box1Sum = c.box2Sum = 0.0;
    c.clock = 0;
    c.quietGains = 0;
    Biquad* sections[] = {&c.hpf, &c.lpf, &c.peak1, &c.peak2};
    const Biquad* templates[] = {&hpf, &lpf, &peak1, &peak2};
    for (int i = 0; i < 4; ++i)
    {
        sections[i]->copyCoefficientsFrom (*templates[i]);
        sections[i]->clearState();
    }
}

//==============================================================================
// The gain law

bool Engine::segmentFor (double reductionDb, LawSegment& seg) const noexcept
{
    const int m = responseIndex();
    const auto& steps = voicing.reductionSteps[(size_t) m];
    const auto& tables = curveTables[(size_t) m];
    const size_t count = std::min (steps.size(), tables.size());
    if (count < 2)
        return false;

    const double c = std::min (steps[count - 1], std::max (steps[0], reductionDb));
    size_t i = (size_t) (std::upper_bound (steps.begin(), steps.begin() + (long) count, c) - steps.begin());
    i = std::min (std::max<size_t> (i, 1), count - 1);
    const double lo = steps[i - 1], hi = steps[i];
    seg.a = tables[i - 1].data();
    seg.b = tables[i].data();
    seg.u = hi > lo ? (c - lo) / (hi - lo) : 0.0;
    seg.d = (hi - lo) * voicing.stepSlope;
    // Below the segment's first unsafe entry both neighbours rise and stay clear of the
    // marker, so the blend already rises there; the running maximum is needed only from
    // that entry on.
    seg.runningMaxFrom = std::max (1, (int) segmentSafeUntil[(size_t) m][i]);
    return true;
}

void Engine::setFader (double reductionDb) noexcept
{
    LawSegment seg;
    if (segmentFor (reductionDb, seg))
    {
        kernels::blendLaw (seg.a, seg.b, seg.u, seg.d, gainLaw, lawSize, never);
        for (int k = seg.runningMaxFrom; k < lawSize; ++k)
            gainLaw[k] = std::max (gainLaw[k], gainLaw[k - 1]);
        return;
    }

    const auto& tables = curveTables[(size_t) responseIndex()];
    const size_t count = std::min (voicing.reductionSteps[(size_t) responseIndex()].size(), tables.size());
    if (count == 0)
        std::fill (std::begin (gainLaw), std::end (gainLaw), never);
    else
        std::copy (tables[0].begin(), tables[0].end(), gainLaw);
}

double Engine::lawEntry (const LawSegment& seg, int k) noexcept
{
    // Entry k of the law setFader would build for this segment, bit for bit (the same
    // operations as blendLaw and its running maximum).
    auto blended = [&seg] (int q)
    {
        const double a0 = seg.a[q], b0 = seg.b[q];
        const bool aNever = a0 >= never, bNever = b0 >= never;
        const double a = (aNever && !bNever) ? b0 + seg.d : a0;
        const double b = (bNever && !aNever) ? a0 - seg.d : b0;
        return a >= never ? never : (1.0 - seg.u) * a + seg.u * b;
    };
    double value = blended (k);
    if (k >= seg.runningMaxFrom)
        for (int q = seg.runningMaxFrom - 1; q < k; ++q)
            value = std::max (value, blended (q));
    return value;
}

double Engine::gainForLevel (double h) const noexcept
{
    const auto& modeCurves = voicing.curves[(size_t) responseIndex()];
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
        const size_t i = std::clamp<size_t> (
            (size_t) (std::upper_bound (cx.begin(), cx.begin() + (long) pts, h) - cx.begin()), 1, pts - 1);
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

double Engine::gainAtSegment (double h, int& hint, const LawSegment& seg) noexcept
{
    // gainOnLaw on the law of a segment without building it: only the entries the search
    // touches are computed.
    if (lawEntry (seg, 0) >= h)
        return 0.0;
    if (h >= lawEntry (seg, lawSize - 1))
        return -20.0;
    int i = std::clamp (hint, 1, lawSize - 1);
    double above = lawEntry (seg, i);
    while (i < lawSize - 1 && above <= h)
        above = lawEntry (seg, ++i);
    double below = lawEntry (seg, i - 1);
    while (i > 1 && below > h)
    {
        above = below;
        below = lawEntry (seg, --i - 1);
    }
    hint = i;
    const double f = below < above ? (h - below) / (above - below) : 1.0;
    return -0.05 * (i - 1 + f);
}

//==============================================================================
// Processing

void Engine::process (const double* const* in, double* const* out, int numSamples, double* /*extra*/) noexcept
{
    const DenormalsOff denormalsOff;
    const CallConstants& derived = callConstants();
    const double wetTarget = derived.wetTarget;
    const double hqTarget = params.hq ? 1.0 : 0.0;
    if (!primed)
    {
        wetSmooth = wetTarget;
        faderSmooth = params.reduction;
        hqFade = hqTarget;
        setFader (params.reduction);
        primed = true;
    }

    const double k10 = derived.k10;
    const double k4 = derived.k4;
    BlockConstants k;
    k.mode = &voicing.modes[(size_t) derived.response];
    k.ampFloor = derived.ampFloor;
    k.powFloor = derived.powFloor;
    k.hold2 = k.mode->ref2AttackMs > 0 || k.mode->ref2ReleaseMs > 0;
    k.refDbScale = 20.0 * k.mode->refSlope / ln10; // 20 refSlope log10(a) = refDbScale ln(a)
    k.floorDb = -voicing.maxReductionDb;
    k.wet = wetRun;
    k.hqFade = hqRun;

    if (numSamples <= 0)
        return;

    bool nonFinite = false;
    for (int c = 0; c < numChannels; ++c)
        nonFinite |= anyNonFinite (in[c], numSamples);

    for (int start = 0; start < numSamples; start += subBlock)
    {
        const int count = std::min (subBlock, numSamples - start);

        firStages (in, start, count);

        // The gain law stays put for the whole sub-block unless REDUCTION glides.
        const bool gliding = faderSmooth != params.reduction;
        k.hqSettled = sharedSmoothers (count, wetTarget, hqTarget, k10, k4);
        if (gliding)
            glidingSubBlock (count, k, out, start);
        else
            channelStages (0, count, k, out, start);
    }

    for (int c = 0; c < numChannels; ++c)
        nonFinite |= anyNonFinite (out[c], numSamples);
    if (nonFinite || !stateIsFinite())
        restartAfterNonFinite (out, numSamples);
}

// Each value is worked out again only when the setting it depends on has changed (the
// smoother constants, which depend on the sample rate, in prepare()): pow and exp on every
// call would cost a host's 32-sample call about a tenth of its time.
const Engine::CallConstants& Engine::callConstants() noexcept
{
    CallConstants& c = derivedForCall;
    if (params.wet != c.wet)
    {
        c.wet = params.wet;
        c.wetTarget = std::pow (10.0, -std::pow (1.0 - std::clamp (params.wet / 10.0, 0.0, 1.0), 3.0));
    }
    const int response = responseIndex();
    if (response != c.response)
    {
        const ResponseMode& mode = voicing.modes[(size_t) response];
        c.response = response;
        c.ampFloor = std::pow (10.0, mode.refFloorDb / 20.0);
        c.powFloor = std::pow (10.0, std::max (-300.0, mode.bandFloorDb) / 10.0);
    }
    return c;
}

// The shared smoothers advance once per sample, before the channels use them. They do not
// depend on the audio, so a whole sub-block of them is worked out first, into wetRun, hqRun
// and faderRun. True if they were settled: every value of the sub-block is the same.
bool Engine::sharedSmoothers (int count, double wetTarget, double hqTarget, double k10, double k4) noexcept
{
    if (faderSmooth == params.reduction && wetSmooth == wetTarget && hqFade == hqTarget)
    {
        // Settled: the smoothers would only reproduce their targets, which the runs may
        // already hold from the sub-block before.
        const bool filled = count <= settledRun.length && wetSmooth == settledRun.wet && hqFade == settledRun.hq
                            && faderSmooth == settledRun.fader;
        if (!filled)
        {
            std::fill (wetRun, wetRun + count, wetSmooth);
            std::fill (hqRun, hqRun + count, hqFade);
            std::fill (faderRun, faderRun + count, faderSmooth);
            settledRun = {count, wetSmooth, hqFade, faderSmooth};
        }
        return true;
    }
    settledRun.length = 0;
    for (int j = 0; j < count; ++j)
    {
        wetSmooth += (wetTarget - wetSmooth) * (1.0 - k10);
        if (faderSmooth != params.reduction)
        {
            double f = faderSmooth + (params.reduction - faderSmooth) * (1.0 - k10);
            if (std::abs (f - params.reduction) < 1e-5)
                f = params.reduction;
            faderSmooth = f;
        }
        hqFade = hqFade + (hqTarget - hqFade) * (1.0 - k4);
        if (std::abs (hqFade - hqTarget) < 1e-4)
            hqFade = hqTarget;
        wetRun[j] = wetSmooth;
        hqRun[j] = hqFade;
        faderRun[j] = faderSmooth;
    }
    return false;
}

// REDUCTION glides: the gain law follows the fader on every sample. Where the law of each
// sample can be read entry by entry (nearly everywhere), the channels run through the
// sub-block in one go and look up only the entries they need; otherwise the law is rebuilt
// before every sample.
void Engine::glidingSubBlock (int count, const BlockConstants& k, double* const* out, int start) noexcept
{
    bool readable = true;
    for (int j = 0; j < count && readable; ++j)
        readable = segmentFor (faderRun[j], lawRun[j]) && lawRun[j].runningMaxFrom >= lawSize - maxLazyRunningMax;
    if (readable)
    {
        BlockConstants perSample = k;
        perSample.law = lawRun;
        channelStages (0, count, perSample, out, start);
    }
    else
    {
        for (int j = 0; j < count; ++j)
        {
            setFader (faderRun[j]);
            channelStages (j, j + 1, k, out, start);
        }
    }
    setFader (faderSmooth); // the law in force after this sub-block, for the next
}

bool Engine::stateIsFinite() const noexcept
{
    double sum = grMin;
    for (int c = 0; c < numChannels; ++c)
    {
        const Ch& s = ch[c];
        sum += s.bandPow + s.bandDb + s.refPow + s.refPow2 + s.refDb + s.relDb + s.box1Sum + s.box2Sum;
        for (const Biquad* q : {&s.hpf, &s.lpf, &s.peak1, &s.peak2})
            sum += q->x1 + q->x2 + q->y1 + q->y2;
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
    splitRingZeros = lookahead + 1;
    if (!std::isfinite (grMin))
        grMin = 0.0;
    primed = false;
}

//==============================================================================
// Settings

void applyParams (Engine& e, const Params& p) noexcept
{
    const bool redesign = std::abs (p.freq - e.params.freq) > 1e-9;
    const bool recoef = p.speed != e.params.speed || p.response != e.params.response || p.split != e.params.split;
    e.params = p;
    if (redesign)
        e.designFilters();
    if (recoef)
        e.updateCoefs();
    e.setFader (e.primed ? e.faderSmooth : p.reduction);
}
} // namespace velmo_dsp
