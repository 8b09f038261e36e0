#include "BoxFilter.h"
#include "Engine.h"
#include "FastMath.h"
#include "Kernels.h"
#include "SlidingMinimum.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

// The per-sample stages of the engine, one pass each over a run of a sub-block, and their
// AVX2 builds. They live in one file so that the AVX2 builds can inline every one of them.
namespace velmo_dsp
{
namespace
{
    using fastmath::dbPerNeper10;
    using fastmath::fastExp;
    using fastmath::levelLog;
    using fastmath::ln10;
    using kernels::dbToGain;
    using kernels::firBlock;
    using kernels::powerToDb;
    using kernels::relativeLevels;
    using kernels::Vec2;

    // gainForLevel on a built law, for a level that moves slowly: the first entry above h
    // is found by walking from where the last search ended (usually a step or two). The
    // result is the same as a binary search's.
    inline double gainOnLaw (const double* law, double h, int& hint) noexcept
    {
        constexpr int last = Engine::lawSize - 1;
        if (law[0] >= h)
            return 0.0;
        if (h >= law[last])
            return -20.0;
        int i = std::clamp (hint, 1, last);
        while (i < last && law[i] <= h)
            ++i;
        while (i > 1 && law[i - 1] > h)
            --i;
        hint = i;
        const double lo = law[i - 1], hi = law[i];
        const double f = lo < hi ? (h - lo) / (hi - lo) : 1.0;
        return -0.05 * (i - 1 + f);
    }

    // (x > y) ? a : b without a branch: on programme material the comparisons below flip
    // unpredictably from sample to sample, and a mispredicted branch costs more than the
    // whole smoother. A one-lane vector select compiles to a compare and a blend.
    inline double selectIfGreater (double x, double y, double a, double b) noexcept
    {
        const Vec2 picked = (Vec2{x, 0.0} > Vec2{y, 0.0}) ? Vec2{a, a} : Vec2{b, b};
        return picked[0];
    }

    // Two channels' biquads side by side, one in each lane: Biquad::process's arithmetic,
    // done for both channels by each vector instruction.
    struct BiquadPair
    {
        Vec2 b0, b1, b2, a1, a2, x1, x2, y1, y2;

        BiquadPair (const Biquad& p, const Biquad& q) noexcept
            : b0{p.b0, q.b0}
            , b1{p.b1, q.b1}
            , b2{p.b2, q.b2}
            , a1{p.a1, q.a1}
            , a2{p.a2, q.a2}
            , x1{p.x1, q.x1}
            , x2{p.x2, q.x2}
            , y1{p.y1, q.y1}
            , y2{p.y2, q.y2}
        {
        }

        Vec2 process (Vec2 x) noexcept
        {
            const Vec2 y = ((b0 * x + b1 * x1) + (b2 * x2 - a2 * y2)) - a1 * y1;
            x2 = x1;
            x1 = x;
            y2 = y1;
            y1 = y;
            return y;
        }

        // With one channel in both lanes, p and q are the same section and both lanes hold
        // the same values.
        void storeStates (Biquad& p, Biquad& q) const noexcept
        {
            for (auto [section, lane] : {std::pair{&q, 1}, std::pair{&p, 0}})
            {
                section->x1 = x1[lane];
                section->x2 = x2[lane];
                section->y1 = y1[lane];
                section->y2 = y2[lane];
            }
        }
    };

    // The first-order high-pass (see updateCoefs: b1 = -b0, b2 = a2 = 0) for a channel pair:
    // BiquadPair::process without the terms that are always zero, b0 x + b1 x1 taken as
    // b0 (x - x1).
    struct FirstOrderPair
    {
        Vec2 b0, a1, x1, y1;

        FirstOrderPair (const Biquad& p, const Biquad& q) noexcept
            : b0{p.b0, q.b0}
            , a1{p.a1, q.a1}
            , x1{p.x1, q.x1}
            , y1{p.y1, q.y1}
        {
        }

