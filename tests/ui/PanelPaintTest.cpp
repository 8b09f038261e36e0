// Painting the panel from a display state, checked pixel by pixel: each element the state
// lights must look exactly like the background with that element's sprites on it, and the
// elements it does not light must show the bare background.
#include "PanelTestHelpers.h"

#include <functional>
#include <gtest/gtest.h>

using namespace velmo_panel_test;
using namespace velmo_ui;
using State = VelmoFace::PanelState;

namespace
{
// The sprite tables measure three units per panel unit, as the division by 3 in
// FaderCapAndItsLight and the 1/3 resample of the background show. This float is the nearest to a
// third, so multiplying a sprite coordinate by it gives panel pixels at zoom 1.
constexpr float third = 0.33333334f;

// Scales the sprite's destination rectangle down by a third and rounds outwards with
// getSmallestIntegerContainer, so a pixel the sprite only partly covers still counts. For example,
// a destX of 100 starts at 33.33 and so at pixel 33.
juce::Rectangle<int> areaOf (const Spr& s)
{
    return juce::Rectangle<float> (
               (float) s.destX * third, (float) s.destY * third, (float) s.width * third, (float) s.height * third)
        .getSmallestIntegerContainer();
}

// Union of the areas of every non-blank sprite in a one-row table. The first non-blank sprite
// seeds the rectangle instead of being joined to the empty default one. A table of only blank
// sprites gives an empty rectangle, and differing then compares no pixels.
template <size_t N>
juce::Rectangle<int> areaOfAll (const Spr (&table)[N])
{
    juce::Rectangle<int> r;
    for (const auto& s : table)
        if (!s.isBlank())
            r = r.isEmpty() ? areaOf (s) : r.getUnion (areaOf (s));
    return r;
}

// The same union for a table indexed by digit position and then by glyph, such as lcd_red[1][6].
// Taking every glyph of every position covers each pixel that any reading could light.
template <size_t P, size_t G>
juce::Rectangle<int> areaOfAll (const Spr (&table)[P][G])
{
    juce::Rectangle<int> r;
    for (const auto& row : table)
        for (const auto& s : row)
            if (!s.isBlank())
                r = r.isEmpty() ? areaOf (s) : r.getUnion (areaOf (s));
    return r;
}

// The panel's defaults with the meter dark.
State defaults()
{
    namespace vp = velmo_params;
    // Every parameter starts at its own default, with the choice defaults cast from their stored
    // floats to the enums. Fields not set here, the meter among them, keep PanelState's initial
    // values.
    State s;
    s.reduction = vp::reduction.defaultValue;
    s.freq = vp::freq.defaultValue;
    s.wet = vp::wet.defaultValue;
    s.listenMode = (vp::ListenMode) vp::listenMode.defaultValue;
    s.listenType = (vp::ListenType) vp::listenType.defaultValue;
    s.response = (vp::Response) vp::response.defaultValue;
    s.speed = (vp::Speed) vp::speed.defaultValue;
    return s;
}

// Images are prepared at scale 1, so one panel unit is one pixel and each painted image is exactly
// panelWidth by panelHeight.
struct PaintTest : testing::Test
{
    PaintTest() { face.prepareImages ({1.0f, 1.0f}); }

    VelmoProcessor proc;
    RecordingFace face{proc};

    // Shows s and paints it into a new cleared RGB image. No pixel is carried over from an earlier
    // paint.
    juce::Image paint (const State& s)
    {
        face.shown = s;
        juce::Image img (juce::Image::RGB, panelWidth, panelHeight, true);
        juce::Graphics g (img);
        face.paint (g);
        return img;
    }

    // The background with the given sprites drawn on it, as the reference. The background is
    // the panel painted without its atlas.
    juce::Image compose (const std::function<void (juce::Graphics&)>& sprites)
    {
        // The atlas is taken out only for this paint, so the image is the background alone. It is
        // put back before the sprites are drawn, which leaves the face unchanged for the next
        // paint.
        const auto atlas = std::exchange (face.atlas, juce::Image());
        auto img = paint (defaults());
        face.atlas = atlas;
        juce::Graphics g (img);
        g.setImageResamplingQuality (juce::Graphics::highResamplingQuality);
        sprites (g);
        return img;
    }

    // Draws each sprite unshifted and at full opacity. The third argument of draw moves a sprite
    // up or down, as the fader cap uses it, and the fourth scales its opacity, as the ring glow
    // uses it.
    juce::Image composeSprites (std::initializer_list<Spr> sprites)
    {
        return compose (
            [&] (juce::Graphics& g)
            {
                for (const auto& s : sprites)
                    face.draw (g, s, 0.0f, 1.0f);
            });
    }

