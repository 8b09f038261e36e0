#pragma once

#include "Kernels.h"
#include "Voicing.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

namespace velmo_dsp
{
/** The per-block parameter snapshot the audio callback hands the engine.

    These defaults are the engine's own starting settings, what an engine runs with until it
    is given others (FREQUENCY 0.6566 among them). They are not the plug-in's parameter
    defaults (velmo_params in ParameterIds.h: FREQUENCY 0.4672): the audio callback hands
    those over through applyParams before the first block, so the plug-in never runs on
    these. */
struct Params
{
    double reduction = 0.0; // REDUCTION, dB, 0..20
    double freq = 0.6566; // FREQUENCY knob position, 0..1
    double wet = 10.0; // DRY/WET, 0..10
    bool split = false; // BAND-SPLIT
    int32_t listen = 0; // 0 normal, 1 detection band ("filter"), 2 removed signal ("invert")
    int32_t response = 1; // RESPONSE index 0..2
    int32_t speed = 2; // SPEED index 0..4 ("+6" .. "-6")
    bool hq = false; // look-ahead path

    bool operator== (const Params&) const = default;
};

/** One-pole smoothing coefficients, exp(-1 / (time * fs)): attack while the input is above
    the smoothed value, release otherwise. 0 follows the input at once. */
struct AttackRelease
{
    double attack = 0.0, release = 0.0;
};

/** The detector's smoothers, named after the RESPONSE mode times they come from. */
struct Smoothing
{
    AttackRelease band; // band power (scaled by SPEED, and BAND-SPLIT)
    AttackRelease bandDb; // band level in dB, outside the relative modes (scaled by SPEED)
    AttackRelease ref; // reference power; in the log-domain modes its level in dB
    AttackRelease ref2; // second reference stage, where a mode has one
    AttackRelease refPow; // reference power in the relative and log-domain modes
    AttackRelease rel; // relative level, in the relative modes
};

/** One second-order section, direct form I, a0 normalised to 1. The feedback from the last
    output is taken last, so that each output waits on the one before for only a multiply and
    a subtraction: a cascade of sections runs at that speed. */
struct Biquad
{
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0; // the last two inputs and outputs

    double process (double x) noexcept
    {
        const double y = ((b0 * x + b1 * x1) + (b2 * x2 - a2 * y2)) - a1 * y1;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }

    void clearState() noexcept { x1 = x2 = y1 = y2 = 0.0; }

    void copyCoefficientsFrom (const Biquad& other) noexcept
    {
        b0 = other.b0;
        b1 = other.b1;
        b2 = other.b2;
        a1 = other.a1;
        a2 = other.a2;
    }
};

/**
    The whole de-essing signal path, in double precision.

    A steep linear-phase FIR high-pass at the FREQUENCY setting isolates the sibilance
    band; a gently shaped reference path (high-pass, two peaking sections and a
    linear-phase weighting FIR) measures the programme level; their difference in dB,
    smoothed, is looked up in the gain law chosen by REDUCTION and RESPONSE. The gain is
    applied to the whole signal, or with BAND-SPLIT only to the split band, either at once
    or (HQ) through a 3 ms look-ahead minimum-hold and two box filters.

    Driven by the audio callback only: prepare(), then applyParams() when settings change
    and process() per chunk, takeDeepestReduction() for the meter. Nothing here allocates
    after prepare(), takes a lock or throws. Tests reach the internals through EngineProbe
    (tests/dsp/EngineProbe.h).
*/
class Engine
{
public:
    static constexpr int maxChannels = 8;
    static constexpr int maxFirLength = 512;
    static constexpr int lawSize = 401; // gain-law entries, 0 to -20 dB in 0.05 dB steps
    static constexpr double never = 1000.0; // "this curve never gets that deep"

    explicit Engine (const Voicing& voicingToUse);

    /** FIR length for a sample rate: even, 8..512, 70 at 48 kHz. */
    static int32_t firLengthFor (double sampleRate) noexcept;
    /** Look-ahead in samples for a sample rate and look-ahead time (at least 2). */
    static int32_t lookaheadFor (double sampleRate, double lookaheadMs) noexcept;

