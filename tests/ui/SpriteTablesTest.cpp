#include "SpriteTables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <set>
#include <string>
#include <vector>

using namespace velmo_ui;

namespace
{
struct Named
{
    std::string name;
    Spr s;
};

std::vector<Named> allSprites()
{
    std::vector<Named> v;
    forEachSprite ([&v] (const char* name, int p, int i, const Spr& s)
                   { v.push_back ({std::string (name) + "[" + std::to_string (p) + "][" + std::to_string (i) + "]", s}); });
    return v;
}

void expectSpr (const Spr& s, std::array<int, 6> want, const char* what)
{
    SCOPED_TRACE (what);
    EXPECT_EQ (s.atlasX, want[0]);
    EXPECT_EQ (s.atlasY, want[1]);
    EXPECT_EQ (s.width, want[2]);
    EXPECT_EQ (s.height, want[3]);
    EXPECT_EQ (s.destX, want[4]);
    EXPECT_EQ (s.destY, want[5]);
}

float centreX (const Spr& s) { return ((float) s.destX + (float) s.width * 0.5f) / 3.0f; }
float centreY (const Spr& s) { return ((float) s.destY + (float) s.height * 0.5f) / 3.0f; }
} // namespace

TEST (SpriteTables, SpotValues)
{
    struct Case
    {
        const char* what;
        const Spr& s;
        std::array<int, 6> want;
    };
    const Case cases[] = {
        {"lcd_red_dp", lcd_red_dp, {2330, 934, 48, 48, 412, 1167}},
        {"glow_freq", glow_freq, {1, 1, 619, 618, 964, 433}},
        {"glow_wet", glow_wet, {621, 1, 408, 408, 1890, 383}},
        {"key_listenMode[0]", key_listenMode[0], {994, 620, 180, 109, 1844, 985}},
        {"key_listenMode[2]", key_listenMode[2], {810, 620, 183, 109, 2162, 985}},
        {"key_listenType[0]", key_listenType[0], {464, 620, 259, 111, 1843, 1110}},
        {"key_listenType[1]", key_listenType[1], {196, 620, 267, 111, 2077, 1110}},
        {"key_response[0]", key_response[0], {1455, 1, 150, 113, 150, 1362}},
        {"key_response[2]", key_response[2], {1606, 1, 139, 113, 381, 1362}},
        {"key_speed[1]", key_speed[1], {2151, 1, 130, 113, 862, 1361}},
        {"key_speed[4]", key_speed[4], {1746, 1, 137, 113, 1197, 1361}},
        {"dot_split", dot_split, {2883, 934, 33, 34, 1599, 1393}},
        {"dot_hq", dot_hq, {2917, 934, 33, 34, 2179, 1392}},
        {"switch_on", switch_on, {2548, 842, 72, 64, 2227, 158}},
        {"switch_bypass", switch_bypass, {2621, 842, 72, 64, 2179, 158}},
        {"cap_light", cap_light, {1030, 1, 254, 203, 277, 897}},
        {"cap", cap, {1285, 1, 169, 114, 306, 971}},
        {"led_freq[0]", led_freq[0], {2694, 842, 51, 51, 1061, 913}},
        {"led_freq[18]", led_freq[18], {1509, 934, 50, 51, 1372, 476}},
        {"led_freq[30]", led_freq[30], {833, 934, 51, 51, 1436, 911}},
        {"led_wet[0]", led_wet[0], {2228, 934, 50, 50, 1960, 687}},
        {"led_wet[10]", led_wet[10], {1145, 934, 51, 51, 2067, 396}},
        {"led_wet[20]", led_wet[20], {2176, 934, 51, 50, 2177, 687}},
        {"gr[0]", gr[0], {2999, 934, 45, 33, 135, 460}},
        {"gr[13]", gr[13], {1, 986, 45, 33, 136, 833}},
        {"gr[19]", gr[19], {2951, 934, 47, 33, 134, 1005}},
        {"lcd_red[1][0]", lcd_red[1][0], {2541, 1, 99, 112, 359, 1106}},
        {"lcd_red[2][9]", lcd_red[2][9], {904, 733, 96, 106, 419, 1111}},
        {"lcd_gr[0][8]", lcd_gr[0][8], {1427, 842, 61, 83, 97, 1125}},
        {"lcd_gr[2][1]", lcd_gr[2][1], {2503, 842, 44, 74, 182, 1129}},
        {"lcd_freq[0][1]", lcd_freq[0][1], {2218, 733, 69, 102, 1109, 1112}},
        {"lcd_freq[3][7]", lcd_freq[3][7], {360, 733, 84, 107, 1266, 1108}},
        {"lcd_wet[0][1]", lcd_wet[0][1], {663, 842, 56, 84, 2037, 807}},
        {"lcd_wet[2][0]", lcd_wet[2][0], {2826, 733, 77, 91, 2103, 803}},
    };
    for (const auto& c : cases)
        expectSpr (c.s, c.want, c.what);
}

