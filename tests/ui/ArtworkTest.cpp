/*
 * Loads the committed background and sprite atlas PNGs once per suite and checks every sprite that
 * forEachSprite reports against both pictures: the files' PNG headers and sizes, that the atlas
 * holds pictures only inside sprite rectangles, that sprites fade out before their borders, that
 * glyphs in a row differ, that lit parts sit on their printed unlit parts and controls, and that
 * the background shows nothing lit. A last test renders the artwork again and compares it with the
 * committed files after both pass through PNG encoding.
 */
#include "Artwork.h"
#include "KeyRows.h"
#include "SpriteTables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace velmo_ui;

namespace
{
// Paths are resolved under the directory named by VELMO_RESOURCES_DIR, so the tests read the files
// where they are committed.
juce::File resource (const char* name) { return juce::File (VELMO_RESOURCES_DIR).getChildFile (name); }

// One sprite entry as forEachSprite hands it over; name, position and index together label a
// failure as name[position][index].
struct Named
{
    std::string name;
    int position, index;
    Spr s;
};

// Copies every callback into a vector so that a test can walk the sprites more than once or
// compare them in pairs.
std::vector<Named> allSprites()
{
    std::vector<Named> v;
    forEachSprite ([&v] (const char* name, int p, int i, const Spr& s) { v.push_back ({name, p, i, s}); });
    return v;
}

std::string label (const Named& n)
{
    return n.name + "[" + std::to_string (n.position) + "][" + std::to_string (n.index) + "]";
}

// A weighted channel sum from 0 to 255; a grey of 18 in every channel gives 18, the threshold used
// for printed segments below.
float luma (juce::Colour c) { return 0.3f * c.getRed() + 0.59f * c.getGreen() + 0.11f * c.getBlue(); }
// Blue above 150 and more than 60 above red: (80, x, 220) counts as lit, (120, x, 170) does not.
bool litBlue (juce::Colour c) { return c.getBlue() > 150 && c.getBlue() > c.getRed() + 60; }

// Cuts the sprite's own rectangle, at atlasX and atlasY with its width and height, out of the
// atlas.
juce::Image atlasRegion (const juce::Image& atlas, const Spr& s)
{
    return atlas.getClippedImage ({s.atlasX, s.atlasY, s.width, s.height});
}

// The committed files, decoded once.
struct Committed : testing::Test
{
    // Decoded once for the whole suite; a missing or unreadable file leaves an invalid image,
    // which SetUp turns into a failure of each test.
    static void SetUpTestSuite()
    {
        bg = juce::ImageFileFormat::loadFrom (resource ("bg.png"));
        atlas = juce::ImageFileFormat::loadFrom (resource ("atlas.png"));
    }
    static void TearDownTestSuite()
    {
        // Releases the shared static images when the suite ends.
        bg = {};
        atlas = {};
    }
    void SetUp() override
    {
        ASSERT_TRUE (bg.isValid());
        ASSERT_TRUE (atlas.isValid());
    }

    static inline juce::Image bg, atlas;
};
} // namespace

TEST_F (Committed, FilesHaveTheirFormats)
{
    struct Want
    {
        const char* file;
        int width, height, colourType; // PNG colour type 2 = RGB, 6 = RGBA
    };
    for (const auto& w : {Want{"bg.png", bgWidth, bgHeight, 2}, Want{"atlas.png", atlasWidth, atlasHeight, 6}})
    {
        SCOPED_TRACE (w.file);
        juce::MemoryBlock data;
        ASSERT_TRUE (resource (w.file).loadFileAsData (data));
        // A PNG starts with an 8-byte signature, then the IHDR chunk's length and type (type at
        // byte 12), its 13 data bytes (width at 16, height at 20, bit depth at 24, colour type at
        // 25) and a 4-byte CRC: 33 bytes in all.
        ASSERT_GT (data.getSize(), 33u);
        const auto* b = static_cast<const uint8_t*> (data.getData());
        EXPECT_EQ (std::string (reinterpret_cast<const char*> (b) + 12, 4), "IHDR");
        // Reads a big-endian 32-bit value: bytes 00 00 03 40 give 832.
        const auto be32 = [b] (int at)
        { return (int) ((uint32_t) b[at] << 24 | (uint32_t) b[at + 1] << 16 | (uint32_t) b[at + 2] << 8 | b[at + 3]); };
        EXPECT_EQ (be32 (16), w.width);
        EXPECT_EQ (be32 (20), w.height);
        EXPECT_EQ (b[24], 8); // bit depth
        EXPECT_EQ (b[25], w.colourType);
        // 8u << 20 is 8 MiB, the size limit for each file.
        EXPECT_LT (data.getSize(), 8u << 20);
    }
    EXPECT_EQ (bg.getBounds(), juce::Rectangle<int> (0, 0, bgWidth, bgHeight));
    EXPECT_EQ (atlas.getBounds(), juce::Rectangle<int> (0, 0, atlasWidth, atlasHeight));
}

