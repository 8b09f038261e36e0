/*
 * Renders the panel artwork in software: a full background image and an atlas that holds every
 * sprite's lit picture. renderArtwork loads two fonts and paints the background through
 * Panel::background. For each sprite from forEachSprite it paints into a canvas spanning the
 * sprite's destination, so all painting code works in background pixels (three per panel unit),
 * checks how much alpha reaches the canvas border, fades the edges and copies the rows into the
 * sprite's atlas rectangle. Painters composite signed-distance shapes, rasterised paths, blurred
 * coverage planes and hash noise; the read-out Layout is derived once from the sprite tables.
 * Missing fonts and sprites that reach their border are collected as text in the result's problems
 * list rather than stopping the render.
 */
#include "Artwork.h"

#include "Canvas.h"
#include "SpriteTables.h"

#include <array>
#include <cmath>

namespace velmo_art
{
namespace
{
    using namespace velmo_ui;
    using RectF = juce::Rectangle<float>;
    using RectI = juce::Rectangle<int>;

    constexpr float pi = 3.14159265358979f;

    // The one blue of everything lit.
    const Rgba glowBlue{0.16f, 0.47f, 1.0f, 1.0f};
    // Lit shapes run from litCore at their pale centre to litBlue toward their edges; glowBlue is
    // the colour composited as halo light around them.
    const Rgba litBlue{0.42f, 0.74f, 1.0f, 1.0f};
    const Rgba litCore{0.86f, 0.95f, 1.0f, 1.0f};
    const Rgba legendInk{0.86f, 0.87f, 0.88f, 1.0f};
    // Colour of read-out segments and meter bars that are off; it is painted into the background,
    // so a lit sprite drawn over it reads as the same segment turned on.
    const Rgba unlitSegment{0.105f, 0.12f, 0.15f, 1.0f};

    // One type scale for every printed legend (cap heights in panel units), the smallest still
    // readable at zoom 0.7 (3.8 pixels).
    constexpr float typeTitle = 9.5f; // DE-ESSER
    constexpr float typeSection = 7.0f; // FREQUENCY, LISTEN, SPEED, POWER ...
    constexpr float typeKey = 6.0f; // the legends on the keys
    constexpr float typeSmall = 5.4f; // scales, ranges, units, switch positions

    // Light falls from the upper left, mostly from above.
    const float lightX = -0.42f, lightY = -0.91f;

    // A sprite's rectangle on the background in pixels; renderArtwork gives each sprite a canvas
    // of exactly this area.
    RectI destArea (const Spr& s) { return {s.destX, s.destY, s.width, s.height}; }
    // Centre of a sprite's destination in background pixels, the reference point for LEDs, dots,
    // levers and meter bars.
    juce::Point<float> centrePx (const Spr& s)
    {
        return {(float) s.destX + (float) s.width * 0.5f, (float) s.destY + (float) s.height * 0.5f};
    }
    // Panel units to background pixels, three pixels per unit: a key 10 units wide is 30 pixels
    // wide.
    RectF px (RectF units) { return units * 3.0f; }

    // Signed distance from (x, y) to a rounded rectangle: negative inside, zero on the edge,
    // positive outside. At the centre of a 20 by 10 box with radius 2, qx = -8 and qy = -3, so the
    // result is -3 - 2 = -5, five pixels from the nearer long edge.
    float sdRoundRect (float x, float y, RectF r, float radius)
    {
        const float qx = std::abs (x - r.getCentreX()) - (r.getWidth() * 0.5f - radius);
        const float qy = std::abs (y - r.getCentreY()) - (r.getHeight() * 0.5f - radius);
        const float ox = std::max (qx, 0.0f), oy = std::max (qy, 0.0f);
        return std::sqrt (ox * ox + oy * oy) + std::min (std::max (qx, qy), 0.0f) - radius;
    }

    // Antialiased edge one pixel wide: a distance of -0.5 or less gives full coverage, 0 gives
    // half and 0.5 or more gives none.
    float coverage (float signedDistance) { return clamp01 (0.5f - signedDistance); }

    // Light on the rounded edge of a raised rounded rectangle: +1 where the edge faces the
    // light, -1 where it faces away, fading to 0 at widthPx inside the edge.
    float bevel (float x, float y, RectF r, float radius, float widthPx)
    {
        const float d = sdRoundRect (x, y, r, radius);
        // Central differences over two pixels approximate the outward normal; only its direction
        // matters, because it is divided by len, and the tiny term keeps len above zero where both
        // differences vanish.
        const float nx = sdRoundRect (x + 1.0f, y, r, radius) - sdRoundRect (x - 1.0f, y, r, radius);
        const float ny = sdRoundRect (x, y + 1.0f, r, radius) - sdRoundRect (x, y - 1.0f, r, radius);
        const float len = std::sqrt (nx * nx + ny * ny) + 1.0e-6f;
        // The dot product with the light direction sets the sign, so edges whose outward normal
        // points up and left come out positive.
        return smooth (widthPx, 0.0f, -d) * (nx * lightX + ny * lightY) / len;
    }

    //==============================================================================
    struct Fonts
    {
        juce::Typeface::Ptr bold, condBold;
    };

    // When the file cannot be read, the problem is recorded and a null face returned; textPath
    // then yields empty paths, so legends in that face are left out and the render still finishes.
    juce::Typeface::Ptr loadFace (const char* file, std::vector<std::string>& problems)
    {
        juce::MemoryBlock data;
        if (!juce::File (VELMO_FONT_DIR).getChildFile (file).loadFileAsData (data))
        {
            problems.push_back (std::string ("missing font ") + file);
            return nullptr;
        }
        return juce::Typeface::createSystemTypefaceFor (data.getData(), data.getSize());
    }

    // A line of text as a path in panel units. capHeight in panel units; tracking in
    // fractions of the font height.
    juce::Path textPath (juce::Typeface::Ptr face,
                         float capHeight,
                         const juce::String& text,
                         float x,
                         float baseline,
                         juce::Justification just,
                         float tracking = 0.0f)
    {
        juce::Path p;
        // An empty path here makes print skip the legend.
        if (face == nullptr)
            return p;
        juce::Font f (face);
        // The font height is capHeight divided by a fixed ratio, and the extra kerning spreads
        // letters by tracking times that height.
        f = f.withHeight (capHeight / 0.626f);
        f.setExtraKerningFactor (tracking);
        juce::GlyphArrangement ga;
        // The line is laid out at the origin first so its width can be measured before the
        // justification chooses the shift.
        ga.addLineOfText (f, text, 0.0f, 0.0f);
        const float w = ga.getBoundingBox (0, -1, true).getRight();
        // Left alignment is the default; centred shifts left by half the width and right by all of
        // it, so text 30 units wide centred on x = 100 starts at 85.
        float dx = x;
        if (just.testFlags (juce::Justification::horizontallyCentred))
            dx = x - w * 0.5f;
        else if (just.testFlags (juce::Justification::right))
            dx = x - w;
        // Moves every glyph by the chosen offset and puts the baseline at baseline.
        ga.moveRangeOfGlyphs (0, -1, dx, baseline);
        ga.createPath (p);
        return p;
    }

    // Paints a path in panel units with a flat colour (printed legend).
    void print (Canvas& c, const juce::Path& p, Rgba ink, float strength = 1.0f)
    {
        if (p.isEmpty())
            return;
        // Two pixels of margin around the path's pixel bounds, cut to the canvas; on a small
        // sprite canvas most background legends fall outside and are skipped here.
        const auto area = pixelArea (p.getBounds(), 2).getIntersection (c.area);
        if (area.isEmpty())
            return;
        c.fill (rasterise (p, area), ink, strength);
    }

    // Soft shadow of a shape (coverage plane) moved by (dx, dy) pixels.
    void dropShadow (Canvas& c, const Plane& shape, int dx, int dy, float sigma, float opacity)
    {
        // The plane is grown by three sigma plus two pixels so the blur has room to spread instead
        // of being cut at the shape's bounds.
        auto s = grown (shape, (int) std::ceil (sigma * 3.0f) + 2);
        blur (s, sigma);
        // The blurred plane is read back at (x - dx, y - dy) over its area moved by (dx, dy), so
        // the shadow lands offset from the shape.
        c.forEach (s.area.translated (dx, dy),
                   [&] (int x, int y) { c.over (x, y, grey (0.0f), s.at (x - dx, y - dy) * opacity); });
    }

    // Light of the given colour around and over a shape: a tight and a wide Gaussian.
    void glow (Canvas& c, const Plane& shape, float tight, float wide, float tightSigma, float wideSigma)
    {
        // a takes the tight blur and b the wide one; both are grown for the wide blur, so they
        // share one area and can be read at the same pixels.
        auto a = grown (shape, (int) std::ceil (wideSigma * 3.0f) + 2);
        auto b = a;
        blur (a, tightSigma);
        blur (b, wideSigma);
        c.forEach (a.area,
                   [&] (int x, int y)
                   {
                       // 1 - exp(-sum) adds the two blurs but never reaches full opacity: with
                       // both planes at 1 and strengths 2.2 and 1.1, k = 1 - exp(-3.3), about
                       // 0.96.
                       const float k = 1.0f - std::exp (-(tight * a.at (x, y) + wide * b.at (x, y)));
                       c.over (x, y, glowBlue, k);
                   });
    }

