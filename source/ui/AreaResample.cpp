#include "AreaResample.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace velmo_ui
{
namespace
{
    // The source pixels one destination row or column takes, with their weights (summing to 1,
    // or to the covered share when the source ends inside the footprint of a sprite).
    struct Taps
    {
        int width = 0; // taps per output pixel (unused ones have weight 0)
        std::vector<int> first; // first source index per output pixel
        std::vector<float> weights; // width weights per output pixel

        int lowest() const { return first.empty() ? 0 : *std::min_element (first.begin(), first.end()); }
        int highest() const { return first.empty() ? 0 : *std::max_element (first.begin(), first.end()) + width; }
    };

    Taps axisTaps (int sourceLength, double scale, double offset, int targetStart, int targetLength, bool opaque)
    {
        // Footprint of one output pixel in source pixels: its own area when reducing, one source
        // pixel when enlarging.
        const double half = std::max (0.5, 0.5 / scale);

        Taps t;
        t.width = (int) std::ceil (2.0 * half) + 1;
        t.first.resize ((size_t) targetLength);
        t.weights.assign ((size_t) targetLength * (size_t) t.width, 0.0f);

        for (int d = 0; d < targetLength; ++d)
        {
            const double centre = ((double) (targetStart + d) + 0.5 - offset) / scale;
            const double lo = centre - half, hi = centre + half;
            const int i0 = std::max (0, (int) std::floor (lo));
            const int i1 = std::min (sourceLength, (int) std::ceil (hi));
            t.first[(size_t) d] = std::min (i0, std::max (0, sourceLength - t.width));
            float* w = &t.weights[(size_t) d * (size_t) t.width];

            double sum = 0.0;
            for (int i = i0; i < i1; ++i)
            {
                const double overlap = std::min ((double) i + 1.0, hi) - std::max ((double) i, lo);
                if (overlap > 0.0)
                {
                    w[i - t.first[(size_t) d]] = (float) overlap;
                    sum += overlap;
                }
            }

            const double norm = opaque ? sum : 2.0 * half;
            if (opaque && sum <= 0.0)
            {
                // Outside an opaque source: repeat its nearest edge.
                const int nearest = juce::jlimit (0, sourceLength - 1, (int) std::floor (centre));
                std::fill (w, w + t.width, 0.0f);
                w[nearest - t.first[(size_t) d]] = 1.0f;
                continue;
            }
            for (int k = 0; k < t.width; ++k)
                w[k] = (float) ((double) w[k] / norm);
        }
        return t;
    }

    // Channel offsets of a pixel in the image's memory layout, alpha last (-1 when there is none).
    struct Layout
    {
        int r, g, b, a;
    };

    Layout layoutOf (juce::Image::PixelFormat f)
    {
        if (f == juce::Image::ARGB)
            return {juce::PixelARGB::indexR, juce::PixelARGB::indexG, juce::PixelARGB::indexB, juce::PixelARGB::indexA};
        if (f == juce::Image::RGB)
            return {juce::PixelRGB::indexR, juce::PixelRGB::indexG, juce::PixelRGB::indexB, -1};
        return {-1, -1, -1, 0}; // single channel: alpha only
    }

    // The horizontal pass: source rows filtered across into premultiplied float RGBA, kept in a
    // ring of as many rows as one output row takes (output rows take source rows in order, so
    // each source row is filtered once).
    class FilteredRows
    {
    public:
        FilteredRows (const juce::Image::BitmapData& source,
                      Layout sourceLayout,
                      const Taps& columnTaps,
                      int rowsKept,
                      int outWidth)
            : in (source)
            , layout (sourceLayout)
            , cols (columnTaps)
            , kept (rowsKept)
            , width (outWidth)
            , ring ((size_t) rowsKept * (size_t) outWidth * 4, 0.0f)
            , holds ((size_t) rowsKept, -1)
        {
        }

        const float* row (int y)
        {
            const size_t slot = (size_t) (y % kept);
            float* out = &ring[slot * (size_t) width * 4];
            if (holds[slot] != y)
            {
                holds[slot] = y;
                filter (in.getLinePointer (y), out);
            }
            return out;
        }

    private:
        void filter (const juce::uint8* line, float* out) const
        {
            for (int d = 0; d < width; ++d, out += 4)
            {
                const float* w = &cols.weights[(size_t) d * (size_t) cols.width];
                const juce::uint8* p = line + (size_t) cols.first[(size_t) d] * (size_t) in.pixelStride;
                float r = 0, g = 0, b = 0, a = 0;
                for (int k = 0; k < cols.width; ++k, p += in.pixelStride)
                {
                    if (w[k] == 0.0f)
                        continue;
                    const float pa = layout.a >= 0 ? (float) p[layout.a] : 255.0f;
                    if (layout.r >= 0)
                    {
                        r += w[k] * (float) p[layout.r];
                        g += w[k] * (float) p[layout.g];
                        b += w[k] * (float) p[layout.b];
                    }
                    a += w[k] * pa;
                }
                out[0] = r;
                out[1] = g;
                out[2] = b;
                out[3] = a;
            }
        }

        const juce::Image::BitmapData& in;
        const Layout layout;
        const Taps& cols;
        const int kept, width;
        std::vector<float> ring;
        std::vector<int> holds; // the source row each slot holds, -1 for none
    };

    juce::uint8 toByte (float v) { return (juce::uint8) juce::jlimit (0, 255, (int) (v + 0.5f)); }

    // The vertical pass for output row y: the weighted sum of count filtered source rows,
    // written as premultiplied 8-bit pixels.
    void writeRow (const float* const* rows,
                   const float* weights,
                   size_t count,
                   const juce::Image::BitmapData& out,
                   int y,
                   Layout layout,
                   bool withAlpha)
    {
        juce::uint8* line = out.getLinePointer (y);
        for (int x = 0; x < out.width; ++x)
        {
            float acc[4] = {0, 0, 0, 0};
            for (size_t k = 0; k < count; ++k)
            {
                const float* src = rows[k] + (size_t) x * 4;
                for (int c = 0; c < 4; ++c)
                    acc[c] += weights[k] * src[c];
            }
            juce::uint8* p = line + (size_t) x * (size_t) out.pixelStride;
            const juce::uint8 a = toByte (acc[3]);
            if (layout.a >= 0)
                p[layout.a] = withAlpha ? a : 255;
            if (layout.r >= 0)
            {
                // Premultiplied: no channel may exceed alpha.
                const juce::uint8 limit = layout.a >= 0 ? a : 255;
                p[layout.r] = std::min (toByte (acc[0]), limit);
                p[layout.g] = std::min (toByte (acc[1]), limit);
                p[layout.b] = std::min (toByte (acc[2]), limit);
            }
        }
    }
} // namespace

juce::Image resampleArea (const juce::Image& source,
                          juce::Rectangle<int> sourceArea,
                          Placement placement,
                          juce::Rectangle<int> target,
                          bool opaque)
{
    sourceArea = sourceArea.getIntersection (source.getBounds());
    if (!source.isValid() || sourceArea.isEmpty() || target.isEmpty() || !(placement.scaleX > 0.0)
        || !(placement.scaleY > 0.0))
        return {};

    const int outW = target.getWidth(), outH = target.getHeight();
    const auto cols =
        axisTaps (sourceArea.getWidth(), placement.scaleX, placement.offsetX, target.getX(), outW, opaque);
    const auto rows =
        axisTaps (sourceArea.getHeight(), placement.scaleY, placement.offsetY, target.getY(), outH, opaque);

    auto shared = source; // BitmapData wants a non-const handle; the pixels are only read
    const juce::Image::BitmapData in (shared,
                                      sourceArea.getX(),
                                      sourceArea.getY(),
                                      sourceArea.getWidth(),
                                      sourceArea.getHeight(),
                                      juce::Image::BitmapData::readOnly);
    const auto inLayout = layoutOf (source.getFormat());

    FilteredRows across (in, inLayout, cols, rows.width, outW);

    const bool withAlpha = !opaque || inLayout.a >= 0;
    juce::Image result (opaque && inLayout.a < 0 ? juce::Image::RGB : juce::Image::ARGB, outW, outH, false);
    juce::Image::BitmapData out (result, juce::Image::BitmapData::writeOnly);
    const auto outLayout = layoutOf (result.getFormat());

    // Vertical pass.
    std::vector<const float*> taken ((size_t) rows.width);
    std::vector<float> takenWeight ((size_t) rows.width);
    for (int d = 0; d < outH; ++d)
    {
        const float* w = &rows.weights[(size_t) d * (size_t) rows.width];
        size_t n = 0;
        for (int k = 0; k < rows.width; ++k)
        {
            const int y = rows.first[(size_t) d] + k;
            if (w[k] != 0.0f && y < sourceArea.getHeight())
            {
                taken[n] = across.row (y);
                takenWeight[n++] = w[k];
            }
        }

        writeRow (taken.data(), takenWeight.data(), n, out, d, outLayout, withAlpha);
    }
    return result;
}
} // namespace velmo_ui