    /** Length of a channel's heldInputs for a look-ahead of C samples. */
    static int heldInputsLength (int lookaheadSamples) noexcept { return lookaheadSamples + subBlock; }

    /** Sizes and resets everything for a sample rate and channel count (clamped to 1..8),
        designs the filters and clears the priming. Allocates; never call it from process. */
    void prepare (double newSampleRate, int channels);

    /** Latency of the output in samples: n/2, plus the look-ahead with HQ. */
    int32_t latencySamples (bool hqOn) const noexcept { return firLength / 2 + (hqOn ? lookahead : 0); }

    /** The sample rate prepare() settled on: the one it was given, or 48 kHz in place of one
        it cannot use. */
    double sampleRateInUse() const noexcept { return sampleRate; }

    /** in and out hold numChannels distinct buffers of numSamples; extra is unused.
        After a call that met a non-finite input sample (or whose state overflowed) the
        call's non-finite outputs are zeroed and the engine restarts as freshly prepared. */
    void process (const double* const* in, double* const* out, int numSamples, double* extra) noexcept;

    /** The deepest gain reduction applied since this was last taken (dB, 0 or negative; 0
        if none), for the meter. The next interval starts at 0 dB. */
    double takeDeepestReduction() noexcept
    {
        const double deepest = grMin;
        grMin = 0.0;
        return deepest;
    }

private:
    friend void applyParams (Engine&, const Params&) noexcept;
    friend struct EngineProbe;

    struct Ch
    {
        std::vector<double> dry; // mirrored ring, 2n: each sample at pos and pos + n
        int32_t pos = 0;
        double bandPow = 0.0;
        double bandDb = -300.0;
        double refPow = 0.0;
        double refPow2 = 0.0;
        double refDb = -300.0;
        double relDb = -300.0;
        Biquad hpf, lpf, peak1, peak2;
        std::vector<double> dlyCentre; // C+1
        std::vector<double> dlySplit; // C+1
        std::vector<double> dlyBand; // C+1
        std::vector<double> heldInputs; // C + subBlock: the last C instant gains, then room for a run
        std::vector<double> box1; // boxLen1
        std::vector<double> box2; // boxLen2
        int32_t dlyPos = 0;
        int32_t box1Pos = 0, box2Pos = 0;
        double box1Sum = 0.0, box2Sum = 0.0;
        int64_t clock = 0;
        int64_t quietGains = 0; // how many of the latest instant gains were exactly 0 dB (saturates)
    };

    void designFilters() noexcept;
    void updateCoefs() noexcept;
    void setFader (double reductionDb) noexcept;

    /** The gain computer: gain in dB (0 or negative, before the voicing's floor) for a
        smoothed relative level h in dB, from the current gainLaw and response mode. */
    double gainForLevel (double relativeDb) const noexcept;

    Voicing voicing;
    Params params;
    std::vector<double> splitCornerLn;
    double sampleRate = 48000.0;
    int32_t numChannels = 1;
    int32_t firLength = 70;
    int32_t lookahead = 96;
    int32_t boxLen1 = 49;
    int32_t boxLen2 = 49;
    double bandTaps[maxFirLength]{};
    double splitTaps[maxFirLength]{};
    double refTaps[maxFirLength]{};
    double specA[maxFirLength / 2 + 1]{};
    double specB[maxFirLength / 2 + 1]{};
    Smoothing smoothing;
    Biquad hpf, lpf, peak1, peak2;
    std::array<std::vector<std::vector<double>>, 3> curveTables;
    double gainLaw[lawSize]{};
    double grMin = 0.0;
    bool primed = false;
    double wetSmooth = 1.0;
    double faderSmooth = 0.0;
    double hqFade = 0.0;
    Ch ch[maxChannels];
    /** Runs in which the look-ahead gain cannot move skip the held minimum and the box
        filters; tests turn this off to check that the skip gives the same bits. */
    bool skipQuietRuns = true;