    // Recess: a dark fill with a shadow along its upper inner edge and a lit lower lip.
    void recess (Canvas& c, const juce::Path& shapeUnits, Rgba floor, float depthPx)
    {
        // A margin of three times depthPx plus four pixels leaves room for the shadow's blur and
        // the lip below the opening.
        const auto area = pixelArea (shapeUnits.getBounds(), (int) (depthPx * 3.0f) + 4).getIntersection (c.area);
        const auto m = rasterise (shapeUnits, area);
        // Lit lower lip just outside the opening.
        c.forEach (area,
                   [&] (int x, int y)
                   {
                       // Where the pixel two rows above is inside the opening and this one is not,
                       // the difference is positive, which marks a band just below the lower edge;
                       // half of it lightens that band.
                       const float lip = clamp01 (m.at (x, y - 2) - m.at (x, y)) * 0.5f;
                       if (lip > 0.0f)
                           c.light (x, y, grey (1.0f), lip * 0.22f);
                   });
        // The floor is filled after the lip, and the lip lies outside the opening, so the fill
        // does not cover it.
        c.fill (m, floor);
        Plane outside (area);
        // The inverse of the opening, blurred, is the surrounding surface bleeding into it.
        for (size_t i = 0; i < outside.v.size(); ++i)
            outside.v[i] = 1.0f - m.v[i];
        blur (outside, depthPx * 0.8f);
        // With a depth of 4 pixels the blur is 3.2 pixels and the shadow is sampled 2 rows higher.
        const int dy = (int) std::lround (depthPx * 0.6f);
        c.forEach (area,
                   [&] (int x, int y)
                   {
                       // Sampling the blurred outside dy rows higher and multiplying by the mask
                       // darkens only inside the opening, most strongly under its upper edge.
                       const float s = outside.at (x, y - dy) * m.at (x, y);
                       if (s > 0.0f)
                           c.over (x, y, grey (0.0f), s * 0.85f);
                   });
    }

    //==============================================================================
    // Seven-segment geometry. A digit is drawn in an upright box (0 ... w, 0 ... h) and
    // slanted so its top leans right; segments a ... g as usual.
    constexpr float slant = 0.1f;
    // One segment mask per digit, indexed by the digit; its bits are the ones segments() tests.
    constexpr std::array<int, 10> digitSegments{0x3f, 0x06, 0x5b, 0x4f, 0x66, 0x6d, 0x7d, 0x07, 0x7f, 0x6f};

    // One digit place of a read-out in pixels; windowOf skips cells whose valid flag is false.
    struct Cell
    {
        float x = 0, y = 0, w = 0, h = 0; // bottom-left corner x, top y, upright size, pixels
        float t = 0; // stroke
        bool valid = false;

        // Upright (u, v) to slanted pixels: the x shift is slant * (h - v), which is zero on the
        // bottom line and slant * h on the top line, so the digit leans right.
        juce::Point<float> map (float u, float v) const { return {x + u + slant * (h - v), y + v}; }
        // Rightmost x of the slanted box, reached at its top right corner.
        float right() const { return x + w + slant * h; }

        juce::Path segments (int mask) const
        {
            juce::Path p;
            // g is the gap left at each segment end so neighbouring segments do not touch, never
            // less than 0.8 pixel; ht is half the stroke.
            const float g = std::max (0.8f, t * 0.1f), ht = t * 0.5f;
            // Adds one closed hexagon, a bar of stroke width from a0 to a1 at cross position c
            // with pointed ends, mapped through the slant.
            const auto hex = [&] (bool horizontal, float c, float a0, float a1)
            {
                std::array<juce::Point<float>, 6> q;
                if (horizontal)
                    q = {
                        {{a0, c}, {a0 + ht, c - ht}, {a1 - ht, c - ht}, {a1, c}, {a1 - ht, c + ht}, {a0 + ht, c + ht}}};
                else
                    q = {
                        {{c, a0}, {c + ht, a0 + ht}, {c + ht, a1 - ht}, {c, a1}, {c - ht, a1 - ht}, {c - ht, a0 + ht}}};
                p.startNewSubPath (map (q[0].x, q[0].y));
                for (size_t i = 1; i < 6; ++i)
                    p.lineTo (map (q[i].x, q[i].y));
                p.closeSubPath();
            };
            // Segment centre lines sit half a stroke inside the box, so the outer edges of the
            // strokes touch the box; mid is the centre line of the middle bar.
            const float l = ht, r = w - ht, top = ht, mid = h * 0.5f, bot = h - ht;
            // Bits 0x01, 0x08 and 0x40 are the top, bottom and middle bars; 0x02 and 0x04 are the
            // upper and lower right; 0x20 and 0x10 are the upper and lower left. A mask of 0x7f
            // sets every tested bit and draws all seven.
            if (mask & 0x01)
                hex (true, top, l + g, r - g);
            if (mask & 0x02)
                hex (false, r, top + g, mid - g);
            if (mask & 0x04)
                hex (false, r, mid + g, bot - g);
            if (mask & 0x08)
                hex (true, bot, l + g, r - g);
            if (mask & 0x10)
                hex (false, l, mid + g, bot - g);
            if (mask & 0x20)
                hex (false, l, top + g, mid - g);
            if (mask & 0x40)
                hex (true, mid, l + g, r - g);
            return p;
        }
    };

    struct Readout
    {
        std::vector<Cell> cells; // one per position (invalid where nothing is ever shown)
        juce::Point<float> point; // decimal point centre, pixels
        float pointSize = 0;
        RectF window; // the glass, panel units
    };

    // Lays out one read-out from its glyph table: each place's 8 glyph, shrunk by ex and ey pixels
    // on each side, gives the digit box.
    template <size_t P>
    Readout layoutReadout (const Spr (&table)[P][11], float ex, float ey)
    {
        Readout r;
        r.cells.resize (P);
        std::vector<int> withEight;
        float bw = 1.0e9f, bh = 1.0e9f, cy = 0;
        for (size_t p = 0; p < P; ++p)
        {
            // A place whose 8 is blank never shows a full digit and gets no cell in this pass.
            if (table[p][8].isBlank())
                continue;
            withEight.push_back ((int) p);
            // Taking the smallest box over all places keeps every digit the same size.
            bw = std::min (bw, (float) table[p][8].width - 2.0f * ex);
            bh = std::min (bh, (float) table[p][8].height - 2.0f * ey);
            cy += centrePx (table[p][8]).y;
        }
        // cy is the mean vertical centre, so all digits share one line.
        cy /= (float) withEight.size();
        // The upright width is cut by the slant's offset so that the slanted cell's full width,
        // right() - x, equals bw: bw = 72 and bh = 120 give w = 72 - 12 = 60.
        const float w = bw - slant * bh;
        const auto first = withEight.front(), last = withEight.back();
        for (int p : withEight)
        {
            float cx = centrePx (table[p][8]).x;
            // Inner places are spaced linearly between the first and the last: with place 0
            // centred at x 100 and place 3 at x 400, place 1 is centred at 200.
            if (p != first && p != last) // inner places: evenly between the outer ones
                cx = centrePx (table[first][8]).x
                     + (centrePx (table[last][8]).x - centrePx (table[first][8]).x) * (float) (p - first)
                           / (float) (last - first);
            // Fields in order: left x, top y, upright width, height, a stroke of a fifth of the
            // width, valid.
            r.cells[(size_t) p] = {cx - bw * 0.5f, cy - bh * 0.5f, w, bh, w * 0.2f, true};
        }
        for (size_t p = 0; p < P; ++p)
        {
            // Only places with a blank 8 but a non-blank 1 are filled here; the rest either have a
            // cell already or never light.
            if (r.cells[p].valid || table[p][1].isBlank())
                continue;
            // A place that only ever shows a leading 1: right-aligned like the others.
            Cell c = r.cells[(size_t) first];
            // Copies the first cell's size and line but moves it so that its slanted right edge, x
            // + bw, sits ex pixels left of the 1 glyph's right edge.
            c.x = (float) (table[p][1].destX + table[p][1].width) - ex - bw;
            r.cells[p] = c;
        }
        return r;
    }

    // Read-out geometry in pixels, except window and khzLegend, which are in panel units.
    struct Layout
    {
        Readout red, gr, freq, wet;
        RectF khzLegend;
    };

