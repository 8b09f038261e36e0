// velmo_appicon <artwork folder> <output folder>: the application icon, cut from the panel
// artwork (bg.png and atlas.png): the FREQUENCY knob with its LED ring fully lit on a
// rounded tile of the brushed panel. Writes <output>/<N>x<N>/apps/velmo.png for each size of
// the freedesktop hicolor theme the desktop menus use, so the folder installs as it is under
// share/icons/hicolor.

#include "SpriteTables.h"

#include <juce_graphics/juce_graphics.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <vector>

namespace
{
constexpr int iconSizes[] = {16, 24, 32, 48, 64, 128, 256};

// A premultiplied RGBA float picture, 4 floats per pixel.
struct Picture
{
    int width = 0, height = 0;
    std::vector<float> px;

    Picture (int w, int h)
        : width (w)
        , height (h)
        , px ((size_t) (4 * w * h), 0.0f)
    {
    }
    float* at (int x, int y) { return &px[index (x, y)]; }
    const float* at (int x, int y) const { return &px[index (x, y)]; }
    size_t index (int x, int y) const { return 4 * ((size_t) y * (size_t) width + (size_t) x); }
};

juce::Image loadArtwork (const juce::File& file, int width, int height)
{
    auto image = juce::ImageFileFormat::loadFrom (file);
    if (image.getWidth() != width || image.getHeight() != height)
    {
        std::cerr << "velmo_appicon: " << file.getFullPathName() << " is not the " << width << " x " << height
                  << " panel artwork\n";
        return {};
    }
    return image;
}

void drawSprite (juce::Graphics& g, const juce::Image& atlas, const velmo_ui::Spr& s, juce::Point<int> origin)
{
    g.drawImage (
        atlas, s.destX - origin.x, s.destY - origin.y, s.width, s.height, s.atlasX, s.atlasY, s.width, s.height);
}

// The knob's square of the background, at artwork resolution, with the ring's sprites drawn
// over it exactly as the panel draws them when FREQUENCY is at its top.
juce::Image knobSquare (const juce::Image& bg, const juce::Image& atlas)
{
    using namespace velmo_ui;
    const auto& ring = glow_freq;
    const int side = ring.width + ring.width / 20; // the glow with a little panel around it
    const juce::Point<int> origin{ring.destX + ring.width / 2 - side / 2, ring.destY + ring.height / 2 - side / 2};

    juce::Image square (juce::Image::ARGB, side, side, true);
    juce::Graphics g (square);
    g.drawImage (bg, 0, 0, side, side, origin.x, origin.y, side, side);
    drawSprite (g, atlas, ring, origin);
    for (const auto& led : led_freq)
        drawSprite (g, atlas, led, origin);
    return square;
}

// Coverage (0 ... 1) of a pixel by a rounded square of the given side and corner radius,
// from the signed distance to its outline: a one-pixel soft edge.
float tileCoverage (float x, float y, float side, float radius)
{
    const float h = side * 0.5f;
    const float qx = std::abs (x - h) - (h - radius), qy = std::abs (y - h) - (h - radius);
    const float outside =
        std::hypot (std::max (qx, 0.0f), std::max (qy, 0.0f)) + std::min (std::max (qx, qy), 0.0f) - radius;
    return std::clamp (0.5f - outside, 0.0f, 1.0f);
}

// The square cut to a rounded tile, with a thin dark rim so the tile reads on light and dark
// menus alike. Premultiplied.
Picture tile (const juce::Image& square)
{
    const int side = square.getWidth();
    const float radius = (float) side * 0.2f, rim = (float) side * 0.012f;
    Picture out (side, side);
    const juce::Image::BitmapData data (square, juce::Image::BitmapData::readOnly);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
        {
            const float cx = (float) x + 0.5f, cy = (float) y + 0.5f;
            const float cover = tileCoverage (cx, cy, (float) side, radius);
            const float inner = tileCoverage (cx - rim, cy - rim, (float) side - 2.0f * rim, radius - rim);
            const auto c = data.getPixelColour (x, y);
            const float shade = 0.25f + 0.75f * inner; // the rim keeps a quarter of the light
            float* p = out.at (x, y);
            p[0] = c.getFloatRed() * shade * cover;
            p[1] = c.getFloatGreen() * shade * cover;
            p[2] = c.getFloatBlue() * shade * cover;
            p[3] = cover;
        }
    return out;
}

// Weights of the source pixels that each of n destination pixels covers when a line of
// length src is shrunk to n: each destination pixel averages the source area under it.
std::vector<std::vector<std::pair<int, float>>> areaWeights (int src, int n)
{
    std::vector<std::vector<std::pair<int, float>>> weights ((size_t) n);
    const double scale = (double) src / (double) n;
    for (int i = 0; i < n; ++i)
    {
        const double from = i * scale, to = (i + 1) * scale;
        for (int s = (int) std::floor (from); s < (int) std::ceil (to) && s < src; ++s)
        {
            const double overlap = std::min (to, (double) s + 1.0) - std::max (from, (double) s);
            if (overlap > 0.0)
                weights[(size_t) i].push_back ({s, (float) (overlap / scale)});
        }
    }
    return weights;
}

// Box (area-averaging) reduction in premultiplied space: every source pixel counts, so fine
// detail averages out instead of aliasing, and transparent edges stay clean.
Picture shrink (const Picture& src, int size)
{
    const auto wx = areaWeights (src.width, size), wy = areaWeights (src.height, size);
    Picture rows (size, src.height);
    for (int y = 0; y < src.height; ++y)
        for (int x = 0; x < size; ++x)
            for (const auto& [s, w] : wx[(size_t) x])
                for (int k = 0; k < 4; ++k)
                    rows.at (x, y)[k] += w * src.at (s, y)[k];
    Picture out (size, size);
    for (int y = 0; y < size; ++y)
        for (const auto& [s, w] : wy[(size_t) y])
            for (int x = 0; x < size; ++x)
                for (int k = 0; k < 4; ++k)
                    out.at (x, y)[k] += w * rows.at (x, s)[k];
    return out;
}

juce::Image toImage (const Picture& p)
{
    juce::Image image (juce::Image::ARGB, p.width, p.height, true);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
        {
            const float* q = p.at (x, y);
            const float a = std::clamp (q[3], 0.0f, 1.0f);
            if (a <= 0.0f)
                continue;
            image.setPixelAt (x,
                              y,
                              juce::Colour::fromFloatRGBA (std::clamp (q[0] / a, 0.0f, 1.0f),
                                                           std::clamp (q[1] / a, 0.0f, 1.0f),
                                                           std::clamp (q[2] / a, 0.0f, 1.0f),
                                                           a));
        }
    return image;
}

bool writePng (const juce::Image& image, const juce::File& file)
{
    if (!file.getParentDirectory().createDirectory())
        return false;
    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat png;
    return out.openedOk() && png.writeImageToStream (image, out) && out.getStatus().wasOk();
}
} // namespace

int main (int argc, char** argv)
{
    if (argc != 3)
    {
        std::cerr << "usage: velmo_appicon <artwork folder> <output folder>\n";
        return 2;
    }
    const auto cwd = juce::File::getCurrentWorkingDirectory();
    const auto artwork = cwd.getChildFile (argv[1]), output = cwd.getChildFile (argv[2]);

    const auto bg = loadArtwork (artwork.getChildFile ("bg.png"), velmo_ui::bgWidth, velmo_ui::bgHeight);
    const auto atlas = loadArtwork (artwork.getChildFile ("atlas.png"), velmo_ui::atlasWidth, velmo_ui::atlasHeight);
    if (!bg.isValid() || !atlas.isValid())
        return 1;

    const auto full = tile (knobSquare (bg, atlas));
    for (const int size : iconSizes)
    {
        const auto small = shrink (full, size);
        const auto file =
            output.getChildFile (juce::String (size) + "x" + juce::String (size)).getChildFile ("apps/velmo.png");
        if (!writePng (toImage (small), file))
        {
            std::cerr << "velmo_appicon: cannot write " << file.getFullPathName() << "\n";
            return 1;
        }
    }
    return 0;
}