    // Pixels of area where the two pictures differ by more than a rounding step.
    static int differing (const juce::Image& a, const juce::Image& b, juce::Rectangle<int> area)
    {
        int n = 0;
        area = area.getIntersection (a.getBounds());
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
            {
                const auto p = a.getPixelAt (x, y), q = b.getPixelAt (x, y);
                if (std::abs (p.getRed() - q.getRed()) > 2 || std::abs (p.getGreen() - q.getGreen()) > 2
                    || std::abs (p.getBlue() - q.getBlue()) > 2)
                    ++n;
            }
        return n;
    }
};
} // namespace

// At the bottom of each ring one LED is lit and at the top all of them are: 1 of 31 and 1 of 21 at
// zero, 16 and 11 at half travel, 31 and 21 at full.
TEST_F (PaintTest, RingsLightTheirLedsAndGlowInSteps)
{
    struct Case
    {
        float freq, wet;
        int freqLeds, wetLeds;
    };
    for (const auto& c : {Case{0.0f, 0.0f, 1, 1}, Case{0.5f, 5.0f, 16, 11}, Case{1.0f, 10.0f, 31, 21}})
    {
        SCOPED_TRACE (juce::String (c.freq) + " / " + juce::String (c.wet));
        auto s = defaults();
        s.freq = c.freq;
        s.wet = c.wet;
        const auto painted = paint (s);
        // Reference ring: the glow at opacity lit/count (16/31 at half travel), then the first lit
        // LEDs at full strength.
        const auto ring = [&] (const Spr& glow, const Spr* leds, int lit, int count)
        {
            return compose (
                [&] (juce::Graphics& g)
                {
                    face.draw (g, glow, 0.0f, (float) lit / (float) count);
                    for (int i = 0; i < lit; ++i)
                        face.draw (g, leds[i], 0.0f, 1.0f);
                });
        };
        const auto freqArea = areaOf (glow_freq).getUnion (areaOfAll (led_freq));
        const auto wetArea = areaOf (glow_wet).getUnion (areaOfAll (led_wet));
        EXPECT_EQ (differing (painted, ring (glow_freq, led_freq, c.freqLeds, 31), freqArea), 0);
        EXPECT_EQ (differing (painted, ring (glow_wet, led_wet, c.wetLeds, 21), wetArea), 0);

        // One LED more or less is visible.
        EXPECT_GT (
            differing (painted, ring (glow_freq, led_freq, c.freqLeds == 31 ? 30 : c.freqLeds + 1, 31), freqArea), 20);
        EXPECT_GT (differing (painted, ring (glow_wet, led_wet, c.wetLeds == 21 ? 20 : c.wetLeds + 1, 21), wetArea),
                   20);
    }
}

// Below 9.95 dB the reading has one decimal and lights the decimal point. From 9.95 it would need
// three digits, so it rounds to whole dB with no point. 12.49 reads 12 and 12.5 reads 13, so
// halves round up.
TEST_F (PaintTest, ReductionReadout)
{
    struct Case
    {
        float reduction;
        std::vector<Spr> sprites; // what the window shows
        const char* reads;
    };
    const Case cases[] = {
        {0.0f, {lcd_red_dp, lcd_red[1][0], lcd_red[2][0]}, "-0.0"},
        {6.5f, {lcd_red_dp, lcd_red[1][6], lcd_red[2][5]}, "-6.5"},
        {9.94f, {lcd_red_dp, lcd_red[1][9], lcd_red[2][9]}, "-9.9"},
        {9.95f, {lcd_red[1][1], lcd_red[2][0]}, "-10"},
        {12.49f, {lcd_red[1][1], lcd_red[2][2]}, "-12"},
        {12.5f, {lcd_red[1][1], lcd_red[2][3]}, "-13"},
        {20.0f, {lcd_red[1][2], lcd_red[2][0]}, "-20"},
    };
    // The window holds every glyph of both digit positions and the point, so a stray digit or
    // point anywhere in the display is caught.
    const auto window = areaOfAll (lcd_red).getUnion (areaOf (lcd_red_dp));
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.reads);
        auto s = defaults();
        s.reduction = c.reduction;
        const auto want = compose (
            [&] (juce::Graphics& g)
            {
                for (const auto& sprite : c.sprites)
                    face.draw (g, sprite, 0.0f, 1.0f);
            });
        EXPECT_EQ (differing (paint (s), want, window), 0);
    }
}