    Layout makeLayout()
    {
        Layout l;
        // Each read-out has its own margins, ex and ey pixels, between its 8 glyph and the digit
        // box.
        l.red = layoutReadout (lcd_red, 24.0f, 20.0f);
        l.gr = layoutReadout (lcd_gr, 12.0f, 12.0f);
        l.freq = layoutReadout (lcd_freq, 24.0f, 20.0f);
        l.wet = layoutReadout (lcd_wet, 22.0f, 18.0f);

        // The REDUCTION read-out's sign place sits one pitch left of its first digit.
        {
            // REDUCTION's place 0 has a blank 8 and a blank 1, so layoutReadout left it without a
            // cell. It becomes a copy of cell 1 moved left by the spacing of cells 1 and 2, and is
            // marked valid so that the window covers it and the printed minus sign has a place.
            auto c = l.red.cells[1];
            c.x -= l.red.cells[2].x - l.red.cells[1].x;
            c.valid = true;
            l.red.cells[0] = c;
            // REDUCTION's point takes the centre of its own sprite, lcd_red_dp.
            l.red.point = centrePx (lcd_red_dp);
        }
        for (auto* r : {&l.gr, &l.freq, &l.wet})
        {
            const auto& a = r->cells[1];
            const auto& b = r->cells[2];
            // The other points sit midway between the bottom right of cell 1's upright box and the
            // left of cell 2, raised a little over half a stroke from the bottom.
            r->point = {(a.x + a.w + b.x) * 0.5f, a.y + a.h - a.t * 0.55f};
        }
        // Each point is slightly larger than its read-out's stroke.
        for (auto* r : {&l.red, &l.gr, &l.freq, &l.wet})
            r->pointSize = r->cells[1].t * 1.05f;

        const auto& last = l.freq.cells[3];
        // kHz starts 10 pixels right of the last frequency digit, with its baseline on the digits'
        // bottom, converted to panel units; the rectangle only carries that position.
        l.khzLegend = {(last.right() + 10.0f) / 3.0f, (last.y + last.h) / 3.0f, 0, 0};

        // The glass covers every valid cell's slanted box in panel units, widened on the right by
        // extraRight and then by 5 units across and 4.5 down on every side.
        const auto windowOf = [] (const Readout& r, float extraRight)
        {
            RectF u;
            bool any = false;
            for (const auto& c : r.cells)
            {
                if (!c.valid)
                    continue;
                const RectF b (c.x / 3.0f, c.y / 3.0f, (c.right() - c.x) / 3.0f, c.h / 3.0f);
                u = any ? u.getUnion (b) : b;
                any = true;
            }
            return u.withRight (u.getRight() + extraRight).expanded (5.0f, 4.5f);
        };
        l.red.window = windowOf (l.red, 0.0f);
        l.gr.window = windowOf (l.gr, 0.0f);
        // The frequency window is 26 units longer on the right to hold the kHz legend.
        l.freq.window = windowOf (l.freq, 26.0f);
        l.wet.window = windowOf (l.wet, 0.0f);
        return l;
    }

    //==============================================================================
    // Panel geometry, panel units.
    const RectF frameRect{0.0f, 0.0f, 832.0f, 536.0f};
    // The plate sits 9 units inside the frame on every side.
    const RectF plateRect{9.0f, 9.0f, 814.0f, 518.0f};
    const RectF meterRect{44.5f, 151.0f, 16.0f, 196.0f};
    const RectF faderSlot{128.4f, 147.2f, 11.8f, 201.2f};
    // The slot fills the switch's hit area (720.8 ... 776.6 x 52.6 ... 74).
    const RectF powerSlot{720.8f, 52.6f, 55.8f, 21.4f};
    // The recessed strip behind the lower row of keys.
    const RectF keyStrip{36.0f, 439.0f, 760.0f, 58.0f};
    // The knob centres and the fader travel are the panel code's own, so the artwork and the
    // pointer hit-testing cannot drift apart.
    const juce::Point<float> freqCentre{velmo_ui::freqKnob.centreX, velmo_ui::freqKnob.centreY};
    const juce::Point<float> wetCentre{velmo_ui::wetKnob.centreX, velmo_ui::wetKnob.centreY};
    // Knob skirt and top radii in panel units.
    constexpr float freqSkirt = 70.0f, freqTop = 53.0f, wetSkirt = 41.0f, wetTop = 31.0f;
    // Here faderTravel is the panel code's travel negated; the fader scale steps through it in
    // twentieths.
    constexpr float faderZeroY = 342.67f, faderTravel = -velmo_ui::faderTravel;
    // The cap body at rest: 38 by 24 units, centred on x 134.3 and on the 0 dB line.
    const RectF capBody{134.3f - 19.0f, faderZeroY - 12.0f, 38.0f, 24.0f};

    //==============================================================================
    void paintPlate (Canvas& c)
    {
        const int w = c.area.getWidth(), h = c.area.getHeight();

        // Brushing: noise smeared along x, a coarse and a fine layer.
        Plane coarse (c.area), fine (c.area);
        // Two independent noise fields from different hash seeds.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
            {
                coarse.v[(size_t) (y * w + x)] = hashNoise (x, y, 11u);
                fine.v[(size_t) (y * w + x)] = hashNoise (x, y, 23u);
            }
        // Blurring along x only stretches the noise into horizontal streaks, much longer in the
        // coarse layer than in the fine.
        blurHorizontal (coarse, 90.0f);
        blurHorizontal (fine, 14.0f);
        // Scales a plane to unit root mean square, so the weights below set the streaks' strength
        // however much the blur flattened the noise: an RMS of 0.1 after blurring multiplies every
        // value by 10.
        const auto normalise = [] (Plane& p)
        {
            double s = 0;
            for (float v : p.v)
                s += (double) v * v;
            const float k = 1.0f / (float) std::sqrt (s / (double) p.v.size() + 1.0e-12);
            for (float& v : p.v)
                v *= k;
        };
        normalise (coarse);
        normalise (fine);

        const RectF frame = px (frameRect), plate = px (plateRect);
        c.forEach (c.area,
                   [&] (int x, int y)
                   {
                       // Distances are measured from pixel centres.
                       const float fx = (float) x + 0.5f, fy = (float) y + 0.5f;
                       const float dFrame = sdRoundRect (fx, fy, frame, 54.0f);
                       const float dPlate = sdRoundRect (fx, fy, plate, 24.0f);
                       // Half the central difference approximates the plate's outward normal.
                       const float nx =
                           (sdRoundRect (fx + 1, fy, plate, 24.0f) - sdRoundRect (fx - 1, fy, plate, 24.0f)) * 0.5f;
                       const float ny =
                           (sdRoundRect (fx, fy + 1, plate, 24.0f) - sdRoundRect (fx, fy - 1, plate, 24.0f)) * 0.5f;
                       const float facing = nx * lightX + ny * lightY; // the plate's edge bevel, lit along the top

                       // Frame: dark anodised, bevelled at its outer edge.
                       const float fnx =
                           (sdRoundRect (fx + 1, fy, frame, 54.0f) - sdRoundRect (fx - 1, fy, frame, 54.0f)) * 0.5f;
                       const float fny =
                           (sdRoundRect (fx, fy + 1, frame, 54.0f) - sdRoundRect (fx, fy - 1, frame, 54.0f)) * 0.5f;
                       // The frame gets slightly lighter toward the top of the image.
                       float frameLum = 0.085f + 0.004f * hashNoise (x, y, 5u) + 0.02f * (1.0f - fy / (float) h);
                       frameLum += smooth (9.0f, 0.0f, -dFrame) * 0.07f * (fnx * lightX + fny * lightY);
                       Rgba col = {frameLum * 0.97f, frameLum, frameLum * 1.04f, 1.0f};

                       // Plate: brushed metal with a broad sheen and a gentle fall-off.
                       float lum =
                           0.195f + 0.016f * coarse.at (x, y) + 0.012f * fine.at (x, y) + 0.006f * hashNoise (x, y, 7u);
                       // v and u run from 0 to 1 down and across; the sheen peaks at v 0.28, and
                       // the plate darkens toward the bottom and the right.
                       const float v = fy / (float) h, u = fx / (float) w;
                       lum += 0.03f * std::exp (-std::pow ((v - 0.28f) / 0.30f, 2.0f)) - 0.025f * v - 0.012f * u;
                       lum += smooth (7.0f, 0.0f, -dPlate) * 0.09f * facing; // edge bevel
                       const Rgba metal{lum * 0.965f, lum * 0.985f, lum * 1.03f, 1.0f};
                       // Outside the plate the frame shows and inside the metal, blended across
                       // the antialiased plate edge.
                       col = mix (col, metal, coverage (dPlate));

                       // The gap between plate and frame.
                       const float gap = smooth (3.5f, 0.0f, std::abs (dPlate - 1.0f));
                       // gap peaks where dPlate is 1, just outside the plate's edge, cutting a
                       // thin dark groove between plate and frame.
                       col = mix (col, grey (0.03f), gap * 0.8f);

                       // Outside the frame's rounded outline everything is near-black.
                       col = mix (grey (0.03f), col, coverage (dFrame));
                       c.over (x, y, col, 1.0f);
                   });
    }

