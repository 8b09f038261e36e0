#pragma once

// Float image buffers for the artwork generator: premultiplied RGBA canvases, single-channel
// coverage planes, blurs, path rasterising and deterministic noise. Every buffer covers a
// rectangle of the background's pixel grid (x0, y0, w, h), so one drawing routine can paint
// the whole background or a single sprite's rectangle with the same coordinates.

#include <juce_graphics/juce_graphics.h>

#include <cstdint>
#include <vector>

namespace velmo_art
{
struct Rgba
{
    float r = 0, g = 0, b = 0, a = 1; // straight (not premultiplied), 0 ... 1
};

inline Rgba grey (float v, float a = 1.0f) { return {v, v, v, a}; }
inline Rgba mix (Rgba p, Rgba q, float t)
{
    return {p.r + (q.r - p.r) * t, p.g + (q.g - p.g) * t, p.b + (q.b - p.b) * t, p.a + (q.a - p.a) * t};
}
inline Rgba scaled (Rgba c, float k) { return {c.r * k, c.g * k, c.b * k, c.a}; }
inline float clamp01 (float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }
inline float smooth (float e0, float e1, float x)
{
    const float t = clamp01 ((x - e0) / (e1 - e0));
    return t * t * (3.0f - 2.0f * t);
}

// Single-channel float image (coverage, light intensity, noise).
struct Plane
{
    Plane() = default;
    Plane (juce::Rectangle<int> area);

    juce::Rectangle<int> area;
    std::vector<float> v;

    float at (int x, int y) const noexcept
    {
        if (!area.contains (x, y))
            return 0.0f;
        return v[(size_t) ((y - area.getY()) * area.getWidth() + (x - area.getX()))];
    }
    float& ref (int x, int y) noexcept { return v[(size_t) ((y - area.getY()) * area.getWidth() + (x - area.getX()))]; }
};

// Premultiplied RGBA float canvas.
struct Canvas
{
    Canvas (juce::Rectangle<int> area);

    juce::Rectangle<int> area;
    std::vector<float> px; // 4 floats per pixel

    float* at (int x, int y) noexcept
    {
        return &px[4 * (size_t) ((y - area.getY()) * area.getWidth() + (x - area.getX()))];
    }
    const float* at (int x, int y) const noexcept
    {
        return &px[4 * (size_t) ((y - area.getY()) * area.getWidth() + (x - area.getX()))];
    }

    // Composites colour c with extra coverage k (0 ... 1) over the pixel.
    void over (int x, int y, Rgba c, float k) noexcept
    {
        const float a = clamp01 (c.a * k);
        if (a <= 0.0f)
            return;
        float* p = at (x, y);
        p[0] = c.r * a + p[0] * (1.0f - a);
        p[1] = c.g * a + p[1] * (1.0f - a);
        p[2] = c.b * a + p[2] * (1.0f - a);
        p[3] = a + p[3] * (1.0f - a);
    }

    // Adds light: brightens the pixel towards colour c by k, like light falling on it.
    void light (int x, int y, Rgba c, float k) noexcept;

    // Runs fn (x, y) for every pixel of area that lies on this canvas.
    template <typename Fn>
    void forEach (juce::Rectangle<int> r, Fn&& fn)
    {
        r = r.getIntersection (area);
        for (int y = r.getY(); y < r.getBottom(); ++y)
            for (int x = r.getX(); x < r.getRight(); ++x)
                fn (x, y);
    }

    // Paints colour c through a coverage plane (times strength).
    void fill (const Plane& mask, Rgba c, float strength = 1.0f);

    template <typename ColourFn>
    void fillWith (const Plane& mask, ColourFn&& colourAt)
    {
        forEach (mask.area,
                 [&] (int x, int y)
                 {
                     const float k = mask.at (x, y);
                     if (k > 0.0f)
                         over (x, y, colourAt (x, y), k);
                 });
    }

    void lightFrom (const Plane& intensity, Rgba c);

    juce::Image toImage (bool withAlpha) const;
};

// A pixel rectangle around a rectangle in panel units, grown by margin pixels.
juce::Rectangle<int> pixelArea (juce::Rectangle<float> units, int margin);

// Coverage of a path over the pixel area; scale 3 for paths in panel units, 1 for pixels.
Plane rasterise (const juce::Path& path, juce::Rectangle<int> area, float scale = 3.0f);

// Approximate Gaussian blur (three box passes) with the given sigma in pixels. Outside the
// plane counts as zero, so give the plane room around what it holds.
void blur (Plane& p, float sigma);
void blurHorizontal (Plane& p, float sigma);

Plane grown (const Plane& p, int margin);

// Deterministic noise.
struct Rng
{
    explicit Rng (uint64_t seed)
        : state (seed)
    {
    }
    uint64_t next() noexcept
    {
        state += 0x9e3779b97f4a7c15ull;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    float uniform() noexcept { return (float) (next() >> 40) * (1.0f / 16777216.0f); } // 0 ... 1
    float symmetric() noexcept { return uniform() * 2.0f - 1.0f; }

    uint64_t state;
};

// A hash-based value in -1 ... 1 for integer coordinates (stable, order-independent).
float hashNoise (int x, int y, uint32_t seed) noexcept;
} // namespace velmo_art
