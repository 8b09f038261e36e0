#include "Kernels.h"
#include "FastMath.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace velmo_dsp::kernels
{
//==============================================================================
// Which code runs on which processor

namespace
{
    // Whether a path's instruction set has fused multiply-add: AVX-512F does; the AVX2 path
    // is compiled for AVX2 alone, which a processor may have without FMA.
    constexpr bool hasFusedMultiplyAdd (Path path) noexcept { return path == Path::avx512; }
} // namespace

bool supported (Path path) noexcept
{
    switch (path)
    {
        case Path::portable:
            return true;
#if defined(__x86_64__)
        case Path::avx2:
            __builtin_cpu_init();
            return __builtin_cpu_supports ("avx2");
        case Path::avx512:
            __builtin_cpu_init();
            return __builtin_cpu_supports ("avx512f") && __builtin_cpu_supports ("avx512dq");
#else
        default:
            return false;
#endif
    }
    return false;
}

Path preferredPath() noexcept
{
    // The 14 nm Intel processors with AVX-512 (Skylake-SP and -X, Cascade Lake, Cooper Lake)
    // lower a core's clock while it runs 512-bit arithmetic, which slows the engine's
    // scalar stages and every other plug-in on that core as well: there AVX2 is the safer
    // pick. Later Intel generations lower it far less, and AMD's Zen 4 not at all; there
    // AVX-512 runs the whole engine faster than AVX2 (measured on Zen 4).
#if defined(__x86_64__)
    __builtin_cpu_init();
    const bool clockDropsWith512Bits =
        __builtin_cpu_is ("skylake-avx512") || __builtin_cpu_is ("cascadelake") || __builtin_cpu_is ("cooperlake");
#else
    const bool clockDropsWith512Bits = false;
#endif
    if (supported (Path::avx512) && !clockDropsWith512Bits)
        return Path::avx512;
    if (supported (Path::avx2))
        return Path::avx2;
    return Path::portable;
}

bool stagesUseAvx2() noexcept
{
#if defined(__x86_64__)
    return activePath() != Path::portable;
#else
    return false;
#endif
}

//==============================================================================
// The kernels' bodies, one per kernel, compiled once per path further down

namespace
{
    using fastmath::dbPerNeper10;
    using fastmath::dbToNeper20;
    using fastmath::fastExp;
    using fastmath::levelLog;

    // The bodies below are written once and inlined into one function per instruction set,
    // which the compiler vectorises for that set. Generic vector types keep the FIR's
    // arithmetic explicit: lane i of every operation belongs to output i alone.
    using Vec4 = double __attribute__ ((vector_size (32)));
    using Vec8 = double __attribute__ ((vector_size (64)));

    constexpr int maxFirSpan = maxFirTaps + maxFirCount + firGroup;
    // A vector as it may sit at any double's address. A packed struct rather than a vector
    // type declared aligned (8), which clang forgets when the type is a template argument
    // (it then loads as if aligned, and faults).
    template <typename V>
    struct __attribute__ ((packed, aligned (8))) Unaligned
    {
        V v;
    };
    // A vector at an address that is a multiple of its size (the baseline FIR's copies).
    template <typename V>
    struct Aligned
    {
        V v;
    };
    using Vec4Unaligned = Unaligned<Vec4>;
    using Vec8Unaligned = Unaligned<Vec8>;

    // Symmetric FIR, folded: output = h[0] x(0) + the sum of h[K-d] (x(K-d) + x(K+d)) over the
    // pairs d = 1..K-1 + h[K] x(K), where x(k) is the input k samples back and K = n/2. The
    // pairs are added in one order on every path, so that every path gives the same bits:
    // by d modulo 8 (0 to 7), and within each class by ascending d. Each output depends only
    // on its own window, so the result does not depend on how a signal is cut into blocks.
    //
    // That order is the one in which the inputs of neighbouring vector accumulators repeat:
    // the accumulator a (outputs lanes * a on) needs at pair d the inputs lanes * a + d - K
    // and lanes * a - d - K samples on from x(0), and d + 8 is a step of 8 / lanes
    // accumulators. Kept in AVX-512's 32 registers and slid along, the vectors loaded for one
    // pair serve the next one of its class: each step loads 8 / lanes new vectors a side, not
    // one per accumulator, and the loop is bound by its additions rather than its loads. Eight
    // accumulators (24 of the registers in vectors) spread each class's setup over 64
    // outputs, faster than four (BM_FirKernel in benchmarks/EngineBench.cpp). U wraps a V as the loads
    // find it in memory: Unaligned<V> or Aligned<V>. Only paths with fused multiply-add may
    // use it (see the pair sums below).
    //
    // Filters over the same input share each pair's sum x(K-d) + x(K+d); each keeps its own
    // accumulators and adds in the order above, so its outputs do not depend on the others.
    template <Path path, typename V, typename U, int accumulators, int sets>
    inline __attribute__ ((always_inline)) void
        firSlidingGroup (const double* const* taps, int n, const double* lin, int j0, double* const* out) noexcept
    {
        static_assert (hasFusedMultiplyAdd (path), "the pair sums are fused multiply-add instructions");
        constexpr int lanes = (int) (sizeof (V) / sizeof (double));
        constexpr int slide = 8 / lanes; // accumulators per 8 taps
        static_assert (8 % lanes == 0 && slide < accumulators && firGroup % (accumulators * lanes) == 0);
        // The outputs j0 to j0 + accumulators * lanes - 1.
        // The vector of inputs lanes * k on from `base`.
        auto at = [] (const double* base, int k) -> const U& { return *reinterpret_cast<const U*> (base + lanes * k); };

        const int K = n / 2;
        const int lastPair = K - 1;
        [[maybe_unused]] const V one = V{} + 1.0;
        const double* const now = lin + n - 1 + j0; // x(0) of output j0
        V acc[sets][accumulators];
        for (int a = 0; a < accumulators; ++a)
            for (int f = 0; f < sets; ++f)
                acc[f][a] = taps[f][0] * at (now, a).v;
        for (int r = 0; r < 8; ++r)
        {
            int t = r == 0 ? 1 : 0; // d = r + 8 t
            if (r + 8 * t > lastPair)
                continue;
            const double* const nearer = now - K + r; // at (nearer, a + slide * t)
            const double* const farther = now - K - r; // at (farther, a - slide * t)
            V near[accumulators], far[accumulators];
            for (int a = 0; a < accumulators; ++a)
            {
                near[a] = at (nearer, a + slide * t).v;
                far[a] = at (farther, a - slide * t).v;
            }
            for (;;)
            {
                double h[sets];
                for (int f = 0; f < sets; ++f)
                    h[f] = taps[f][K - (r + 8 * t)];
                for (int a = 0; a < accumulators; ++a)
                {
                    V sum = near[a];
#if defined(__x86_64__) && !defined(__clang__)
                    // Every other pair sum computed on a multiply pipe as fma(near, 1, far):
                    // near * 1 is exact, so the one rounding of near * 1 + far is the add's
                    // own and the sum is the add's bit for bit. Zen 4 runs adds and
                    // multiplies (fused or not) on separate pipes, and the folded FIR issues
                    // two adds per multiply; this balances them (faster, by
                    // BM_FirKernel). Written as an instruction, so
                    // that the compiler cannot fold the multiply away. Clang checks the
                    // instruction's operands against this template's own instruction set,
                    // which has no 512-bit registers, and rejects it: clang builds (the
                    // fuzzing ones) take the plain add, which gives the same bits.
                    if (a % 2 == 1)
                        asm("vfmadd213pd %2, %1, %0" : "+v"(sum) : "v"(one), "v"(far[a]));
                    else
#endif
                        sum += far[a];
                    for (int f = 0; f < sets; ++f)
                        acc[f][a] += h[f] * sum;
                }
                if (r + 8 * ++t > lastPair)
                    break;
                for (int a = 0; a + slide < accumulators; ++a)
                    near[a] = near[a + slide];
                for (int a = accumulators - slide; a < accumulators; ++a)
                    near[a] = at (nearer, a + slide * t).v;
                for (int a = accumulators - 1; a >= slide; --a)
                    far[a] = far[a - slide];
                for (int a = 0; a < slide; ++a)
                    far[a] = at (farther, a - slide * t).v;
            }
        }
        for (int a = 0; a < accumulators; ++a)
            for (int f = 0; f < sets; ++f)
                acc[f][a] += taps[f][K] * at (now - K, a).v;
        for (int f = 0; f < sets; ++f)
            std::memcpy (out[f] + j0, acc[f], sizeof (acc[f]));
    }

    // One filter in groups of 64 outputs, and a last one of 32 where no more are needed, so
    // that a host's 32-sample call computes 32. Two or three filters in groups of 32: their
    // accumulators take the registers that the wider groups would.
    template <Path path, typename V, typename U, int sets>
    inline __attribute__ ((always_inline)) void
        firSlidingSets (const double* const* taps, int n, const double* lin, int count, double* const* out) noexcept
    {
        constexpr int lanes = (int) (sizeof (V) / sizeof (double));
        constexpr int wide = 8 * lanes, narrow = wide / 2;
        int j0 = 0;
        if constexpr (sets == 1)
            for (; count - j0 > narrow; j0 += wide)
                firSlidingGroup<path, V, U, 8, sets> (taps, n, lin, j0, out);
        for (; j0 < count; j0 += narrow)
            firSlidingGroup<path, V, U, 4, sets> (taps, n, lin, j0, out);
    }

    // The same sums in the same order, one pair after another over all the accumulators, for
    // the paths with too few registers to hold the slid vectors (SSE2 and AVX2 have 16). Each
    // pair's inputs are found once per call. Baseline SSE2 code pays far more than AVX for
    // loads that straddle cache lines: there one copy of the input per lane offset, each
    // shifted by one sample more, makes every load an aligned one.
    template <typename V, typename U, int sets>
    inline __attribute__ ((always_inline)) void
        firByPairsSets (const double* const* taps, int n, const double* lin, int count, double* const* out) noexcept
    {
        constexpr int lanes = (int) (sizeof (V) / sizeof (double));
        constexpr int group = 32 >> (sets - 1); // 16 registers hold no more accumulators
        constexpr int accumulators = group / lanes;
        constexpr bool alignedCopies = lanes == 2;
        alignas (64) double shifted[alignedCopies ? lanes : 1][alignedCopies ? maxFirSpan : 1];
        if constexpr (alignedCopies)
        {
            const int span = n - 1 + (count + firGroup - 1) / firGroup * firGroup;
            for (int c = 0; c < lanes; ++c)
                for (int i = 0; i + c < span; ++i)
                    shifted[c][i] = lin[i + c];
        }
        // Where the inputs lin[q..] of the first group start; a later group's lie j0 further
        // on, as j0 is a multiple of the lanes.
        auto start = [&] (int q) -> const double*
        {
            if constexpr (alignedCopies)
                return shifted[q & (lanes - 1)] + (q & ~(lanes - 1));
            else
                return lin + q;
        };
        auto at = [] (const double* from, int a) -> const U& { return *reinterpret_cast<const U*> (from + lanes * a); };

        const int K = n / 2;
        const int p = n - 1; // lin[p + j0 - k + i]: tap k's input for output j0 + i
        double h[maxFirTaps / 2][sets];
        const double* nearer[maxFirTaps / 2];
        const double* farther[maxFirTaps / 2];
        int pairs = 0;
        for (int r = 0; r < 8; ++r)
            for (int d = r == 0 ? 8 : r; d <= K - 1; d += 8, ++pairs)
            {
                for (int f = 0; f < sets; ++f)
                    h[pairs][f] = taps[f][K - d];
                nearer[pairs] = start (p - (K - d));
                farther[pairs] = start (p - (K + d));
            }
        const double* const first = start (p);
        const double* const centre = start (p - K);
        for (int j0 = 0; j0 < count; j0 += group)
        {
            V acc[sets][accumulators];
            for (int a = 0; a < accumulators; ++a)
                for (int f = 0; f < sets; ++f)
                    acc[f][a] = taps[f][0] * at (first + j0, a).v;
            for (int i = 0; i < pairs; ++i)
                for (int a = 0; a < accumulators; ++a)
                {
                    const V sum = at (nearer[i] + j0, a).v + at (farther[i] + j0, a).v;
                    for (int f = 0; f < sets; ++f)
                        acc[f][a] += h[i][f] * sum;
                }
            for (int a = 0; a < accumulators; ++a)
                for (int f = 0; f < sets; ++f)
                    acc[f][a] += taps[f][K] * at (centre + j0, a).v;
            for (int f = 0; f < sets; ++f)
                std::memcpy (out[f] + j0, acc[f], sizeof (acc[f]));
        }
    }

    enum class FirKind
    {
        sliding,
        byPairs
    };

    // The kernel for the number of filters, as a compile-time constant.
    template <Path path, FirKind kind, typename V, typename U>
    inline __attribute__ ((always_inline)) void firForSets (const double* const* taps,
                                                            int sets,
                                                            int n,
                                                            const double* lin,
                                                            int count,
                                                            double* const* out) noexcept
    {
        auto run = [&]<int fixedSets>() __attribute__ ((always_inline))
        {
            if constexpr (kind == FirKind::sliding)
                firSlidingSets<path, V, U, fixedSets> (taps, n, lin, count, out);
            else
                firByPairsSets<V, U, fixedSets> (taps, n, lin, count, out);
        };
        static_assert (maxFirSets == 3);
        if (sets == 1)
            run.template operator()<1>();
        else if (sets == 2)
            run.template operator()<2>();
        else
            run.template operator()<3>();
    }

    inline __attribute__ ((always_inline)) void powerToDbBody (double* __restrict v, int from, int to) noexcept
    {
        for (int j = from; j < to; ++j)
            v[j] = dbPerNeper10 * levelLog (v[j]);
    }

    // In three passes over runs of 64: the square roots, then the logarithms' reductions and
    // divisions, then their polynomials. Each sample's chain of dependent operations (square
    // root, division, polynomial: about a hundred cycles) is longer than the processor can
    // look ahead through in one loop of 4-wide vectors; split, each pass's chain is short and
    // the passes keep the arithmetic units busy. The same operations in the same order; faster
    // with AVX2, the same with AVX-512 (by BM_SteadyState48k).
    inline __attribute__ ((always_inline)) void relativeLevelsBody (const double* __restrict bandPower,
                                                                    double* __restrict ref,
                                                                    int from,
                                                                    int to,
                                                                    double refDbScale,
                                                                    double ampFloor,
                                                                    double relFloor) noexcept
    {
        using fastmath::detail::LogReduced;
        constexpr int run = 64;
        for (int r0 = from; r0 < to; r0 += run)
        {
            const int m = std::min (to - r0, run);
            const double* __restrict power = bandPower + r0;
            double* __restrict level = ref + r0;
            // One array per part of each reduction, so that every pass loads whole vectors.
            double bandF[run], bandS[run], bandK[run], ampF[run], ampS[run], ampK[run];
            for (int j = 0; j < m; ++j)
                level[j] = std::sqrt (std::max (level[j], 0.0)) + ampFloor;
            for (int j = 0; j < m; ++j)
            {
                const LogReduced b = fastmath::detail::logReduce (power[j]);
                const LogReduced a = fastmath::detail::logReduce (level[j]);
                bandF[j] = b.f, bandS[j] = b.s, bandK[j] = b.k;
                ampF[j] = a.f, ampS[j] = a.s, ampK[j] = a.k;
            }
            for (int j = 0; j < m; ++j)
            {
                const double bandDb =
                    dbPerNeper10 * fastmath::detail::logFinish<false> ({bandF[j], bandS[j], bandK[j]});
                const double q = bandDb - refDbScale * fastmath::detail::logFinish<false> ({ampF[j], ampS[j], ampK[j]});
                level[j] = std::max (relFloor, q);
            }
        }
    }

    inline __attribute__ ((always_inline)) void
        dbToGainBody (const double* __restrict db, double* __restrict gain, int from, int to) noexcept
    {
        for (int j = from; j < to; ++j)
            gain[j] = fastExp (db[j] * dbToNeper20);
    }

    // A sample is NaN or infinite when all its exponent bits are set. Adding one to the
    // lowest exponent bit carries into the sign bit only then; an OR of those sums needs no
    // compare, so the loop vectorises.
    inline __attribute__ ((always_inline)) bool anyNonFiniteBody (const double* __restrict x, int count) noexcept
    {
        constexpr uint64_t exponent = 0x7ff0000000000000ull;
        constexpr uint64_t lowestExponentBit = 1ull << 52;
        uint64_t found = 0;
        for (int j = 0; j < count; ++j)
            found |= (std::bit_cast<uint64_t> (x[j]) & exponent) + lowestExponentBit;
        return (found >> 63) != 0;
    }

    // Written without branches so it vectorises: it runs on every sample while REDUCTION
    // glides and the law cannot be read entry by entry.
    inline __attribute__ ((always_inline)) void blendLawBody (const double* __restrict A,
                                                              const double* __restrict B,
                                                              double u,
                                                              double d,
                                                              double* __restrict law,
                                                              int size,
                                                              double never) noexcept
    {
        const double v = 1.0 - u;
        for (int k = 0; k < size; ++k)
        {
            const double a0 = A[k], b0 = B[k];
            const bool aNever = a0 >= never, bNever = b0 >= never;
            const double a = (aNever & !bNever) ? b0 + d : a0;
            const double b = (bNever & !aNever) ? a0 - d : b0;
            const double blend = v * a + u * b;
            law[k] = a >= never ? never : blend;
        }
    }

    struct Table
    {
        void (*fir) (const double* const*, int, int, const double*, int, double* const*) noexcept;
        void (*powerToDb) (double*, int, int) noexcept;
        void (*relativeLevels) (const double*, double*, int, int, double, double, double) noexcept;
        void (*dbToGain) (const double*, double*, int, int) noexcept;
        void (*blendLaw) (const double*, const double*, double, double, double*, int, double) noexcept;
        bool (*anyNonFinite) (const double*, int) noexcept;
    };

// One function per kernel and instruction set, gathered in a table.
#define VELMO_KERNEL_TABLE(name, attributes, fir)                                                                      \
    attributes void firBlock_##name (                                                                                  \
        const double* const* t, int sets, int n, const double* lin, int count, double* const* out) noexcept            \
    {                                                                                                                  \
        fir (t, sets, n, lin, count, out);                                                                             \
    }                                                                                                                  \
    attributes void powerToDb_##name (double* v, int from, int to) noexcept { powerToDbBody (v, from, to); }           \
    attributes void relativeLevels_##name (                                                                            \
        const double* b, double* r, int from, int to, double s, double a, double f) noexcept                           \
    {                                                                                                                  \
        relativeLevelsBody (b, r, from, to, s, a, f);                                                                  \
    }                                                                                                                  \
    attributes void dbToGain_##name (const double* db, double* g, int from, int to) noexcept                           \
    {                                                                                                                  \
        dbToGainBody (db, g, from, to);                                                                                \
    }                                                                                                                  \
    attributes void blendLaw_##name (                                                                                  \
        const double* a, const double* b, double u, double d, double* law, int size, double never) noexcept            \
    {                                                                                                                  \
        blendLawBody (a, b, u, d, law, size, never);                                                                   \
    }                                                                                                                  \
    attributes bool anyNonFinite_##name (const double* x, int count) noexcept { return anyNonFiniteBody (x, count); }  \
    constexpr Table name##Table{firBlock_##name,                                                                       \
                                powerToDb_##name,                                                                      \
                                relativeLevels_##name,                                                                 \
                                dbToGain_##name,                                                                       \
                                blendLaw_##name,                                                                       \
                                anyNonFinite_##name};

    VELMO_KERNEL_TABLE (portable, , (firForSets<Path::portable, FirKind::byPairs, Vec2, Aligned<Vec2>>) )