    void paintScrew (Canvas& c, juce::Point<float> centreUnits, float angle)
    {
        // Screw centre in pixels; r is the head radius in pixels, and area spans two radii either
        // side of the centre.
        const auto cc = centreUnits * 3.0f;
        const float r = 17.0f;
        const RectI area ((int) (cc.x - r * 2), (int) (cc.y - r * 2), (int) (r * 4), (int) (r * 4));
        c.forEach (area,
                   [&] (int x, int y)
                   {
                       const float dx = (float) x + 0.5f - cc.x, dy = (float) y + 0.5f - cc.y;
                       const float d = std::sqrt (dx * dx + dy * dy);
                       // Countersink shadow around the head.
                       const float sink = smooth (r + 5.0f, r - 1.0f, d) * (1.0f - coverage (d - r));
                       // The countersink shadow is a ring from r - 1 out to r + 5, kept off the
                       // head by its coverage and darker below the centre, where dy / d is
                       // positive.
                       if (sink > 0.0f)
                           c.over (x, y, grey (0.0f), sink * (0.35f + 0.25f * (dy / (d + 1e-3f))));
                       const float k = coverage (d - r);
                       // Pixels outside the head get only the shadow.
                       if (k <= 0.0f)
                           return;
                       // The head is shaded as a dome: nz is the height of the unit normal, so the
                       // middle faces the viewer and the rim faces sideways.
                       const float nx = dx / r, ny = dy / r, nz = std::sqrt (std::max (0.0f, 1.0f - nx * nx - ny * ny));
                       // Brightness comes mostly from facing the light, partly from facing the
                       // viewer, with faint noise.
                       float lum = 0.30f + 0.34f * (-(nx * lightX + ny * lightY) * 0.7f + nz * 0.3f)
                                   + 0.02f * hashNoise (x, y, 3u);
                       // Cross recess, turned by angle.
                       const float ca = std::cos (angle), sa = std::sin (angle);
                       // (u, v) are the pixel's coordinates turned by angle, so the cross turns
                       // with it.
                       const float u = dx * ca + dy * sa, v = -dx * sa + dy * ca;
                       // Distance to the cross, the nearer of two bars, each 21 pixels long and 4
                       // wide, one along u and one along v.
                       const float arm = std::min (std::max (std::abs (u) - 10.5f, std::abs (v) - 2.0f),
                                                   std::max (std::abs (v) - 10.5f, std::abs (u) - 2.0f));
                       const float slot = coverage (arm);
                       // Inside the slot the head colour gives way to a dark floor, slightly
                       // lighter in the half where v is positive.
                       lum = lum * (1.0f - slot) + (0.07f + 0.05f * (v > 0 ? 1.0f : 0.0f)) * slot;
                       c.over (x, y, {lum * 0.98f, lum, lum * 1.02f, 1.0f}, k);
                   });
    }

    void engravedLine (Canvas& c, RectF units)
    {
        // A dark stroke at strength 0.55 plus a faint light copy a third of a unit down and right,
        // which reads as a cut line with a lit lower edge.
        print (
            c,
            [&]
            {
                juce::Path p;
                p.addRectangle (units);
                return p;
            }(),
            grey (0.0f),
            0.55f);
        print (
            c,
            [&]
            {
                juce::Path p;
                p.addRectangle (units.translated (0.34f, 0.34f));
                return p;
            }(),
            grey (1.0f),
            0.08f);
    }

    //==============================================================================
    // LEDs and indicator dots: a small round lens in a dark bezel.
    void paintLedUnlit (Canvas& c, juce::Point<float> cc, float r)
    {
        // The square spans two radii either side of the centre, one pixel more so that it covers
        // the last row and column.
        const RectI area ((int) (cc.x - r * 2), (int) (cc.y - r * 2), (int) (r * 4) + 1, (int) (r * 4) + 1);
        c.forEach (area,
                   [&] (int x, int y)
                   {
                       const float dx = (float) x + 0.5f - cc.x, dy = (float) y + 0.5f - cc.y;
                       const float d = std::sqrt (dx * dx + dy * dy);
                       // The bezel is a dark disc 2.5 pixels wider than the lens; pixels outside
                       // it are left untouched.
                       const float bezel = coverage (d - r - 2.5f);
                       if (bezel <= 0.0f)
                           return;
                       c.over (x, y, grey (0.045f), bezel);
                       // A light rim on the bezel beyond r + 1, where the lens does not reach,
                       // weighted by dy / d so it shows only on the lower half and is brightest
                       // straight below.
                       c.light (x,
                                y,
                                grey (1.0f),
                                bezel * (1.0f - coverage (d - r - 1.0f)) * std::max (0.0f, dy / (d + 1e-3f)) * 0.25f);
                       const float lens = coverage (d - r);
                       // A Gaussian highlight up and to the left of the lens centre, toward the
                       // light.
                       const float highlight =
                           std::exp (-((dx + r * 0.35f) * (dx + r * 0.35f) + (dy + r * 0.4f) * (dy + r * 0.4f))
                                     / (r * r * 0.08f));
                       c.over (x,
                               y,
                               {0.10f + 0.25f * highlight, 0.115f + 0.27f * highlight, 0.15f + 0.3f * highlight, 1.0f},
                               lens);
                   });
    }

    void paintLedLit (Canvas& c, juce::Point<float> cc, float r, float glowSigma, float glowStrength)
    {
        // Room for the glow: four sigma beyond the two-radius square on every side.
        const RectI area ((int) (cc.x - r * 2 - glowSigma * 4),
                          (int) (cc.y - r * 2 - glowSigma * 4),
                          (int) (r * 4 + glowSigma * 8) + 1,
                          (int) (r * 4 + glowSigma * 8) + 1);
        c.forEach (area,
                   [&] (int x, int y)
                   {
                       const float dx = (float) x + 0.5f - cc.x, dy = (float) y + 0.5f - cc.y;
                       const float d = std::sqrt (dx * dx + dy * dy);
                       // The glow is measured from six tenths of the radius, so it is at full
                       // strength over the middle of the lens.
                       const float out = std::max (0.0f, d - r * 0.6f);
                       // A Gaussian body plus an exponential tail, three quarters and one quarter,
                       // so the light fades slowly far from the LED.
                       const float g = glowStrength
                                       * (0.75f * std::exp (-out * out / (2.0f * glowSigma * glowSigma))
                                          + 0.25f * std::exp (-out / (glowSigma * 1.6f)));
                       c.over (x, y, glowBlue, g);
                       const float lens = coverage (d - r);
                       // The lens runs from litCore at its centre to litBlue at its rim.
                       if (lens > 0.0f)
                           c.over (x, y, mix (litCore, litBlue, smooth (0.0f, r, d)), lens);
                   });
    }

    //==============================================================================
    void paintSegmentsUnlit (Canvas& c, const Cell& cell, int mask)
    {
        const auto p = cell.segments (mask);
        // Bounds rounded outward and grown by two pixels for the antialiased edge, then cut to the
        // canvas; a read-out outside this canvas paints nothing.
        const auto area = p.getBounds().toNearestIntEdges().expanded (2).getIntersection (c.area);
        if (!area.isEmpty())
            c.fill (rasterise (p, area, 1.0f), unlitSegment);
    }

    // Lit shapes (pixel paths) with their glow.
    void paintLitShape (Canvas& c, const juce::Path& p, float sigma)
    {
        // The area leaves five sigma plus four pixels around the path for the glow.
        const auto area = p.getBounds().toNearestIntEdges().expanded ((int) (sigma * 5.0f) + 4);
        const auto m = rasterise (p, area, 1.0f);
        // Tight and wide strengths 2.2 and 1.1, with the wide blur 2.6 times the tight one.
        glow (c, m, 2.2f, 1.1f, sigma, sigma * 2.6f);
        const auto bounds = p.getBounds();
        c.fillWith (m,
                    [&] (int, int y)
                    {
                        // The colour depends on height: 0.35 of the way toward litBlue at the
                        // vertical centre, 0.85 at the top and bottom.
                        return mix (
                            litCore,
                            litBlue,
                            0.35f + 0.5f * std::abs (((float) y - bounds.getCentreY()) / (bounds.getHeight() * 0.5f)));
                    });
    }

    // The decimal point, a rounded square of side pointSize centred on the read-out's point, in
    // pixels.
    juce::Path pointPath (const Readout& r)
    {
        juce::Path p;
        const float s = r.pointSize;
        p.addRoundedRectangle (r.point.x - s * 0.5f, r.point.y - s * 0.5f, s, s, s * 0.2f);
        return p;
    }

    //==============================================================================
    // Keys: a rounded cap over the hit rectangle.
    struct KeyLegend
    {
        KeyLegend (juce::String t, bool withDot = false, juce::Point<float> centre = {})
            : text (std::move (t))
            , dot (withDot)
            , dotCentre (centre)
        {
        }

        juce::String text;
        bool dot = false;
        juce::Point<float> dotCentre; // pixels
    };

