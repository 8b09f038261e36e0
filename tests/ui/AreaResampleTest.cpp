// The box-filter resampler that builds the panel's pictures for each zoom, on small fixtures.
#include "AreaResample.h"

#include <cmath>
#include <gtest/gtest.h>

using velmo_ui::Placement;
using velmo_ui::resampleArea;

namespace
{
// A black picture with one-pixel white lines across it every `period` rows.
juce::Image lines (int w, int h, int period, juce::Image::PixelFormat format = juce::Image::RGB)
{
    juce::Image img (format, w, h, true);
    img.clear (img.getBounds(), juce::Colours::black);
    for (int y = 0; y < h; y += period)
        img.clear ({0, y, w, 1}, juce::Colours::white);
    return img;
}

int red (const juce::Image& img, int x, int y) { return img.getPixelAt (x, y).getRed(); }

// The light a pixel adds when drawn: its colour times its coverage.
int premultipliedRed (const juce::Image& img, int x, int y) { return img.getPixelAt (x, y).getPixelARGB().getRed(); }
} // namespace

// Reduced three times, a one-pixel line keeps a third of its light wherever it falls, split
// between the rows its pixel straddles: every line stays visible at every phase, where point
// sampling would keep some lines whole and drop others.
TEST (AreaResample, EveryLineKeepsItsWeightAtAnyPhase)
{
    const auto src = lines (12, 60, 4);
    for (double offset : {0.0, 0.25, 0.5, 0.8})
    {
        SCOPED_TRACE (offset);
        const auto out = resampleArea (src, src.getBounds(), {1.0 / 3.0, 1.0 / 3.0, 0.0, offset}, {0, 0, 4, 21}, false);
        ASSERT_EQ (out.getBounds(), juce::Rectangle<int> (0, 0, 4, 21));
        // 15 lines of 255 reduced by 3 in height: 15 x 85 in all, each line counted once.
        int total = 0;
        for (int y = 0; y < 21; ++y)
            total += premultipliedRed (out, 1, y);
        EXPECT_NEAR (total, 15 * 85, 12);
        // No line vanishes: the row holding a line's middle gets at least half of it.
        for (int line = 0; line < 15; ++line)
        {
            const int row = (int) std::floor (offset + line * 4.0 / 3.0 + 1.0 / 6.0);
            EXPECT_GE (premultipliedRed (out, 1, row), 42) << "line " << line;
        }
    }
}

TEST (AreaResample, ScaleOneAtAWholePixelIsACopy)
{
    juce::Image src (juce::Image::ARGB, 5, 4, true);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x)
            src.setPixelAt (
                x, y, juce::Colour ((juce::uint8) (x * 50), (juce::uint8) (y * 60), 200, (juce::uint8) (255 - x * 40)));
    const auto out = resampleArea (src, {1, 1, 3, 2}, {1.0, 1.0, 7.0, 3.0}, {7, 3, 3, 2}, false);
    ASSERT_EQ (out.getBounds(), juce::Rectangle<int> (0, 0, 3, 2));
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ (out.getPixelAt (x, y), src.getPixelAt (x + 1, y + 1)) << x << ", " << y;
}

// A sprite half a pixel off the grid: its edges are half covered, its corners a quarter, and
// what lies beyond it is transparent. A background instead keeps its colour up to the edge.
TEST (AreaResample, EdgesOfSpritesFadeEdgesOfBackgroundsDoNot)
{
    juce::Image white (juce::Image::ARGB, 3, 3, true);
    white.clear (white.getBounds(), juce::Colours::white);

    const auto sprite = resampleArea (white, white.getBounds(), {1.0, 1.0, 0.5, 0.5}, {0, 0, 5, 5}, false);
    EXPECT_EQ (sprite.getFormat(), juce::Image::ARGB);
    EXPECT_EQ (sprite.getPixelAt (2, 2).getAlpha(), 255);
    EXPECT_EQ (sprite.getPixelAt (0, 2).getAlpha(), 128);
    EXPECT_EQ (sprite.getPixelAt (3, 0).getAlpha(), 64);
    EXPECT_EQ (sprite.getPixelAt (4, 4).getAlpha(), 0);
    EXPECT_EQ (sprite.getPixelAt (2, 0).getRed(), 255); // premultiplied back: still white

    juce::Image grey (juce::Image::RGB, 3, 3, true);
    grey.clear (grey.getBounds(), juce::Colour (0xff808080));
    const auto plate = resampleArea (grey, grey.getBounds(), {1.0, 1.0, 0.5, 0.5}, {0, 0, 5, 5}, true);
    EXPECT_EQ (plate.getFormat(), juce::Image::RGB);
    for (auto [x, y] : {std::pair{0, 0}, {2, 2}, {3, 0}, {4, 4}})
        EXPECT_EQ (plate.getPixelAt (x, y).getRed(), 0x80) << x << ", " << y;
}

// Enlarging interpolates between neighbours instead of repeating blocks.
TEST (AreaResample, EnlargingInterpolates)
{
    juce::Image step (juce::Image::RGB, 4, 1, true);
    step.clear ({0, 0, 2, 1}, juce::Colours::black);
    step.clear ({2, 0, 2, 1}, juce::Colours::white);
    const auto out = resampleArea (step, step.getBounds(), {2.0, 1.0, 0.0, 0.0}, {0, 0, 8, 1}, true);
    const int want[] = {0, 0, 0, 64, 191, 255, 255, 255};
    for (int x = 0; x < 8; ++x)
        EXPECT_NEAR (red (out, x, 0), want[x], 1) << x;
}

TEST (AreaResample, NothingToDrawGivesNoImage)
{
    const auto src = lines (4, 4, 2);
    EXPECT_FALSE (resampleArea ({}, {0, 0, 4, 4}, {}, {0, 0, 4, 4}, true).isValid());
    EXPECT_FALSE (resampleArea (src, {10, 10, 4, 4}, {}, {0, 0, 4, 4}, true).isValid());
    EXPECT_FALSE (resampleArea (src, src.getBounds(), {0.0, 1.0, 0.0, 0.0}, {0, 0, 4, 4}, true).isValid());
    EXPECT_FALSE (resampleArea (src, src.getBounds(), {}, {}, true).isValid());
}
