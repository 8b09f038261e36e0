/*
 * Checks the panel component VelmoFace against the sprite tables. It tests that the embedded
 * artwork resources match the files on disk, that the decoded background and atlas have the table
 * sizes, and that a second panel shares them. It tests that draw puts a sprite at its destination,
 * scaled down by three, moved by dy and faded by alpha, while blank, empty or invisible requests
 * leave both the canvas and the sprite cache alone. The last test checks that prepareImages builds
 * one cache entry per sprite for a scale, reuses it for the same scale and atlas, and rebuilds it
 * when the atlas changes.
 */
#include "VelmoFace.h"
#include "BinaryData.h"
#include "PluginProcessor.h"

#include <gtest/gtest.h>

using namespace velmo_ui;

namespace
{
// A transparent panel-sized canvas to draw sprites on.
juce::Image blankPanel() { return juce::Image (juce::Image::ARGB, panelWidth, panelHeight, true); }

bool isUntouched (const juce::Image& img)
{
    // Compares the whole ARGB word, so a pixel counts as touched even if only its colour bits
    // changed; the first such pixel ends the scan.
    for (int y = 0; y < img.getHeight(); ++y)
        for (int x = 0; x < img.getWidth(); ++x)
            if (img.getPixelAt (x, y).getARGB() != 0)
                return false;
    return true;
}

// Bounding box of the pixels that got any alpha.
juce::Rectangle<int> drawnArea (const juce::Image& img)
{
    juce::Rectangle<int> r;
    // any separates the first hit, which seeds r, from later hits that widen it; when no pixel has
    // alpha the result stays the default empty rectangle at the origin.
    bool any = false;
    for (int y = 0; y < img.getHeight(); ++y)
        for (int x = 0; x < img.getWidth(); ++x)
            if (img.getPixelAt (x, y).getAlpha() > 0)
            {
                const juce::Rectangle<int> p (x, y, 1, 1);
                r = any ? r.getUnion (p) : p;
                any = true;
            }
    return r;
}

juce::Rectangle<float> panelRect (const Spr& s, float dy = 0.0f)
{
    // Destination pixels become panel units by dividing by three, and dy is already in panel
    // units, so it is added after the division: destY 300 with dy -95.2 gives a top of 4.8.
    return {(float) s.destX / 3.0f, (float) s.destY / 3.0f + dy, (float) s.width / 3.0f, (float) s.height / 3.0f};
}

int maxAlpha (const juce::Image& img, juce::Rectangle<int> area)
{
    // Highest alpha inside area; it starts at 0, so an empty area yields 0.
    int m = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            m = std::max (m, (int) img.getPixelAt (x, y).getAlpha());
    return m;
}

// A fresh processor, panel and transparent canvas for each test; face is declared after processor
// because it is built from it.
struct FaceTest : testing::Test
{
    VelmoProcessor processor;
    VelmoFace face{processor};
    juce::Image canvas = blankPanel();
};
} // namespace

TEST (EmbeddedArtwork, ResourcesAreTheCommittedFiles)
{
    // Each resource name is paired with a file in VELMO_RESOURCES_DIR; the embedded bytes, their
    // length and the recorded original filename must all match that file.
    for (auto [name, file] : {std::pair{"bg_png", "bg.png"}, std::pair{"atlas_png", "atlas.png"}})
    {
        SCOPED_TRACE (name);
        juce::MemoryBlock onDisk;
        ASSERT_TRUE (juce::File (VELMO_RESOURCES_DIR).getChildFile (file).loadFileAsData (onDisk));
        // size starts at -1 so a lookup that returned data without setting its size would fail the
        // length check.
        int size = -1;
        const char* data = BinaryData::getNamedResource (name, size);
        ASSERT_NE (data, nullptr);
        ASSERT_EQ ((size_t) size, onDisk.getSize());
        EXPECT_EQ (std::memcmp (data, onDisk.getData(), onDisk.getSize()), 0);
        EXPECT_STREQ (BinaryData::getNamedResourceOriginalFilename (name), file);
    }

    // File names are not resource names.
    int size = 7;
    // size is preset to 7 before each failing lookup, so reading 0 afterwards shows the lookup
    // itself clears it; file names and the empty name are not resource names.
    EXPECT_EQ (BinaryData::getNamedResource ("bg.png", size), nullptr);
    EXPECT_EQ (size, 0);
    size = 7;
    EXPECT_EQ (BinaryData::getNamedResource ("", size), nullptr);
    EXPECT_EQ (size, 0);
    EXPECT_EQ (BinaryData::getNamedResourceOriginalFilename ("atlas"), nullptr);
}

