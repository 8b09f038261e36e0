#pragma once

// Geometry of the front panel artwork, shared by the panel component and the artwork
// generator (tools/artgen), so the pictures and the code that draws them cannot drift apart.
//
// Two coordinate systems:
//  - panel units: the logical panel is 832 x 536; hit rectangles are in panel units;
//  - artwork pixels: the background is drawn at 3 pixels per panel unit (2496 x 1608);
//    sprite records are in artwork pixels, both in the atlas and on the background.
//
// Plain C++ on purpose: no JUCE here.

#include "ParameterIds.h"

#include <cstdint>
#include <iterator>

namespace velmo_ui
{
inline constexpr int panelWidth = 832;
inline constexpr int panelHeight = 536;
inline constexpr int artScale = 3;
inline constexpr int bgWidth = panelWidth * artScale; // 2496
inline constexpr int bgHeight = panelHeight * artScale; // 1608
inline constexpr int atlasWidth = 3072;
inline constexpr int atlasHeight = 1020;

// One sprite: its rectangle in the atlas and the top-left corner of its place on the
// background, all in artwork pixels. All fields zero (any width below 1) is the blank
// sprite, which draws nothing.
struct Spr
{
    int16_t atlasX, atlasY, width, height, destX, destY;

    constexpr bool isBlank() const noexcept { return width < 1; }
};

inline constexpr Spr blank{};

// A clickable key cap in panel units; inside means x <= px < x + width and
// y <= py < y + height. Same layout as juce::Rectangle<float>.
struct HitRect
{
    float x, y, width, height;