TEST (SpriteTables, BlankGlyphsAreWhereNothingIsShown)
{
    for (int g = 0; g < 11; ++g)
    {
        EXPECT_TRUE (lcd_red[0][g].isBlank()) << g; // the minus sign is printed
        EXPECT_EQ (lcd_freq[0][g].isBlank(), g != 1) << g;
        EXPECT_EQ (lcd_wet[0][g].isBlank(), g != 1) << g;
    }
    for (int p = 0; p < 3; ++p)
    {
        EXPECT_TRUE (lcd_red[p][blankGlyph].isBlank());
        EXPECT_TRUE (lcd_gr[p][blankGlyph].isBlank());
        EXPECT_TRUE (lcd_wet[p][blankGlyph].isBlank());
    }
    for (int p = 0; p < 4; ++p)
        EXPECT_TRUE (lcd_freq[p][blankGlyph].isBlank());

    const Spr& b = lcd_gr[1][blankGlyph];
    EXPECT_EQ (b.atlasX | b.atlasY | b.width | b.height | b.destX | b.destY, 0);
}

TEST (SpriteTables, Counts)
{
    EXPECT_EQ (std::size (key_listenMode), 3u);
    EXPECT_EQ (std::size (key_listenType), 2u);
    EXPECT_EQ (std::size (key_response), 3u);
    EXPECT_EQ (std::size (key_speed), 5u);
    EXPECT_EQ (std::size (led_freq), 31u);
    EXPECT_EQ (std::size (led_wet), 21u);
    EXPECT_EQ (std::size (gr), 20u);
    EXPECT_EQ (std::size (lcd_red), 3u);
    EXPECT_EQ (std::size (lcd_gr), 3u);
    EXPECT_EQ (std::size (lcd_freq), 4u);
    EXPECT_EQ (std::size (lcd_wet), 3u);
    EXPECT_EQ (allSprites().size(), 196u);
}

TEST (SpriteTables, AtlasRectanglesAreDistinctInsideAndDoNotOverlap)
{
    const auto all = allSprites();
    std::set<int> origins;
    for (size_t i = 0; i < all.size(); ++i)
    {
        const auto& s = all[i].s;
        SCOPED_TRACE (all[i].name);
        EXPECT_TRUE (origins.insert (s.atlasY * 4096 + s.atlasX).second);
        EXPECT_GE (s.atlasX, 0);
        EXPECT_GE (s.atlasY, 0);
        EXPECT_LE (s.atlasX + s.width, atlasWidth);
        EXPECT_LE (s.atlasY + s.height, atlasHeight);

        for (size_t j = i + 1; j < all.size(); ++j)
        {
            const auto& t = all[j].s;
            const bool overlap = s.atlasX < t.atlasX + t.width && t.atlasX < s.atlasX + s.width
                                 && s.atlasY < t.atlasY + t.height && t.atlasY < s.atlasY + s.height;
            EXPECT_FALSE (overlap) << "with " << all[j].name;
        }
    }
}

TEST (SpriteTables, DestinationsLieInsideTheBackground)
{
    for (const auto& n : allSprites())
    {
        EXPECT_GE (n.s.destX, 0) << n.name;
        EXPECT_GE (n.s.destY, 0) << n.name;
        EXPECT_LE (n.s.destX + n.s.width, bgWidth) << n.name;
        EXPECT_LE (n.s.destY + n.s.height, bgHeight) << n.name;
    }
}

// The LED rings run clockwise from the lower left over the top to the lower right, evenly
// spaced on a circle around their knob; the GR segments run down one per dB.
TEST (SpriteTables, RingsAndMeterFollowTheirGeometry)
{
    struct Ring
    {
        const Spr* leds;
        int count;
        float cx, cy, radius, stepDegrees;
    };
    for (const auto& r : {Ring{led_freq, 31, 424.48f, 247.24f, 90.0f, 9.1f}, Ring{led_wet, 21, 697.82f, 195.6f, 55.0f, 13.9f}})
    {
        float previous = 0.0f;
        for (int i = 0; i < r.count; ++i)
        {
            const float dx = centreX (r.leds[i]) - r.cx, dy = centreY (r.leds[i]) - r.cy;
            EXPECT_NEAR (std::hypot (dx, dy), r.radius, 3.0f) << i; // the rings are not perfect circles
            // Clockwise angle from straight down (screen y points down).
            float a = std::atan2 (-dx, dy) * 180.0f / 3.14159265f;
            if (a < 0)
                a += 360.0f;
            if (i == (r.count - 1) / 2)
            {
                EXPECT_NEAR (a, 180.0f, 1.0f); // straight above the centre
            }
            if (i > 0)
            {
                EXPECT_NEAR (a - previous, r.stepDegrees, 1.0f) << i;
            }
            previous = a;
        }
    }

    for (int i = 1; i < 20; ++i)
        EXPECT_NEAR (centreY (gr[i]) - centreY (gr[i - 1]), 9.6f, 0.5f) << i;
}

