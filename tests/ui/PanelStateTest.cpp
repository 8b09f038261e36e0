// The panel's 30 Hz tick: meter ballistics, peak hold, read-out refresh and repaint regions.
#include "PanelTestHelpers.h"

#include <cmath>
#include <gtest/gtest.h>

using namespace velmo_panel_test;
using Rect = juce::Rectangle<int>;
using Rects = std::vector<Rect>;

namespace
{
struct TickTest : testing::Test
{
    VelmoProcessor proc;
    RecordingFace face{proc};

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
    EXPECT_EQ (face.shown.grSegments, 6); // -6.2 <= -5.5 but not <= -6.5
    EXPECT_FLOAT_EQ (face.peakDb, 6.2f);
    EXPECT_EQ (face.peakHoldTicks, 18);
    EXPECT_EQ (face.shown.grTenths, 0); // the read-out waits for its third tick
    EXPECT_EQ (face.takeRepainted(), Rects ({VelmoFace::regions().grMeter}));
    EXPECT_EQ (proc.grPeakDb.load(), 0.0f); // taken

    tick (0.0f);
    EXPECT_NEAR (face.meterDb, -4.836f, 1e-5f);
    EXPECT_EQ (face.shown.grSegments, 5);
    EXPECT_EQ (face.shown.grTenths, 0);
    face.takeRepainted();

    tick (0.0f);
    EXPECT_EQ (face.shown.grSegments, 4); // -3.772
    EXPECT_EQ (face.shown.grTenths, 62);
    EXPECT_EQ (face.takeRepainted(), Rects ({VelmoFace::regions().grMeter, VelmoFace::regions().grReadout}));

    // Held for 18 ticks after the peak (ticks 2 to 19), whatever the reading does...
    for (int t = 4; t <= 19; ++t)
        tick (0.0f);
    EXPECT_FLOAT_EQ (face.peakDb, 6.2f);
    EXPECT_EQ (face.peakHoldTicks, 0);
    // ...then 0.5 dB per tick...
    tick (0.0f);
    EXPECT_FLOAT_EQ (face.peakDb, 5.7f);
    tick (0.0f);
    EXPECT_FLOAT_EQ (face.peakDb, 5.2f);
    EXPECT_EQ (face.shown.grTenths, 52); // tick 21 refreshes the read-out
    // ...until it meets the reading, which it never goes below.
    for (int t = 0; t < 20; ++t)
        tick (0.0f);
    EXPECT_FLOAT_EQ (face.peakDb, -face.meterDb);
    EXPECT_EQ (face.shown.grTenths, 0);
    EXPECT_EQ (face.shown.grSegments, 0);

    // A deeper value during the fall is taken at once and held again.
    tick (-3.0f);
    EXPECT_FLOAT_EQ (face.meterDb, -3.0f);
    EXPECT_EQ (face.peakHoldTicks, 18);
}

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
        EXPECT_EQ (face.shown.grSegments, 2); // -3 dB, relaxed once: -2.34
        EXPECT_EQ (face.shown.grTenths, 30);
    }
}

TEST (PanelTick, RegionsFollowFromTheSpriteTables)
{
    const auto& r = VelmoFace::regions();
    EXPECT_EQ (r.faderTravel, Rect (90, 106, 89, 263));
    EXPECT_EQ (r.reductionReadout, Rect (117, 366, 57, 43));
    EXPECT_EQ (r.freqRing, Rect (319, 142, 211, 211));
    EXPECT_EQ (r.freqReadout, Rect (367, 367, 86, 41));
    EXPECT_EQ (r.wetRing, Rect (628, 125, 140, 141));
    EXPECT_EQ (r.wetReadout, Rect (677, 265, 52, 36));
    EXPECT_EQ (r.listenMode, Rect (612, 326, 172, 41));
    EXPECT_EQ (r.listenType, Rect (612, 368, 172, 41));
    EXPECT_EQ (r.response, Rect (48, 452, 128, 42));
    EXPECT_EQ (r.speed, Rect (246, 451, 201, 43));
    EXPECT_EQ (r.split, Rect (531, 462, 15, 16));
    EXPECT_EQ (r.hq, Rect (724, 462, 16, 16));
    EXPECT_EQ (r.bypass, Rect (724, 50, 45, 26));
    EXPECT_EQ (r.grMeter, Rect (42, 151, 21, 197));
    EXPECT_EQ (r.grReadout, Rect (30, 373, 48, 32));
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
    constexpr auto wet = [] (const S& s)
    { return s.wet; };
    constexpr auto reduction = [] (const S& s)
    { return s.reduction; };
    constexpr auto freq = [] (const S& s)
    { return s.freq; };
    constexpr auto listenMode = [] (const S& s)
    { return (float) s.listenMode; };
    constexpr auto listenType = [] (const S& s)
    { return (float) s.listenType; };
    constexpr auto response = [] (const S& s)
    { return (float) s.response; };
    constexpr auto speed = [] (const S& s)
    { return (float) s.speed; };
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
    EXPECT_EQ (s.grTenths, 80);
}
