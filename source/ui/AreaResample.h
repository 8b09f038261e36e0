#pragma once

#include <juce_graphics/juce_graphics.h>

namespace velmo_ui
{
// Where a source image lands on a destination pixel grid: source pixel (i, j) of the area
// covers the destination rectangle [offsetX + i scaleX, offsetX + (i + 1) scaleX) by
// [offsetY + j scaleY, offsetY + (j + 1) scaleY).
struct Placement
{
    double scaleX = 1.0, scaleY = 1.0;
    double offsetX = 0.0, offsetY = 0.0;
};

// Resamples the area of source that lands on the target rectangle of the destination grid.
//
// Reducing, each destination pixel is the average of the source over the pixel's own area
// (a box filter), so every source pixel counts in proportion to the area it covers: thin lines
// keep their weight at any reduction, where point sampling skips or doubles them. Enlarging,
// the footprint stays one source pixel wide, which is bilinear interpolation. Averages are
// taken over premultiplied colour.
//
// opaque: the source fills the destination up to its edges (a background); edge pixels are
// averaged over the part the source covers. Otherwise what the source does not cover counts
// as transparent (a sprite keeps its soft edges), and the result has an alpha channel.
juce::Image resampleArea (const juce::Image& source,
                          juce::Rectangle<int> sourceArea,
                          Placement placement,
                          juce::Rectangle<int> target,
                          bool opaque);
} // namespace velmo_ui
