/*
 * Keeps the minimum and maximum of the input and output per time bucket as blocks arrive, then
 * draws them and the gain reduction into a 1400 by 640 picture saved as PNG. A tEXt chunk is
 * inserted right after the PNG header to mark the file. isVelmoPlot looks for that chunk at its
 * fixed offset, so a later run can tell its own plots apart from other files.
 */
#include "Plot.h"

#include "TimeGrid.h"

#include <juce_graphics/juce_graphics.h>

#include <algorithm>
#include <string>

namespace velmo_render
{
namespace
{
    // Caps the bucket count, so the memory and the strokes drawn stay bounded for any length.
    constexpr int64_t maxBuckets = 4000;
}

Envelope::Envelope (int64_t lengthInSamples, int channels)
    : length (std::max<int64_t> (0, lengthInSamples))
    , channelCount (channels)
{
    // Rounds up. For example, 10,000,000 samples give 2500 per bucket and 4000 buckets, and 4001
    // samples give 2 per bucket and 2001 buckets. An empty file gets 1 per bucket and no buckets.
    samplesPerBucket = std::max<int64_t> (1, (length + maxBuckets - 1) / maxBuckets);
    const size_t buckets = (size_t) ((length + samplesPerBucket - 1) / samplesPerBucket);
    // Buckets start at zero, so a minimum never rises above 0 and a maximum never falls below it.
    // Each stroke therefore reaches the centre line.
    inLow.assign (buckets, 0.0f);
    inHigh.assign (buckets, 0.0f);
    outLow.assign (buckets, 0.0f);
    outHigh.assign (buckets, 0.0f);
}

void Envelope::add (std::vector<float>& low,
                    std::vector<float>& high,
                    const float* const* data,
                    int channels,
                    int64_t position,
                    int count)
{
    // Every channel folds into the same buckets.
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < count; ++i)
        {
            const size_t b = (size_t) ((position + i) / samplesPerBucket);
            // Returns at the first sample past the last bucket, which ends the call for the
            // remaining channels too.
            if (b >= low.size())
                return;
            low[b] = std::min (low[b], data[c][i]);
            high[b] = std::max (high[b], data[c][i]);
        }
}

void Envelope::addInput (const juce::AudioBuffer<float>& block, int64_t position, int count)
{
    // Reads channelCount channels from the constructor, not the block's own channel count.
    add (inLow, inHigh, block.getArrayOfReadPointers(), channelCount, position, count);
}

void Envelope::addOutput (const float* const* channelData, int channels, int64_t position, int count)
{
    add (outLow, outHigh, channelData, channels, position, count);
}

namespace
{
    const char pngStart[] = "\x89PNG\r\n\x1a\n";
    constexpr size_t headerEnd = 8 + 4 + 4 + 13 + 4; // the signature, then IHDR: length, type, data, CRC