TEST_F (FaceTest, LoadsTheArtwork)
{
    EXPECT_EQ (face.getWidth(), panelWidth);
    EXPECT_EQ (face.getHeight(), panelHeight);
    ASSERT_TRUE (face.bg.isValid());
    ASSERT_TRUE (face.atlas.isValid());
    EXPECT_EQ (face.bg.getBounds(), juce::Rectangle<int> (0, 0, bgWidth, bgHeight));
    EXPECT_EQ (face.atlas.getBounds(), juce::Rectangle<int> (0, 0, atlasWidth, atlasHeight));
    // Construction decodes both images but builds no sprite images yet.
    EXPECT_TRUE (face.spriteCache.empty());

    // A second panel shares the decoded images instead of decoding again.
    VelmoFace again (processor);
    // Equal pixel-data pointers mean the second panel holds the same decoded atlas pixels, not its
    // own decode.
    EXPECT_EQ (again.atlas.getPixelData(), face.atlas.getPixelData());
}

TEST_F (FaceTest, BlankSpritesAndZeroAlphaDrawNothingAndCacheNothing)
{
    const Spr zeroWidth{10, 10, 0, 20, 30, 40};
    const Spr negativeWidth{10, 10, -5, 20, 30, 40};
    struct Case
    {
        const char* what;
        Spr s;
        float alpha;
    };
    // Each case must draw nothing; the alpha 0 case also proves that an invisible draw does not
    // build a cache entry on the way.
    const Case cases[] = {
        {"blank record", blank, 1.0f},
        {"REDUCTION sign place", lcd_red[0][5], 1.0f},
        {"blank glyph", lcd_freq[2][blankGlyph], 1.0f},
        {"kHz leading place, glyph 7", lcd_freq[0][7], 1.0f},
        {"zero width", zeroWidth, 1.0f},
        {"negative width", negativeWidth, 1.0f},
        {"alpha 0, never drawn before", key_speed[2], 0.0f},
        {"negative alpha", led_freq[3], -0.5f},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // A new Graphics for each case, so every draw starts from a fresh context state.
        juce::Graphics g (canvas);
        face.draw (g, c.s, 0.0f, c.alpha);
    }
    EXPECT_TRUE (isUntouched (canvas));
    EXPECT_TRUE (face.spriteCache.empty());
}

TEST_F (FaceTest, WithoutAnAtlasNothingIsDrawn)
{
    // An empty image in place of the atlas: drawing must then neither paint nor cache.
    face.atlas = juce::Image();
    {
        juce::Graphics g (canvas);
        face.draw (g, key_speed[0], 0.0f, 1.0f);
    }
    EXPECT_TRUE (isUntouched (canvas));
    EXPECT_TRUE (face.spriteCache.empty());
}

// A sprite lands on its destination, scaled to panel units, moved down by dy.
TEST_F (FaceTest, DrawsAtTheDestinationMovedByDy)
{
    struct Case
    {
        const Spr& s;
        float dy;
    };
    // Each sprite is drawn twice, first with whatever the cache holds and then after prepareImages
    // at zoom 1, and both results are measured against the same destination.
    for (const auto& c :
         {Case{key_listenType[1], 0.0f}, Case{led_freq[15], 0.0f}, Case{cap, -190.4f}, Case{cap_light, -95.2f}})
        for (bool prepared : {false, true})
        {
            SCOPED_TRACE (prepared ? "built for zoom 1" : "straight from the atlas");
            if (prepared)
                face.prepareImages ({1.0f, 1.0f});
            auto img = blankPanel();
            {
                juce::Graphics g (img);
                face.draw (g, c.s, c.dy, 1.0f);
            }
            const auto dest = panelRect (c.s, c.dy);
            const auto got = drawnArea (img).toFloat();
            SCOPED_TRACE (dest.toString() + " vs " + got.toString());
            // Inside the destination, give or take the resampler's one-pixel border...
            EXPECT_TRUE (dest.expanded (1.0f).contains (got));

            // ...and where the sprite's own picture is, scaled down three times.
            const auto content =
                drawnArea (face.atlas.getClippedImage ({c.s.atlasX, c.s.atlasY, c.s.width, c.s.height})).toFloat();
            // The atlas region's own non-transparent pixels, shrunk by three and shifted onto the
            // destination, give where the visible part should land; 1.5 units allow for resampling
            // blur.
            const auto want = (content / 3.0f).translated (dest.getX(), dest.getY());
            EXPECT_NEAR (got.getX(), want.getX(), 1.5f);
            EXPECT_NEAR (got.getY(), want.getY(), 1.5f);
            EXPECT_NEAR (got.getRight(), want.getRight(), 1.5f);
            EXPECT_NEAR (got.getBottom(), want.getBottom(), 1.5f);
        }
}