TEST_F (Committed, EverySpriteRectangleHoldsAPictureAndNothingElseIsDrawn)
{
    // A mask of the atlas: every sprite rectangle is painted into it, so a pixel left at alpha 0
    // lies outside all rectangles.
    juce::Image covered (juce::Image::SingleChannel, atlasWidth, atlasHeight, true);
    for (const auto& n : allSprites())
    {
        SCOPED_TRACE (label (n));
        const auto img = atlasRegion (atlas, n.s);
        int visible = 0, peak = 0;
        for (int y = 0; y < n.s.height; ++y)
            for (int x = 0; x < n.s.width; ++x)
            {
                const int a = img.getPixelAt (x, y).getAlpha();
                visible += a >= 24 ? 1 : 0;
                peak = std::max (peak, a);
            }
        // At least one pixel in twenty must be visible (alpha 24 or more): a 40 x 30 sprite needs
        // 60 of them, and its strongest pixel must reach alpha 80.
        EXPECT_GE (visible, n.s.width * n.s.height / 20);
        EXPECT_GE (peak, 80);
        covered.clear ({n.s.atlasX, n.s.atlasY, n.s.width, n.s.height}, juce::Colours::white);
    }

    // Outside the sprite rectangles the atlas is empty.
    int stray = 0;
    for (int y = 0; y < atlasHeight; ++y)
        for (int x = 0; x < atlasWidth; ++x)
            if (covered.getPixelAt (x, y).getAlpha() == 0 && atlas.getPixelAt (x, y).getAlpha() != 0)
                ++stray;
    EXPECT_EQ (stray, 0);
}

// No sprite ends in a hard edge: whatever it shows has faded out before its border.
TEST_F (Committed, SpritesFadeOutBeforeTheirBorders)
{
    for (const auto& n : allSprites())
    {
        const auto img = atlasRegion (atlas, n.s);
        int peak = 0;
        // Scans the outer ring, the top and bottom rows and then the left and right columns; alpha
        // above 8 anywhere on it fails.
        for (int x = 0; x < n.s.width; ++x)
            peak = std::max (
                {peak, (int) img.getPixelAt (x, 0).getAlpha(), (int) img.getPixelAt (x, n.s.height - 1).getAlpha()});
        for (int y = 0; y < n.s.height; ++y)
            peak = std::max (
                {peak, (int) img.getPixelAt (0, y).getAlpha(), (int) img.getPixelAt (n.s.width - 1, y).getAlpha()});
        EXPECT_LE (peak, 8) << label (n);
    }
}

// Within a read-out place every digit looks different, and so does every key of a row.
TEST_F (Committed, GlyphsAndKeysDifferFromTheirNeighbours)
{
    // Pictures of different sizes always count as different; otherwise the mean absolute
    // difference over four channels per pixel must exceed 4. On a 10 x 10 pair, two pixels
    // differing by 255 in red give 510 / 100 = 5.1.
    const auto differ = [] (const juce::Image& a, const juce::Image& b)
    {
        if (a.getBounds() != b.getBounds())
            return true;
        double sum = 0;
        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
            {
                const auto p = a.getPixelAt (x, y), q = b.getPixelAt (x, y);
                sum += std::abs (p.getRed() - q.getRed()) + std::abs (p.getGreen() - q.getGreen())
                       + std::abs (p.getBlue() - q.getBlue()) + std::abs (p.getAlpha() - q.getAlpha());
            }
        return sum / (a.getWidth() * a.getHeight()) > 4.0;
    };
    const auto all = allSprites();
    for (size_t i = 0; i < all.size(); ++i)
        for (size_t j = i + 1; j < all.size(); ++j)
        {
            const auto& p = all[i];
            const auto& q = all[j];
            // rfind with start 0 tests a prefix, so only pairs with the same name and position
            // under lcd_ or key_ are compared; sprites of different rows may look alike.
            const bool sameRow = p.name == q.name && p.position == q.position
                                 && (p.name.rfind ("lcd_", 0) == 0 || p.name.rfind ("key_", 0) == 0);
            if (sameRow)
            {
                EXPECT_TRUE (differ (atlasRegion (atlas, p.s), atlasRegion (atlas, q.s)))
                    << label (p) << " vs " << label (q);
            }
        }
}

