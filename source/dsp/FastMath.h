#pragma once

#include <bit>
#include <cstdint>
#include <numbers>

// Natural logarithm and exponential written without branches or table look-ups, so a loop
// over an array of them vectorises. They follow the classic reductions of Sun's fdlibm
// (e_log.c, e_exp.c): the same polynomials, good to within about one unit in the last
// place of the C library's results.
//
// Domain: fastLog takes positive, normal, finite numbers (the engine's levels always
// carry a floor); fastExp takes -700..700. Outside that the result is meaningless but the
// call is still safe.
namespace velmo_dsp::fastmath
{
/** Decibel and neper conversions: 10 log10(x) = dbPerNeper10 ln(x), 10^(g/20) = exp(g dbToNeper20). */
inline constexpr double ln10 = std::numbers::ln10;
inline constexpr double dbPerNeper10 = 10.0 / ln10;
inline constexpr double dbToNeper20 = ln10 / 20.0;

namespace detail
{
    // fdlibm's e_log.c: x = 2^k (1 + f) with 1 + f in [sqrt(2)/2, sqrt(2)) (the mantissa goes
    // into [1, 2), and when it is at or above about sqrt(2), which adding 0x95f64 to its top
    // bits carries into bit 52, it moves down an octave instead), s = f / (2 + f), and
    // ln(1 + f) from a polynomial R in z = s^2. With allTerms false R stops two terms short.
    // In two steps, so that a loop can take the first for a whole run before the second.
    struct LogReduced
    {
        double f, s, k;
    };

    inline LogReduced logReduce (double x) noexcept
    {
        const uint64_t bits = std::bit_cast<uint64_t> (x);
        const uint64_t mantissa = bits & 0x000fffffffffffffull;
        const uint64_t upper = (mantissa + (0x95f64ull << 32)) & (1ull << 52);
        const int64_t k = (int64_t) (bits >> 52) - 1023 + (int64_t) (upper >> 52);
        const double f = std::bit_cast<double> (mantissa | (upper ^ 0x3ff0000000000000ull)) - 1.0;
        return {f, f / (2.0 + f), (double) (int32_t) k};
    }

    template <bool allTerms>
    inline double logFinish (LogReduced r) noexcept
    {
        constexpr double ln2Hi = 6.93147180369123816490e-01;
        constexpr double ln2Lo = 1.90821492927058770002e-10;
        constexpr double lg1 = 6.666666666666735130e-01, lg2 = 3.999999999940941908e-01;
        constexpr double lg3 = 2.857142874366239149e-01, lg4 = 2.222219843214978396e-01;
        constexpr double lg5 = 1.818357216161805012e-01, lg6 = 1.531383769920937332e-01;
        constexpr double lg7 = 1.479819860511658591e-01;

        const double f = r.f, s = r.s, dk = r.k;
        const double z = s * s;
        const double w = z * z;
        double t1, t2;
        if constexpr (allTerms)
        {
            t1 = w * (lg2 + w * (lg4 + w * lg6));
            t2 = z * (lg1 + w * (lg3 + w * (lg5 + w * lg7)));
        }
        else
        {
            t1 = w * (lg2 + w * lg4);
            t2 = z * (lg1 + w * (lg3 + w * lg5));
        }
        const double R = t2 + t1;
        const double hfsq = 0.5 * f * f;
        return dk * ln2Hi - ((hfsq - (s * (hfsq + R) + dk * ln2Lo)) - f);
    }

    template <bool allTerms>
    inline double logarithm (double x) noexcept
    {
        return logFinish<allTerms> (logReduce (x));
    }
} // namespace detail

inline double fastLog (double x) noexcept { return detail::logarithm<true> (x); }

/** fastLog without the two highest terms of its polynomial (|z| < 0.03, so they add less
    than 1e-10 to R): within 2e-11 of ln x, 1e-10 dB on a level, for a tenth less work. The
    engine takes its levels in dB with it: two logarithms a sample, where a level's last
    1e-10 dB changes no gain that can be heard or measured. */
inline double levelLog (double x) noexcept { return detail::logarithm<false> (x); }

inline double fastExp (double x) noexcept
{
    constexpr double ln2Hi = 6.93147180369123816490e-01;
    constexpr double ln2Lo = 1.90821492927058770002e-10;
    constexpr double invLn2 = 1.44269504088896338700e+00;
    constexpr double p1 = 1.66666666666666019037e-01, p2 = -2.77777777770155933842e-03;
    constexpr double p3 = 6.61375632143793436117e-05, p4 = -1.65339022054652515390e-06;
    constexpr double p5 = 4.13813679705723846039e-08;
    // Adding and subtracting 1.5 * 2^52 rounds to the nearest integer, and leaves that
    // integer in the low bits of the sum.
    constexpr double roundingShift = 6755399441055744.0;

    const double shiftedN = x * invLn2 + roundingShift;
    const double n = shiftedN - roundingShift;
    const int64_t ni = (int64_t) (std::bit_cast<uint64_t> (shiftedN) - std::bit_cast<uint64_t> (roundingShift));

    // x = n ln2 + r, |r| <= ln2 / 2, with r kept as hi - lo for accuracy.
    const double hi = x - n * ln2Hi;
    const double lo = n * ln2Lo;
    const double r = hi - lo;
    const double t = r * r;
    const double c = r - t * (p1 + t * (p2 + t * (p3 + t * (p4 + t * p5))));
    const double y = 1.0 - ((lo - (r * c) / (2.0 - c)) - hi);
    return std::bit_cast<double> (std::bit_cast<uint64_t> (y) + ((uint64_t) ni << 52));
}
} // namespace velmo_dsp::fastmath