    /** CRC-32 as PNG chunks carry it (ISO 3309, the PNG specification's sample code). */
    uint32_t crc32 (const std::string& bytes)
    {
        uint32_t c = 0xffffffffu;
        for (const char ch : bytes)
        {
            c ^= (unsigned char) ch;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) != 0 ? 0xedb88320u ^ (c >> 1) : c >> 1;
        }
        return c ^ 0xffffffffu;
    }

    std::string bigEndian (uint32_t v)
    {
        // PNG stores chunk lengths and CRCs with the most significant byte first.
        return {(char) (v >> 24), (char) (v >> 16 & 0xff), (char) (v >> 8 & 0xff), (char) (v & 0xff)};
    }

    /** A PNG text chunk saying which program drew the picture: the mark by which a later
        --plot knows a file it may replace. */
    std::string markerChunk()
    {
        // The length is given because the NUL between keyword and text would end a C string.
        const std::string data ("Software\0velmo-render", 21);
        const std::string typed = "tEXt" + data;
        // The length counts only the 21 data bytes, and the CRC covers type and data. The chunk is
        // 4 + 4 + 21 + 4 = 33 bytes.
        return bigEndian ((uint32_t) data.size()) + typed + bigEndian (crc32 (typed));
    }

    const std::string marker = markerChunk();

    /** png with the marker as its first chunk after the header. */
    juce::MemoryBlock withMarker (const juce::MemoryBlock& png)
    {
        juce::MemoryBlock marked (png);
        // A block too short to hold the header is returned unmarked. Otherwise the chunk lands at
        // byte 33, where isVelmoPlot looks.
        if (png.getSize() >= headerEnd)
            marked.insert (marker.data(), marker.size(), headerEnd);
        return marked;
    }

    const juce::Colour background (0xff16181c), grid (0xff2c3036), text (0xffc8ccd2);
    const juce::Colour before (0xff7d838c), after (0xff3d8bff), reduction (0xffff9a3d);

    /** The picture's two panes, waveforms above and gain reduction below, sharing a time axis. */
    struct Canvas
    {
        juce::Graphics& g;
        float left;
        juce::Rectangle<float> wave, gain;
        double seconds;

        // The gain pane has the same x and width, so both panes share this mapping.
        float xFor (double t) const { return wave.getX() + (float) (t / seconds) * wave.getWidth(); }
        // Clamped, so positive values sit at the top and anything below -20 dB at the bottom. For
        // example, -5 dB maps to a quarter of the height.
        float yFor (float db) const { return gain.getY() + juce::jlimit (0.0f, 1.0f, -db / 20.0f) * gain.getHeight(); }

        void drawTimeGrid()
        {
            const double step = timeGridStep (seconds);
            // The tolerance keeps a line that falls exactly on the end despite rounding.
            for (int k = 0; k * step <= seconds + 1e-9; ++k)
            {
                const double t = k * step;
                const float x = xFor (t);
                g.setColour (grid);
                g.drawVerticalLine ((int) x, wave.getY(), wave.getBottom());
                g.drawVerticalLine ((int) x, gain.getY(), gain.getBottom());
                g.setColour (text);
                // Labels switch to minutes once the step reaches 60 s and show two decimals for
                // steps under a second.
                g.drawText (step >= 60 ? juce::String (t / 60, 0) + " min" : juce::String (t, step < 1 ? 2 : 0) + " s",
                            (int) x - 30,
                            (int) gain.getBottom() + 6,
                            60,
                            18,
                            juce::Justification::centred);
            }
        }

        /** One vertical stroke per bucket, scaled to full scale. */
        void drawEnvelope (const Envelope& env,
                           double sampleRate,
                           const std::vector<float>& low,
                           const std::vector<float>& high,
                           juce::Colour colour)
        {
            g.setColour (colour);
            const float mid = wave.getCentreY(), half = wave.getHeight() * 0.5f;
            for (size_t b = 0; b < low.size(); ++b)
            {
                // Each stroke sits at its bucket's start time.
                const float x = xFor ((double) ((int64_t) b * env.samplesPerBucket) / sampleRate);
                const float top = mid - juce::jlimit (-1.0f, 1.0f, high[b]) * half;
                const float bottom = mid - juce::jlimit (-1.0f, 1.0f, low[b]) * half;
                // Screen y grows downward, so the maximum gives the top. Strokes are at least one
                // pixel tall, so silence stays visible.
                g.drawLine (x, top, x, std::max (bottom, top + 1.0f), 1.0f);
            }
        }

        void drawWaveforms (const Envelope& env, double sampleRate)
        {
            g.setColour (grid);
            g.drawHorizontalLine ((int) wave.getCentreY(), wave.getX(), wave.getRight());
            drawEnvelope (env, sampleRate, env.inLow, env.inHigh, before);
            // The output is drawn over the input.
            drawEnvelope (env, sampleRate, env.outLow, env.outHigh, after);
            g.setColour (grid);
            g.drawRect (wave);
        }

        /** 0 dB at the top to -20 dB at the bottom. */
        void drawReduction (const std::vector<double>& blockTimes,
                            const std::vector<float>& reductionDb,
                            bool haveReduction)
        {
            for (int db = 0; db >= -20; db -= 5)
            {
                g.setColour (grid);
                g.drawHorizontalLine ((int) yFor ((float) db), gain.getX(), gain.getRight());
                g.setColour (text);
                g.drawText (juce::String (db) + " dB",
                            4,
                            (int) yFor ((float) db) - 9,
                            (int) left - 10,
                            18,
                            juce::Justification::right);
            }
            g.setColour (text);
            g.drawText ("gain reduction", (int) left, (int) gain.getY() - 24, 300, 20, juce::Justification::left);
            if (haveReduction)
            {
                juce::Path curve;
                bool started = false;
                // Only indices both vectors have are used, and times outside 0..seconds are
                // skipped. With no point left, the path stays empty and nothing is stroked.
                for (size_t b = 0; b < reductionDb.size() && b < blockTimes.size(); ++b)
                {
                    if (blockTimes[b] < 0 || blockTimes[b] > seconds)
                        continue;
                    const juce::Point<float> p (xFor (blockTimes[b]), yFor (reductionDb[b]));
                    if (!started)
                        curve.startNewSubPath (p);
                    else
                        curve.lineTo (p);
                    started = true;
                }
                g.setColour (reduction);
                g.strokePath (curve, juce::PathStrokeType (1.5f));
            }
            else
            {
                g.drawText ("(not reported by a hosted plug-in)", gain.toNearestInt(), juce::Justification::centred);
            }
            g.setColour (grid);
            g.drawRect (gain);
        }
    };
} // namespace

juce::MemoryBlock drawPlot (const Envelope& env,
                            double sampleRate,
                            const std::vector<double>& blockTimes,
                            const std::vector<float>& reductionDb,
                            bool haveReduction,
                            const juce::String& title)
{
    const int width = 1400, height = 640;
    juce::Image image (juce::Image::RGB, width, height, true);
    juce::Graphics g (image);
    g.fillAll (background);

    const float left = 70.0f, right = (float) width - 20.0f;
    Canvas canvas{g,
                  left,
                  {left, 40.0f, right - left, 330.0f},
                  {left, 420.0f, right - left, 180.0f},
                  std::max (1e-9, (double) env.length / sampleRate)};
    g.setFont (juce::Font (15.0f));
    g.setColour (text);
    g.drawText (title + juce::String (": before (grey) and after velmo (blue)"),
                (int) left,
                10,
                width - 100,
                22,
                juce::Justification::left);
    canvas.drawTimeGrid();
    canvas.drawWaveforms (env, sampleRate);
    canvas.drawReduction (blockTimes, reductionDb, haveReduction);

    juce::MemoryOutputStream png;
    juce::PNGImageFormat().writeImageToStream (image, png);
    return withMarker (png.getMemoryBlock());
}

bool isVelmoPlot (const std::string& head)
{
    // Needs 66 bytes: the 8-byte signature at the start, then the 33-byte marker chunk at offset
    // 33.
    return head.size() >= plotMarkerBytes && head.compare (0, 8, pngStart, 8) == 0
           && head.compare (headerEnd, marker.size(), marker) == 0;
}
} // namespace velmo_render