// A lit digit lights the faint segments printed under it; a lit meter segment covers its
// unlit one.
TEST_F (Committed, LitSegmentsCoverTheirPrintedSegments)
{
    for (const auto& n : allSprites())
    {
        // Takes "gr", "lcd_red_dp" and every lcd_ sprite except position 0 of lcd_freq and
        // lcd_wet.
        const bool segment =
            n.name == "gr" || n.name == "lcd_red_dp"
            || (n.name.rfind ("lcd_", 0) == 0 && !((n.name == "lcd_freq" || n.name == "lcd_wet") && n.position == 0));
        if (!segment)
            continue;
        const auto img = atlasRegion (atlas, n.s);
        int body = 0, onPrinted = 0;
        for (int y = 0; y < n.s.height; ++y)
            for (int x = 0; x < n.s.width; ++x)
                if (img.getPixelAt (x, y).getAlpha() >= 250)
                {
                    // Only near-opaque pixels (alpha 250 or more) count toward the body, and at
                    // least 90 % of them must fall on background pixels with luma 18 or more: a
                    // body of 200 needs 180.
                    ++body;
                    // The window's glass is almost black; printed unlit segments are lighter.
                    onPrinted += luma (bg.getPixelAt (n.s.destX + x, n.s.destY + y)) >= 18.0f ? 1 : 0;
                }
        ASSERT_GT (body, 50) << label (n);
        EXPECT_GE (onPrinted, body * 9 / 10) << label (n);
    }
}

// The lit key cap is exactly the clickable cap; LEDs and dots light the lens under them.
TEST_F (Committed, LitKeysAndLedsSitOnTheirControls)
{
    for (const auto& row : velmo_ui_test::choiceKeyRows)
    {
        for (int i = 0; i < row.count; ++i)
        {
            const auto& s = row.keys[i];
            const auto img = atlasRegion (atlas, s);
            juce::Rectangle<int> opaque;
            bool any = false;
            for (int y = 0; y < s.height; ++y)
                for (int x = 0; x < s.width; ++x)
                    if (img.getPixelAt (x, y).getAlpha() >= 250)
                    {
                        // The first opaque pixel starts the box and each later one widens it,
                        // giving the bounding box of the lit cap.
                        opaque = any ? opaque.getUnion ({x, y, 1, 1}) : juce::Rectangle<int> (x, y, 1, 1);
                        any = true;
                    }
            // The cap rectangle is multiplied by 3 before comparison with the opaque box moved to
            // destX and destY; each edge may be off by 2 pixels.
            const auto cap =
                juce::Rectangle<float> (row.caps[i].x, row.caps[i].y, row.caps[i].width, row.caps[i].height) * 3.0f;
            const auto got = opaque.toFloat().translated ((float) s.destX, (float) s.destY);
            SCOPED_TRACE (cap.toString() + " vs " + got.toString());
            EXPECT_NEAR (got.getX(), cap.getX(), 2.0f);
            EXPECT_NEAR (got.getY(), cap.getY(), 2.0f);
            EXPECT_NEAR (got.getRight(), cap.getRight(), 2.0f);
            EXPECT_NEAR (got.getBottom(), cap.getBottom(), 2.0f);
        }
    }

    for (const auto& n : allSprites())
    {
        if (n.name != "led_freq" && n.name != "led_wet" && n.name != "dot_split" && n.name != "dot_hq")
            continue;
        const auto img = atlasRegion (atlas, n.s);
        // Takes the centroid of the opaque pixels at their centres (x + 0.5), which must lie
        // within one pixel of the sprite's middle.
        double sx = 0, sy = 0, count = 0;
        for (int y = 0; y < n.s.height; ++y)
            for (int x = 0; x < n.s.width; ++x)
                if (img.getPixelAt (x, y).getAlpha() >= 250)
                {
                    sx += x + 0.5;
                    sy += y + 0.5;
                    ++count;
                }
        ASSERT_GT (count, 20) << label (n);
        EXPECT_NEAR (sx / count, n.s.width * 0.5, 1.0) << label (n);
        EXPECT_NEAR (sy / count, n.s.height * 0.5, 1.0) << label (n);
        // The background under the sprite's middle must be dark (luma below 50) with blue at least
        // red.
        const auto lens = bg.getPixelAt (n.s.destX + n.s.width / 2, n.s.destY + n.s.height / 2);
        EXPECT_LT (luma (lens), 50.0f) << label (n);
        EXPECT_GE (lens.getBlue(), lens.getRed()) << label (n);
    }
}

