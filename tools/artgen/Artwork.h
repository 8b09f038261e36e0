#pragma once

#include <juce_graphics/juce_graphics.h>

#include <string>
#include <vector>

namespace velmo_art
{
struct Artwork
{
    juce::Image background; // 2496 x 1608, RGB: the whole panel, every control unlit
    juce::Image atlas; // 3072 x 1020, ARGB: the lit sprites at their atlas rectangles
    std::vector<std::string> problems; // layout checks that failed (empty when all is well)
};

// Draws both images from the sprite tables. Deterministic: the same build gives the same
// pixels. Needs the DejaVu fonts (Debian packages fonts-dejavu-core, fonts-dejavu-extra).
Artwork renderArtwork();
} // namespace velmo_art
