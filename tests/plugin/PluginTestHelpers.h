#pragma once

#include "PluginProcessor.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace velmo_test
{
/** Voice-like test programme: a harmonic tone with bursts of bright noise (the "esses"),
    the same for every call with the same arguments. */
inline std::vector<float> voiceWithEsses (double sampleRate, int numSamples, uint32_t seed)
{
    std::vector<float> x ((size_t) numSamples);
    uint32_t state = seed * 2654435761u + 12345u;
    double previousNoise = 0.0;
    for (int i = 0; i < numSamples; ++i)
    {
        const double t = i / sampleRate;
        double v = 0.0;
        for (int h = 1; h <= 6; ++h)
            v += 0.08 / h * std::sin (2.0 * M_PI * 160.0 * h * t);
        state = state * 1664525u + 1013904223u;
        const double noise = (double) (state >> 8) / (double) (1u << 24) * 2.0 - 1.0;
        const double bright = noise - previousNoise; // a first difference tilts it upwards
        previousNoise = noise;
        const bool ess = std::fmod (t, 0.25) > 0.15;
        x[(size_t) i] = (float) (v + (ess ? 0.3 * bright : 0.0));
    }
    return x;
}

/** Sets a parameter from its plain value, as a host or the panel would. */
inline void setPlain (VelmoProcessor& p, const char* id, float plainValue)
{
    auto* param = p.apvts.getParameter (id);
    param->setValueNotifyingHost (param->convertTo0to1 (plainValue));
}

inline float plain (const VelmoProcessor& p, const char* id)
{
    return p.apvts.getRawParameterValue (id)->load();
}

/** Runs a mono programme through every channel of the processor in blocks of the given size
    and returns channel 0 of the output. */
template <typename Sample = float>
std::vector<Sample> run (VelmoProcessor& p, const std::vector<float>& input, int blockSize, int channels = 2)
{
    std::vector<Sample> out (input.size());
    juce::AudioBuffer<Sample> buffer (channels, blockSize);
    juce::MidiBuffer midi;
    for (size_t start = 0; start < input.size(); start += (size_t) blockSize)
    {
        const int n = (int) std::min<size_t> ((size_t) blockSize, input.size() - start);
        buffer.setSize (channels, n, false, false, true);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < n; ++i)
                buffer.setSample (c, i, (Sample) input[start + (size_t) i]);
        p.processBlock (buffer, midi);
        for (int i = 0; i < n; ++i)
            out[start + (size_t) i] = buffer.getSample (0, i);
    }
    return out;
}
/** A saved-state block as JUCE writes one (magic, length, UTF-8 text, terminating zero) around
    any text, for restoring states that JUCE itself would never write. */
inline juce::MemoryBlock stateBlockWithText (const std::string& xml)
{
    juce::MemoryBlock block;
    const juce::uint32 header[2] = {juce::ByteOrder::swapIfBigEndian ((juce::uint32) 0x21324356),
                                    juce::ByteOrder::swapIfBigEndian ((juce::uint32) xml.size() + 1)};
    block.append (header, 8);
    block.append (xml.c_str(), xml.size() + 1);
    return block;
}

/** A hiss that never stops (differentiated white noise), so the de-esser works on every
    block; the same for every call with the same arguments. */
inline std::vector<float> steadyHiss (int numSamples, uint32_t seed)
{
    std::vector<float> x ((size_t) numSamples);
    uint32_t state = seed;
    float previous = 0.0f;
    for (auto& sample : x)
    {
        state = state * 1664525u + 1013904223u;
        const auto noise = (float) (state >> 8) / (float) (1u << 24) - 0.5f;
        sample = 0.6f * (noise - previous);
        previous = noise;
    }
    return x;
}
} // namespace velmo_test