    // Paints one key at its hit rectangle, unlit for the background and lit for the key's sprite;
    // picture and click area come from the same HitRect.
    void paintKey (Canvas& c, const Fonts& fonts, const HitRect& hr, const KeyLegend& legend, bool lit)
    {
        const RectF capU (hr.x, hr.y, hr.width, hr.height);
        const RectF cap = px (capU);
        const float radius = 7.5f;
        juce::Path capPath;
        capPath.addRoundedRectangle (cap, radius);
        // Thirty pixels around the cap hold the glow or shadow; the limit is the canvas grown by
        // the same 30, so a sprite canvas still gets the whole blur source even where part of it
        // lies off the canvas.
        const auto area = cap.toNearestIntEdges().expanded (30).getIntersection (c.area.expanded (30));
        const auto mask = rasterise (capPath, area, 1.0f);

        // A lit key glows blue; an unlit one casts a shadow five pixels down.
        if (lit)
            glow (c, mask, 0.55f, 0.55f, 5.0f, 11.0f);
        else
            dropShadow (c, mask, 0, 5, 5.0f, 0.75f);

        c.fillWith (
            mask,
            [&] (int x, int y)
            {
                const float fx = (float) x + 0.5f, fy = (float) y + 0.5f;
                // v runs from 0 at the cap's top to 1 at its bottom.
                const float v = (fy - cap.getY()) / cap.getHeight();
                const float bevelTop = bevel (fx, fy, cap, radius, 5.0f);
                if (lit)
                {
                    // A lit cap is brightest in a soft spot a little above its middle.
                    const float centre = std::exp (-std::pow ((fx - cap.getCentreX()) / (cap.getWidth() * 0.6f), 2.0f)
                                                   - std::pow ((v - 0.45f) / 0.6f, 2.0f));
                    Rgba col = mix (
                        {0.10f, 0.33f, 0.86f, 1.0f}, {0.36f, 0.66f, 1.0f, 1.0f}, 0.35f + 0.65f * centre - 0.2f * v);
                    // The bevel pulls a lit cap's edge toward litCore where it faces the light and
                    // toward a deep blue where it faces away.
                    return mix (
                        col, bevelTop > 0 ? litCore : Rgba{0.05f, 0.2f, 0.6f, 1.0f}, std::abs (bevelTop) * 0.45f);
                }
                // An unlit cap darkens toward the bottom; its bevel lightens the edge facing the
                // light more than it darkens the far edge.
                float lum = 0.135f - 0.05f * v + 0.004f * hashNoise (x, y, 17u);
                lum += bevelTop * (bevelTop > 0 ? 0.11f : 0.05f);
                return Rgba{lum * 0.98f, lum, lum * 1.03f, 1.0f};
            });

        // Legend, centred on the cap or on the part right of the indicator dot.
        float centreX = capU.getCentreX();
        // With a dot, the legend centres between 5 units right of the dot and the cap's right
        // edge.
        if (legend.dot)
            centreX = (legend.dotCentre.x / 3.0f + 5.0f + capU.getRight()) * 0.5f;
        const float capH = typeKey;
        // Legends longer than two characters use the condensed face; a baseline half a cap height
        // below the centre centres the capitals vertically.
        const auto text = textPath (legend.text.length() > 2 ? fonts.condBold : fonts.bold,
                                    capH,
                                    legend.text,
                                    centreX,
                                    capU.getCentreY() + capH * 0.5f,
                                    juce::Justification::horizontallyCentred,
                                    0.04f);
        print (c, text, lit ? Rgba{0.97f, 0.99f, 1.0f, 1.0f} : legendInk, lit ? 1.0f : 0.92f);

        // Only the unlit key gets its dot: the lit dot is its own sprite, dot_split or dot_hq, so
        // a lit key picture has none.
        if (legend.dot && !lit)
            paintLedUnlit (c, legend.dotCentre, 8.0f);
    }

    //==============================================================================
    // Machined knob: knurled skirt, chamfer, spun top. Centre and radii in panel units.
    void paintKnob (Canvas& c, juce::Point<float> centreU, float skirtU, float topU, int ridges)
    {
        const auto cc = centreU * 3.0f;
        // Radii in pixels; the chamfer is a polished band 7 pixels wide between the knurled skirt
        // and the top.
        const float rs = skirtU * 3.0f, rt = topU * 3.0f, chamfer = 7.0f;

        // Shadow on the plate.
        {
            const RectI area (
                (int) (cc.x - rs - 60), (int) (cc.y - rs - 60), (int) (rs * 2 + 120), (int) (rs * 2 + 120));
            c.forEach (area,
                       [&] (int x, int y)
                       {
                           // The shadow's centre is lowered by 7% of the skirt radius, and the
                           // shadow is a Gaussian of 16 pixels beyond the skirt, 0.62 at the edge
                           // and under the knob.
                           const float dx = (float) x + 0.5f - cc.x, dy = (float) y + 0.5f - (cc.y + rs * 0.07f);
                           const float d = std::sqrt (dx * dx + dy * dy) - rs;
                           const float s =
                               0.62f * std::exp (-std::max (d, 0.0f) * std::max (d, 0.0f) / (2.0f * 16.0f * 16.0f));
                           c.over (x, y, grey (0.0f), s);
                       });
        }

        // The body area covers the skirt plus a few pixels for the antialiased rim.
        const RectI area ((int) (cc.x - rs - 2), (int) (cc.y - rs - 2), (int) (rs * 2 + 5), (int) (rs * 2 + 5));
        c.forEach (area,
                   [&] (int x, int y)
                   {
                       const float dx = (float) x + 0.5f - cc.x, dy = (float) y + 0.5f - cc.y;
                       const float d = std::sqrt (dx * dx + dy * dy);
                       const float k = coverage (d - rs);
                       if (k <= 0.0f)
                           return;
                       // Unit vector from the centre; the tiny term keeps the centre pixel from
                       // dividing by zero.
                       const float ux = dx / (d + 1e-4f), uy = dy / (d + 1e-4f);
                       const float facing = ux * lightX + uy * lightY; // > 0 on the side facing the light
                       const float theta = std::atan2 (dy, dx);
                       Rgba col;
                       // Three zones by radius: the skirt beyond rt + chamfer, the chamfer from rt
                       // out to there, and the top inside rt.
                       if (d > rt + chamfer)
                       {
                           // Knurled skirt: ridges across the ring, lit on the side facing the light.
                           const float phase = theta * (float) ridges / (2.0f * pi);
                           // Triangle wave over the ridges: 1 at each ridge boundary and 0 halfway
                           // between, repeating once per ridge, so 96 ridges give 96 cycles per
                           // turn.
                           const float tri = std::abs (phase - std::floor (phase) - 0.5f) * 2.0f; // 0 ... 1
                           const float tangentX = -uy, tangentY = ux;
                           // The two flanks of a ridge face opposite ways around the ring, so they
                           // take opposite signs of the tangential light.
                           const float slope = (tri < 0.5f ? 1.0f : -1.0f);
                           const float ridgeLight = slope * (tangentX * lightX + tangentY * lightY);
                           // 0 at the inner edge of the knurl, 1 at the rim.
                           const float radial = (d - rt - chamfer) / (rs - rt - chamfer);
                           float lum = 0.15f + 0.06f * facing + 0.075f * ridgeLight + 0.03f * (1.0f - radial);
                           lum -= 0.06f * smooth (0.75f, 1.0f, radial); // falls away at the outer edge
                           lum += 0.01f * hashNoise (x, y, 31u);
                           col = {lum * 0.97f, lum, lum * 1.03f, 1.0f};
                       }
                       else if (d > rt)
                       {
                           // Polished chamfer.
                           const float lum = 0.36f + 0.34f * facing + 0.05f * std::cos (2.0f * theta);
                           // The chamfer is the brightest zone, strongly shaded by its facing,
                           // with a faint two-lobed sheen from cos(2 theta).
                           col = {lum, lum, lum * 1.02f, 1.0f};
                       }
                       else
                       {
                           // Spun top: fine concentric rings and the conical sheen of turned metal.
                           const float ring = hashNoise ((int) (d * 2.0f), 0, 41u) * 0.012f
                                              + hashNoise ((int) (d * 0.5f), 1, 43u) * 0.008f;
                           // A sharp pair of highlight lobes plus a broad two-lobed term, both
                           // turned by 0.6 radian, make the sheen; the ring noise depends only on
                           // radius, which gives concentric rings.
                           const float sheen = 0.1f * std::pow (std::abs (std::cos (theta + 0.6f)), 6.0f)
                                               + 0.05f * std::cos (2.0f * (theta + 0.6f));
                           // The top darkens slightly toward its lower half and takes the facing
                           // light only near its rim.
                           float lum = 0.30f + sheen + ring - 0.05f * (d / rt) * (dy / (d + 1e-4f));
                           lum += 0.04f * smooth (0.88f, 1.0f, d / rt) * facing;
                           col = {lum * 0.985f, lum, lum * 1.02f, 1.0f};
                       }
                       // Whichever zone was chosen is composited at the rim's coverage k.
                       c.over (x, y, col, k);
                   });
    }

