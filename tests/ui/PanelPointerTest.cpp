// Operating the panel with the mouse: hit test, keys, drags, resets, the wheel and the
// FREQUENCY hold flag. Events are synthesized in panel units; a parameter listener records
// what a host would see.
#include "MouseEvents.h"
#include "PanelTestHelpers.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace velmo_panel_test;
using Kind = VelmoFace::HitKind;
using Events = std::vector<std::string>;

namespace
{
// Each pressing modifier set includes the left button, as a real press carries it.
const juce::ModifierKeys shift (juce::ModifierKeys::shiftModifier | juce::ModifierKeys::leftButtonModifier);
const juce::ModifierKeys alt (juce::ModifierKeys::altModifier | juce::ModifierKeys::leftButtonModifier);
const juce::ModifierKeys left (juce::ModifierKeys::leftButtonModifier);

// A point on the fader and the centres of the two knobs. The knob centres match the hit-test
// cases, where the FREQUENCY knob answers within 96 units.
const juce::Point<float> faderPoint (134.0f, 340.0f);
const juce::Point<float> freqKnobPoint (424.48f, 247.24f);
const juce::Point<float> wetKnobPoint (697.82f, 195.6f);

juce::Point<float> keyCentre (const velmo_ui::HitRect& r) { return {r.x + r.width / 2, r.y + r.height / 2}; }

struct PointerTest : testing::Test
{
    VelmoProcessor proc;
    RecordingFace face{proc};
    // Built after face on the same processor, so it records the host-visible begin, set and end of
    // every gesture the face makes, as strings such as "begin wet".
    GestureLog log{proc};

    // Events carry the current time. clicks is 2 for the second press of a double-click.
    juce::MouseEvent at (juce::Point<float> p, juce::ModifierKeys mods = left, int clicks = 1)
    {
        return velmo_test::mouseEventOn (face, p, mods, clicks, juce::Time::getCurrentTime());
    }

    // Press and release at one point with no drag in between.
    void click (juce::Point<float> p, juce::ModifierKeys mods = left)
    {
        face.mouseDown (at (p, mods));
        face.mouseUp (at (p, mods));
    }

    // Presses at p, moves up by each of the given distances (negative: down), then releases.
    void drag (juce::Point<float> p, std::initializer_list<float> ups, juce::ModifierKeys mods = left)
    {
        face.mouseDown (at (p, mods));
        for (float up : ups)
        {
            p.y -= up;
            face.mouseDrag (at (p, mods));
        }
        face.mouseUp (at (p, mods));
    }

    // The wheel details start zeroed, so only the delta and the direction flag matter. The
    // modifiers default to none, as when hovering with no button down.
    void wheel (juce::Point<float> p, float deltaY, bool reversed, juce::ModifierKeys mods = {})
    {
        juce::MouseWheelDetails w{};
        w.deltaY = deltaY;
        w.isReversed = reversed;
        face.mouseWheelMove (at (p, mods), w);
    }

    // The parameter's value in 0 to 1, unlike plain, which returns it in its own units.
    float normalised (const char* id) { return proc.apvts.getParameter (id)->getValue(); }
};
} // namespace

TEST (PanelHitTest, Boundaries)
{
    VelmoProcessor proc;
    RecordingFace face (proc);
    struct Case
    {
        float x, y;
        Kind kind;
        const char* id;
        int index;
    };
    // The knob radius is strict: exactly 96 units from the FREQUENCY centre misses and 95.94 hits.
    // DRY / WET ends between 60.7 and 60.85. The fader spans x from 100.8 to 159.5. A key hit
    // reports its index within the group, and other kinds report index 0.
    const Case cases[] = {
        {424.48f, 247.24f, Kind::freqKnob, "freq", 0},
        {424.48f, 151.24f, Kind::none, nullptr, 0}, // exactly 96 from the centre
        {424.48f, 151.3f, Kind::freqKnob, "freq", 0},
        {697.82f, 195.6f, Kind::wetKnob, "wet", 0},
        {697.82f, 195.6f + 60.85f, Kind::none, nullptr, 0},
        {697.82f, 195.6f + 60.7f, Kind::wetKnob, "wet", 0},
        {720.8f, 52.6f, Kind::power, "bypass", 0},
        {776.6f, 60.0f, Kind::none, nullptr, 0},
        {776.5f, 73.9f, Kind::power, "bypass", 0},
        {100.8f, 132.2f, Kind::fader, "reduction", 0},
        {159.5f, 362.7f, Kind::fader, "reduction", 0},
        {159.6f, 300.0f, Kind::none, nullptr, 0},
        {100.7f, 300.0f, Kind::none, nullptr, 0},
        {618.2f, 332.0f, Kind::key, "listenMode", 0},
        {724.2f, 332.0f, Kind::key, "listenMode", 2},
        {698.6f, 373.6f, Kind::key, "listenType", 1},
        {696.9f, 373.6f, Kind::key, "listenType", 0},
        {697.5f, 373.6f, Kind::none, nullptr, 0}, // between the two keys
        {130.6f, 457.6f, Kind::key, "response", 2},
        {291.0f, 457.4f, Kind::key, "speed", 1},
        {327.0f, 457.4f, Kind::none, nullptr, 0}, // right edge of +3, left of 0
        {402.8f, 487.7f, Kind::key, "speed", 4},
        {402.8f, 487.85f, Kind::none, nullptr, 0},
        {519.6f, 457.0f, Kind::key, "split", 0},
        {786.3f, 485.7f, Kind::key, "hq", 0},
        {10.0f, 10.0f, Kind::none, nullptr, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.x) + ", " + juce::String (c.y));
        const auto h = face.hitAt ({c.x, c.y});
        EXPECT_EQ (h.kind, c.kind);
        EXPECT_STREQ (h.paramID, c.id);
        EXPECT_EQ (h.index, c.index);
    }
}