    // Work storage, sized once. process() runs its chunk in sub-blocks of this many
    // samples: the FIR stage of a sub-block is computed for all its samples at once
    // (it depends on nothing but the input), then the recursive per-sample stage runs.
    static constexpr int subBlock = 512;
    static constexpr int firGroup = kernels::firGroup; // FIR outputs computed side by side
    static constexpr int64_t boxRenewalPeriod = 0x10000; // samples between renewals of the box sums
    static_assert (subBlock <= kernels::maxFirCount && maxFirLength <= kernels::maxFirTaps);

    // The two neighbouring curve tables and weights that setFader blends for one REDUCTION.
    struct LawSegment
    {
        const double* a = nullptr;
        const double* b = nullptr;
        double u = 0.0, d = 0.0;
        int runningMaxFrom = lawSize; // first entry that needs the running maximum
    };
    // Laws whose running maximum starts later than this many entries from the end are
    // rebuilt in full while gliding instead of being read entry by entry.
    static constexpr int maxLazyRunningMax = 24;

    int responseIndex() const noexcept { return std::clamp ((int) params.response, 0, 2); }

    bool segmentFor (double reductionDb, LawSegment& seg) const noexcept;
    static double lawEntry (const LawSegment& seg, int k) noexcept;
    static double gainAtSegment (double relativeDb, int& hint, const LawSegment& seg) noexcept;

    // What one process call derives from the settings, shared by its sub-blocks.
    struct BlockConstants
    {
        const ResponseMode* mode = nullptr;
        double ampFloor = 0, powFloor = 0, refDbScale = 0, floorDb = 0;
        bool hold2 = false;
        const double* wet = nullptr; // smoothed depth per sample of the sub-block
        const double* hqFade = nullptr; // HQ crossfade per sample of the sub-block
        bool hqSettled = false; // the same all through the sub-block
        const LawSegment* law = nullptr; // per sample while REDUCTION glides, else gainLaw
    };

    // What every process call derives from the settings with pow and exp, with the settings
    // they were derived from (NaN and -1: none yet).
    struct CallConstants
    {
        double wet = std::numeric_limits<double>::quiet_NaN();
        int response = -1;
        double wetTarget = 1.0, k10 = 0.0, k4 = 0.0, ampFloor = 0.0, powFloor = 0.0;
    };
    CallConstants derivedForCall;
    const CallConstants& callConstants() noexcept;

    // Whether the instant and the look-ahead path are heard anywhere in a run.
    struct Heard
    {
        bool instant = false, lookAhead = false;
    };
    static Heard pathsHeard (const double* hqFade, int from, int to) noexcept;

    void firStages (const double* const* in, int start, int count) noexcept;
    bool sharedSmoothers (int count, double wetTarget, double hqTarget, double k10, double k4) noexcept;
    void glidingSubBlock (int count, const BlockConstants& k, double* const* out, int start) noexcept;
    void channelStages (int from, int to, const BlockConstants& k, double* const* out, int outOffset) noexcept;
    template <int Lanes>
    void firStage (int firstChannel, const double* const* in, int start, int count) noexcept;
    template <int Lanes>
    void referenceFilters (int firstChannel, int count) noexcept;
    template <int Lanes>
    void detectors (int firstChannel, int from, int to, const BlockConstants& k) noexcept;
    template <int Lanes>
    void levels (int firstChannel, int from, int to, const BlockConstants& k) noexcept;
    template <int Lanes>
    void gainComputer (int firstChannel, int from, int to, const BlockConstants& k) noexcept;
    template <int Lanes>
    void outputMix (int firstChannel,
                    int from,
                    int to,
                    const BlockConstants& k,
                    Heard heard,
                    bool steadyLookAhead,
                    double* const* out,
                    int outOffset) noexcept;
    template <int Lanes>
    void lookAheadDelays (int firstChannel, int from, int to, bool lookAheadHeard) noexcept;
    template <int Lanes>
    void slidingMinimum (int firstChannel, const double* const* gains, double* const* held, int from, int to) noexcept;
    template <int Lanes>
    void boxFilters (int firstChannel, const double* const* held, double* const* smoothed, int from, int to) noexcept;
    template <int Lanes>
    bool quietRun (int firstChannel, const double* const* gains, int from, int to) noexcept;
    template <int Lanes>
    void holdQuietGains (int firstChannel, double* const* smoothed, int from, int to) noexcept;
    template <int Lanes>
    void channelStage (int firstChannel,
                       int from,
                       int to,
                       const BlockConstants& k,
                       double* const* out,
                       int outOffset) noexcept;