    // The lit ring: blue light on the knurled skirt and along the LED arc between the LEDs;
    // clear over the top. The LEDs themselves get none of it (the glow is drawn at a share of
    // its strength whatever the LEDs show, so light on an unlit LED would read as lit).
    void paintRingGlow (Canvas& c,
                        juce::Point<float> centreU,
                        float skirtU,
                        float topU,
                        float ledRadiusU,
                        int ridges,
                        const Spr* leds,
                        int ledCount,
                        float ledBezelPx)
    {
        const auto cc = centreU * 3.0f;
        // rt includes the 7-pixel chamfer, so no glow falls on the knob's top or chamfer; rl is
        // the LED circle radius in pixels.
        const float rs = skirtU * 3.0f, rt = topU * 3.0f + 7.0f, rl = ledRadiusU * 3.0f;
        // Runs over the whole canvas, which for a glow sprite is that sprite's destination.
        c.forEach (c.area,
                   [&] (int x, int y)
                   {
                       const float dx = (float) x + 0.5f - cc.x, dy = (float) y + 0.5f - cc.y;
                       const float d = std::sqrt (dx * dx + dy * dy);
                       if (d < rt)
                           return;
                       float nearestLed = 1.0e9f;
                       // Distance to the nearest LED centre, found by checking every LED at each
                       // pixel.
                       for (int i = 0; i < ledCount; ++i)
                       {
                           const auto lc = centrePx (leds[i]);
                           nearestLed =
                               std::min (nearestLed, std::hypot ((float) x + 0.5f - lc.x, (float) y + 0.5f - lc.y));
                       }
                       // Zero within ledBezelPx + 2 of an LED centre and full beyond ledBezelPx +
                       // 9, so the LEDs and their bezels stay dark.
                       const float offLeds = smooth (ledBezelPx + 2.0f, ledBezelPx + 9.0f, nearestLed);
                       // Angle from straight down, 0 ... pi: the arc leaves a gap at the bottom.
                       const float fromBottom = std::acos (juce::jlimit (-1.0f, 1.0f, dy / (d + 1e-4f)));
                       // Zero below 0.55 radian from straight down and full above 0.95, which
                       // leaves the gap at the bottom between the ring's ends dark.
                       const float arc = smooth (0.55f, 0.95f, fromBottom);
                       // Two Gaussians around the LED circle, 14 and 40 pixels wide.
                       const float halo = 0.42f * std::exp (-std::pow ((d - rl) / 14.0f, 2.0f))
                                          + 0.18f * std::exp (-std::pow ((d - rl) / 40.0f, 2.0f));
                       // A weak fill between the skirt's edge and 30 pixels beyond the LED circle.
                       const float between = 0.13f * smooth (rs - 6.0f, rs + 12.0f, d) * smooth (rl + 30.0f, rl, d);
                       float k = arc * (halo + between) * offLeds;
                       // On and just outside the skirt, the middle of each ridge catches the most
                       // light, growing toward the rim with edge squared and stronger along the
                       // arc.
                       if (d < rs + 1.0f)
                       {
                           const float theta = std::atan2 (dy, dx);
                           const float phase = theta * (float) ridges / (2.0f * pi);
                           const float tri = std::abs (phase - std::floor (phase) - 0.5f) * 2.0f;
                           const float edge = smooth (rt, rs, d);
                           const float onSkirt = (0.24f + 0.42f * smooth (0.3f, 0.0f, std::abs (tri - 0.5f))) * edge
                                                 * edge * (0.35f + 0.65f * arc);
                           // The halo is faded out by the skirt's coverage and replaced by the
                           // ridge light.
                           k = std::max (k * coverage (rs - d), 0.0f) + onSkirt * coverage (d - rs);
                       }
                       c.over (x, y, glowBlue, k);
                   });
    }

    //==============================================================================
    void paintFaderCap (Canvas& c, bool shadow)
    {
        const RectF body = px (capBody);
        juce::Path p;
        p.addRoundedRectangle (body, 7.0f);
        // Forty pixels around the body leave room for the shadow's blur and offset.
        const auto area = body.toNearestIntEdges().expanded (40);
        const auto m = rasterise (p, area, 1.0f);
        // The shadow falls four pixels left and seven down.
        if (shadow)
            dropShadow (c, m, -4, 7, 7.0f, 0.8f);
        c.fillWith (m,
                    [&] (int x, int y)
                    {
                        const float fx = (float) x + 0.5f, fy = (float) y + 0.5f;
                        const float v = (fy - body.getY()) / body.getHeight();
                        // v runs from 0 to 1 down the cap, and the cap darkens toward the bottom.
                        float lum = 0.27f - 0.12f * v + 0.006f * hashNoise (x, y, 51u);
                        // Grip grooves across the cap, above and below the indicator.
                        const float g = std::abs (v - 0.5f);
                        // Grooves fill the bands from 0.12 to 0.46 of the height away from the
                        // centre line, one every 0.085, leaving a plain band around the indicator.
                        if (g > 0.12f && g < 0.46f)
                        {
                            const float ph = (g - 0.12f) / 0.085f;
                            const float tri = std::abs (ph - std::floor (ph) - 0.5f) * 2.0f;
                            // The sign flips between the upper and lower halves, so the grooves
                            // shade the opposite way below the indicator.
                            lum += (tri - 0.5f) * 0.10f * (fy < body.getCentreY() ? 1.0f : -1.0f);
                        }
                        const float b = bevel (fx, fy, body, 7.0f, 5.0f);
                        lum += b * (b > 0 ? 0.16f : 0.07f);
                        return Rgba{lum * 0.98f, lum, lum * 1.02f, 1.0f};
                    });
        // Lit indicator line.
        juce::Path line;
        line.addRoundedRectangle (body.getX() + 6.0f, body.getCentreY() - 2.5f, body.getWidth() - 12.0f, 5.0f, 2.0f);
        paintLitShape (c, line, 3.0f);
    }

    void paintCapLight (Canvas& c)
    {
        const RectF body = px (capBody);
        c.forEach (c.area,
                   [&] (int x, int y)
                   {
                       // Distance from the body shrunk by 12 and 6 pixels with 30-pixel corners;
                       // zero inside it, so the light is full over the cap's middle.
                       const float d = std::max (
                           0.0f, sdRoundRect ((float) x + 0.5f, (float) y + 0.5f, body.reduced (12.0f, 6.0f), 30.0f));
                       // A Gaussian of 17 pixels plus a long exponential tail.
                       c.over (x,
                               y,
                               glowBlue,
                               0.34f * std::exp (-d * d / (2.0f * 17.0f * 17.0f)) + 0.06f * std::exp (-d / 30.0f));
                   });
    }

    void paintLever (Canvas& c, juce::Point<float> centre)
    {
        // The lever is 57 by 45 pixels, centred on its switch sprite's centre.
        const RectF body (centre.x - 28.5f, centre.y - 22.5f, 57.0f, 45.0f);
        juce::Path p;
        p.addRoundedRectangle (body, 6.0f);
        const auto area = body.toNearestIntEdges().expanded (24);
        const auto m = rasterise (p, area, 1.0f);
        dropShadow (c, m, 0, 3, 3.0f, 0.9f);
        c.fillWith (m,
                    [&] (int x, int y)
                    {
                        const float fx = (float) x + 0.5f, fy = (float) y + 0.5f;
                        const float v = (fy - body.getY()) / body.getHeight();
                        const float u = (fx - body.getX()) / body.getWidth();
                        // Turned aluminium: a cylinder lying across the slot, lit from above.
                        float lum = 0.50f + 0.22f * std::cos ((v - 0.3f) * 2.4f) - 0.16f * v
                                    + 0.02f * hashNoise ((int) fx / 3, y, 61u) + 0.012f * hashNoise (x, y, 62u);
                        // Across the middle of the lever, four grooves 0.14 of its width apart,
                        // fading out in the top and bottom 15%.
                        if (u > 0.22f && u < 0.78f)
                        {
                            const float ph = (u - 0.22f) / 0.14f;
                            const float tri = std::abs (ph - std::floor (ph) - 0.5f) * 2.0f;
                            lum -=
                                0.16f * smooth (0.25f, 0.0f, tri) * smooth (0.0f, 0.15f, v) * smooth (1.0f, 0.85f, v);
                        }
                        const float b = bevel (fx, fy, body, 6.0f, 4.0f);
                        lum += b * (b > 0 ? 0.18f : 0.12f);
                        return Rgba{lum * 0.98f, lum, lum * 1.02f, 1.0f};
                    });
    }

    //==============================================================================
    struct Panel
    {
        Fonts fonts;
        // The read-out layout is computed once, when the Panel is built, and shared by the
        // background and the sprites.
        Layout layout = makeLayout();

        // Key legends in hit-table order: entry i labels hit_...[i], both when painted unlit and
        // as the lit sprite key_...[i].
        const std::array<KeyLegend, 3> listenModeKeys{{{"AUTO"}, {"ON"}, {"OFF"}}};
        const std::array<KeyLegend, 2> listenTypeKeys{
            {{juce::String (juce::CharPointer_UTF8 ("\xe2\x88\x85"))}, {"FILTER"}}};
        const std::array<KeyLegend, 3> responseKeys{{{"O"}, {"V"}, {"X"}}};
        const std::array<KeyLegend, 5> speedKeys{{{"+6"},
                                                  {"+3"},
                                                  {"0"},
                                                  {juce::String (juce::CharPointer_UTF8 ("\xe2\x88\x92"
                                                                                         "3"))},
                                                  {juce::String (juce::CharPointer_UTF8 ("\xe2\x88\x92"
                                                                                         "6"))}}};
        // The dot centres come from the dot sprites, so the unlit dot in the background and the
        // lit dot sprite land on the same spot.
        KeyLegend splitKey{"BAND-SPLIT", true, centrePx (dot_split)};
        KeyLegend hqKey{"HQ", true, centrePx (dot_hq)};

        // Prefixes the same fixed character that the speed legends put before their digits.
        juce::String minus (const juce::String& s) const
        {
            return juce::String (juce::CharPointer_UTF8 ("\xe2\x88\x92")) + s;
        }