// Scanned over the whole panel: every parameter has exactly one control, of one kind; every
// key of every group answers on all of its cap, and nothing else answers there.
TEST (PanelHitTest, EveryParameterHasOneControlAndEveryCapIsItsKeyAlone)
{
    VelmoProcessor proc;
    RecordingFace face (proc);

    std::map<std::string, std::set<Kind>> kindsOf;
    // Samples at the centre of every half-unit cell across the panel and records, for each
    // parameter answered, the kinds of control that answered it.
    for (float y = 0.25f; y < (float) velmo_ui::panelHeight; y += 0.5f)
        for (float x = 0.25f; x < (float) velmo_ui::panelWidth; x += 0.5f)
            if (const auto h = face.hitAt ({x, y}); h.kind != Kind::none)
                kindsOf[h.paramID].insert (h.kind);

    // As many parameters answered as velmo_params::all holds, and the per-parameter check below
    // finds each of them, so none is unreachable and no other id answers.
    EXPECT_EQ (kindsOf.size(), std::size (velmo_params::all));
    for (const auto* param : velmo_params::all)
    {
        SCOPED_TRACE (param->id);
        ASSERT_EQ (kindsOf.count (param->id), 1u);
        EXPECT_EQ (kindsOf[param->id].size(), 1u);
    }

    // Samples from the cap's top-left corner to 0.99 of its size, so the left and top edges count
    // and the right and bottom edges just inside do too. Each sample must report this group and
    // this index.
    for (const auto& group : velmo_ui::keyGroups)
        for (int i = 0; i < group.count; ++i)
        {
            const auto& cap = group.rects[i];
            SCOPED_TRACE (std::string (group.paramID) + " " + std::to_string (i));
            for (float fy : {0.0f, 0.25f, 0.5f, 0.75f, 0.99f})
                for (float fx : {0.0f, 0.25f, 0.5f, 0.75f, 0.99f})
                {
                    const auto h = face.hitAt ({cap.x + fx * cap.width, cap.y + fy * cap.height});
                    EXPECT_EQ (h.kind, Kind::key);
                    EXPECT_STREQ (h.paramID, group.paramID);
                    EXPECT_EQ (h.index, i);
                }
        }
}

