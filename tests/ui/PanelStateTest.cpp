// The panel's 30 Hz tick: meter ballistics, peak hold, read-out refresh and repaint regions.
#include "PanelTestHelpers.h"

#include <cmath>
#include <gtest/gtest.h>
#include <map>

using namespace velmo_panel_test;
using Rect = juce::Rectangle<int>;
using Rects = std::vector<Rect>;

namespace
{
// Each test gets its own processor and a RecordingFace whose timer is stopped, so ticks happen
// only when the test calls them and every repaint request is kept in a list rather than drawn.
struct TickTest : testing::Test
{
    VelmoProcessor proc;
    RecordingFace face{proc};

    // Publishes one gain-reduction peak and runs one tick; the tick takes the value and leaves
    // zero behind, so the next tick sees nothing new unless something is published again.
    void tick (float published)
    {
        proc.grPeakDb.store (published);
        face.timerCallback();
    }
};
} // namespace

TEST_F (TickTest, APeakIsShownAtOnceHeldThenFallsAndTheReadoutFollowsEveryThirdTick)
{
    tick (-6.2f);
    EXPECT_FLOAT_EQ (face.meterDb, -6.2f);
    // One segment per dB, lit from the half-dB point: segment n needs a value at or below -(n -
    // 0.5), and -6.2 is at or below -5.5 but above -6.5, which gives 6.
    EXPECT_EQ (face.shown.grSegments, 6); // -6.2 <= -5.5 but not <= -6.5
    // The held peak is kept as a positive number of dB, while the meter keeps the signed value.
    EXPECT_FLOAT_EQ (face.peakDb, 6.2f);
    EXPECT_EQ (face.peakHoldTicks, 18);
    EXPECT_EQ (face.shown.grTenths, 0); // the read-out waits for its third tick
    // Only the meter region is repainted, because the read-out did not change on this tick.
    EXPECT_EQ (face.takeRepainted(), Rects ({VelmoFace::regions().grMeter}));
    EXPECT_EQ (proc.grPeakDb.load(), 0.0f); // taken

    tick (0.0f);
    // With nothing new arriving, the meter relaxes by a factor of 0.78 per tick: -6.2 times 0.78
    // is -4.836, then -3.772, and so on.
    EXPECT_NEAR (face.meterDb, -4.836f, 1e-5f);
    // -4.836 is at or below -4.5 but above -5.5, so 5 segments are lit.
    EXPECT_EQ (face.shown.grSegments, 5);
    EXPECT_EQ (face.shown.grTenths, 0);
    face.takeRepainted();

    tick (0.0f);
    EXPECT_EQ (face.shown.grSegments, 4); // -3.772
    // The read-out shows the held peak in tenths of a dB, here 6.2 as 62, and not the meter's
    // current -3.772.
    EXPECT_EQ (face.shown.grTenths, 62);
    EXPECT_EQ (face.takeRepainted(), Rects ({VelmoFace::regions().grMeter, VelmoFace::regions().grReadout}));

    // Held for 18 ticks after the peak (ticks 2 to 19), whatever the reading does...
    for (int t = 4; t <= 19; ++t)
        tick (0.0f);
    // The hold counter started at 18 on tick 1 and has counted down to zero by tick 19, while the
    // peak itself has not moved.
    EXPECT_FLOAT_EQ (face.peakDb, 6.2f);
    EXPECT_EQ (face.peakHoldTicks, 0);
    // ...then 0.5 dB per tick...
    tick (0.0f);
    // Once the hold is over, the peak falls by 0.5 dB on each tick: 6.2, then 5.7, then 5.2.
    EXPECT_FLOAT_EQ (face.peakDb, 5.7f);
    tick (0.0f);
    EXPECT_FLOAT_EQ (face.peakDb, 5.2f);
    // The read-out refreshes on ticks 3, 6, 9 and so on, so tick 21 shows the 5.2 peak as 52.
    EXPECT_EQ (face.shown.grTenths, 52); // tick 21 refreshes the read-out
    // ...until it meets the reading, which it never goes below.
    for (int t = 0; t < 20; ++t)
        tick (0.0f);
    // Falling by 0.5 dB per tick would take the peak below zero, but it is clamped to the meter
    // reading, which by now has relaxed to almost nothing.
    EXPECT_FLOAT_EQ (face.peakDb, -face.meterDb);
    EXPECT_EQ (face.shown.grTenths, 0);
    EXPECT_EQ (face.shown.grSegments, 0);

    // A deeper value during the fall is taken at once and held again.
    tick (-3.0f);
    EXPECT_FLOAT_EQ (face.meterDb, -3.0f);
    // -3 dB is deeper than the fallen peak, so it replaces the peak and the hold restarts at 18
    // ticks.
    EXPECT_EQ (face.peakHoldTicks, 18);
}

