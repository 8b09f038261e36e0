// The panel at the sizes people use. The 3x artwork is reduced with an area filter once per
// pixel scale: thin lines survive the reduction, a window of any size gets pictures built for
// its own pixels, and a HiDPI screen gets the pictures for its physical pixels.
#include "PanelTestHelpers.h"
#include "VelmoEditor.h"

#include <cmath>
#include <gtest/gtest.h>
#include <memory>

using namespace velmo_panel_test;
using namespace velmo_ui;

namespace
{
float level (juce::Colour c) { return ((float) c.getRed() + (float) c.getGreen() + (float) c.getBlue()) / 3.0f; }

// An editor at a window size, its zoom never written to the user's settings.
struct Window
{
    Window (int w, int h)
    {
        editor->rememberScale = nullptr;
        editor->setSize (w, h);
        // The pictures for a new size are built once it has settled, two ticks later.
        editor->face.timerCallback();
        editor->face.timerCallback();
    }

    // The window as it paints, at the given screen scale factor.
    juce::Image snapshot (float screenScale = 1.0f)
    {
        juce::Image img (juce::Image::RGB,
                         juce::roundToInt ((float) editor->getWidth() * screenScale),
                         juce::roundToInt ((float) editor->getHeight() * screenScale),
                         true);
        juce::Graphics g (img);
        g.addTransform (juce::AffineTransform::scale (screenScale));
        editor->paintEntireComponent (g, true);
        return img;
    }

    // Paints without the atlas: the bare background.
    juce::Image background()
    {
        const auto atlas = std::exchange (editor->face.atlas, juce::Image());
        auto img = snapshot();
        editor->face.atlas = atlas;
        return img;
    }

    VelmoProcessor proc;
    std::unique_ptr<VelmoEditor> editor = std::make_unique<VelmoEditor> (proc);
};

// The artwork averaged over one pixel's footprint: pixel (x, y) of a grid scaled by (fx, fy)
// takes the background's pixels in proportion to the area of each inside the footprint.
juce::Colour areaAverage (const juce::Image& art, double fx, double fy, int x, int y)
{
    const double x0 = x / fx, x1 = (x + 1) / fx, y0 = y / fy, y1 = (y + 1) / fy;
    double r = 0, g = 0, b = 0, n = 0;
    for (int j = std::max (0, (int) std::floor (y0)); j < std::min (art.getHeight(), (int) std::ceil (y1)); ++j)
        for (int i = std::max (0, (int) std::floor (x0)); i < std::min (art.getWidth(), (int) std::ceil (x1)); ++i)
        {
            const double w = (std::min (x1, i + 1.0) - std::max (x0, (double) i))
                             * (std::min (y1, j + 1.0) - std::max (y0, (double) j));
            const auto c = art.getPixelAt (i, j);
            r += w * c.getRed();
            g += w * c.getGreen();
            b += w * c.getBlue();
            n += w;
        }
    return juce::Colour (
        (juce::uint8) std::lround (r / n), (juce::uint8) std::lround (g / n), (juce::uint8) std::lround (b / n));
}

int channelDistance (juce::Colour p, juce::Colour q)
{
    return std::max ({std::abs (p.getRed() - q.getRed()),
                      std::abs (p.getGreen() - q.getGreen()),
                      std::abs (p.getBlue() - q.getBlue())});
}

// Centres (artwork pixel rows) of the tick marks crossing column x of the 3x background
// between rows from and to: the middles of runs of pixels brighter than the plate around them.
std::vector<float> tickRows (const juce::Image& art, int x, int from, int to)
{
    std::vector<float> rows;
    int runStart = -1;
    for (int y = from; y <= to; ++y)
    {
        const bool bright = y < to && level (art.getPixelAt (x, y)) > 120.0f;
        if (bright && runStart < 0)
            runStart = y;
        if (!bright && runStart >= 0)
        {
            rows.push_back ((float) (runStart + y) * 0.5f);
            runStart = -1;
        }
    }
    return rows;
}
} // namespace