// Each reading is in kHz with two decimals. 6300 Hz leaves the leading position dark. 9994.6 Hz
// stays at 9.99, while 9995.2 Hz rounds to 10.00 and lights position 0. 12345.4 Hz rounds to
// 12.35.
TEST_F (PaintTest, FrequencyReadout)
{
    // The knob position that shows a given frequency.
    const auto positionFor = [] (double hz)
    {
        // Bisection that assumes knobHz rises with knob position: when the midpoint's frequency is
        // below the target, the low end moves up to it, and otherwise the high end moves down.
        // Sixty halvings narrow the bracket past double precision.
        double lo = 0.0, hi = 1.0;
        for (int i = 0; i < 60; ++i)
            (VelmoProcessor::knobHz ((lo + hi) / 2) < hz ? lo : hi) = (lo + hi) / 2;
        return (float) ((lo + hi) / 2);
    };
    struct Case
    {
        double hz;
        std::vector<Spr> sprites;
        const char* reads;
    };
    const Case cases[] = {
        {6300.0, {lcd_freq[1][6], lcd_freq[2][3], lcd_freq[3][0]}, "6.30"},
        {9994.6, {lcd_freq[1][9], lcd_freq[2][9], lcd_freq[3][9]}, "9.99"},
        {9995.2, {lcd_freq[0][1], lcd_freq[1][0], lcd_freq[2][0], lcd_freq[3][0]}, "10.00"},
        {12345.4, {lcd_freq[0][1], lcd_freq[1][2], lcd_freq[2][3], lcd_freq[3][5]}, "12.35"},
    };
    const auto window = areaOfAll (lcd_freq);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.reads);
        auto s = defaults();
        s.freq = positionFor (c.hz);
        // The position is cast to float, which can shift the frequency. The cases sit within a
        // hertz of a rounding boundary, so a position more than 0.05 Hz off would test another
        // reading, and the case stops here.
        ASSERT_NEAR (VelmoProcessor::knobHz ((double) s.freq), c.hz, 0.05);
        const auto want = compose (
            [&] (juce::Graphics& g)
            {
                for (const auto& sprite : c.sprites)
                    face.draw (g, sprite, 0.0f, 1.0f);
            });
        EXPECT_EQ (differing (paint (s), want, window), 0);
    }
}

// grTenths holds the reduction in tenths of a dB, so 35 shows 3.5 and 999 shows 99.9. Unlike the
// reduction window, these readouts keep their decimal from 10 upwards and light a leading digit
// instead. A wet of 7.25 rounds up to 7.3.
TEST_F (PaintTest, GainReductionAndDryWetReadouts)
{
    struct Case
    {
        int grTenths;
        float wet;
        std::vector<Spr> gr, wetSprites;
        const char* reads;
    };
    const Case cases[] = {
        {0, 0.0f, {lcd_gr[1][0], lcd_gr[2][0]}, {lcd_wet[1][0], lcd_wet[2][0]}, "0.0 / 0.0"},
        {35, 7.25f, {lcd_gr[1][3], lcd_gr[2][5]}, {lcd_wet[1][7], lcd_wet[2][3]}, "3.5 / 7.3"},
        {100,
         10.0f,
         {lcd_gr[0][1], lcd_gr[1][0], lcd_gr[2][0]},
         {lcd_wet[0][1], lcd_wet[1][0], lcd_wet[2][0]},
         "10.0 / 10.0"},
        {999, 9.94f, {lcd_gr[0][9], lcd_gr[1][9], lcd_gr[2][9]}, {lcd_wet[1][9], lcd_wet[2][9]}, "99.9 / 9.9"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.reads);
        auto s = defaults();
        s.grTenths = c.grTenths;
        s.wet = c.wet;
        const auto painted = paint (s);
        const auto draws = [&] (const std::vector<Spr>& sprites)
        {
            return compose (
                [&] (juce::Graphics& g)
                {
                    for (const auto& sprite : sprites)
                        face.draw (g, sprite, 0.0f, 1.0f);
                });
        };
        EXPECT_EQ (differing (painted, draws (c.gr), areaOfAll (lcd_gr)), 0);
        EXPECT_EQ (differing (painted, draws (c.wetSprites), areaOfAll (lcd_wet)), 0);
    }
}

