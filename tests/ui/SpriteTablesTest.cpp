#include "SpriteTables.h"
#include "KeyRows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <set>
#include <string>
#include <utility>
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
    forEachSprite (
        [&v] (const char* name, int p, int i, const Spr& s) {
            v.push_back ({std::string (name) + "[" + std::to_string (p) + "][" + std::to_string (i) + "]", s});
        });
    return v;
}

float centreX (const Spr& s) { return ((float) s.destX + (float) s.width * 0.5f) / 3.0f; }
float centreY (const Spr& s) { return ((float) s.destY + (float) s.height * 0.5f) / 3.0f; }

// Whether a sprite's place on the background lies inside another's.
bool placedInside (const Spr& inner, const Spr& outer)
{
    return outer.destX <= inner.destX && inner.destX + inner.width <= outer.destX + outer.width
           && outer.destY <= inner.destY && inner.destY + inner.height <= outer.destY + outer.height;
}

bool overlap (const HitRect& a, const HitRect& b)
{
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

const velmo_params::Definition* parameterWithId (const char* id)
{
    for (const auto* param : velmo_params::all)
        if (std::string (param->id) == id)
            return param;
    return nullptr;
}

// The lit picture of a key group's i-th key: the key sprite of a choice, the dot of a toggle.
const Spr* litPictureOf (const std::string& id, int i)
{
    for (const auto& row : velmo_ui_test::choiceKeyRows)
        if (id == row.paramID)
            return i < row.count ? &row.keys[i] : nullptr;
    if (id == velmo_params::split.id)
        return &dot_split;
    if (id == velmo_params::hq.id)
        return &dot_hq;
    return nullptr;
}
} // namespace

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

// Every digit of a read-out place lands inside that place's 8 (all segments lit), so a
// digit never lights outside its window; the places run left to right on one line.
TEST (SpriteTables, ReadoutGlyphsStayInTheirPlaces)
{
    struct Readout
    {
        const char* name;
        const Spr (*places)[blankGlyph + 1];
        int count;
    };
    for (const auto& r : {Readout{"lcd_red", lcd_red, (int) std::size (lcd_red)},
                          Readout{"lcd_gr", lcd_gr, (int) std::size (lcd_gr)},
                          Readout{"lcd_freq", lcd_freq, (int) std::size (lcd_freq)},
                          Readout{"lcd_wet", lcd_wet, (int) std::size (lcd_wet)}})
    {
        float previousCentre = -1.0f;
        const Spr* previousRow = nullptr;
        for (int p = 0; p < r.count; ++p)
        {
            const Spr* row = r.places[p];
            const Spr& eight = row[8];
            const Spr& one = row[1]; // lit in every place that lights at all
            if (one.isBlank())
                continue; // the REDUCTION minus sign is printed
            SCOPED_TRACE (std::string (r.name) + " place " + std::to_string (p));
            for (int g = 0; g < blankGlyph; ++g)
                if (!eight.isBlank() && !row[g].isBlank())
                {
                    EXPECT_TRUE (placedInside (row[g], eight)) << "glyph " << g;
                }

            EXPECT_GT (centreX (one), previousCentre);
            if (previousRow != nullptr)
            {
                EXPECT_NEAR (centreY (one), centreY (previousRow[1]), 1.0f);
            }
            previousCentre = centreX (one);
            previousRow = row;
        }
    }

    // The REDUCTION read-out's decimal point sits between its two lit places.
    EXPECT_GT (centreX (lcd_red_dp), centreX (lcd_red[1][8]));
    EXPECT_LT (centreX (lcd_red_dp), centreX (lcd_red[2][8]));
}

