#pragma once

// The engine's loops over whole sub-blocks that run faster with wider vectors, compiled once
// per instruction set and picked at run time. Every version performs the same operations in
// the same order, none of them fused (the library builds with -ffp-contract=off), so a
// project renders bit for bit the same whichever one a machine runs. The one fused
// multiply-add instruction, in the AVX-512 FIR, multiplies by exactly 1: it is an add on
// another pipe, with the add's result (see firSlidingGroup in Kernels.cpp).
//
// Every choice of which code runs on which processor is made in Kernels.cpp.
namespace velmo_dsp::kernels
{
/** Two doubles in one vector: a channel pair in the engine's stages, two outputs in the
    baseline FIR. */
using Vec2 = double __attribute__ ((vector_size (16)));

enum class Path
{
    portable, // any processor: baseline code, the only one outside x86-64
    avx2,
    avx512
};

/** firBlock computes outputs in groups of up to this many, for at most maxFirCount outputs
    and maxFirTaps taps per call. */
inline constexpr int firGroup = 64;
inline constexpr int maxFirCount = 512;
inline constexpr int maxFirTaps = 512;

/** True if this processor can run the path. */
bool supported (Path path) noexcept;

/** The path the kernels use unless told otherwise: the widest this processor supports,
    except that the 14 nm Intel processors with AVX-512 get AVX2 (see the definition). */
Path preferredPath() noexcept;

/** The path in use. */
Path activePath() noexcept;

/** Whether the engine's per-sample stages run their AVX2 build (EngineStages.cpp): on every
    path but the portable one. */
bool stagesUseAvx2() noexcept;

/** Makes every kernel use the path (for tests and benchmarks that compare paths); false,
    and nothing changes, if the processor cannot run it. Not for use while audio runs. */
bool usePath (Path path) noexcept;

/** The name of a path, as benchmarks print it. */
const char* pathName (Path path) noexcept;

/** At most this many filters share one firBlock call. */
inline constexpr int maxFirSets = 3;

/** Symmetric FIRs over one linear history: for each filter s of the `sets`,
    out[s][j] = sum_k taps[s][k] * lin[n-1+j-k] for j in [0, count rounded up to firGroup).
    n is even and taps[s][K-d] == taps[s][K+d] (K = n/2), as every linear-phase design of the
    engine is, so each pair of inputs is added once and shares one multiply per filter; every
    filter's outputs are bit for bit what it would give alone. lin must be readable and out
    writable that far. */
void firBlock (const double* const* taps, int sets, int n, const double* lin, int count, double* const* out) noexcept;

/** One filter alone. */
inline void firBlock (const double* taps, int n, const double* lin, int count, double* out) noexcept
{
    firBlock (&taps, 1, n, lin, count, &out);
}

/** v[j] = 10 log10 v[j] for j in [from, to); v positive and finite. */
void powerToDb (double* v, int from, int to) noexcept;

/** ref[j] = max(relFloor, 10 log10 bandPower[j] - refDbScale * ln(sqrt(max(ref[j], 0)) + ampFloor)),
    the band power's level in dB taken as powerToDb would; bandPower positive and finite. */
void relativeLevels (const double* bandPower,
                     double* refPowerInRelativeOut,
                     int from,
                     int to,
                     double refDbScale,
                     double ampFloor,
                     double relFloor) noexcept;

/** gain[j] = 10^(db[j] / 20). */
void dbToGain (const double* db, double* gain, int from, int to) noexcept;

/** True if any of x[0..count) is NaN or infinite. */
bool anyNonFinite (const double* x, int count) noexcept;

/** Blends two neighbouring gain-law tables of size entries (see Engine::setFader): where one
    never gets as deep as an entry (at or above never) it stands in as the other shifted by d. */
void blendLaw (const double* a, const double* b, double u, double d, double* law, int size, double never) noexcept;
} // namespace velmo_dsp::kernels