        Vec2 process (Vec2 x) noexcept
        {
            const Vec2 y = b0 * (x - x1) - a1 * y1;
            x1 = x;
            y1 = y;
            return y;
        }

        void storeStates (Biquad& p, Biquad& q) const noexcept
        {
            for (auto [section, lane] : {std::pair{&q, 1}, std::pair{&p, 0}})
            {
                section->x1 = x1[lane];
                section->y1 = y1[lane];
            }
        }
    };

    // Writes the last of count new samples into a mirrored ring of n (each sample at p and
    // p + n), starting at position pos as a sample-by-sample writer would.
    void storeInRing (double* ring, int n, int pos, const double* samples, int count) noexcept
    {
        const int kept = std::min (count, n);
        const int skipped = count - kept;
        const int p = (pos + skipped) % n;
        const int run = std::min (kept, n - p);
        std::copy (samples + skipped, samples + skipped + run, ring + p);
        std::copy (samples + skipped, samples + skipped + run, ring + p + n);
        std::copy (samples + skipped + run, samples + count, ring);
        std::copy (samples + skipped + run, samples + count, ring + n);
    }

    // One-pole smoother with separate attack and release: attack when the new input is
    // above the smoothed value.
    inline void smooth (double& y, double x, double attack, double release) noexcept
    {
        y = x + (y - x) * selectIfGreater (x, y, attack, release);
    }

    // smooth() for a channel pair, one channel in each lane, written c y + (1 - c) x with the
    // comparison picking between both results after: each sample's y then waits on the
    // last one for a multiply, an add and a blend, where picking the coefficient first puts
    // the comparison and a subtraction before them. The detectors run at that chain's
    // speed. It rounds differently from smooth(), within an ulp or two.
    inline void smoothPair (Vec2& y, Vec2 x, double attack, double release) noexcept
    {
        const Vec2 attacked = attack * y + (1.0 - attack) * x;
        const Vec2 released = release * y + (1.0 - release) * x;
        y = x > y ? attacked : released;
    }

    // One look-ahead delay of C samples (a ring of C+1, written at pos then read one on, as
    // a sample-by-sample delay would): out[j] = in[j - C]. Returns the new position. The
    // first C outputs of a run come from the ring, the rest straight from the run's input,
    // and only the run's last C+1 inputs are kept: a few block copies for a run of any
    // length. Without out, the ring only takes the input.
    int delayRing (double* ring, int length, int pos, const double* in, double* out, int from, int to) noexcept
    {
        const int count = to - from;
        const int delay = length - 1;
        if (out != nullptr)
        {
            const int fromRing = std::min (count, delay);
            const int oldest = pos + 1 == length ? 0 : pos + 1;
            const int first = std::min (fromRing, length - oldest);
            std::copy (ring + oldest, ring + oldest + first, out + from);
            std::copy (ring, ring + fromRing - first, out + from + first);
            std::copy (in + from, in + to - fromRing, out + from + fromRing);
        }
        const int kept = std::min (count, length);
        const int p = (int) (((int64_t) pos + count - kept) % length);
        const int first = std::min (kept, length - p);
        std::copy (in + to - kept, in + to - kept + first, ring + p);
        std::copy (in + to - kept + first, in + to, ring);
        return (int) (((int64_t) pos + count) % length);
    }

    // How many of the last gains of gains[from..to) are exactly +0 dB: to - from if all are.
    // All of them are checked first, in a loop that vectorises.
    int trailingZeroGains (const double* gains, int from, int to) noexcept
    {
        uint64_t bits = 0;
        for (int j = from; j < to; ++j)
            bits |= std::bit_cast<uint64_t> (gains[j]);
        if (bits == 0)
            return to - from;
        int j = to;
        while (std::bit_cast<uint64_t> (gains[j - 1]) == 0)
            --j;
        return to - j;
    }