TEST_F (FaceTest, AlphaScalesTheSpriteAndOpacityIsRestored)
{
    auto full = blankPanel(), half = blankPanel();
    {
        juce::Graphics g (full);
        face.draw (g, key_response[0], 0.0f, 1.0f);
    }
    {
        juce::Graphics g (half);
        // A translucent colour set before the draw shows that draw leaves the context at full
        // opacity rather than at the opacity it found.
        g.setColour (juce::Colours::red.withAlpha (0.25f));
        face.draw (g, key_response[0], 0.0f, 0.5f);

        // Whatever the opacity was before, the context is at full opacity afterwards.
        g.fillRect (0, 0, 4, 4);
    }
    const auto area = panelRect (key_response[0]).getSmallestIntegerContainer();
    EXPECT_EQ (maxAlpha (full, area), 255);
    // Half alpha halves the peak: 255 * 0.5 is about 128, with 2 of rounding slack.
    EXPECT_NEAR (maxAlpha (half, area), 128, 2);
    // The 4 by 4 square filled after the draw must come out fully opaque red.
    EXPECT_EQ (half.getPixelAt (1, 1).getARGB(), juce::Colours::red.getARGB());
}

TEST_F (FaceTest, PreparingBuildsEverySpriteOnceForAScale)
{
    face.prepareImages ({1.0f, 1.0f});
    // One cache entry per sprite for the prepared scale.
    ASSERT_EQ (face.spriteCache.size(), (size_t) spriteCount);
    const auto* keyPixels = face.spriteCache.at (VelmoFace::spriteKey (key_listenMode[1])).image.getPixelData();

    // Drawing uses what was built and adds nothing; the same scale again builds nothing.
    {
        juce::Graphics g (canvas);
        // Drawing every sprite at the prepared scale must only read the cache, never add to it.
        forEachSprite ([&] (const char*, int, int, const Spr& s) { face.draw (g, s, 0.0f, 0.7f); });
    }
    face.prepareImages ({1.0f, 1.0f});
    EXPECT_EQ (face.spriteCache.size(), (size_t) spriteCount);
    // The same pixel-data pointer shows that preparing again at the same scale kept the existing
    // entry.
    EXPECT_EQ (face.spriteCache.at (VelmoFace::spriteKey (key_listenMode[1])).image.getPixelData(), keyPixels);

    // At 3 device pixels per unit the artwork is used 1:1: each entry is its atlas region,
    // with a transparent pixel of room around it, at its destination.
    face.prepareImages ({3.0f, 3.0f});
    EXPECT_EQ (face.preparedScale(), juce::Point<float> (3.0f, 3.0f));
    for (const Spr* s : {&key_listenMode[1], &led_freq[7], &lcd_gr[2][4], &cap})
    {
        const auto& zoomed = face.spriteCache.at (VelmoFace::spriteKey (*s));
        // At scale 3 each entry is one pixel larger on every side than its atlas region, and its
        // origin sits one pixel up and left of the destination, so the entry lines up pixel for
        // pixel with the destination.
        ASSERT_EQ (zoomed.image.getBounds(), juce::Rectangle<int> (0, 0, s->width + 2, s->height + 2));
        EXPECT_EQ (zoomed.origin, juce::Point<int> (s->destX - 1, s->destY - 1));
        EXPECT_EQ (zoomed.image.getPixelAt (0, 0).getAlpha(), 0);
        // Counts interior pixels that differ from the atlas region; each bool comparison adds 0 or
        // 1.
        int mismatches = 0;
        for (int y = 0; y < s->height; ++y)
            for (int x = 0; x < s->width; ++x)
                mismatches +=
                    zoomed.image.getPixelAt (x + 1, y + 1) != face.atlas.getPixelAt (s->atlasX + x, s->atlasY + y);
        EXPECT_EQ (mismatches, 0);
    }

    // A new atlas is built again at the same scale.
    face.atlas = face.atlas.createCopy();
    // A copied atlas has new pixel data, so the cache must rebuild even though the scale has not
    // changed, and it still holds exactly one entry per sprite.
    face.prepareImages ({3.0f, 3.0f});
    EXPECT_NE (face.spriteCache.at (VelmoFace::spriteKey (key_listenMode[1])).image.getPixelData(), keyPixels);
    EXPECT_EQ (face.spriteCache.size(), (size_t) spriteCount);
}