        // Every printed legend goes through here: condensed bold by default, in the shared legend
        // ink at strength 0.94.
        void legend (Canvas& c,
                     const juce::String& text,
                     float capH,
                     float x,
                     float baseline,
                     juce::Justification j,
                     float tracking = 0.08f,
                     bool condensed = true)
        {
            print (c,
                   textPath (condensed ? fonts.condBold : fonts.bold, capH, text, x, baseline, j, tracking),
                   legendInk,
                   0.94f);
        }

        // Paints the background in order, each step composited over the last: plate, logo and
        // rules, meter and fader, read-outs, knobs with their unlit LEDs, keys, power slot and
        // screws.
        void background (Canvas& c)
        {
            paintPlate (c);

            // Logo.
            print (c,
                   textPath (fonts.bold, 27.0f, "velmo", 36.0f, 72.0f, juce::Justification::left, -0.02f),
                   {0.90f, 0.91f, 0.92f, 1.0f});
            legend (c, "DE-ESSER", typeTitle, 172.0f, 56.0f, juce::Justification::left, 0.14f);
            legend (c, "SIBILANCE CONTROL UNIT", typeSmall, 172.5f, 72.0f, juce::Justification::left, 0.16f, false);
            engravedLine (c, {36.0f, 84.0f, 282.0f, 0.6f});

            // Section rules.
            engravedLine (c, {228.0f, 112.0f, 0.6f, 300.0f});
            engravedLine (c, {595.0f, 112.0f, 0.6f, 300.0f});

            paintMeterAndFader (c);
            paintReadouts (c);

            // FREQUENCY.
            legend (c, "FREQUENCY", typeSection, freqCentre.x, 138.0f, juce::Justification::horizontallyCentred, 0.16f);
            // Unlit LEDs use the same radius, 8.7 pixels, as the lit LED sprites and as the
            // clearance that the ring glow keeps.
            for (const auto& s : led_freq)
                paintLedUnlit (c, centrePx (s), 8.7f);
            paintKnob (c, freqCentre, freqSkirt, freqTop, 96);
            // Range labels go under the first and last LED of each ring.
            endLabels (c, led_freq[0], led_freq[30], "2k", "15k", 13.0f);

            // DRY / WET.
            legend (c, "DRY / WET", typeSection, wetCentre.x, 127.0f, juce::Justification::horizontallyCentred, 0.16f);
            for (const auto& s : led_wet)
                paintLedUnlit (c, centrePx (s), 8.1f);
            paintKnob (c, wetCentre, wetSkirt, wetTop, 64);
            endLabels (c, led_wet[0], led_wet[20], "0", "10", 11.5f);

            // LISTEN.
            legend (c, "LISTEN", typeSection, 698.0f, 326.0f, juce::Justification::horizontallyCentred, 0.16f);
            // The listen keys sit directly on the plate; the response, speed, band-split and HQ
            // keys are painted after the strip's recess, so they sit inside it.
            for (size_t i = 0; i < 3; ++i)
                paintKey (c, fonts, hit_listenMode[i], listenModeKeys[i], false);
            for (size_t i = 0; i < 2; ++i)
                paintKey (c, fonts, hit_listenType[i], listenTypeKeys[i], false);

            // Key strip.
            {
                juce::Path strip;
                strip.addRoundedRectangle (keyStrip, 4.0f);
                recess (c, strip, {0.105f, 0.11f, 0.12f, 1.0f}, 4.0f);
            }
            legend (c, "RESPONSE", typeSection, 111.6f, 452.0f, juce::Justification::horizontallyCentred, 0.16f);
            legend (c, "SPEED", typeSection, 346.4f, 452.0f, juce::Justification::horizontallyCentred, 0.16f);
            for (size_t i = 0; i < 3; ++i)
                paintKey (c, fonts, hit_response[i], responseKeys[i], false);
            for (size_t i = 0; i < 5; ++i)
                paintKey (c, fonts, hit_speed[i], speedKeys[i], false);
            paintKey (c, fonts, hit_split[0], splitKey, false);
            paintKey (c, fonts, hit_hq[0], hqKey, false);

            // Power switch.
            legend (c, "POWER", typeSection, 748.7f, 46.0f, juce::Justification::horizontallyCentred, 0.16f);
            {
                juce::Path slot;
                slot.addRoundedRectangle (powerSlot, 4.0f);
                recess (c, slot, grey (0.035f), 3.0f);
            }
            legend (c, "BYPASS", typeSmall, 733.0f, 85.0f, juce::Justification::horizontallyCentred, 0.08f);
            legend (c, "ON", typeSmall, 763.0f, 85.0f, juce::Justification::horizontallyCentred, 0.08f);

            // Four screws near the frame corners, each turned differently so that the crosses do
            // not repeat.
            for (auto [x, y, a] : {std::tuple{21.0f, 21.0f, 0.3f},
                                   {811.0f, 21.0f, 1.1f},
                                   {21.0f, 515.0f, 0.75f},
                                   {811.0f, 515.0f, 0.1f}})
                paintScrew (c, {x, y}, a);
        }

        // The range printed under both ends of a LED ring.
        void endLabels (Canvas& c,
                        const Spr& first,
                        const Spr& last,
                        const juce::String& low,
                        const juce::String& high,
                        float below)
        {
            // below is a distance in panel units below each LED's centre.
            legend (c,
                    low,
                    typeSmall,
                    centrePx (first).x / 3.0f,
                    centrePx (first).y / 3.0f + below,
                    juce::Justification::horizontallyCentred,
                    0.04f);
            legend (c,
                    high,
                    typeSmall,
                    centrePx (last).x / 3.0f,
                    centrePx (last).y / 3.0f + below,
                    juce::Justification::horizontallyCentred,
                    0.04f);
        }

        void paintMeterAndFader (Canvas& c)
        {
            legend (
                c, "GR", typeSection, meterRect.getCentreX(), 131.0f, juce::Justification::horizontallyCentred, 0.1f);
            legend (c,
                    "REDUCTION",
                    typeSection,
                    faderSlot.getCentreX() + 3.0f,
                    131.0f,
                    juce::Justification::horizontallyCentred,
                    0.08f);

            juce::Path meter;
            meter.addRoundedRectangle (meterRect, 2.5f);
            recess (c, meter, grey (0.04f), 3.0f);
            for (const auto& s : gr)
                paintBar (c, s, false);

            // GR scale: 0 at the top edge of the first segment, -20 at the bottom of the last.
            const float top = centrePx (gr[0]).y / 3.0f, bottom = centrePx (gr[19]).y / 3.0f;
            // pitch is the spacing between segment centres, and a line sits at top - pitch / 2 +
            // pitch * db, so 0 dB is the first segment's upper edge and 20 dB is half a pitch
            // below the last segment's centre.
            const float pitch = (bottom - top) / 19.0f;
            for (int db = 0; db <= 20; ++db)
            {
                const float y = top - pitch * 0.5f + pitch * (float) db;
                // Every fourth dB gets a long tick and a label: 0, then negated values.
                const bool major = db % 4 == 0;
                print (
                    c,
                    [&]
                    {
                        juce::Path p;
                        p.addRectangle (major ? 36.5f : 39.0f, y - 0.3f, major ? 5.5f : 3.0f, 0.6f);
                        return p;
                    }(),
                    legendInk,
                    0.8f);
                if (major)
                    legend (c,
                            db == 0 ? juce::String ("0") : minus (juce::String (db)),
                            typeSmall,
                            34.5f,
                            y + typeSmall * 0.5f,
                            juce::Justification::right,
                            0.02f);
            }

            // Fader slot and its scale: 0 dB where the cap rests, 9.52 units per dB upwards.
            juce::Path slot;
            slot.addRoundedRectangle (faderSlot, faderSlot.getWidth() * 0.5f);
            recess (c, slot, grey (0.025f), 4.0f);
            for (int db = 0; db <= 20; ++db)
            {
                // Lines step up from the cap's rest line in twentieths of faderTravel, one per dB.
                const float y = faderZeroY - faderTravel / 20.0f * (float) db;
                // Every fifth dB gets a long tick and a label.
                const bool major = db % 5 == 0;
                const float len = major ? 8.0f : 4.5f;
                print (
                    c,
                    [&]
                    {
                        juce::Path p;
                        // Ticks on both sides of the slot, the left ones ending at 125 units and
                        // the right ones starting at 143.6.
                        p.addRectangle (125.0f - len, y - 0.3f, len, 0.6f);
                        p.addRectangle (143.6f, y - 0.3f, len, 0.6f);
                        return p;
                    }(),
                    legendInk,
                    0.8f);
                if (major)
                    legend (c,
                            juce::String (db),
                            typeSmall,
                            155.5f,
                            y + typeSmall * 0.5f,
                            juce::Justification::left,
                            0.02f);
            }
        }

        // A meter segment as a 30.6 by 14.4 pixel rounded bar centred on its sprite: dark in the
        // background, lit with glow as the gr sprite.
        void paintBar (Canvas& c, const Spr& s, bool lit)
        {
            const auto cc = centrePx (s);
            const RectF bar (cc.x - 15.3f, cc.y - 7.2f, 30.6f, 14.4f);
            juce::Path p;
            p.addRoundedRectangle (bar, 2.0f);
            if (lit)
                paintLitShape (c, p, 3.0f);
            else
                c.fill (rasterise (p, bar.toNearestIntEdges().expanded (2), 1.0f), unlitSegment);
        }

