/*
 * Checks the built-in voicing data and the knob-to-frequency map against fixed values. Every test
 * reads the same builtIn() voicing. knobFrequencyHz and bandCentreHz are probed at the knob ends,
 * at the defaults and outside the knob range. The band shape is rebuilt on its own terms to
 * confirm the half-amplitude point. The shape tables and reduction curves are checked for size,
 * ordering and spot values.
 */
#include "EngineFixtures.h"

#include <gtest/gtest.h>

using namespace velmo_test;

TEST (KnobMap, ShowsTheHalfAmplitudeFrequencyOfTheBandShape)
{
    struct Case
    {
        double knob, hz;
    };
    // Values the product shows: the ends, the FREQUENCY default and the middle.
    const Case cases[] = {{0.0, 2004.35}, {0.4672, 5399.66}, {0.5, 5781.92}, {1.0, 15385.42}};
    // A tolerance of 0.006 Hz is just over half a hundredth, so it admits only the two-decimal
    // rounding of the listed values.
    for (const auto& c : cases)
        EXPECT_NEAR (velmo_dsp::knobFrequencyHz (builtIn(), c.knob), c.hz, 0.006) << "knob " << c.knob;
}

TEST (KnobMap, ClampsOutsideTheKnobRange)
{
    const auto& v = builtIn();
    // Exact equality shows that out-of-range knobs are clamped before any arithmetic. A knob of -3
    // must give exactly the knob-0 result.
    EXPECT_EQ (velmo_dsp::knobFrequencyHz (v, -3.0), velmo_dsp::knobFrequencyHz (v, 0.0));
    EXPECT_EQ (velmo_dsp::knobFrequencyHz (v, 7.0), velmo_dsp::knobFrequencyHz (v, 1.0));
    // The low end is exact, but the top end is checked only within 1e-9, which allows rounding in
    // the centre calculation.
    EXPECT_EQ (velmo_dsp::bandCentreHz (v, 0.0), v.knobLoHz);
    EXPECT_NEAR (velmo_dsp::bandCentreHz (v, 1.0), v.knobHiHz, 1e-9);
    EXPECT_TRUE (std::isfinite (velmo_dsp::knobFrequencyHz (v, std::nan (""))));
}

TEST (KnobMap, ReturnsTheFrequencyWhereTheFourSectionShapeIsHalfAmplitude)
{
    // Independently of the bisection: the shape at the returned frequency is 0.5.
    const auto& v = builtIn();
    for (double k : {0.0, 0.25, 0.7, 1.0})
    {
        const double fc = velmo_dsp::bandCentreHz (v, k);
        // Q rises with centre frequency. At fc equal to bandQRefHz it is bandQ times the square
        // root of 2.
        const double q = v.bandQ * std::sqrt ((fc / v.bandQRefHz) * (fc / v.bandQRefHz) + 1.0);
        const double m = velmo_dsp::highPassMagnitude (velmo_dsp::knobFrequencyHz (v, k) / fc, q);
        // Four identical sections multiply, so one section's magnitude raised to the fourth power
        // must be 0.5.
        EXPECT_NEAR (std::pow (m, 4), 0.5, 1e-9) << "knob " << k;
    }
}

TEST (BuiltInVoicing, ShapeTablesHoldTheListedRowsAndAreLinearBetweenThem)
{
    const auto& v = builtIn();
    ASSERT_EQ (v.shapes.size(), 3u);
    for (const auto& t : v.shapes)
    {
        // Each table has 351 entries, and entry 200 is fixed at -6 dB.
        ASSERT_EQ (t.size(), 351u);
        EXPECT_EQ (t[200], -6.0); // the corner
    }
    struct Row
    {
        int table, entry;
        double db;
    };
    const Row rows[] = {{0, 0, -69.3646},
                        {1, 0, -69.9309},
                        {2, 0, -70.3541},
                        {0, 130, -25.7402},
                        {2, 120, -30.0835},
                        {1, 180, -10.7883},
                        {0, 290, 0.0},
                        {0, 350, -0.0105},
                        {1, 350, 0.0},
                        {2, 330, -0.0001}};
    for (const auto& r : rows)
        EXPECT_EQ (v.shapes[(size_t) r.table][(size_t) r.entry], r.db) << "table " << r.table << " entry " << r.entry;

    // Between rows: straight lines.
    EXPECT_NEAR (v.shapes[0][205], (-6.0 + -3.811) / 2, 1e-12);
    // Entry 333 sits three tenths of the way from entry 330, so 0.7 of that row's value remains.
    EXPECT_NEAR (v.shapes[2][333], -0.0001 * 0.7, 1e-12);
    // Below the corner the tables are a straight line of 0.335573 dB per entry.
    EXPECT_NEAR (v.shapes[0][101] - v.shapes[0][100], 0.335573, 1e-4);
}

TEST (BuiltInVoicing, CurvesAreWellFormedFamilies)
{
    const auto& v = builtIn();
    for (int m = 0; m < 3; ++m)
    {
        // Each table pairs nine curves with nine reduction steps running from 0 to 20.
        ASSERT_EQ (v.curves[(size_t) m].size(), 9u);
        ASSERT_EQ (v.reductionSteps[(size_t) m].size(), 9u);
        EXPECT_EQ (v.reductionSteps[(size_t) m].front(), 0.0);
        EXPECT_EQ (v.reductionSteps[(size_t) m].back(), 20.0);
        for (const auto& c : v.curves[(size_t) m])
        {
            ASSERT_EQ (c.x.size(), c.y.size());
            ASSERT_GE (c.x.size(), 2u);
            EXPECT_EQ (c.y.front(), 0.0);
            EXPECT_EQ (c.x.back(), 70.0);
            // Inputs strictly rise and gains never rise, so each curve only ever takes more level
            // away.
            for (size_t i = 1; i < c.x.size(); ++i)
            {
                EXPECT_GT (c.x[i], c.x[i - 1]);
                EXPECT_LE (c.y[i], c.y[i - 1]);
            }
        }
    }
    // Spot checks across the three tables.
    EXPECT_EQ (v.curves[0][0].x.front(), -10.5);
    EXPECT_EQ (v.curves[1][8].x.front(), -42.0);
    EXPECT_EQ (v.curves[1][8].y[1], -0.192278);
    EXPECT_EQ (v.curves[2][4].y.back(), -20.093);
    EXPECT_EQ (v.curves[0][2].y.back(), -61.698);
    EXPECT_EQ (v.curves[1][0].y[7], -2.94596); // x = 0 dB
}