// The keys of a row share their top and height; the fader cap sits inside its light; the two
// power lever pictures are the same size at the same height.
TEST (SpriteTables, RowsAndPairsAreAligned)
{
    for (const auto& row : velmo_ui_test::choiceKeyRows)
        for (int i = 1; i < row.count; ++i)
        {
            SCOPED_TRACE (std::string (row.paramID) + " " + std::to_string (i));
            EXPECT_EQ (row.keys[i].destY, row.keys[0].destY);
            EXPECT_EQ (row.keys[i].height, row.keys[0].height);
            EXPECT_GT (centreX (row.keys[i]), centreX (row.keys[i - 1]));
            EXPECT_FLOAT_EQ (row.caps[i].y, row.caps[0].y);
            EXPECT_FLOAT_EQ (row.caps[i].height, row.caps[0].height);
        }

    EXPECT_TRUE (placedInside (cap, cap_light));
    EXPECT_EQ (switch_on.width, switch_bypass.width);
    EXPECT_EQ (switch_on.height, switch_bypass.height);
    EXPECT_EQ (switch_on.destY, switch_bypass.destY);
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
// spaced on a circle around their knob and within its grab radius, so a press on an LED takes
// the knob; the GR segments run down one per dB.
TEST (SpriteTables, RingsAndMeterFollowTheirGeometry)
{
    struct Ring
    {
        const Spr* leds;
        int count;
        const Spr& glow;
        const Knob& knob;
        float radius, stepDegrees;
    };
    for (const auto& r : {Ring{led_freq, (int) std::size (led_freq), glow_freq, freqKnob, 90.0f, 9.1f},
                          Ring{led_wet, (int) std::size (led_wet), glow_wet, wetKnob, 55.0f, 13.9f}})
    {
        EXPECT_NEAR (centreX (r.glow), r.knob.centreX, 1.0f);
        EXPECT_NEAR (centreY (r.glow), r.knob.centreY, 1.0f);

        float previous = 0.0f;
        for (int i = 0; i < r.count; ++i)
        {
            const float dx = centreX (r.leds[i]) - r.knob.centreX, dy = centreY (r.leds[i]) - r.knob.centreY;
            EXPECT_NEAR (std::hypot (dx, dy), r.radius, 3.0f) << i; // the rings are not perfect circles
            EXPECT_LT (std::hypot (dx, dy), r.knob.grabRadius) << i;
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

    for (int i = 1; i < (int) std::size (gr); ++i)
    {
        EXPECT_NEAR (centreY (gr[i]) - centreY (gr[i - 1]), 9.6f, 0.5f) << i;
        EXPECT_NEAR (centreX (gr[i]), centreX (gr[0]), 1.0f) << i;
    }
}

// Every key cap is a real rectangle on the panel, and no two caps share a point, so no key
// can take another's clicks. Left and top edges are inside, right and bottom edges are not.
TEST (HitTables, CapsLieOnThePanelAndNeverOverlap)
{
    std::vector<std::pair<std::string, HitRect>> caps;
    for (const auto& group : keyGroups)
        for (int i = 0; i < group.count; ++i)
            caps.push_back ({std::string (group.paramID) + "[" + std::to_string (i) + "]", group.rects[i]});

    for (size_t i = 0; i < caps.size(); ++i)
    {
        const auto& [name, k] = caps[i];
        SCOPED_TRACE (name);
        EXPECT_GT (k.width, 0.0f);
        EXPECT_GT (k.height, 0.0f);
        EXPECT_GE (k.x, 0.0f);
        EXPECT_GE (k.y, 0.0f);
        EXPECT_LE (k.x + k.width, (float) panelWidth);
        EXPECT_LE (k.y + k.height, (float) panelHeight);
        for (size_t j = i + 1; j < caps.size(); ++j)
            EXPECT_FALSE (overlap (k, caps[j].second)) << "with " << caps[j].first;
    }

    const auto& k = hit_hq[0];
    EXPECT_TRUE (k.contains (k.x, k.y));
    EXPECT_FALSE (k.contains (k.x + k.width, k.y + 1.0f));
    EXPECT_FALSE (k.contains (k.x + 1.0f, k.y + k.height));
    EXPECT_FALSE (k.contains (std::nextafter (k.x, 0.0f), k.y + 1.0f));
}

// Each key group sets a parameter that exists, no two groups set the same one, a choice has
// one key per choice (the key's index is the choice) and a toggle one key. The caps of a
// group sit under that parameter's own lit pictures, so a group cannot point at another
// row's caps.
TEST (HitTables, KeyGroupsMatchTheirParameters)
{
    std::set<std::string> ids;
    for (const auto& group : keyGroups)
    {
        SCOPED_TRACE (group.paramID);
        EXPECT_TRUE (ids.insert (group.paramID).second);
        const auto* param = parameterWithId (group.paramID);
        ASSERT_NE (param, nullptr);
        ASSERT_NE (param->kind, velmo_params::Kind::number);
        EXPECT_EQ (group.count, param->kind == velmo_params::Kind::choice ? param->numChoices : 1);

        for (int i = 0; i < group.count; ++i)
        {
            const auto& cap = group.rects[i];
            const Spr* lit = litPictureOf (group.paramID, i);
            ASSERT_NE (lit, nullptr);
            EXPECT_TRUE (cap.contains (centreX (*lit), centreY (*lit))) << i;
        }
    }
}

// Each lit key sprite is larger than its key cap (it carries the glow) and surrounds it; keys
// within a row run left to right; the indicator dots sit on their keys.
TEST (HitTables, KeyCapsLieInsideTheirLitSprites)
{
    for (const auto& row : velmo_ui_test::choiceKeyRows)
    {
        for (int i = 0; i < row.count; ++i)
        {
            const auto& h = row.caps[i];
            const auto& s = row.keys[i];
            EXPECT_LT ((float) s.destX, h.x * 3.0f) << i;
            EXPECT_LT ((float) s.destY, h.y * 3.0f) << i;
            EXPECT_GT ((float) (s.destX + s.width), (h.x + h.width) * 3.0f) << i;
            EXPECT_GT ((float) (s.destY + s.height), (h.y + h.height) * 3.0f) << i;
            if (i > 0)
            {
                EXPECT_GE (h.x, row.caps[i - 1].x + row.caps[i - 1].width) << i;
            }
        }
    }
    EXPECT_TRUE (hit_split[0].contains (centreX (dot_split), centreY (dot_split)));
    EXPECT_TRUE (hit_hq[0].contains (centreX (dot_hq), centreY (dot_hq)));
}