        void window (Canvas& c, const Readout& r)
        {
            juce::Path glass;
            glass.addRoundedRectangle (r.window, 3.0f);
            recess (c, glass, {0.035f, 0.04f, 0.05f, 1.0f}, 4.0f);
        }

        // The glass windows come first, so segments, points and legends sit on the glass.
        void paintReadouts (Canvas& c)
        {
            const auto& l = layout;
            for (const auto* r : {&l.red, &l.gr, &l.freq, &l.wet})
                window (c, *r);

            // Faint unlit segments at every place that shows digits.
            for (size_t p = 1; p < 3; ++p)
                paintSegmentsUnlit (c, l.red.cells[p], 0x7f);
            // GR gets unlit segments in all three places; REDUCTION, frequency and wet skip place
            // 0, which REDUCTION prints as its minus sign and whose 8 glyph is blank in the
            // others.
            for (size_t p = 0; p < 3; ++p)
                paintSegmentsUnlit (c, l.gr.cells[p], 0x7f);
            for (size_t p = 1; p < 4; ++p)
                paintSegmentsUnlit (c, l.freq.cells[p], 0x7f);
            for (size_t p = 1; p < 3; ++p)
                paintSegmentsUnlit (c, l.wet.cells[p], 0x7f);
            // REDUCTION's decimal point is unlit in the background because lcd_red_dp lights it as
            // a sprite; the other read-outs' points are printed lit just below.
            c.fill (rasterise (pointPath (l.red), pointPath (l.red).getBounds().toNearestIntEdges().expanded (2), 1.0f),
                    unlitSegment);

            // Printed lit: the REDUCTION minus sign, the decimal points and kHz.
            paintLitShape (c, l.red.cells[0].segments (0x40), 4.0f);
            for (const auto* r : {&l.gr, &l.freq, &l.wet})
                paintLitShape (c, pointPath (*r), 3.5f);
            paintLitShape (c, khzPath(), 3.5f);

            // dB units to the right of the GR and REDUCTION windows.
            legend (c,
                    "dB",
                    typeSmall,
                    l.gr.window.getRight() + 2.0f,
                    l.gr.window.getBottom() - 1.0f,
                    juce::Justification::left,
                    0.05f);
            legend (c,
                    "dB",
                    typeSmall,
                    l.red.window.getRight() + 2.0f,
                    l.red.window.getBottom() - 1.0f,
                    juce::Justification::left,
                    0.05f);
        }

        // textPath works in panel units; scaling by three gives the pixel path that paintLitShape
        // expects.
        juce::Path khzPath() const
        {
            auto p = textPath (fonts.bold,
                               7.2f,
                               "kHz",
                               layout.khzLegend.getX(),
                               layout.khzLegend.getY(),
                               juce::Justification::left,
                               0.02f);
            p.applyTransform (juce::AffineTransform::scale (3.0f));
            return p;
        }

        //==========================================================================
        // Lit sprite pictures, drawn at their destinations.
        void digit (Canvas& c, const Readout& r, int position, int glyph)
        {
            // A digit sprite paints its glyph's segments in its place's cell; glyph 1 gets a
            // slightly tighter glow.
            paintLitShape (
                c, r.cells[(size_t) position].segments (digitSegments[(size_t) glyph]), glyph == 1 ? 3.6f : 4.0f);
        }

        // Paints one sprite's lit picture, chosen by its table name; position and index are the
        // two table indices. A name with no branch paints nothing, which leaves that sprite
        // transparent.
        void sprite (Canvas& c, const char* name, int position, int index)
        {
            const juce::String n (name);
            // The ring glows pass each ring's LED circle radius, ridge count, LED count and LED
            // radius plus the 2.5-pixel bezel, the same values the background uses, so the glow
            // lines up with the knob and stays off the LEDs.
            if (n == "lcd_red_dp")
                paintLitShape (c, pointPath (layout.red), 3.5f);
            else if (n == "glow_freq")
                paintRingGlow (c, freqCentre, freqSkirt, freqTop, 90.0f, 96, led_freq, 31, 8.7f + 2.5f);
            else if (n == "glow_wet")
                paintRingGlow (c, wetCentre, wetSkirt, wetTop, 55.0f, 64, led_wet, 21, 8.1f + 2.5f);
            else if (n == "key_listenMode")
                paintKey (c, fonts, hit_listenMode[index], listenModeKeys[(size_t) index], true);
            else if (n == "key_listenType")
                paintKey (c, fonts, hit_listenType[index], listenTypeKeys[(size_t) index], true);
            else if (n == "key_response")
                paintKey (c, fonts, hit_response[index], responseKeys[(size_t) index], true);
            else if (n == "key_speed")
                paintKey (c, fonts, hit_speed[index], speedKeys[(size_t) index], true);
            else if (n == "dot_split")
                paintLedLit (c, splitKey.dotCentre, 8.0f, 2.6f, 0.9f);
            else if (n == "dot_hq")
                paintLedLit (c, hqKey.dotCentre, 8.0f, 2.6f, 0.9f);
            else if (n == "switch_on")
                paintLever (c, centrePx (switch_on));
            else if (n == "switch_bypass")
                paintLever (c, centrePx (switch_bypass));
            else if (n == "cap_light")
                paintCapLight (c);
            else if (n == "cap")
                paintFaderCap (c, true);
            else if (n == "led_freq")
                paintLedLit (c, centrePx (led_freq[index]), 8.7f, 4.5f, 0.95f);
            else if (n == "led_wet")
                paintLedLit (c, centrePx (led_wet[index]), 8.1f, 4.5f, 0.95f);
            else if (n == "gr")
                paintBar (c, gr[index], true);
            else if (n == "lcd_red")
                digit (c, layout.red, position, index);
            else if (n == "lcd_gr")
                digit (c, layout.gr, position, index);
            else if (n == "lcd_freq")
                digit (c, layout.freq, position, index);
            else if (n == "lcd_wet")
                digit (c, layout.wet, position, index);
        }
    };

    // Fades the outermost pixels of a sprite to nothing, so no sprite has a hard edge.
    void fadeEdges (Canvas& c, float widthPx)
    {
        // Scales every channel of each pixel by its distance from the canvas edge: border pixels
        // have d = 0, and with widthPx 5 a pixel 5 or more in keeps its value.
        const auto a = c.area;
        c.forEach (a,
                   [&] (int x, int y)
                   {
                       const float d =
                           (float) std::min ({x - a.getX(), a.getRight() - 1 - x, y - a.getY(), a.getBottom() - 1 - y});
                       const float k = smooth (-0.5f, widthPx, d);
                       float* p = c.at (x, y);
                       for (int i = 0; i < 4; ++i)
                           p[i] *= k;
                   });
    }
} // namespace

Artwork renderArtwork()
{
    Artwork art;
    Panel panel;
    // Fonts are loaded before any painting, since the Panel's painters read them; a font that
    // cannot be read only adds to art.problems.
    panel.fonts.bold = loadFace ("DejaVuSans-Bold.ttf", art.problems);
    panel.fonts.condBold = loadFace ("DejaVuSansCondensed-Bold.ttf", art.problems);

    // The background canvas spans the whole background in pixels.
    Canvas bg ({0, 0, bgWidth, bgHeight});
    panel.background (bg);
    art.background = bg.toImage (false);

    Canvas atlas ({0, 0, atlasWidth, atlasHeight});
    forEachSprite (
        [&] (const char* name, int position, int index, const Spr& s)
        {
            // Each sprite's canvas covers exactly its destination in background coordinates, so
            // painters address it with the same pixel positions as on the background.
            Canvas c (destArea (s));
            panel.sprite (c, name, position, index);

            // Whatever reaches the border would be cut off on the panel.
            float border = 0.0f;
            // Highest alpha along the canvas's four border rows and columns.
            for (int x = 0; x < s.width; ++x)
                border =
                    std::max ({border, c.at (s.destX + x, s.destY)[3], c.at (s.destX + x, s.destY + s.height - 1)[3]});
            for (int y = 0; y < s.height; ++y)
                border =
                    std::max ({border, c.at (s.destX, s.destY + y)[3], c.at (s.destX + s.width - 1, s.destY + y)[3]});
            // Above 0.35 alpha the picture would visibly end at the sprite's border; this is
            // reported, and rendering goes on.
            if (border > 0.35f)
                art.problems.push_back (std::string (name) + "[" + std::to_string (position) + "]["
                                        + std::to_string (index) + "] reaches its border (alpha "
                                        + std::to_string (border) + ")");

            // The fade comes after the check, so the check sees the unfaded border.
            fadeEdges (c, 5.0f);
            // Copies each row, four floats per pixel, into the sprite's atlas rectangle; sprites
            // whose atlas rectangles overlapped would overwrite each other here.
            for (int y = 0; y < s.height; ++y)
                std::copy_n (c.at (s.destX, s.destY + y), 4 * (size_t) s.width, atlas.at (s.atlasX, s.atlasY + y));
        });
    art.atlas = atlas.toImage (true);
    return art;
}
} // namespace velmo_art
