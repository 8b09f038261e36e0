#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <string>
#include <vector>

namespace velmo_render
{
/** Minimum and maximum of the input and the written output over short stretches of time,
    enough to draw both waveforms however long the file is. */
class Envelope
{
public:
    Envelope (int64_t lengthInSamples, int channels);

    void addInput (const juce::AudioBuffer<float>& block, int64_t position, int count);
    void addOutput (const float* const* channelData, int channels, int64_t position, int count);

    int64_t length = 0;
    int channelCount = 1;
    int64_t samplesPerBucket = 1;
    std::vector<float> inLow, inHigh, outLow, outHigh;

private:
    void add (std::vector<float>& low,
              std::vector<float>& high,
              const float* const* data,
              int channels,
              int64_t position,
              int count);
};

/** The first bytes of a file to read for isVelmoPlot. */
constexpr size_t plotMarkerBytes = 33 + 33;

/** Whether a file starting with these bytes is a plot velmo-render drew (it marks them),
    which a later --plot may replace. */
bool isVelmoPlot (const std::string& head);

/** The picture an editor looks at: the waveform before (grey) and after (blue), and the gain
    reduction over time under it. Returns PNG bytes. */
juce::MemoryBlock drawPlot (const Envelope& envelope,
                            double sampleRate,
                            const std::vector<double>& blockTimes,
                            const std::vector<float>& reductionDb,
                            bool haveReduction,
                            const juce::String& title);
} // namespace velmo_render