    constexpr bool contains (float px, float py) const noexcept
    {
        return x <= px && px < x + width && y <= py && py < y + height;
    }
};

// A row of keys that sets one parameter; the index of a rectangle is the choice index.
struct KeyGroup
{
    const HitRect* rects;
    int count;
    const char* paramID;
};

// Single sprites.
inline constexpr Spr lcd_red_dp{2330, 934, 48, 48, 412, 1167};
inline constexpr Spr glow_freq{1, 1, 619, 618, 964, 433};
inline constexpr Spr glow_wet{621, 1, 408, 408, 1890, 383};
inline constexpr Spr dot_split{2883, 934, 33, 34, 1599, 1393};
inline constexpr Spr dot_hq{2917, 934, 33, 34, 2179, 1392};
inline constexpr Spr switch_on{2548, 842, 72, 64, 2227, 158};
inline constexpr Spr switch_bypass{2621, 842, 72, 64, 2179, 158};
inline constexpr Spr cap_light{1030, 1, 254, 203, 277, 897};
inline constexpr Spr cap{1285, 1, 169, 114, 306, 971};

// Lit keys, indexed by the choice index of their parameter.
inline constexpr Spr key_listenMode[velmo_params::listenMode.numChoices]{
    {994, 620, 180, 109, 1844, 985},
    {1175, 620, 171, 109, 2008, 985},
    {810, 620, 183, 109, 2162, 985},
};
inline constexpr Spr key_listenType[velmo_params::listenType.numChoices]{
    {464, 620, 259, 111, 1843, 1110},
    {196, 620, 267, 111, 2077, 1110},
};
inline constexpr Spr key_response[velmo_params::response.numChoices]{
    {1455, 1, 150, 113, 150, 1362},
    {2019, 1, 131, 113, 267, 1362},
    {1606, 1, 139, 113, 381, 1362},
};
inline constexpr Spr key_speed[velmo_params::speed.numChoices]{
    {1884, 1, 134, 113, 745, 1361},
    {2151, 1, 130, 113, 862, 1361},
    {2282, 1, 130, 113, 975, 1361},
    {2413, 1, 127, 113, 1088, 1361},
    {1746, 1, 137, 113, 1197, 1361},
};

// FREQUENCY ring LEDs: index 0 at the lower left, clockwise over the top (15) to the lower right (30).
inline constexpr Spr led_freq[31]{
    {2694, 842, 51, 51, 1061, 913}, {2746, 842, 51, 51, 1032, 880}, {2798, 842, 51, 51, 1010, 843},
    {2850, 842, 51, 51, 993, 805},  {2902, 842, 51, 51, 983, 764},  {2954, 842, 51, 51, 979, 721},
    {3006, 842, 51, 51, 982, 678},  {1, 934, 51, 51, 992, 637},     {53, 934, 51, 51, 1009, 596},
    {105, 934, 51, 51, 1031, 559},  {157, 934, 51, 51, 1058, 526},  {209, 934, 51, 51, 1090, 498},
    {261, 934, 51, 51, 1126, 475},  {313, 934, 51, 51, 1166, 458},  {365, 934, 51, 51, 1207, 448},
    {417, 934, 51, 51, 1250, 445},  {469, 934, 51, 51, 1292, 448},  {521, 934, 51, 51, 1333, 459},
    {1509, 934, 50, 51, 1372, 476}, {1560, 934, 50, 51, 1408, 498}, {573, 934, 51, 51, 1440, 527},
    {1611, 934, 50, 51, 1467, 559}, {1968, 934, 51, 50, 1488, 597}, {1662, 934, 50, 51, 1504, 636},
    {2020, 934, 51, 50, 1514, 678}, {625, 934, 51, 51, 1518, 720},  {677, 934, 51, 51, 1514, 763},
    {2072, 934, 51, 50, 1504, 805}, {729, 934, 51, 51, 1488, 843},  {781, 934, 51, 51, 1464, 879},
    {833, 934, 51, 51, 1436, 911},
};

// DRY / WET ring LEDs: index 0 at the lower left, clockwise over the top (10) to the lower right (20).
inline constexpr Spr led_wet[21]{
    {2228, 934, 50, 50, 1960, 687}, {1713, 934, 50, 51, 1933, 656}, {885, 934, 51, 51, 1914, 620},
    {937, 934, 51, 51, 1905, 582},  {1764, 934, 50, 51, 1906, 542}, {989, 934, 51, 51, 1915, 502},
    {1041, 934, 51, 51, 1934, 467}, {2124, 934, 51, 50, 1960, 438}, {1093, 934, 51, 51, 1992, 416},
    {2279, 934, 50, 50, 2029, 402}, {1145, 934, 51, 51, 2067, 396}, {1197, 934, 51, 51, 2104, 402},
    {1815, 934, 50, 51, 2141, 417}, {1866, 934, 50, 51, 2173, 441}, {1249, 934, 51, 51, 2198, 471},
    {1301, 934, 51, 51, 2215, 505}, {1917, 934, 50, 51, 2224, 542}, {1353, 934, 51, 51, 2229, 580},
    {1405, 934, 51, 51, 2222, 620}, {1457, 934, 51, 51, 2203, 655}, {2176, 934, 51, 50, 2177, 687},
};

// GR meter segments, one per dB: index 0 at the top (0 dB) to 19 at the bottom (-20 dB).
inline constexpr Spr gr[20]{
    {2999, 934, 45, 33, 135, 460}, {47, 986, 44, 33, 136, 488},    {227, 986, 43, 33, 137, 517},
    {2427, 934, 46, 34, 136, 545}, {2613, 934, 44, 34, 136, 574},  {271, 986, 43, 33, 137, 603},
    {92, 986, 44, 33, 136, 632},   {137, 986, 44, 33, 136, 661},   {2658, 934, 44, 34, 136, 689},
    {2703, 934, 44, 34, 136, 718}, {2748, 934, 44, 34, 136, 746},  {2793, 934, 44, 34, 137, 775},
    {2838, 934, 44, 34, 136, 804}, {1, 986, 45, 33, 136, 833},     {2521, 934, 45, 34, 136, 861},
    {182, 986, 44, 33, 137, 890},  {2567, 934, 45, 34, 136, 918},  {2474, 934, 46, 34, 136, 947},
    {2379, 934, 47, 34, 135, 975}, {2951, 934, 47, 33, 134, 1005},
};

// Seven-segment read-outs, [position from the left][glyph]: glyph 0 ... 9 is that digit lit
// at that place, glyph 10 is blank everywhere.
inline constexpr int blankGlyph = 10;

// REDUCTION read-out: position 0 never lights (its minus sign is printed on the background); the decimal point between
// positions 1 and 2 is lcd_red_dp.
inline constexpr Spr lcd_red[3][11]{
    {
        blank,
        blank,
        blank,
        blank,
        blank,
        blank,
        blank,
        blank,
        blank,
        blank,
        blank,
    },
    {
        {2541, 1, 99, 112, 359, 1106},
        {1564, 733, 70, 104, 388, 1113},
        {2840, 1, 97, 112, 361, 1106},
        {2938, 1, 97, 112, 361, 1106},
        {1369, 733, 97, 104, 361, 1113},
        {99, 620, 96, 112, 361, 1106},
        {2741, 1, 98, 112, 359, 1106},
        {724, 620, 85, 111, 373, 1106},
        {2641, 1, 99, 112, 359, 1106},
        {1, 620, 97, 112, 361, 1106},
        blank,
    },
    {
        {613, 733, 96, 106, 419, 1111},
        {1635, 733, 70, 104, 445, 1113},
        {710, 733, 96, 106, 419, 1111},
        {1193, 733, 89, 106, 426, 1111},
        {1467, 733, 96, 104, 419, 1113},
        {1001, 733, 95, 106, 419, 1111},
        {1097, 733, 95, 106, 419, 1111},
        {1283, 733, 85, 106, 430, 1111},
        {807, 733, 96, 106, 419, 1111},
        {904, 733, 96, 106, 419, 1111},
        blank,
    },
};

// GR read-out: the decimal point between positions 1 and 2 is printed lit on the background.
inline constexpr Spr lcd_gr[3][11]{
    {
        {1179, 842, 61, 83, 97, 1125},
        {2403, 842, 49, 74, 109, 1129},
        {1241, 842, 61, 83, 97, 1125},
        {1613, 842, 60, 83, 98, 1125},
        {2286, 842, 61, 74, 97, 1129},
        {1303, 842, 61, 83, 97, 1125},
        {1365, 842, 61, 83, 97, 1125},
        {2054, 842, 58, 78, 100, 1125},
        {1427, 842, 61, 83, 97, 1125},
        {1489, 842, 61, 83, 97, 1125},
        blank,
    },
    {
        {777, 842, 66, 83, 132, 1125},
        {2453, 842, 49, 74, 149, 1129},
        {844, 842, 66, 83, 132, 1125},
        {1551, 842, 61, 83, 137, 1125},
        {2219, 842, 66, 74, 132, 1129},
        {911, 842, 66, 83, 132, 1125},
        {978, 842, 66, 83, 132, 1125},
        {2113, 842, 58, 78, 140, 1125},
        {1045, 842, 66, 83, 132, 1125},
        {1112, 842, 66, 83, 132, 1125},
        blank,
    },
    {
        {1674, 842, 54, 83, 172, 1125},
        {2503, 842, 44, 74, 182, 1129},
        {1729, 842, 54, 83, 172, 1125},
        {2004, 842, 49, 83, 177, 1125},
        {2348, 842, 54, 74, 172, 1129},
        {1784, 842, 54, 83, 172, 1125},
        {1839, 842, 54, 83, 172, 1125},
        {2172, 842, 46, 78, 180, 1125},
        {1894, 842, 54, 83, 172, 1125},
        {1949, 842, 54, 83, 172, 1125},
        blank,
    },
};

// kHz read-out: position 0 holds only the leading 1; the decimal point after position 1 and the kHz legend are printed
// lit.
inline constexpr Spr lcd_freq[4][11]{
    {
        blank,
        {2218, 733, 69, 102, 1109, 1112},
        blank,
        blank,
        blank,
        blank,
        blank,
        blank,
        blank,
        blank,
        blank,
    },
    {
        {1832, 620, 95, 108, 1140, 1108},
        {2148, 733, 69, 103, 1166, 1112},
        {1928, 620, 95, 108, 1140, 1108},
        {273, 733, 86, 108, 1149, 1108},
        {1899, 733, 94, 103, 1141, 1112},
        {2888, 620, 94, 108, 1141, 1108},
        {2024, 620, 95, 108, 1140, 1108},
        {445, 733, 83, 107, 1152, 1108},
        {2120, 620, 95, 108, 1140, 1108},
        {1, 733, 94, 108, 1141, 1108},
        blank,
    },
    {
        {2216, 620, 95, 108, 1197, 1108},
        {1994, 733, 82, 103, 1210, 1112},
        {2312, 620, 95, 108, 1197, 1108},
        {96, 733, 88, 108, 1204, 1108},
        {1803, 733, 95, 103, 1197, 1112},
        {2408, 620, 95, 108, 1197, 1108},
        {2504, 620, 95, 108, 1197, 1108},
        {529, 733, 83, 107, 1209, 1108},
        {2600, 620, 95, 108, 1197, 1108},
        {2696, 620, 95, 108, 1197, 1108},
        blank,
    },
    {
        {1347, 620, 96, 108, 1254, 1108},
        {2077, 733, 70, 103, 1280, 1112},
        {2792, 620, 95, 108, 1254, 1108},
        {185, 733, 87, 108, 1263, 1108},
        {1706, 733, 96, 103, 1254, 1112},
        {1444, 620, 96, 108, 1254, 1108},
        {1541, 620, 96, 108, 1254, 1108},
        {360, 733, 84, 107, 1266, 1108},
        {1638, 620, 96, 108, 1254, 1108},
        {1735, 620, 96, 108, 1254, 1108},
        blank,
    },
};

// DRY / WET read-out: position 0 holds only the leading 1 of 10.0; the decimal point after position 1 is printed lit.
inline constexpr Spr lcd_wet[3][11]{
    {
        blank,
        {663, 842, 56, 84, 2037, 807},
        blank,
        blank,
        blank,
        blank,
        blank,
        blank,
        blank,
        blank,
        blank,
    },
    {
        {2288, 733, 77, 92, 2060, 802},
        {720, 842, 56, 84, 2081, 807},
        {2366, 733, 77, 92, 2060, 802},
        {2754, 733, 71, 92, 2066, 802},
        {443, 842, 77, 84, 2060, 807},
        {2600, 733, 76, 92, 2060, 802},
        {2677, 733, 76, 92, 2060, 802},
        {305, 842, 68, 89, 2069, 802},
        {2444, 733, 77, 92, 2060, 802},
        {2522, 733, 77, 92, 2060, 802},
        blank,
    },
    {
        {2826, 733, 77, 91, 2103, 803},
        {598, 842, 64, 84, 2116, 807},
        {2904, 733, 77, 91, 2103, 803},
        {233, 842, 71, 91, 2109, 803},
        {521, 842, 76, 84, 2104, 807},
        {79, 842, 76, 91, 2104, 803},
        {2982, 733, 77, 91, 2103, 803},
        {374, 842, 68, 88, 2112, 803},
        {1, 842, 77, 91, 2103, 803},
        {156, 842, 76, 91, 2104, 803},
        blank,
    },
};

// Key caps, panel units, indexed like the key sprites.
inline constexpr HitRect hit_listenMode[std::size (key_listenMode)]{
    {618.2f, 332.0f, 53.0f, 29.0f},
    {672.8f, 332.0f, 49.8f, 29.0f},
    {724.2f, 332.0f, 53.6f, 29.0f},
};
inline constexpr HitRect hit_listenType[std::size (key_listenType)]{
    {617.8f, 373.6f, 79.2f, 29.8f},
    {698.6f, 373.6f, 79.2f, 29.8f},
};
inline constexpr HitRect hit_response[std::size (key_response)]{
    {53.4f, 457.6f, 37.6f, 30.4f},
    {92.6f, 457.6f, 36.4f, 30.4f},
    {130.6f, 457.6f, 39.2f, 30.4f},
};
inline constexpr HitRect hit_speed[std::size (key_speed)]{
    {252.0f, 457.4f, 37.4f, 30.4f},
    {291.0f, 457.4f, 36.0f, 30.4f},
    {328.6f, 457.4f, 36.0f, 30.4f},
    {366.2f, 457.4f, 35.0f, 30.4f},
    {402.8f, 457.4f, 38.4f, 30.4f},
};
inline constexpr HitRect hit_split[1]{
    {519.6f, 457.0f, 79.4f, 29.6f},
};
inline constexpr HitRect hit_hq[1]{
    {712.6f, 456.2f, 73.8f, 29.6f},
};

// The knobs in panel units: the centre the LED ring and glow sit around, and the radius within
// which a press takes the knob.
struct Knob
{
    float centreX, centreY, grabRadius;
};
inline constexpr Knob freqKnob{424.48f, 247.24f, 96.0f};
inline constexpr Knob wetKnob{697.82f, 195.6f, 60.8f};

// How far the fader cap moves over the full REDUCTION range, in panel units (upwards).
inline constexpr float faderTravel = -190.4f;

// Key groups in the order the pointer code tests them.
inline constexpr KeyGroup keyGroups[]{
    {hit_listenMode, (int) std::size (hit_listenMode), velmo_params::listenMode.id},
    {hit_listenType, (int) std::size (hit_listenType), velmo_params::listenType.id},
    {hit_response, (int) std::size (hit_response), velmo_params::response.id},
    {hit_speed, (int) std::size (hit_speed), velmo_params::speed.id},
    {hit_split, (int) std::size (hit_split), velmo_params::split.id},
    {hit_hq, (int) std::size (hit_hq), velmo_params::hq.id},
};

// Calls fn (name, position, index, sprite) for every non-blank sprite of every table.
// position is the read-out place for the seven-segment tables and 0 elsewhere; index is the
// glyph, LED, segment or key index (0 for single sprites).
template <typename Fn>
constexpr void forEachSprite (Fn&& fn)
{
    const auto one = [&fn] (const char* name, int position, int index, const Spr& s)
    {
        if (!s.isBlank())
            fn (name, position, index, s);
    };

    const auto row = [&one] (const char* name, const auto& table)
    {
        for (int i = 0; i < (int) std::size (table); ++i)
            one (name, 0, i, table[i]);
    };
    const auto readout = [&one] (const char* name, const auto& table)
    {
        for (int p = 0; p < (int) std::size (table); ++p)
            for (int g = 0; g < (int) std::size (table[p]); ++g)
                one (name, p, g, table[p][g]);
    };

    one ("lcd_red_dp", 0, 0, lcd_red_dp);
    one ("glow_freq", 0, 0, glow_freq);
    one ("glow_wet", 0, 0, glow_wet);
    one ("dot_split", 0, 0, dot_split);
    one ("dot_hq", 0, 0, dot_hq);
    one ("switch_on", 0, 0, switch_on);
    one ("switch_bypass", 0, 0, switch_bypass);
    one ("cap_light", 0, 0, cap_light);
    one ("cap", 0, 0, cap);
    row ("key_listenMode", key_listenMode);
    row ("key_listenType", key_listenType);
    row ("key_response", key_response);
    row ("key_speed", key_speed);
    row ("led_freq", led_freq);
    row ("led_wet", led_wet);
    row ("gr", gr);
    readout ("lcd_red", lcd_red);
    readout ("lcd_gr", lcd_gr);
    readout ("lcd_freq", lcd_freq);
    readout ("lcd_wet", lcd_wet);
}

constexpr int countSprites()
{
    int n = 0;
    forEachSprite ([&n] (const char*, int, int, const Spr&) { ++n; });
    return n;
}

inline constexpr int spriteCount = countSprites(); // non-blank sprites over all tables
} // namespace velmo_ui