// When every tick publishes zero into a panel already at rest, no field changes and no region is
// asked to repaint.
TEST_F (TickTest, NothingArrivingAfterRestChangesAndRepaintsNothing)
{
    for (int t = 0; t < 10; ++t)
        tick (0.0f);
    EXPECT_EQ (face.meterDb, 0.0f);
    EXPECT_EQ (face.peakDb, 0.0f);
    EXPECT_TRUE (face.repainted.empty());
}

TEST (PanelTick, SegmentThresholdsAndReadoutRounding)
{
    struct Case
    {
        float published;
        int segments;
        int tenths; // after three ticks (the later two publish nothing)
    };
    // The segment count stops at 20 and the read-out stops at 999 tenths. The read-out rounds to
    // the nearest tenth, so 0.49 shows as 5, while the segments use the half-dB thresholds, so
    // -0.49 lights none.
    const Case cases[] = {
        {-0.5f, 1, 5},
        {-0.49f, 0, 5},
        {-1.5f, 2, 15},
        {-19.5f, 20, 195},
        {-19.49f, 19, 195},
        {-25.0f, 20, 250},
        {-12.34f, 12, 123},
        {-150.0f, 20, 999},
        {-1.0e30f, 20, 999},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.published);
        VelmoProcessor proc;
        RecordingFace face (proc);
        proc.grPeakDb.store (c.published);
        face.timerCallback();
        EXPECT_EQ (face.shown.grSegments, c.segments);
        face.timerCallback();
        face.timerCallback();
        EXPECT_EQ (face.shown.grTenths, c.tenths);
    }
}

// One bad value from the audio side must not freeze the meter for the life of the panel.
TEST (PanelTick, AValueThatIsNotANumberCountsAsNoReduction)
{
    // NaN and both infinities count as no reduction at all. The meter keeps working afterwards:
    // the later -3 dB value is still shown.
    for (float bad : {std::nanf (""), -INFINITY, INFINITY})
    {
        SCOPED_TRACE (bad);
        VelmoProcessor proc;
        RecordingFace face (proc);
        proc.grPeakDb.store (bad);
        face.timerCallback();
        EXPECT_EQ (face.meterDb, 0.0f);
        EXPECT_EQ (face.shown.grSegments, 0);

        proc.grPeakDb.store (-3.0f);
        face.timerCallback();
        face.timerCallback();
        // -3 relaxed once gives -2.34, which is at or below -1.5 but above -2.5, so 2 segments are
        // lit; the read-out keeps the -3 peak, shown as 30.
        EXPECT_EQ (face.shown.grSegments, 2); // -3 dB, relaxed once: -2.34
        EXPECT_EQ (face.shown.grTenths, 30);
    }
}