    // The meter shows the deepest gain actually applied: the minimum of the look-ahead gain
    // D and the instant gain S crossfaded by the HQ fade G. A minimum is the same in any
    // order, so four are taken side by side.
    double deepestApplied (double meter, const double* D, const double* S, const double* G, int from, int to) noexcept
    {
        Vec2 deepest[2]{{meter, meter}, {meter, meter}};
        int j = from;
        for (; j + 4 <= to; j += 4)
            for (int h = 0; h < 2; ++h)
            {
                Vec2 d, s, g;
                std::memcpy (&d, D + j + 2 * h, sizeof (d));
                std::memcpy (&s, S + j + 2 * h, sizeof (s));
                std::memcpy (&g, G + j + 2 * h, sizeof (g));
                const Vec2 applied = d * g + s * (1.0 - g);
                deepest[h] = applied < deepest[h] ? applied : deepest[h];
            }
        for (const Vec2& lanes : deepest)
            meter = std::min ({meter, lanes[0], lanes[1]});
        for (; j < to; ++j)
            meter = std::min (meter, D[j] * G[j] + S[j] * (1.0 - G[j]));
        return meter;
    }
} // namespace

// Channels are processed in pairs where they can be: each channel's recursive filters and
// smoothers form chains in which every step waits for the one before, and running two
// channels' chains side by side lets the processor overlap them.
void Engine::firStages (const double* const* in, int start, int count) noexcept
{
    const bool avx2 = kernels::stagesUseAvx2();
    int c = 0;
    for (; c + 1 < numChannels; c += 2)
        avx2 ? firStageAvx2<2> (c, in, start, count) : firStage<2> (c, in, start, count);
    if (c < numChannels)
        avx2 ? firStageAvx2<1> (c, in, start, count) : firStage<1> (c, in, start, count);
}

void Engine::channelStages (int from, int to, const BlockConstants& k, double* const* out, int outOffset) noexcept
{
    const bool avx2 = kernels::stagesUseAvx2();
    int c = 0;
    for (; c + 1 < numChannels; c += 2)
        avx2 ? channelStageAvx2<2> (c, from, to, k, out, outOffset) : channelStage<2> (c, from, to, k, out, outOffset);
    if (c < numChannels)
        avx2 ? channelStageAvx2<1> (c, from, to, k, out, outOffset) : channelStage<1> (c, from, to, k, out, outOffset);
    splitRingZeros = params.split ? 0 : std::min (splitRingZeros + (to - from), lookahead + 1);
}

// One channel pair (or a single channel) through a run of a sub-block, stage after stage;
// each stage is a pass of its own over the run, so it keeps its few running values in
// registers, where one loop doing all of it would have to keep them in memory.
template <int Lanes>
void Engine::channelStage (int c0,
                           int from,
                           int to,
                           const BlockConstants& k,
                           double* const* out,
                           int outOffset) noexcept
{
    detectors<Lanes> (c0, from, to, k);
    levels<Lanes> (c0, from, to, k);
    gainComputer<Lanes> (c0, from, to, k);
    const Heard heard = pathsHeard (k.hqFade, from, k.hqSettled ? from + 1 : to);
    lookAheadDelays<Lanes> (c0, from, to, heard.lookAhead);

    double* instant[Lanes];
    double* held[Lanes];
    double* lookAheadGain[Lanes];
    for (int l = 0; l < Lanes; ++l)
    {
        instant[l] = work[l][instantRow];
        held[l] = work[l][bandRow]; // the band levels are no longer needed
        lookAheadGain[l] = work[l][lookAheadRow];
    }
    const bool quiet = quietRun<Lanes> (c0, instant, from, to);
    if (quiet)
        holdQuietGains<Lanes> (c0, lookAheadGain, from, to);
    else
    {
        slidingMinimum<Lanes> (c0, instant, held, from, to);
        boxFilters<Lanes> (c0, held, lookAheadGain, from, to);
    }

    // The meter. In a quiet run with the HQ fade settled every sample applies the same gain.
    const int meterTo = quiet && k.hqSettled ? from + 1 : to;
    for (int l = 0; l < Lanes; ++l)
        grMin = deepestApplied (grMin, lookAheadGain[l], instant[l], k.hqFade, from, meterTo);

    outputMix<Lanes> (c0, from, to, k, heard, quiet, out, outOffset);
}

template <int Lanes>
void Engine::firStage (int c0, const double* const* in, int start, int count) noexcept
{
    const int n = firLength;
    const int half = n / 2;
    const int padded = (count + firGroup - 1) / firGroup * firGroup;
    const bool refEq = !voicing.refEqHz.empty();

    for (int l = 0; l < Lanes; ++l)
    {
        const int c = c0 + l;
        Ch& s = ch[c];
        // The n-1 most recent samples, oldest first, then the new ones: every FIR output
        // of the sub-block reads one contiguous stretch. The rings keep the last n samples
        // for the next sub-block.
        double* const lin = linDry;
        std::copy (s.dry.begin() + s.pos + 1, s.dry.begin() + s.pos + n, lin);
        std::copy (in[c] + start, in[c] + start + count, lin + n - 1);
        storeInRing (s.dry.data(), n, s.pos, lin + n - 1, count);
        s.pos = (s.pos + count) % n;
        std::fill (lin + n - 1 + count, lin + n - 1 + padded, 0.0);

        // The filters of the input share one pass over it.
        const double* taps[kernels::maxFirSets] = {bandTaps};
        double* outs[kernels::maxFirSets] = {bandOut[c]};
        int sets = 1;
        if (params.split)
        {
            taps[sets] = splitTaps;
            outs[sets++] = splitOut[c];
        }
        else
            std::fill (splitOut[c], splitOut[c] + count, 0.0);
        if (refEq)
        {
            taps[sets] = refTaps;
            outs[sets++] = refOut[c];
        }
        else
            std::copy (lin + n - 1 - half, lin + n - 1 - half + count, refOut[c]);
        firBlock (taps, sets, n, lin, count, outs);
        std::copy (lin + n - 1 - half, lin + n - 1 - half + count, centreOut[c]);
    }
    referenceFilters<Lanes> (c0, count);
}

// The reference's own high-pass, peaks and low-pass. They are linear and time-invariant
// (their coefficients depend on the sample rate alone), so running them after the reference
// FIR rather than before gives the same signal, and lets that FIR share its pass over the
// input with the band filters.
template <int Lanes>
void Engine::referenceFilters (int c0, int count) noexcept
{
    const bool usePeak1 = voicing.peak1Hz > 0;
    const bool usePeak2 = voicing.peak2Hz > 0;
    // A single channel runs in both lanes; the second lane's results are dropped.
    Ch& first = ch[c0];
    Ch& second = ch[c0 + Lanes - 1];
    FirstOrderPair hp (first.hpf, second.hpf);
    BiquadPair pk1 (first.peak1, second.peak1), pk2 (first.peak2, second.peak2);
    double* const r0 = refOut[c0];
    double* const r1 = refOut[c0 + Lanes - 1];
    // Unrolled by two, so that the sections' last inputs and outputs move along by renaming
    // rather than by register copies.
#pragma GCC unroll 2
    for (int j = 0; j < count; ++j)
    {
        Vec2 v = hp.process (Vec2{r0[j], r1[j]});
        if (usePeak1)
            v = pk1.process (v);
        if (usePeak2)
            v = pk2.process (v);
        r0[j] = v[0];
        if constexpr (Lanes == 2)
            r1[j] = v[1];
    }
    hp.storeStates (first.hpf, second.hpf);
    pk1.storeStates (first.peak1, second.peak1);
    pk2.storeStates (first.peak2, second.peak2);

    if (voicing.lpHz > 0)
        for (int l = 0; l < Lanes; ++l)
        {
            Ch& s = ch[c0 + l];
            for (int j = 0; j < count; ++j)
                refOut[c0 + l][j] = s.lpf.process (refOut[c0 + l][j]);
        }
}

// Detectors: the band and reference power smoothers, the channel pair's in the two lanes of
// a vector (a single channel runs in both lanes; the second lane's results are dropped).
// Leaves the floored band power in bandRow and the reference power in relativeRow.
template <int Lanes>
void Engine::detectors (int c0, int from, int to, const BlockConstants& k) noexcept
{
    const ResponseMode& R = *k.mode;
    const Smoothing& sc = smoothing;
    const int c1 = c0 + Lanes - 1;
    // The relative and log-domain modes smooth the reference power with their own times; the
    // others with the reference times, which the log-domain modes take for the level in dB.
    const AttackRelease& refPowTimes = R.relative || R.refLogDomain ? sc.refPow : sc.ref;
    const double refA = refPowTimes.attack, refR = refPowTimes.release;
    const bool secondStage = !R.relative && !R.refLogDomain && k.hold2;
    Vec2 bandPow{ch[c0].bandPow, ch[c1].bandPow};
    Vec2 refPow{ch[c0].refPow, ch[c1].refPow};
    Vec2 refPow2{ch[c0].refPow2, ch[c1].refPow2};
    for (int j = from; j < to; ++j)
    {
        const Vec2 b{bandOut[c0][j], bandOut[c1][j]};
        const Vec2 e{refOut[c0][j], refOut[c1][j]};
        smoothPair (bandPow, b * b, sc.band.attack, sc.band.release);
        smoothPair (refPow, e * e, refA, refR);
        const Vec2 a = bandPow + k.powFloor;
        if (secondStage)
            smoothPair (refPow2, refPow, sc.ref2.attack, sc.ref2.release);
        const Vec2 r = secondStage ? refPow2 : refPow;
        for (int l = 0; l < Lanes; ++l)
        {
            work[l][bandRow][j] = a[l];
            work[l][relativeRow][j] = r[l];
        }
    }
    for (int l = Lanes - 1; l >= 0; --l)
    {
        ch[c0 + l].bandPow = bandPow[l];
        ch[c0 + l].refPow = refPow[l];
        ch[c0 + l].refPow2 = refPow2[l];
    }
}

// Levels: the relative level (band over weighted reference, in dB) in relativeRow; in the
// relative modes before its smoothing, which the gain computer does. The other modes first
// turn the band row into dB.
template <int Lanes>
void Engine::levels (int c0, int from, int to, const BlockConstants& k) noexcept
{
    const ResponseMode& R = *k.mode;
    const Smoothing& sc = smoothing;
    for (int l = 0; l < Lanes; ++l)
    {
        Ch& s = ch[c0 + l];
        double* const band = work[l][bandRow];
        double* const relative = work[l][relativeRow];
        if (R.relative)
        {
            relativeLevels (band, relative, from, to, k.refDbScale, k.ampFloor, R.relFloorDb);
            continue;
        }
        powerToDb (band, from, to);
        for (int j = from; j < to; ++j)
        {
            smooth (s.bandDb, band[j], sc.bandDb.attack, sc.bandDb.release);
            double f = relative[j];
            if (R.refLogDomain)
            {
                smooth (s.refDb, dbPerNeper10 * levelLog (f + 1e-30), sc.ref.attack, sc.ref.release);
                f = fastExp (s.refDb * ln10 / 10.0);
            }
            relative[j] = s.bandDb - k.refDbScale * levelLog (std::sqrt (std::max (f, 0.0)) + k.ampFloor);
        }
    }
}

// The gain computer: the relative level, smoothed if the mode says so (the pair's smoothers
// side by side), through the gain law, floored, into instantRow. The look-ups fill the time
// each smoother step waits for the one before.
template <int Lanes>
void Engine::gainComputer (int c0, int from, int to, const BlockConstants& k) noexcept
{
    const Smoothing& sc = smoothing;
    const int c1 = c0 + Lanes - 1;
    const bool relative = k.mode->relative;
    const size_t m = (size_t) responseIndex();
    const double* const level0 = work[0][relativeRow];
    const double* const level1 = work[Lanes - 1][relativeRow];
    Vec2 relDb{ch[c0].relDb, ch[c1].relDb};
    int hint[2] = {lawHint[c0], lawHint[c1]};
    auto gainPass = [&] (auto lookup)
    {
        for (int j = from; j < to; ++j)
        {
            Vec2 h{level0[j], level1[j]};
            if (relative)
            {
                smoothPair (relDb, h, sc.rel.attack, sc.rel.release);
                h = relDb;
            }
            for (int l = 0; l < Lanes; ++l)
                work[l][instantRow][j] = std::max (k.floorDb, lookup (h[l], hint[l], j));
        }
    };
    if (k.law != nullptr)
        gainPass ([&k] (double level, int& i, int j) { return gainAtSegment (level, i, k.law[j]); });
    else if (voicing.curves[m].size() < 2)
        gainPass ([this] (double level, int&, int) { return gainForLevel (level); });
    else
        gainPass ([law = gainLaw] (double level, int& i, int) { return gainOnLaw (law, level, i); });
    for (int l = Lanes - 1; l >= 0; --l)
    {
        ch[c0 + l].relDb = relDb[l];
        lawHint[c0 + l] = hint[l];
    }
}

// From the HQ crossfade: while it rests at one end the other path is silent.
Engine::Heard Engine::pathsHeard (const double* hqFade, int from, int to) noexcept
{
    Heard heard;
    for (int j = from; j < to; ++j)
    {
        heard.instant |= hqFade[j] < 0.999999999;
        heard.lookAhead |= hqFade[j] > 1e-9;
    }
    return heard;
}

// The look-ahead delays: the centre, split and band signals C samples ago. Each delay is
// read out only if the output will use it. The split delays are not touched at all once
// they hold nothing but the silence the split band is while BAND-SPLIT is off.
template <int Lanes>
void Engine::lookAheadDelays (int c0, int from, int to, bool lookAheadHeard) noexcept
{
    const int ringLength = lookahead + 1;
    const bool splitRingsSilent = !params.split && splitRingZeros >= ringLength;
    for (int l = 0; l < Lanes; ++l)
    {
        const int c = c0 + l;
        Ch& s = ch[c];
        delayRing (s.dlyCentre.data(),
                   ringLength,
                   s.dlyPos,
                   centreOut[c],
                   lookAheadHeard ? delayedCentre[l] : nullptr,
                   from,
                   to);
        if (!splitRingsSilent)
            delayRing (s.dlySplit.data(),
                       ringLength,
                       s.dlyPos,
                       splitOut[c],
                       lookAheadHeard && params.split ? delayedSplit[l] : nullptr,
                       from,
                       to);
        const bool bandHeard = lookAheadHeard && params.listen == 1;
        s.dlyPos = delayRing (
            s.dlyBand.data(), ringLength, s.dlyPos, bandOut[c], bandHeard ? delayedBand[l] : nullptr, from, to);
    }
}

// Whether a run can skip the held minimum and the box filters. It can when every instant
// gain of the run, and every one before it back through the minimum's window and both box
// filters, is exactly 0 dB: the minimum is then 0 dB, and each box filter's history holds
// nothing but the value it is pushed, so every push adds 0 to its sum and its output stays.
// A renewal of the sums breaks that until new values have filled the second box, so a run
// near one takes the full stages. Counts each channel's latest 0 dB gains as it goes.
template <int Lanes>
bool Engine::quietRun (int c0, const double* const* S, int from, int to) noexcept
{
    const int count = to - from;
    const int64_t reach = (int64_t) lookahead + 1 + boxLen1 + boxLen2;
    bool quiet = skipQuietRuns;
    for (int l = 0; l < Lanes; ++l)
    {
        Ch& s = ch[c0 + l];
        const int zeros = trailingZeroGains (S[l], from, to);
        quiet = quiet && zeros == count && s.quietGains >= reach;
        s.quietGains = zeros == count ? std::min (s.quietGains + count, reach) : zeros;
    }
    const int64_t sinceRenewal = ch[c0].clock % boxRenewalPeriod;
    return quiet && sinceRenewal > boxLen1 + boxLen2 && sinceRenewal + count < boxRenewalPeriod;
}

// The box filters through a quiet run: only their positions and the clock move on. Adding 0
// to a sum is what each push does (it turns -0 into +0).
template <int Lanes>
void Engine::holdQuietGains (int c0, double* const* D, int from, int to) noexcept
{
    const int count = to - from;
    for (int l = 0; l < Lanes; ++l)
    {
        Ch& s = ch[c0 + l];
        s.box1Sum += 0.0;
        s.box2Sum += 0.0;
        s.box1Pos = (s.box1Pos + count) % boxLen1;
        s.box2Pos = (s.box2Pos + count) % boxLen2;
        s.clock += count;
        std::fill (D[l] + from, D[l] + to, s.box2Sum * (1.0 / boxLen2));
    }
}

// The held gain: the minimum of the instant gains S over the last C+1 samples, into M.
template <int Lanes>
void Engine::slidingMinimum (int c0, const double* const* S, double* const* M, int from, int to) noexcept
{
    const int C = lookahead;
    const int count = to - from;
    const double* inputs[Lanes];
    double* suffix[Lanes];
    double* held[Lanes];
    for (int l = 0; l < Lanes; ++l)
    {
        double* const history = ch[c0 + l].heldInputs.data(); // the last C gains, then this run's
        std::copy (S[l] + from, S[l] + to, history + C);
        inputs[l] = history;
        suffix[l] = heldScratch[l].data();
        held[l] = M[l] + from;
    }
    windowMinima<Lanes> (inputs, count, C + 1, suffix, held);
    for (int l = 0; l < Lanes; ++l)
    {
        double* const history = ch[c0 + l].heldInputs.data();
        std::copy (history + count, history + count + C, history);
    }
}

// Two box filters in series smooth the held gain M into the look-ahead gain D.
template <int Lanes>
void Engine::boxFilters (int c0, const double* const* M, double* const* D, int from, int to) noexcept
{
    BoxFilter first[Lanes], second[Lanes];
    for (int l = 0; l < Lanes; ++l)
    {
        Ch& s = ch[c0 + l];
        first[l] = {s.box1.data(), boxLen1, s.box1Pos, s.box1Sum, 1.0 / boxLen1};
        second[l] = {s.box2.data(), boxLen2, s.box2Pos, s.box2Sum, 1.0 / boxLen2};
    }
    int64_t clock = ch[c0].clock;
    // In runs that end where a history wraps or the sums are due for renewal, so the
    // per-sample steps need no checks.
    for (int j = from; j < to;)
    {
        int run = (int) std::min<int64_t> (to - j, boxRenewalPeriod - clock % boxRenewalPeriod);
        for (int l = 0; l < Lanes; ++l)
            run = std::min ({run, first[l].length - first[l].pos, second[l].length - second[l].pos});
        for (int i = 0; i < run; ++i)
            for (int l = 0; l < Lanes; ++l)
                D[l][j + i] = second[l].pushUnwrapped (first[l].pushUnwrapped (M[l][j + i]));
        for (int l = 0; l < Lanes; ++l)
        {
            first[l].wrap();
            second[l].wrap();
        }
        j += run;
        clock += run;
        if (clock % boxRenewalPeriod == 0)
            for (int l = 0; l < Lanes; ++l)
            {
                first[l].renewSum();
                second[l].renewSum();
            }
    }
    for (int l = 0; l < Lanes; ++l)
    {
        Ch& s = ch[c0 + l];
        s.box1Sum = first[l].sum;
        s.box2Sum = second[l].sum;
        s.box1Pos = first[l].pos;
        s.box2Pos = second[l].pos;
        s.clock = clock;
    }
}

// Output: the instant path, the look-ahead path, or a crossfade of the two. Each path applies
// its gain to the whole signal or (BAND-SPLIT) to the split band, or gives what the listen
// switch picks. Overwrites the level rows with the linear gains; with steadyLookAhead the
// look-ahead gain is the same all through the run, and is turned linear once.
template <int Lanes>
void Engine::outputMix (int c0,
                        int from,
                        int to,
                        const BlockConstants& k,
                        Heard heard,
                        bool steadyLookAhead,
                        double* const* out,
                        int outOffset) noexcept
{
    const bool needInstant = heard.instant;
    const bool needLookAhead = heard.lookAhead;
    const bool split = params.split;
    const int listen = params.listen;
    const double* const G = k.hqFade;
    const double* const W = k.wet;
    auto path =
        [split, listen, W] (const double* z, const double* gain, const double* band, const double* splitBand, int j)
    {
        const double v = split ? z[j] + (gain[j] - 1.0) * W[j] * splitBand[j] : (1.0 - W[j] * (1.0 - gain[j])) * z[j];
        return listen == 1 ? band[j] : (listen == 2 ? v - 0.992 * z[j] : v);
    };
    for (int l = 0; l < Lanes; ++l)
    {
        const int c = c0 + l;
        double* const linearS = work[l][bandRow];
        double* const linearD = work[l][relativeRow];
        if (needInstant)
            dbToGain (work[l][instantRow], linearS, from, to);
        if (needLookAhead)
        {
            dbToGain (work[l][lookAheadRow], linearD, from, steadyLookAhead ? from + 1 : to);
            if (steadyLookAhead)
                std::fill (linearD + from + 1, linearD + to, linearD[from]);
        }

        const double* const zI = centreOut[c];
        const double* const zD = delayedCentre[l];
        double* const o = out[c] + outOffset;
        // While HQ is settled only one path is heard; those loops have no branches.
        if (!needInstant)
        {
            for (int j = from; j < to; ++j)
                o[j] = 0.0 + path (zD, linearD, delayedBand[l], delayedSplit[l], j) * G[j];
        }
        else if (!needLookAhead)
        {
            for (int j = from; j < to; ++j)
                o[j] = path (zI, linearS, bandOut[c], splitOut[c], j) * (1.0 - G[j]);
        }
        else
        {
            for (int j = from; j < to; ++j)
            {
                double y = 0.0;
                if (G[j] < 0.999999999)
                    y = path (zI, linearS, bandOut[c], splitOut[c], j) * (1.0 - G[j]);
                if (G[j] > 1e-9)
                    y += path (zD, linearD, delayedBand[l], delayedSplit[l], j) * G[j];
                o[j] = y;
            }
        }
    }
}

// The same code again, with every call inside it inlined, for processors with AVX2: the
// engine's recursive stages run one or two samples at a time and are bound by how many
// instructions each step takes, and AVX2's three-operand forms and blends take fewer than
// baseline x86-64's. The operations and their order are those of the baseline version (no
// fused multiply-add, as -ffp-contract=off stays), so the results are the same bits. Other
// processors never call these.
#if defined(__x86_64__)
#define VELMO_AVX2_STAGE __attribute__ ((target ("avx2"), flatten))
#else
#define VELMO_AVX2_STAGE
#endif
template <int Lanes>
VELMO_AVX2_STAGE void Engine::channelStageAvx2 (int c0,
                                                int from,
                                                int to,
                                                const BlockConstants& k,
                                                double* const* out,
                                                int outOffset) noexcept
{
    channelStage<Lanes> (c0, from, to, k, out, outOffset);
}

template <int Lanes>
VELMO_AVX2_STAGE void Engine::firStageAvx2 (int c0, const double* const* in, int start, int count) noexcept
{
    firStage<Lanes> (c0, in, start, count);
}
#undef VELMO_AVX2_STAGE
} // namespace velmo_dsp