TEST (PanelPointer, EachKeyClickIsOneGestureThatSelectsOrToggles)
{
    using namespace velmo_ui;
    struct Case
    {
        const char* what;
        juce::Point<float> where;
        const char* id;
        float before, after;
    };
    // Choice keys select their index and selecting the current key keeps it. HQ, BAND-SPLIT and
    // the power switch toggle between 0 and 1.
    const Case cases[] = {
        {"+3 selects speed 1", keyCentre (hit_speed[1]), "speed", 2.0f, 1.0f},
        {"-6 selects speed 4", keyCentre (hit_speed[4]), "speed", 2.0f, 4.0f},
        {"X selects response 2", keyCentre (hit_response[2]), "response", 1.0f, 2.0f},
        {"AUTO selects listen mode 0", keyCentre (hit_listenMode[0]), "listenMode", 2.0f, 0.0f},
        {"FILTER selects listen type 1", keyCentre (hit_listenType[1]), "listenType", 0.0f, 1.0f},
        {"the invert key selects listen type 0", keyCentre (hit_listenType[0]), "listenType", 1.0f, 0.0f},
        {"FILTER again keeps it", keyCentre (hit_listenType[1]), "listenType", 1.0f, 1.0f},
        {"HQ on turns it off", keyCentre (hit_hq[0]), "hq", 1.0f, 0.0f},
        {"HQ off turns it on", keyCentre (hit_hq[0]), "hq", 0.0f, 1.0f},
        {"BAND-SPLIT toggles", keyCentre (hit_split[0]), "split", 0.0f, 1.0f},
        {"the power switch bypasses", {748.0f, 63.0f}, "bypass", 0.0f, 1.0f},
        {"and back on", {748.0f, 63.0f}, "bypass", 1.0f, 0.0f},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // A fresh processor and face per case. The log is made after setPlain, so only the click's
        // events are recorded.
        VelmoProcessor proc;
        RecordingFace face (proc);
        setPlain (proc, c.id, c.before);
        GestureLog log (proc);
        const auto now = juce::Time::getCurrentTime();
        const auto e = velmo_test::mouseEventOn (face, c.where, left, 1, now, 1.0f);
        face.mouseDown (e);
        face.mouseUp (e);
        EXPECT_EQ (plain (proc, c.id), c.after);
        const std::string id (c.id);
        // Even a click that leaves the value unchanged is one full gesture with one set.
        EXPECT_EQ (log.take(), Events ({"begin " + id, "set " + id, "end " + id}));
        EXPECT_TRUE (face.repainted.empty()); // the next tick shows it
    }
}

TEST_F (PointerTest, FaderDragFollowsThePointerAndShiftIsFine)
{
    // The fader moves 9.52 units per dB, so 95.2 units up is 10 dB.
    drag (faderPoint, {95.2f});
    EXPECT_NEAR (plain (proc, "reduction"), 10.0f, 0.005f);
    EXPECT_EQ (log.take().front(), "begin reduction");

    setPlain (proc, "reduction", 0.0f);
    // With shift the same 95.2 units give 2 dB, a fifth of the normal rate. The distance is split
    // over two moves, so the fine rate holds over the whole drag.
    drag (faderPoint, {40.0f, 55.2f}, shift);
    EXPECT_NEAR (plain (proc, "reduction"), 2.0f, 0.005f);

    setPlain (proc, "reduction", 0.0f);
    // Dragging down from 0 dB stays at 0.
    drag (faderPoint, {-50.0f});
    EXPECT_EQ (plain (proc, "reduction"), 0.0f);
}

TEST_F (PointerTest, DraggingPastAnEndAndBackRespondsAtOnce)
{
    // Fader: 400 units up is far past 20 dB; the first 9.52 down is 1 dB off the top.
    log.take();
    // 400 units up hold the fader at 20 dB, and the first 9.52 back down already read 19. The
    // overshoot is not stored, so no distance has to be retraced.
    drag (faderPoint, {400.0f, -9.52f});
    EXPECT_NEAR (plain (proc, "reduction"), 19.0f, 0.005f);
    const auto events = log.take();
    EXPECT_EQ (events.front(), "begin reduction");
    EXPECT_EQ (events.back(), "end reduction");
    EXPECT_EQ (std::count (events.begin(), events.end(), "begin reduction"), 1);

    // DRY / WET from the middle: 130 up reaches the top, more keeps it there, 13 down is 0.05 off.
    setPlain (proc, "wet", 5.0f);
    // The knob moves 0.5 per 130 units, 1/260 per unit. 13 down is then 0.05 below the top. With
    // shift, 65 units give 0.05, again a fifth of the rate.
    face.mouseDown (at (wetKnobPoint));
    auto p = wetKnobPoint;
    p.y -= 130.0f;
    face.mouseDrag (at (p));
    EXPECT_NEAR (normalised ("wet"), 1.0f, 1e-4f);
    p.y -= 80.0f;
    face.mouseDrag (at (p));
    EXPECT_NEAR (normalised ("wet"), 1.0f, 1e-4f);
    p.y += 13.0f;
    face.mouseDrag (at (p));
    EXPECT_NEAR (normalised ("wet"), 0.95f, 1e-3f);
    // Shift during the same drag: 65 units are 0.05 now.
    p.y += 65.0f;
    face.mouseDrag (at (p, shift));
    EXPECT_NEAR (normalised ("wet"), 0.90f, 1e-3f);
    face.mouseUp (at (p));

    // FREQUENCY down past 0.
    drag (freqKnobPoint, {-500.0f, 26.0f});
    EXPECT_NEAR (normalised ("freq"), 0.1f, 1e-3f);
}