// Each region covers everything its field draws (the fader cap over its whole travel), so a
// repaint never leaves a stale pixel, and reaches at most a few units past it, so it never
// repaints far more than changed.
TEST (PanelTick, RegionsCoverWhatTheirFieldsDraw)
{
    using Area = juce::Rectangle<float>;
    // Collects, for each sprite table, the rectangles it draws, divided by 3 to turn artwork
    // pixels into panel units.
    std::map<std::string, std::vector<Area>> drawn;
    velmo_ui::forEachSprite (
        [&drawn] (const char* name, int, int, const velmo_ui::Spr& s)
        { drawn[name].push_back (Area ((float) s.destX, (float) s.destY, (float) s.width, (float) s.height) / 3.0f); });
    // The fader's region has to hold the cap both at rest and moved down by the whole fader
    // travel, so both cap tables add those two positions under "fader".
    for (const auto* name : {"cap", "cap_light"})
    {
        const auto atRest = drawn.at (name).front();
        drawn["fader"].push_back (atRest);
        drawn["fader"].push_back (atRest.translated (0.0f, velmo_ui::faderTravel));
    }

    const auto& r = VelmoFace::regions();
    struct Case
    {
        const char* what;
        Rect region;
        std::vector<std::string> tables;
    };
    const Case cases[] = {
        {"faderTravel", r.faderTravel, {"fader"}},
        {"reductionReadout", r.reductionReadout, {"lcd_red", "lcd_red_dp"}},
        {"freqRing", r.freqRing, {"led_freq", "glow_freq"}},
        {"freqReadout", r.freqReadout, {"lcd_freq"}},
        {"wetRing", r.wetRing, {"led_wet", "glow_wet"}},
        {"wetReadout", r.wetReadout, {"lcd_wet"}},
        {"listenMode", r.listenMode, {"key_listenMode"}},
        {"listenType", r.listenType, {"key_listenType"}},
        {"response", r.response, {"key_response"}},
        {"speed", r.speed, {"key_speed"}},
        {"split", r.split, {"dot_split"}},
        {"hq", r.hq, {"dot_hq"}},
        {"bypass", r.bypass, {"switch_on", "switch_bypass"}},
        {"grMeter", r.grMeter, {"gr"}},
        {"grReadout", r.grReadout, {"lcd_gr"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Area all;
        for (const auto& table : c.tables)
            for (const auto& a : drawn.at (table))
            {
                // Every rectangle drawn by the field's tables lies inside the region.
                EXPECT_TRUE (c.region.toFloat().contains (a)) << table << " " << a.toString();
                all = all.isEmpty() ? a : all.getUnion (a);
            }
        // The region reaches no further than 3 units past the union of what is drawn, on any side.
        EXPECT_TRUE (all.expanded (3.0f).contains (c.region.toFloat())) << c.region.toString();
    }
}

// Each changed field repaints its own region(s) and nothing else, on the next tick.
TEST (PanelTick, AChangedFieldRepaintsExactlyItsRegion)
{
    const auto& r = VelmoFace::regions();
    struct Case
    {
        const char* id;
        float raw;
        Rects want;
    };
    // A reduction change repaints only when it moves more than 0.000001 from the shown value.
    // Speed 2.4 and wet 12 round or clamp to values the panel already shows, so they repaint
    // nothing.
    const Case cases[] = {
        {"reduction", 6.5f, {r.faderTravel, r.reductionReadout}},
        {"reduction", 0.0000005f, {}}, // not more than 0.000001 away
        {"reduction", 0.0000015f, {r.faderTravel, r.reductionReadout}},
        {"freq", 0.9f, {r.freqRing, r.freqReadout}},
        {"wet", 3.0f, {r.wetRing, r.wetReadout}},
        {"listenMode", 0.0f, {r.listenMode}},
        {"listenType", 1.0f, {r.listenType}},
        {"response", 2.0f, {r.response}},
        {"speed", 3.0f, {Rect (246, 451, 201, 43)}},
        {"speed", 2.4f, {}}, // still shows as 2
        {"split", 1.0f, {r.split}},
        {"hq", 1.0f, {r.hq}},
        {"bypass", 1.0f, {r.bypass}},
        {"wet", 12.0f, {}}, // shows as 10, the default
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.id) + " " + std::to_string (c.raw));
        VelmoProcessor proc;
        RecordingFace face (proc);
        setRaw (proc, c.id, c.raw);
        face.timerCallback();
        EXPECT_EQ (face.takeRepainted(), c.want);
        face.timerCallback();
        // The first tick copied the new values into the shown state, so a second tick finds
        // nothing changed.
        EXPECT_TRUE (face.repainted.empty()); // once only
    }
}