// Each choice lights the key at its enum's index: automatic is listenMode key 0, filter is
// listenType key 1, d is response key 2 and minus6 is speed key 4. Three meter segments light
// gr[0] to gr[2]. The lever area covers both lever sprites, so while bypassed switch_on must not
// show anywhere in it.
TEST_F (PaintTest, KeysDotsMeterAndLever)
{
    auto s = defaults();
    s.listenMode = velmo_params::ListenMode::automatic;
    s.listenType = velmo_params::ListenType::filter;
    s.response = velmo_params::Response::d;
    s.speed = velmo_params::Speed::minus6;
    s.split = true;
    s.hq = false;
    s.bypass = true;
    s.grSegments = 3;
    const auto painted = paint (s);

    EXPECT_EQ (differing (painted, composeSprites ({key_listenMode[0]}), areaOfAll (key_listenMode)), 0);
    EXPECT_EQ (differing (painted, composeSprites ({key_listenType[1]}), areaOfAll (key_listenType)), 0);
    EXPECT_EQ (differing (painted, composeSprites ({key_response[2]}), areaOfAll (key_response)), 0);
    EXPECT_EQ (differing (painted, composeSprites ({key_speed[4]}), areaOfAll (key_speed)), 0);
    EXPECT_EQ (differing (painted, composeSprites ({dot_split}), areaOf (dot_split)), 0);
    EXPECT_EQ (differing (painted, composeSprites ({}), areaOf (dot_hq)), 0); // HQ off: dark
    EXPECT_EQ (differing (painted, composeSprites ({gr[0], gr[1], gr[2]}), areaOfAll (gr)), 0);
    const auto lever = areaOf (switch_bypass).getUnion (areaOf (switch_on));
    EXPECT_EQ (differing (painted, composeSprites ({switch_bypass}), lever), 0);

    // A full meter of 20 segments is checked against every sprite in gr.
    s.grSegments = 20;
    s.hq = true;
    s.bypass = false;
    const auto again = paint (s);
    EXPECT_EQ (differing (again, composeSprites ({dot_hq}), areaOf (dot_hq)), 0);
    EXPECT_EQ (differing (again,
                          compose (
                              [&] (juce::Graphics& g)
                              {
                                  for (const auto& seg : gr)
                                      face.draw (g, seg, 0.0f, 1.0f);
                              }),
                          areaOfAll (gr)),
               0);
    EXPECT_EQ (differing (again, composeSprites ({switch_on}), lever), 0);
}

// The cap rides 9.52 panel units per dB; its light falls on the faceplate and never into the
// slot, so inside the slot the panel is the background with the cap alone.
TEST_F (PaintTest, FaderCapAndItsLight)
{
    // Panel units, chosen to lie inside the slot, where only the cap may differ from the
    // background.
    const juce::Rectangle<int> slotColumn (130, 148, 9, 200); // inside the rounded slot
    const auto capAt = [&] (float reduction)
    { return compose ([&] (juce::Graphics& g) { face.draw (g, cap, -9.52f * reduction, 1.0f); }); };
    for (float reduction : {0.0f, 10.0f, 20.0f})
    {
        SCOPED_TRACE (reduction);
        auto s = defaults();
        s.reduction = reduction;
        const auto painted = paint (s);
        const auto want = capAt (reduction);
        EXPECT_EQ (differing (painted, want, slotColumn), 0);
        // The cap 10 dB away changes over 100 pixels of the column, so the first check would catch
        // a cap drawn at the wrong position.
        EXPECT_GT (differing (painted, capAt (reduction == 10.0f ? 0.0f : 10.0f), slotColumn), 100);

        // The light shows beside the slot around the cap, and not far above it.
        const int capMiddle = juce::roundToInt (((float) cap.destY + (float) cap.height / 2) / 3 - 9.52f * reduction);
        EXPECT_GT (differing (painted, want, {142, capMiddle - 15, 20, 30}), 50);
        // A band 60 to 70 units above the cap, beside the slot, must show no light. The band is
        // intersected with y 106 to 369, so near the top of travel fewer pixels, or none, are
        // compared.
        EXPECT_EQ (differing (painted,
                              want,
                              juce::Rectangle<int> (142, capMiddle - 70, 20, 10).getIntersection ({0, 106, 832, 263})),
                   0);
    }
}