TEST_F (PointerTest, AltClickAndDoubleClickReset)
{
    setPlain (proc, "reduction", 7.0f);
    log.take();
    // Alt-click resets to the default, 0 dB, as one gesture and leaves no drag open.
    click (faderPoint, alt);
    EXPECT_EQ (plain (proc, "reduction"), 0.0f);
    EXPECT_EQ (log.take(), Events ({"begin reduction", "set reduction", "end reduction"}));
    EXPECT_EQ (face.dragParam, nullptr);

    // A double-click is two presses and releases, then the double-click after the release.
    setPlain (proc, "wet", 3.0f);
    log.take();
    // The first click and the second press each open and close an empty gesture. Only the
    // double-click sets, resetting wet to 10 in its own gesture.
    click (wetKnobPoint);
    face.mouseDown (at (wetKnobPoint, left, 2));
    face.mouseUp (at (wetKnobPoint, left, 2));
    face.mouseDoubleClick (at (wetKnobPoint, left, 2));
    EXPECT_EQ (plain (proc, "wet"), 10.0f);
    EXPECT_EQ (log.take(),
               Events ({"begin wet", "end wet", "begin wet", "end wet", "begin wet", "set wet", "end wet"}));

    // The power switch: each press toggles, the double-click itself does nothing.
    click ({748.0f, 63.0f});
    face.mouseDown (at ({748.0f, 63.0f}, left, 2));
    face.mouseUp (at ({748.0f, 63.0f}, left, 2));
    face.mouseDoubleClick (at ({748.0f, 63.0f}, left, 2));
    EXPECT_EQ (plain (proc, "bypass"), 0.0f);
    EXPECT_EQ (log.take().size(), 6u);
}

TEST_F (PointerTest, AResetInsideAnOpenDragKeepsItsOneGesture)
{
    setPlain (proc, "reduction", 5.0f);
    log.take();
    auto p = faderPoint;
    // 19.04 units up from 5 dB is 2 dB at 9.52 per dB, so 7 dB.
    face.mouseDown (at (p));
    p.y -= 19.04f; // +2 dB
    face.mouseDrag (at (p));
    EXPECT_NEAR (plain (proc, "reduction"), 7.0f, 0.005f);

    // The reset also moves the drag's own value to 0, so later moves continue from the default
    // instead of from 7 dB. The log shows it as an extra set inside the open gesture.
    face.mouseDoubleClick (at (p)); // reset while the drag is open
    EXPECT_EQ (plain (proc, "reduction"), 0.0f);
    EXPECT_EQ (face.dragValue, 0.0f);

    p.y -= 9.52f; // the drag goes on from the default
    face.mouseDrag (at (p));
    EXPECT_NEAR (plain (proc, "reduction"), 1.0f, 0.005f);
    face.mouseUp (at (p));
    EXPECT_EQ (log.take(),
               Events ({"begin reduction", "set reduction", "set reduction", "set reduction", "end reduction"}));
}

TEST_F (PointerTest, APressWithoutReleaseEndsTheOpenGestureFirst)
{
    log.take();
    // The second press ends the open fader gesture before it begins the wet one, so the host never
    // sees two at once.
    face.mouseDown (at (faderPoint));
    face.mouseDown (at (wetKnobPoint)); // the release never came
    face.mouseUp (at (wetKnobPoint));
    EXPECT_EQ (log.take(), Events ({"begin reduction", "end reduction", "begin wet", "end wet"}));
}

TEST_F (PointerTest, TheWheelNudgesFaderAndKnobsOnly)
{
    const float freq0 = normalised ("freq");
    // Each unit of wheel delta moves 0.08 normalised, so 0.5 is 0.04. A reversed wheel goes the
    // other way, and with shift a delta of 1 moves only 0.02.
    wheel (freqKnobPoint, 0.5f, false);
    EXPECT_NEAR (normalised ("freq"), freq0 + 0.04f, 1e-4f);
    wheel (freqKnobPoint, 0.5f, true);
    EXPECT_NEAR (normalised ("freq"), freq0, 1e-4f);
    wheel (freqKnobPoint, -1.0f, false, juce::ModifierKeys (juce::ModifierKeys::shiftModifier));
    EXPECT_NEAR (normalised ("freq"), freq0 - 0.02f, 1e-4f);

    // On the fader 0.08 of its 20 dB range is 1.6 dB. A delta of -3 would pass 0, so the fader
    // stops there.
    wheel (faderPoint, 1.0f, false);
    EXPECT_NEAR (plain (proc, "reduction"), 1.6f, 0.005f);
    wheel (faderPoint, -3.0f, false); // stops at the end
    EXPECT_EQ (plain (proc, "reduction"), 0.0f);

    log.take();
    // The wheel does nothing over a key, the power switch or an empty spot, so no gesture is
    // logged.
    wheel (keyCentre (velmo_ui::hit_speed[0]), 1.0f, false);
    wheel ({748.0f, 63.0f}, 1.0f, false);
    wheel ({10.0f, 10.0f}, 1.0f, false);
    EXPECT_TRUE (log.take().empty());

    wheel (wetKnobPoint, -0.5f, false);
    // Each wheel move on a knob is its own complete gesture.
    EXPECT_EQ (log.take(), Events ({"begin wet", "set wet", "end wet"}));
}

