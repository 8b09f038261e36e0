#include "FastMath.h"

#include <cmath>
#include <gtest/gtest.h>
#include <random>

using velmo_dsp::fastmath::fastExp;
using velmo_dsp::fastmath::fastLog;
using velmo_dsp::fastmath::levelLog;

namespace
{
// Distance in units of the last place of the reference value.
double ulpsApart (double value, double reference)
{
    const double ulp = std::nextafter (std::fabs (reference), INFINITY) - std::fabs (reference);
    return std::fabs (value - reference) / ulp;
}

// The largest error(x) over levels the engine takes logarithms of: powers from the 1e-30
// floor up past full scale, and amplitudes down to the reference floor.
template <typename Error>
double worstOverLevels (unsigned seed, Error error)
{
    std::mt19937_64 rng (seed);
    std::uniform_real_distribution<double> exponent (-70.0, 12.0);
    double worst = 0;
    for (int i = 0; i < 200000; ++i)
        worst = std::max (worst, error (std::exp (exponent (rng))));
    return worst;
}
} // namespace

TEST (FastMath, LogMatchesTheLibraryToAboutOneUlpOverTheEnginesRange)
{
    const double worst = worstOverLevels (7, [] (double x) { return ulpsApart (fastLog (x), std::log (x)); });
    EXPECT_LE (worst, 1.5);
    EXPECT_EQ (fastLog (1.0), 0.0);
    EXPECT_NEAR (fastLog (std::sqrt (2.0)), 0.5 * std::log (2.0), 1e-16); // the octave fold
    EXPECT_NEAR (fastLog (1e-30), std::log (1e-30), 1e-13);
}

// The levels' logarithm trades the last digits for speed: within 2e-11 of ln x everywhere
// the engine takes it, which keeps a level in dB within 1e-10 dB.
TEST (FastMath, LevelLogIsWithinTwoHundredthsOfANanoNeper)
{
    auto error = [] (double x) { return std::fabs (levelLog (x) - std::log (x)); };
    double worst = worstOverLevels (9, error);
    // The fold at sqrt(2) and the ends of the mantissa range, where the reduction is widest.
    for (double x :
         {std::sqrt (2.0) * (1 - 1e-9), std::sqrt (2.0) * (1 + 1e-9), std::sqrt (0.5), 1.0 - 1e-12, 1.0 + 1e-12, 1e-30})
        worst = std::max (worst, error (x));
    EXPECT_LE (worst, 2e-11);
    EXPECT_GT (worst, 0.0); // the shortened polynomial is not the full one
    EXPECT_EQ (levelLog (1.0), 0.0);
}

TEST (FastMath, ExpMatchesTheLibraryToAboutOneUlpAndIsExactAtZero)
{
    std::mt19937_64 rng (8);
    std::uniform_real_distribution<double> arg (-40.0, 10.0);
    double worst = 0;
    for (int i = 0; i < 200000; ++i)
    {
        const double x = arg (rng);
        worst = std::max (worst, ulpsApart (fastExp (x), std::exp (x)));
    }
    EXPECT_LE (worst, 1.5);
    // No gain change must mean exactly unity gain: the dry signal passes bit for bit.
    EXPECT_EQ (fastExp (0.0), 1.0);
    EXPECT_EQ (fastExp (-0.0), 1.0);
    EXPECT_NEAR (fastExp (-19.94 * std::log (10.0) / 20.0), std::pow (10.0, -19.94 / 20.0), 1e-16);
}
