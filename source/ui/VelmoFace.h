#pragma once

#include "SpriteTables.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <unordered_map>

// The front panel: one component, 832 x 536 panel units, painted from the embedded background
// and lit sprites cut out of the embedded atlas.
//
// This part holds the artwork and the sprite drawing; painting the controls, the display state
// and pointer handling build on it.
class VelmoFace : public juce::Component
{
public:
    VelmoFace();

    // Draws one sprite at its place on the panel, moved down by dy panel units, with the given
    // opacity. Blank sprites, alpha <= 0 and a missing atlas draw nothing. The graphics context
    // is left at opacity 1.
    void draw (juce::Graphics& g, const velmo_ui::Spr& s, float dy, float alpha);

    // The decoded artwork. Either is invalid if its resource failed to decode.
    juce::Image bg;
    juce::Image atlas;

    // Standalone copies of the atlas regions drawn so far, keyed by spriteKey. Filled on first
    // use, never evicted.
    std::unordered_map<int, juce::Image> spriteCache;

    // The atlas is narrower than 4096 pixels, so every atlas origin has its own key.
    static int spriteKey (const velmo_ui::Spr& s) noexcept { return s.atlasY * 4096 + s.atlasX; }

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VelmoFace)
};
