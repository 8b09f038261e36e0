/*
 * Implements the float buffers declared in Canvas.h: zeroed planes and canvases, painting and
 * lighting through coverage planes, conversion to 8-bit JUCE images, path rasterising, separable
 * box blurs and integer hash noise. Planes made by rasterise, grown and blur feed fill, fillWith
 * and lightFrom, which visit only the part of a plane's area that lies on the canvas. toImage is
 * the final step.
 */
#include "Canvas.h"

#include <cmath>

namespace velmo_art
{
Plane::Plane (juce::Rectangle<int> a)
    : area (a)
    , v ((size_t) (a.getWidth() * a.getHeight()), 0.0f)
{
}

Canvas::Canvas (juce::Rectangle<int> a)
    : area (a)
    , px (4 * (size_t) (a.getWidth() * a.getHeight()), 0.0f)
{
}

void Canvas::light (int x, int y, Rgba c, float k) noexcept
{
    // Coverage is scaled by the colour's own alpha, so a half-transparent colour lights half as
    // much.
    k = clamp01 (k * c.a);
    if (k <= 0.0f)
        return;
    float* p = at (x, y);
    // Screen blend on premultiplied values: light adds, but never past white.
    p[0] += c.r * k * (p[3] - p[0]);
    p[1] += c.g * k * (p[3] - p[1]);
    p[2] += c.b * k * (p[3] - p[2]);
}

void Canvas::fill (const Plane& mask, Rgba c, float strength)
{
    forEach (mask.area,
             [&] (int x, int y)
             {
                 // Strength scales the mask before over applies the colour's alpha, and zero or
                 // negative coverage is skipped.
                 const float k = mask.at (x, y) * strength;
                 if (k > 0.0f)
                     over (x, y, c, k);
             });
}

void Canvas::lightFrom (const Plane& intensity, Rgba c)
{
    forEach (intensity.area,
             [&] (int x, int y)
             {
                 const float k = intensity.at (x, y);
                 if (k > 0.0f)
                     light (x, y, c, k);
             });
}

juce::Image Canvas::toImage (bool withAlpha) const
{
    const int w = area.getWidth(), h = area.getHeight();
    juce::Image img (withAlpha ? juce::Image::ARGB : juce::Image::RGB, w, h, true, juce::SoftwareImageType());
    juce::Image::BitmapData bd (img, juce::Image::BitmapData::writeOnly);

    const auto to8 = [] (float f) { return (juce::uint8) std::lround (clamp01 (f) * 255.0f); };

    for (int y = 0; y < h; ++y)
    {
        for (int x = 0; x < w; ++x)
        {
            // Indexing is relative to the canvas area, so image pixel (0, 0) is the area's
            // top-left corner.
            const float* p = &px[4 * (size_t) (y * w + x)];
            if (withAlpha)
            {
                // Premultiplied like JUCE's ARGB images; keep colour <= alpha after rounding.
                const auto a = to8 (p[3]);
                // Rounding colour and alpha separately could push colour one step above alpha, so
                // colour is capped at alpha.
                const auto lim = [a, &to8] (float f) { return std::min (to8 (f), a); };
                auto* d = reinterpret_cast<juce::PixelARGB*> (bd.getPixelPointer (x, y));
                d->setARGB (a, lim (p[0]), lim (p[1]), lim (p[2]));
            }
            else
            {
                // Un-premultiplies for the opaque image; the floor avoids dividing by zero where
                // nothing was drawn, and such pixels come out black.
                const float a = std::max (p[3], 1.0e-6f);
                auto* d = reinterpret_cast<juce::PixelRGB*> (bd.getPixelPointer (x, y));
                d->setARGB (255, to8 (p[0] / a), to8 (p[1] / a), to8 (p[2] / a));
            }
        }
    }

    return img;
}

juce::Rectangle<int> pixelArea (juce::Rectangle<float> units, int margin)
{
    // Three pixels per panel unit. Example: x from 1.2 to 3.2 units with margin 2 gives 3.6 to 9.6
    // pixels, widened to 1 ... 12.
    const auto p = units * 3.0f;
    return juce::Rectangle<int>::leftTopRightBottom ((int) std::floor (p.getX()) - margin,
                                                     (int) std::floor (p.getY()) - margin,
                                                     (int) std::ceil (p.getRight()) + margin,
                                                     (int) std::ceil (p.getBottom()) + margin);
}

Plane rasterise (const juce::Path& path, juce::Rectangle<int> area, float scale)
{
    Plane out (area);
    juce::Image img (juce::Image::SingleChannel, area.getWidth(), area.getHeight(), true, juce::SoftwareImageType());
    {
        juce::Graphics g (img);
        g.setColour (juce::Colours::white);
        // The translation puts the area's top-left corner at the image origin.
        g.fillPath (path, juce::AffineTransform::scale (scale).translated ((float) -area.getX(), (float) -area.getY()));
    }
    juce::Image::BitmapData bd (img, juce::Image::BitmapData::readOnly);
    for (int y = 0; y < area.getHeight(); ++y)
        for (int x = 0; x < area.getWidth(); ++x)
            out.v[(size_t) (y * area.getWidth() + x)] = (float) *bd.getPixelPointer (x, y) / 255.0f;
    return out;
}

static void boxPass (std::vector<float>& data, int w, int h, int radius, bool horizontal)
{
    if (radius < 1)
        return;
    const int len = horizontal ? w : h;
    const int lines = horizontal ? h : w;
    const size_t step = horizontal ? 1 : (size_t) w;
    std::vector<float> line ((size_t) len), pre ((size_t) len + 1);
    const float norm = 1.0f / (float) (2 * radius + 1);

    for (int l = 0; l < lines; ++l)
    {
        const size_t base = horizontal ? (size_t) l * (size_t) w : (size_t) l;
        pre[0] = 0.0f;
        for (int i = 0; i < len; ++i)
            pre[(size_t) i + 1] = pre[(size_t) i] + data[base + (size_t) i * step];
        for (int i = 0; i < len; ++i)
        {
            const int lo = std::max (0, i - radius);
            const int hi = std::min (len, i + radius + 1);
            // Near the ends the window is clipped but still divided by 2r+1, so values fade as if
            // zeros lay outside. Example: r 1 at i 0 averages two values over 3.
            line[(size_t) i] = (pre[(size_t) hi] - pre[(size_t) lo]) * norm;
        }
        for (int i = 0; i < len; ++i)
            data[base + (size_t) i * step] = line[(size_t) i];
    }
}

static int boxRadius (float sigma)
{
    // Three box passes of width 2r+1 have variance 3 * ((2r+1)^2 - 1) / 12.
    return std::max (0, (int) std::lround ((std::sqrt (4.0f * sigma * sigma + 1.0f) - 1.0f) * 0.5f));
}

void blur (Plane& p, float sigma)
{
    const int r = boxRadius (sigma);
    // The same radius is applied three times in each direction to approach a Gaussian.
    for (int i = 0; i < 3; ++i)
    {
        boxPass (p.v, p.area.getWidth(), p.area.getHeight(), r, true);
        boxPass (p.v, p.area.getWidth(), p.area.getHeight(), r, false);
    }
}

void blurHorizontal (Plane& p, float sigma)
{
    const int r = boxRadius (sigma);
    for (int i = 0; i < 3; ++i)
        boxPass (p.v, p.area.getWidth(), p.area.getHeight(), r, true);
}

Plane grown (const Plane& p, int margin)
{
    // The plane is enlarged by margin on every side, the copy is unchanged, and the new border
    // starts at zero, which gives blur room.
    Plane out (p.area.expanded (margin));
    for (int y = p.area.getY(); y < p.area.getBottom(); ++y)
        for (int x = p.area.getX(); x < p.area.getRight(); ++x)
            out.ref (x, y) = p.at (x, y);
    return out;
}

float hashNoise (int x, int y, uint32_t seed) noexcept
{
    uint32_t h = (uint32_t) x * 0x8da6b343u ^ (uint32_t) y * 0xd8163841u ^ seed * 0xcb1ab31fu;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    // The low 24 bits run 0 ... 16777215; dividing by half that range and subtracting 1 maps them
    // to -1 ... 1.
    return (float) (h & 0xffffff) / 8388607.5f - 1.0f;
}
} // namespace velmo_art