#if defined(__x86_64__)
    VELMO_KERNEL_TABLE (avx2,
                        __attribute__ ((target ("avx2"))),
                        (firForSets<Path::avx2, FirKind::byPairs, Vec4, Vec4Unaligned>) )
    VELMO_KERNEL_TABLE (avx512,
                        __attribute__ ((target ("avx512f,avx512dq"))),
                        (firForSets<Path::avx512, FirKind::sliding, Vec8, Vec8Unaligned>) )
#endif
#undef VELMO_KERNEL_TABLE

    const Table& tableFor (Path path) noexcept
    {
#if defined(__x86_64__)
        if (path == Path::avx512)
            return avx512Table;
        if (path == Path::avx2)
            return avx2Table;
#endif
        (void) path;
        return portableTable;
    }

    std::atomic<int> chosenPath{-1}; // -1: not chosen yet

    const Table& table() noexcept
    {
        int p = chosenPath.load (std::memory_order_relaxed);
        if (p < 0)
        {
            p = (int) preferredPath();
            chosenPath.store (p, std::memory_order_relaxed);
        }
        return tableFor ((Path) p);
    }
} // namespace

Path activePath() noexcept
{
    table();
    return (Path) chosenPath.load (std::memory_order_relaxed);
}

bool usePath (Path path) noexcept
{
    if (!supported (path))
        return false;
    chosenPath.store ((int) path, std::memory_order_relaxed);
    return true;
}

const char* pathName (Path path) noexcept
{
    switch (path)
    {
        case Path::portable:
            return "portable";
        case Path::avx2:
            return "avx2";
        case Path::avx512:
            return "avx512";
    }
    return "?";
}

void firBlock (const double* const* taps, int sets, int n, const double* lin, int count, double* const* out) noexcept
{
    table().fir (taps, std::clamp (sets, 1, maxFirSets), n, lin, count, out);
}

void powerToDb (double* v, int from, int to) noexcept { table().powerToDb (v, from, to); }

void relativeLevels (const double* bandPower,
                     double* ref,
                     int from,
                     int to,
                     double refDbScale,
                     double ampFloor,
                     double relFloor) noexcept
{
    table().relativeLevels (bandPower, ref, from, to, refDbScale, ampFloor, relFloor);
}

void dbToGain (const double* db, double* gain, int from, int to) noexcept { table().dbToGain (db, gain, from, to); }

void blendLaw (const double* a, const double* b, double u, double d, double* law, int size, double never) noexcept
{
    table().blendLaw (a, b, u, d, law, size, never);
}

bool anyNonFinite (const double* x, int count) noexcept { return table().anyNonFinite (x, count); }
} // namespace velmo_dsp::kernels