// Whatever the window size, the background on screen is the artwork averaged over each screen
// pixel, on the window's own pixel grid: no point sampling, no second resampling, no offset.
TEST (PanelZoom, TheBackgroundIsTheArtworkAveragedOverEachPixel)
{
    struct Case
    {
        int w, h;
        juce::Rectangle<int> panel; // where the panel lies in the window
        const char* what;
    };
    const Case cases[] = {
        {582, 375, {0, 0, 582, 375}, "smallest, zoom 0.7"},
        {832, 536, {0, 0, 832, 536}, "zoom 1"},
        {1248, 804, {0, 0, 1248, 804}, "zoom 1.5"},
        {1664, 1072, {0, 0, 1664, 1072}, "zoom 2"},
        {1250, 804, {0, 0, 1250, 804}, "forced 1250 x 804, stretched"},
        {1000, 600, {34, 0, 931, 600}, "forced 1000 x 600, letterboxed"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Window window (c.w, c.h);
        const auto shown = window.background();
        const auto& art = window.editor->face.bg;
        const double fx = c.panel.getWidth() / (double) art.getWidth(),
                     fy = c.panel.getHeight() / (double) art.getHeight();

        int worst = 0, shiftedWorse = 0, samples = 0;
        for (int y = 1; y + 1 < c.panel.getHeight(); y += 7)
            for (int x = 1; x + 1 < c.panel.getWidth(); x += 7)
            {
                if (c.panel.getX() + x >= c.w - 40 && c.panel.getY() + y >= c.h - 40)
                    continue; // the window's resize grip
                const auto want = areaAverage (art, fx, fy, x, y);
                const auto got = shown.getPixelAt (c.panel.getX() + x, c.panel.getY() + y);
                worst = std::max (worst, channelDistance (got, want));
                // The same comparison one pixel off finds the edges of the artwork.
                shiftedWorse +=
                    channelDistance (shown.getPixelAt (c.panel.getX() + x + 1, c.panel.getY() + y + 1), want) > 2;
                ++samples;
            }
        EXPECT_LE (worst, 2);
        EXPECT_GT (shiftedWorse, samples / 20);
    }
}

// The REDUCTION scale has a tick per dB, the GR scale one per dB, each 0.6 panel units thick:
// at every zoom each tick keeps at least half the brightness of the brightest one.
TEST (PanelZoom, EveryTickOfBothScalesIsVisibleAtEveryZoom)
{
    VelmoProcessor proc;
    const auto art = RecordingFace (proc).bg;
    struct Scale
    {
        const char* name;
        float left, right; // the columns every tick of the scale crosses, panel units
    };
    for (const auto& scale : {Scale{"REDUCTION", 121.0f, 124.5f}, Scale{"GR", 39.5f, 41.5f}})
    {
        SCOPED_TRACE (scale.name);
        const auto ticks = tickRows (art, juce::roundToInt ((scale.left + scale.right) * 1.5f), 140 * 3, 370 * 3);
        ASSERT_EQ (ticks.size(), 21u); // 0 ... 20 dB

        for (float zoom : {0.7f, 1.0f, 1.5f, 2.0f})
        {
            SCOPED_TRACE (zoom);
            Window window (juce::roundToInt (832.0f * zoom), juce::roundToInt (536.0f * zoom));
            const auto shown = window.background();
            const float k = (float) shown.getWidth() / 832.0f;
            std::vector<float> peaks;
            for (float row : ticks)
            {
                const int y = (int) std::floor (row / 3.0f * k);
                float peak = 0.0f;
                for (int yy = y - 1; yy <= y + 1; ++yy)
                    for (int x = (int) std::ceil (scale.left * k); x < (int) std::floor (scale.right * k); ++x)
                        peak = std::max (peak, level (shown.getPixelAt (x, yy)));
                peaks.push_back (peak);
            }
            const float brightest = *std::max_element (peaks.begin(), peaks.end());
            for (size_t i = 0; i < peaks.size(); ++i)
                EXPECT_GE (peaks[i], 0.5f * brightest) << "tick " << i;
        }
    }
}

// A letterboxed window shows the panel exactly as the window of its nearest regular size does,
// sprites and all, moved by whole pixels.
TEST (PanelZoom, ALetterboxedPanelIsTheNearestRegularSizeMovedByWholePixels)
{
    Window letterboxed (1000, 600), regular (931, 600);
    for (auto* w : {&letterboxed, &regular})
    {
        auto& s = w->editor->face.shown;
        s.freq = 0.62f;
        s.grSegments = 9;
        s.grTenths = 87;
        s.reduction = 7.0f;
        s.split = true;
    }
    const auto a = letterboxed.snapshot(), b = regular.snapshot();
    int worst = 0;
    for (int y = 0; y < 600; ++y)
        for (int x = 0; x < 931; ++x)
            if (x < 931 - 24 || y < 600 - 24) // the regular window's resize grip
                worst = std::max (worst, channelDistance (a.getPixelAt (34 + x, y), b.getPixelAt (x, y)));
    EXPECT_LE (worst, 2);
    EXPECT_EQ (letterboxed.editor->face.preparedScale(), regular.editor->face.preparedScale());
}

// On a screen with scale factor 2, zoom 1 is painted from the pictures built for 2 pixels per
// unit: the same pixels as zoom 2 on a plain screen.
TEST (PanelZoom, ScaleFactorTwoAtZoomOneIsZoomTwo)
{
    Window hiDpi (832, 536), zoom2 (1664, 1072);

    // The first paint on the new screen finds the scale but builds nothing; the next tick
    // builds for it.
    hiDpi.snapshot (2.0f);
    EXPECT_EQ (hiDpi.editor->face.preparedScale(), juce::Point<float> (1.0f, 1.0f));
    hiDpi.editor->face.timerCallback();
    EXPECT_EQ (hiDpi.editor->face.preparedScale(), juce::Point<float> (2.0f, 2.0f));

    const auto a = hiDpi.snapshot (2.0f), b = zoom2.snapshot();
    ASSERT_EQ (a.getBounds(), b.getBounds());
    int worst = 0;
    for (int y = 0; y < 1072 - 40; ++y) // the resize grips differ in size
        for (int x = 0; x < 1664; ++x)
            worst = std::max (worst, channelDistance (a.getPixelAt (x, y), b.getPixelAt (x, y)));
    EXPECT_LE (worst, 2);
}