TEST (PanelTick, SeveralChangesRepaintInTableOrder)
{
    VelmoProcessor proc;
    RecordingFace face (proc);
    setPlain (proc, "bypass", 1.0f);
    setPlain (proc, "reduction", 4.0f);
    proc.grPeakDb.store (-2.0f);
    face.timerCallback();
    const auto& r = VelmoFace::regions();
    // Bypass was set before reduction, yet its region comes after reduction's: the repaints follow
    // the panel's field order, with the GR meter last, and not the order in which values changed.
    EXPECT_EQ (face.takeRepainted(), Rects ({r.faderTravel, r.reductionReadout, r.bypass, r.grMeter}));
}

TEST (PanelTick, RawValuesAreLimitedToWhatThePanelCanShow)
{
    struct Case
    {
        const char* id;
        float raw;
        float (*field) (const VelmoFace::PanelState&);
        float want;
    };
    using S = VelmoFace::PanelState;
    constexpr auto wet = [] (const S& s) { return s.wet; };
    constexpr auto reduction = [] (const S& s) { return s.reduction; };
    constexpr auto freq = [] (const S& s) { return s.freq; };
    constexpr auto listenMode = [] (const S& s) { return (float) s.listenMode; };
    constexpr auto listenType = [] (const S& s) { return (float) s.listenType; };
    constexpr auto response = [] (const S& s) { return (float) s.response; };
    constexpr auto speed = [] (const S& s) { return (float) s.speed; };
    // Each case checks one rule: values are clamped to the panel's range (wet 0 to 10, reduction
    // up to 20, freq 0 to 1, speed 0 to 4), whole-number fields round with halves going away from
    // zero, and NaN is read as 0.
    const Case cases[] = {
        {"wet", 12.0f, wet, 10.0f},
        {"wet", -1.0f, wet, 0.0f},
        {"reduction", 25.0f, reduction, 20.0f},
        {"freq", 1.5f, freq, 1.0f},
        {"freq", std::nanf (""), freq, 0.0f},
        {"listenMode", 2.6f, listenMode, 2.0f},
        {"listenMode", 1.5f, listenMode, 2.0f}, // halves away from zero
        {"speed", -1.0f, speed, 0.0f},
        {"speed", 7.0f, speed, 4.0f},
        {"response", 0.49f, response, 0.0f},
        {"listenType", 0.5f, listenType, 1.0f},
        {"listenType", 0.49f, listenType, 0.0f},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.id) + " " + std::to_string (c.raw));
        VelmoProcessor proc;
        RecordingFace face (proc);
        setRaw (proc, c.id, c.raw);
        EXPECT_EQ (c.field (face.readState()), c.want);
    }

    // Booleans are on above one half.
    VelmoProcessor proc;
    RecordingFace face (proc);
    // Exactly 0.5 still counts as off, and 0.51 counts as on.
    setRaw (proc, "hq", 0.5f);
    setRaw (proc, "split", 0.51f);
    EXPECT_FALSE (face.readState().hq);
    EXPECT_TRUE (face.readState().split);
}

TEST (PanelTick, TheMeterFieldsOfReadStateComeFromTheShownState)
{
    VelmoProcessor proc;
    RecordingFace face (proc);
    proc.grPeakDb.store (-8.0f);
    for (int t = 0; t < 3; ++t)
        face.timerCallback();
    const auto s = face.readState();
    EXPECT_EQ (s.grSegments, face.shown.grSegments);
    // readState copies the meter fields from the shown state, so after three ticks the read-out
    // gives 80 for the -8 dB peak.
    EXPECT_EQ (s.grTenths, 80);
}