// The background shows every control unlit: no lit LED, meter segment, key or dot, no fader
// cap and no power lever.
TEST_F (Committed, BackgroundIsUnlit)
{
    for (const auto& n : allSprites())
    {
        // These sprites are skipped, since their areas of the background hold printed lit points
        // and signs.
        if (n.name.rfind ("lcd_", 0) == 0 || n.name == "glow_freq" || n.name == "glow_wet" || n.name == "cap_light")
            continue; // the read-outs hold printed lit points and signs
        int lit = 0;
        for (int y = 0; y < n.s.height; ++y)
            for (int x = 0; x < n.s.width; ++x)
                lit += litBlue (bg.getPixelAt (n.s.destX + x, n.s.destY + y)) ? 1 : 0;
        EXPECT_EQ (lit, 0) << label (n);
    }
    // The fader slot and the power switch slot are empty where the cap and the levers go.
    for (const Spr* s : {&cap, &switch_on, &switch_bypass})
        EXPECT_LT (luma (bg.getPixelAt (s->destX + s->width / 2, s->destY + s->height / 2)), 30.0f);
}

// The committed files are what the generator draws. Both sides go through the same PNG
// round trip; allowed: channel differences of at most 2 levels, and larger ones in at most
// 0.05 % of the pixels (rounding in other floating-point libraries).
TEST_F (Committed, GeneratorReproducesTheCommittedFiles)
{
    // Each problem the renderer reports becomes a failure, yet the pictures are still compared.
    const auto art = velmo_art::renderArtwork();
    for (const auto& p : art.problems)
        ADD_FAILURE() << p;

    // Encodes with JUCE's PNG writer and decodes again, so the fresh pictures pass through the
    // same PNG conversion as the committed files.
    const auto roundTrip = [] (const juce::Image& img)
    {
        juce::MemoryOutputStream out;
        juce::PNGImageFormat png;
        png.writeImageToStream (img, out);
        return juce::ImageFileFormat::loadFrom (out.getData(), out.getDataSize());
    };
    const auto compare = [] (const juce::Image& fresh, const juce::Image& committed, const char* what)
    {
        SCOPED_TRACE (what);
        ASSERT_EQ (fresh.getBounds(), committed.getBounds());
        int64_t large = 0;
        int worst = 0;
        for (int y = 0; y < fresh.getHeight(); ++y)
            for (int x = 0; x < fresh.getWidth(); ++x)
            {
                const auto a = fresh.getPixelAt (x, y), b = committed.getPixelAt (x, y);
                // A pixel's difference is its largest channel difference; worst keeps the largest
                // of all for the failure message.
                const int d = std::max ({std::abs (a.getRed() - b.getRed()),
                                         std::abs (a.getGreen() - b.getGreen()),
                                         std::abs (a.getBlue() - b.getBlue()),
                                         std::abs (a.getAlpha() - b.getAlpha())});
                worst = std::max (worst, d);
                large += d > 2 ? 1 : 0;
            }
        // Width times height over 2000 is 0.05 % of the pixels: a 1000 x 1000 picture may have 500
        // pixels differing by more than 2.
        EXPECT_LE (large, (int64_t) fresh.getWidth() * fresh.getHeight() / 2000) << "worst difference " << worst;
    };
    compare (roundTrip (art.background), bg, "bg.png");
    compare (roundTrip (art.atlas), atlas, "atlas.png");
}