// A host sees one gesture at a time per parameter, also when the wheel turns the control
// that is being dragged.
TEST_F (PointerTest, TheWheelDuringADragOpensNoSecondGesture)
{
    setPlain (proc, "wet", 5.0f);
    log.take();
    auto p = wetKnobPoint;
    face.mouseDown (at (p));
    // Inside the open drag the wheel sets 0.58 without beginning a second gesture.
    wheel (p, 1.0f, false);
    EXPECT_NEAR (normalised ("wet"), 0.58f, 1e-3f);
    // The drag keeps its own value from the press, so 26 units up give 0.5 + 0.1 = 0.6, and the
    // wheel's step is overwritten.
    p.y -= 26.0f; // the drag goes on from its own value: 0.5 + 0.1
    face.mouseDrag (at (p));
    EXPECT_NEAR (normalised ("wet"), 0.6f, 1e-3f);
    face.mouseUp (at (p));
    EXPECT_EQ (log.take(), Events ({"begin wet", "set wet", "set wet", "end wet"}));
}

TEST_F (PointerTest, FreqHeldWhileTheFrequencyKnobIsPressed)
{
    face.mouseDown (at (freqKnobPoint));
    EXPECT_TRUE (proc.freqHeld.load());
    // The release clears the hold wherever it happens.
    face.mouseUp (at ({5.0f, 5.0f})); // released anywhere
    EXPECT_FALSE (proc.freqHeld.load());

    // Alt-click resets without holding.
    face.mouseDown (at (freqKnobPoint, alt));
    EXPECT_FALSE (proc.freqHeld.load());
    face.mouseUp (at (freqKnobPoint, alt));

    // Any release clears it, also one after pressing something else.
    proc.freqHeld.store (true);
    click (keyCentre (velmo_ui::hit_hq[0]));
    EXPECT_FALSE (proc.freqHeld.load());

    // Pressing another control does not hold FREQUENCY.
    face.mouseDown (at (wetKnobPoint));
    EXPECT_FALSE (proc.freqHeld.load());
    face.mouseUp (at (wetKnobPoint));
}

TEST (PanelPointer, ClosingThePanelMidDragEndsTheGestureAndReleasesTheKnob)
{
    // The log is made before the face and outlives it, so it still records what the face does as
    // it is destroyed.
    VelmoProcessor proc;
    GestureLog log (proc);
    {
        RecordingFace face (proc);
        const auto now = juce::Time::getCurrentTime();
        const auto e = velmo_test::mouseEventOn (face, freqKnobPoint, left, 1, now, 1.0f);
        face.mouseDown (e);
        EXPECT_TRUE (proc.freqHeld.load());
    }
    // Destroying the face mid-drag closes the open gesture and releases the FREQUENCY hold.
    EXPECT_FALSE (proc.freqHeld.load());
    EXPECT_EQ (log.take(), Events ({"begin freq", "end freq"}));
}

TEST_F (PointerTest, TheCursorShowsWhatAPressWouldDo)
{
    struct Case
    {
        juce::Point<float> p;
        juce::MouseCursor::StandardCursorType cursor;
    };
    // Keys and the power switch show a pointing hand, the fader and knobs an up-down cursor, and
    // empty panel the normal cursor.
    for (const auto& c : {Case{keyCentre (velmo_ui::hit_speed[2]), juce::MouseCursor::PointingHandCursor},
                          Case{{748.0f, 63.0f}, juce::MouseCursor::PointingHandCursor},
                          Case{faderPoint, juce::MouseCursor::UpDownResizeCursor},
                          Case{wetKnobPoint, juce::MouseCursor::UpDownResizeCursor},
                          Case{{10.0f, 10.0f}, juce::MouseCursor::NormalCursor}})
    {
        // The move carries no buttons, as hovering does.
        face.mouseMove (at (c.p, {}));
        EXPECT_TRUE (face.getMouseCursor() == juce::MouseCursor (c.cursor));
    }
    // Hovering never starts a gesture.
    EXPECT_TRUE (log.take().empty());
}