TEST_F (PaintTest, InvalidImagesFallBack)
{
    auto s = defaults();
    s.speed = velmo_params::Speed::plus6;

    // No atlas: the bare background reduced to the panel's pixels, nothing else.
    face.atlas = juce::Image();
    const auto noSprites = paint (s);
    // The background image is three times the panel's size, so the expected picture is that image
    // resampled down by a third to panel pixels.
    const auto bare = resampleArea (
        face.bg, face.bg.getBounds(), {1.0 / 3.0, 1.0 / 3.0, 0.0, 0.0}, {0, 0, panelWidth, panelHeight}, true);
    EXPECT_EQ (differing (noSprites, bare, noSprites.getBounds()), 0);

    // No background: the fallback colour with every sprite over it.
    face.atlas = juce::Image();
    // A second face is built whose background is dropped before prepareImages, so its images are
    // made with no background at all.
    face.spriteCache.clear();
    VelmoProcessor other;
    RecordingFace fresh (other);
    fresh.bg = juce::Image();
    fresh.prepareImages ({1.0f, 1.0f});
    fresh.shown = s;
    juce::Image img (juce::Image::RGB, panelWidth, panelHeight, true);
    {
        juce::Graphics g (img);
        fresh.paint (g);
    }
    // Both corners, far from any control, show the fallback colour.
    EXPECT_EQ (img.getPixelAt (2, 2).getARGB(), 0xff15171au);
    EXPECT_EQ (img.getPixelAt (830, 534).getARGB(), 0xff15171au);
    const auto key = areaOf (key_speed[0]);
    // Speed key 0, lit by plus6, differs from the fallback colour at its centre. A point at y 440
    // in the column of key 2, which is not lit, shows only the fallback.
    EXPECT_NE (img.getPixelAt (key.getCentreX(), key.getCentreY()).getARGB(), 0xff15171au);
    EXPECT_EQ (img.getPixelAt (areaOf (key_speed[2]).getCentreX(), 440).getARGB(), 0xff15171au);
}

TEST_F (PaintTest, PaintingLeavesTheContextAsItFoundItApartFromQuality)
{
    // The clip and the fill below check that paint restores the context's state: the clip is the
    // same 10,10,100,100 box and a fill is at full opacity.
    juce::Image img (juce::Image::RGB, panelWidth, panelHeight, true);
    juce::Graphics g (img);
    g.reduceClipRegion (10, 10, 100, 100);
    face.paint (g);
    EXPECT_EQ (g.getClipBounds(), juce::Rectangle<int> (10, 10, 100, 100));
    // Opacity is back at 1: a plain fill after painting is exact.
    g.setColour (juce::Colours::red);
    g.fillRect (20, 20, 2, 2);
    EXPECT_EQ (img.getPixelAt (20, 20).getARGB(), juce::Colours::red.getARGB());
    // Outside the clip nothing was touched.
    EXPECT_EQ (img.getPixelAt (200, 200).getARGB(), 0xff000000u);
}

// The ring glow is the knob's light, not the LEDs': at half travel the unlit LEDs stay dark.
// The mean brightness around each unlit LED is at most half of that around the dimmest lit one.
TEST_F (PaintTest, UnlitLedsStayDarkUnderTheRingGlow)
{
    // Mean brightness over a disc of radius 3.5 panel units around the LED's centre. The centre is
    // its destination box's middle divided by 3, and a pixel counts when its own centre, at +0.5,
    // lies in the disc.
    const auto meanAround = [] (const juce::Image& img, const Spr& led)
    {
        const float cx = ((float) led.destX + (float) led.width * 0.5f) / 3.0f;
        const float cy = ((float) led.destY + (float) led.height * 0.5f) / 3.0f;
        const float radius = 3.5f; // the LED and its bezel, panel units
        double sum = 0.0;
        int n = 0;
        for (int y = (int) (cy - radius); y <= (int) (cy + radius); ++y)
            for (int x = (int) (cx - radius); x <= (int) (cx + radius); ++x)
                if (juce::square ((float) x + 0.5f - cx) + juce::square ((float) y + 0.5f - cy) <= radius * radius)
                {
                    // Brightness as in HSV, the strongest channel: a blue haze counts fully.
                    const auto c = img.getPixelAt (x, y);
                    sum += std::max ({c.getRed(), c.getGreen(), c.getBlue()});
                    ++n;
                }
        return sum / n;
    };
    auto s = defaults();
    s.freq = 0.5f;
    s.wet = 5.0f;
    const auto painted = paint (s);
    struct Ring
    {
        const char* name;
        const Spr* leds;
        int count, lit;
    };
    for (const auto& ring : {Ring{"FREQUENCY", led_freq, 31, 16}, Ring{"DRY / WET", led_wet, 21, 11}})
    {
        SCOPED_TRACE (ring.name);
        // Starts far above any brightness a pixel can have, so the first lit LED sets it.
        double dimmestLit = 1e9;
        for (int i = 0; i < ring.lit; ++i)
            dimmestLit = std::min (dimmestLit, meanAround (painted, ring.leds[i]));
        // Each LED past the lit count, 15 on FREQUENCY and 10 on DRY / WET at half travel, may be
        // at most half as bright as the dimmest lit LED.
        for (int i = ring.lit; i < ring.count; ++i)
            EXPECT_LE (meanAround (painted, ring.leds[i]), 0.5 * dimmestLit) << "LED " << i;
    }
}
