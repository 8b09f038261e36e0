#include "VelmoFace.h"

#include "BinaryData.h"

VelmoFace::VelmoFace()
{
    setSize (velmo_ui::panelWidth, velmo_ui::panelHeight);

    // ImageCache decodes each image once and hands out shared references, so a panel opened
    // again does not decode the artwork again.
    bg = juce::ImageCache::getFromMemory (BinaryData::bg_png, BinaryData::bg_pngSize);
    atlas = juce::ImageCache::getFromMemory (BinaryData::atlas_png, BinaryData::atlas_pngSize);
}

void VelmoFace::draw (juce::Graphics& g, const velmo_ui::Spr& s, float dy, float alpha)
{
    if (s.width < 1 || alpha <= 0.0f || !atlas.isValid())
        return;

    g.setOpacity (alpha);

    const int key = spriteKey (s);
    auto it = spriteCache.find (key);

    if (it == spriteCache.end())
    {
        const auto region = atlas.getClippedImage ({s.atlasX, s.atlasY, s.width, s.height});
        it = spriteCache.emplace (key, region.createCopy()).first;
    }

    constexpr float third = 0.33333334f;
    const auto toPanel = juce::AffineTransform (third,
                                                0.0f,
                                                (float) s.destX * third,
                                                0.0f,
                                                third,
                                                ((float) s.destY + 3.0f * dy) * third);
    g.drawImageTransformed (it->second, toPanel);

    g.setOpacity (1.0f);
}
