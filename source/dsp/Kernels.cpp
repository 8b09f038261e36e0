#include "Kernels.h"
#include "FastMath.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace velmo_dsp::kernels
{
namespace
{
    constexpr double ln10 = 2.302585092994045684;
    constexpr double dbPerNeper10 = 10.0 / ln10; // 10 log10(x) = dbPerNeper10 * ln(x)
    constexpr double dbToNeper20 = ln10 / 20.0; // 10^(g/20) = exp(g * dbToNeper20)

    using fastmath::fastExp;
    using fastmath::fastLog;

    // The bodies below are written once and inlined into one function per instruction set,
    // which the compiler vectorises for that set. Generic vector types keep the FIR's
    // arithmetic explicit: lane i of every operation belongs to output i alone.
    using Vec2 = double __attribute__ ((vector_size (16)));
    using Vec4 = double __attribute__ ((vector_size (32)));
    using Vec8 = double __attribute__ ((vector_size (64)));

    constexpr int maxFirSpan = maxFirTaps + maxFirCount + firGroup;

    // Symmetric FIR, folded: output = h0 x(0) + sum over d = K-1..1 of h[K-d] (x(K-d) + x(K+d))
    // + h[K] x(K), where x(k) is the input k samples back, in exactly that order on every
    // path. Each output depends only on its own window, so the result does not depend on
    // how a signal is cut into blocks.
    //
    // Loads of a vector of neighbouring samples start at every offset as the taps advance;
    // most would straddle cache lines. One copy of the input per lane offset, each shifted
    // by one sample more, makes every load an aligned one.
    template <typename V>
    inline __attribute__ ((always_inline)) void firBody (const double* taps, int n, const double* lin, int count, double* out) noexcept
    {
        constexpr int lanes = (int) (sizeof (V) / sizeof (double));
        constexpr int accumulators = firGroup / lanes;
        alignas (64) double shifted[lanes][maxFirSpan];
        const int span = n - 1 + (count + firGroup - 1) / firGroup * firGroup;
        for (int r = 0; r < lanes; ++r)
            for (int i = 0; i + r < span; ++i)
                shifted[r][i] = lin[i + r];
        // Where the inputs lin[q..] of the first group start; a later group's lie j0 further
        // on in the same copy, as j0 is a multiple of the lanes. Worked out once per call,
        // so the tap loop does no address arithmetic of its own.
        auto start = [&shifted] (int q)
        { return shifted[q & (lanes - 1)] + (q & ~(lanes - 1)); };
        // The vector of inputs lanes * a on from `from`.
        auto at = [] (const double* from, int a) -> const V&
        { return *reinterpret_cast<const V*> (from + lanes * a); };

        const int K = n / 2;
        const int p = n - 1; // lin[p + j0 - k + i]: tap k's input for output j0 + i
        const double* nearer[maxFirTaps / 2];
        const double* farther[maxFirTaps / 2];
        for (int d = K - 1; d >= 1; --d)
        {
            nearer[d] = start (p - (K - d));
            farther[d] = start (p - (K + d));
        }
        const double* const first = start (p);
        const double* const centre = start (p - K);
        for (int j0 = 0; j0 < count; j0 += firGroup)
        {
            V acc[accumulators];
            for (int a = 0; a < accumulators; ++a)
                acc[a] = taps[0] * at (first + j0, a);
            for (int d = K - 1; d >= 1; --d)
            {
                const double h = taps[K - d];
                const double* const x = nearer[d] + j0;
                const double* const y = farther[d] + j0;
                for (int a = 0; a < accumulators; ++a)
                    acc[a] += h * (at (x, a) + at (y, a));
            }
            for (int a = 0; a < accumulators; ++a)
                acc[a] += taps[K] * at (centre + j0, a);
            std::memcpy (out + j0, acc, sizeof (acc));
        }
    }

    inline __attribute__ ((always_inline)) void powerToDbBody (double* __restrict v, int from, int to) noexcept
    {
        for (int j = from; j < to; ++j)
            v[j] = dbPerNeper10 * fastLog (v[j]);
    }

    inline __attribute__ ((always_inline)) void relativeLevelsBody (const double* __restrict bandDb, double* __restrict ref, int from, int to, double refDbScale, double ampFloor, double relFloor) noexcept
    {
        for (int j = from; j < to; ++j)
        {
            const double q = bandDb[j] - refDbScale * fastLog (std::sqrt (std::max (ref[j], 0.0)) + ampFloor);
            ref[j] = std::max (relFloor, q);
        }
    }

    inline __attribute__ ((always_inline)) void dbToGainBody (const double* __restrict db, double* __restrict gain, int from, int to) noexcept
    {
        for (int j = from; j < to; ++j)
            gain[j] = fastExp (db[j] * dbToNeper20);
    }

    // Written without branches so it vectorises: it runs on every sample while REDUCTION
    // glides and the law cannot be read entry by entry.
    inline __attribute__ ((always_inline)) void blendLawBody (const double* __restrict A, const double* __restrict B, double u, double d, double* __restrict law, int size, double never) noexcept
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
        void (*fir) (const double*, int, const double*, int, double*) noexcept;
        void (*powerToDb) (double*, int, int) noexcept;
        void (*relativeLevels) (const double*, double*, int, int, double, double, double) noexcept;
        void (*dbToGain) (const double*, double*, int, int) noexcept;
        void (*blendLaw) (const double*, const double*, double, double, double*, int, double) noexcept;
    };

// One function per kernel and instruction set, gathered in a table.
#define VELMO_KERNEL_TABLE(name, attributes, Vector)                                                                                                                              \
    attributes void firBlock_##name (const double* t, int n, const double* lin, int count, double* out) noexcept { firBody<Vector> (t, n, lin, count, out); }                     \
    attributes void powerToDb_##name (double* v, int from, int to) noexcept { powerToDbBody (v, from, to); }                                                                      \
    attributes void relativeLevels_##name (const double* b, double* r, int from, int to, double s, double a, double f) noexcept { relativeLevelsBody (b, r, from, to, s, a, f); } \
    attributes void dbToGain_##name (const double* db, double* g, int from, int to) noexcept { dbToGainBody (db, g, from, to); }                                                  \
    attributes void blendLaw_##name (const double* a, const double* b, double u, double d, double* law, int size, double never) noexcept                                          \
    {                                                                                                                                                                             \
        blendLawBody (a, b, u, d, law, size, never);                                                                                                                              \
    }                                                                                                                                                                             \
    constexpr Table name##Table{firBlock_##name, powerToDb_##name, relativeLevels_##name, dbToGain_##name, blendLaw_##name};

    VELMO_KERNEL_TABLE (portable, , Vec2)
#if defined(__x86_64__)
    VELMO_KERNEL_TABLE (avx2, __attribute__ ((target ("avx2"))), Vec4)
    VELMO_KERNEL_TABLE (avx512, __attribute__ ((target ("avx512f,avx512dq"))), Vec8)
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
    // Intel processors lower the clock of a core that runs 512-bit arithmetic (by how much
    // depends on the generation; most on the Xeons of 2017-2019), which slows the engine's
    // scalar stages and every other plug-in on that core as well, for a gain confined to
    // the short vector loops. AMD's Zen 4 keeps its clock: there AVX-512 runs the whole
    // engine about 10 % faster than AVX2.
#if defined(__x86_64__)
    __builtin_cpu_init();
    const bool intel = __builtin_cpu_is ("intel");
#else
    const bool intel = false;
#endif
    if (supported (Path::avx512) && !intel)
        return Path::avx512;
    if (supported (Path::avx2))
        return Path::avx2;
    return Path::portable;
}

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

void firBlock (const double* taps, int n, const double* lin, int count, double* out) noexcept
{
    table().fir (taps, n, lin, count, out);
}

void powerToDb (double* v, int from, int to) noexcept
{
    table().powerToDb (v, from, to);
}

void relativeLevels (const double* bandDb, double* ref, int from, int to, double refDbScale, double ampFloor, double relFloor) noexcept
{
    table().relativeLevels (bandDb, ref, from, to, refDbScale, ampFloor, relFloor);
}

void dbToGain (const double* db, double* gain, int from, int to) noexcept
{
    table().dbToGain (db, gain, from, to);
}

void blendLaw (const double* a, const double* b, double u, double d, double* law, int size, double never) noexcept
{
    table().blendLaw (a, b, u, d, law, size, never);
}
} // namespace velmo_dsp::kernels