TEST (HitTables, SpotValuesAndContainment)
{
    EXPECT_FLOAT_EQ (hit_listenMode[0].x, 618.2f);
    EXPECT_FLOAT_EQ (hit_listenMode[2].width, 53.6f);
    EXPECT_FLOAT_EQ (hit_listenType[1].x, 698.6f);
    EXPECT_FLOAT_EQ (hit_listenType[0].height, 29.8f);
    EXPECT_FLOAT_EQ (hit_response[1].x, 92.6f);
    EXPECT_FLOAT_EQ (hit_response[2].width, 39.2f);
    EXPECT_FLOAT_EQ (hit_speed[0].y, 457.4f);
    EXPECT_FLOAT_EQ (hit_speed[4].x, 402.8f);
    EXPECT_FLOAT_EQ (hit_speed[3].width, 35.0f);
    EXPECT_FLOAT_EQ (hit_split[0].width, 79.4f);
    EXPECT_FLOAT_EQ (hit_hq[0].x, 712.6f);
    EXPECT_FLOAT_EQ (hit_hq[0].y, 456.2f);

    // Left and top edges are inside, right and bottom edges are not.
    const auto& k = hit_hq[0];
    EXPECT_TRUE (k.contains (k.x, k.y));
    EXPECT_FALSE (k.contains (k.x + k.width, k.y + 1.0f));
    EXPECT_FALSE (k.contains (k.x + 1.0f, k.y + k.height));
    EXPECT_FALSE (k.contains (std::nextafter (k.x, 0.0f), k.y + 1.0f));
}

TEST (HitTables, KeyGroupsInPointerOrder)
{
    struct Want
    {
        const HitRect* rects;
        int count;
        std::string id;
    };
    const Want want[] = {{hit_listenMode, 3, "listenMode"}, {hit_listenType, 2, "listenType"}, {hit_response, 3, "response"}, {hit_speed, 5, "speed"}, {hit_split, 1, "split"}, {hit_hq, 1, "hq"}};
    ASSERT_EQ (std::size (keyGroups), std::size (want));
    for (size_t i = 0; i < std::size (want); ++i)
    {
        EXPECT_EQ (keyGroups[i].rects, want[i].rects) << i;
        EXPECT_EQ (keyGroups[i].count, want[i].count) << i;
        EXPECT_EQ (keyGroups[i].paramID, want[i].id) << i;
    }
}

// Each lit key sprite is larger than its key cap (it carries the glow) and surrounds it; keys
// within a row run left to right; the indicator dots sit on their keys.
TEST (HitTables, KeyCapsLieInsideTheirLitSprites)
{
    struct Row
    {
        const HitRect* hits;
        const Spr* keys;
        int count;
    };
    for (const auto& row : {Row{hit_listenMode, key_listenMode, 3}, Row{hit_listenType, key_listenType, 2}, Row{hit_response, key_response, 3}, Row{hit_speed, key_speed, 5}})
    {
        for (int i = 0; i < row.count; ++i)
        {
            const auto& h = row.hits[i];
            const auto& s = row.keys[i];
            EXPECT_LT ((float) s.destX, h.x * 3.0f) << i;
            EXPECT_LT ((float) s.destY, h.y * 3.0f) << i;
            EXPECT_GT ((float) (s.destX + s.width), (h.x + h.width) * 3.0f) << i;
            EXPECT_GT ((float) (s.destY + s.height), (h.y + h.height) * 3.0f) << i;
            if (i > 0)
            {
                EXPECT_GE (h.x, row.hits[i - 1].x + row.hits[i - 1].width) << i;
            }
        }
    }
    EXPECT_TRUE (hit_split[0].contains (centreX (dot_split), centreY (dot_split)));
    EXPECT_TRUE (hit_hq[0].contains (centreX (dot_hq), centreY (dot_hq)));
}