    // channelStage and firStage compiled again for AVX2 (see EngineStages.cpp).
    template <int Lanes>
    void channelStageAvx2 (int firstChannel,
                           int from,
                           int to,
                           const BlockConstants& k,
                           double* const* out,
                           int outOffset) noexcept;
    template <int Lanes>
    void firStageAvx2 (int firstChannel, const double* const* in, int start, int count) noexcept;

    void buildCurveTables();
    void resetChannel (Ch& c);
    void clearChannel (Ch& c) noexcept;
    void restartAfterNonFinite (double* const* out, int numSamples) noexcept;
    void synthesiseTaps (const double* spectrum, double* taps) const noexcept;
    void synthesiseTaps (const double* spectrumA, double* tapsA, const double* spectrumB, double* tapsB) const noexcept;
    bool stateIsFinite() const noexcept;

    // Cosines cos(2 pi m / n) for m = 0..n-1: all a redesign needs, computed once per n.
    std::vector<double> cosTable;
    // ln of each design-bin frequency (bin 0 unused), and the n/fs they belong to.
    std::vector<double> lnBinHz;
    // The reference weighting depends only on n and the sample rate: designed once.
    bool refTapsCurrent = false;
    std::vector<double> refSpectrum;

    // Per gain-law segment of each mode: the first entry from which setFader must take the
    // running maximum (lawSize where the blend rises all the way).
    std::array<std::vector<int16_t>, 3> segmentSafeUntil;

    // FIR-stage results for the current sub-block, per channel.
    double bandOut[maxChannels][subBlock + firGroup]{};
    double splitOut[maxChannels][subBlock + firGroup]{};
    double refOut[maxChannels][subBlock + firGroup]{};
    double centreOut[maxChannels][subBlock]{};
    // Linear history + new samples, so every FIR output of a sub-block reads contiguously.
    double linDry[maxFirLength + subBlock + firGroup]{};
    // Per-sample working values of a channel pair's sub-block, one set of rows per lane. The
    // band row holds the band power, then (outside the relative modes) its level, then the
    // held minimum gain, then the instant path's linear gain; the relative row the reference
    // power, then the relative level, then the look-ahead path's linear gain; the gain rows
    // the instant gain S and the look-ahead gain D in dB.
    enum WorkRow
    {
        bandRow,
        relativeRow,
        instantRow,
        lookAheadRow
    };
    double work[2][4][subBlock]{};
    double delayedCentre[2][subBlock]{}, delayedSplit[2][subBlock]{}, delayedBand[2][subBlock]{};
    double wetRun[subBlock]{}, hqRun[subBlock]{}, faderRun[subBlock]{};
    // How far the runs hold settled values, and which (length 0: none).
    struct SettledRun
    {
        int length = 0;
        double wet = 0.0, hq = 0.0, fader = 0.0;
    } settledRun;
    LawSegment lawRun[subBlock]{};
    int lawHint[maxChannels]{};
    // Scratch for the sliding minimum's backward running minima, per lane.
    std::vector<double> heldScratch[2];
    // Samples of silence the split delays have taken since BAND-SPLIT went off, up to a
    // ring's length: from then on every slot holds zero, wherever the rings stand.
    int splitRingZeros = 0;
};

/** Brings the engine to a parameter snapshot the way the audio callback does before a
    block: the FIR filters are redesigned only when FREQUENCY moved by more than 1e-9, the
    time constants and reference filter sections recomputed only when SPEED, RESPONSE or
    BAND-SPLIT changed, and the gain law rebuilt (a REDUCTION change then glides from where
    the fader is; right after prepare() it starts at the new value). Allocates nothing. */
void applyParams (Engine& engine, const Params& snapshot) noexcept;
} // namespace velmo_dsp
