#pragma once

// What the processor, panel and host tests share: parameters set and read as a host or the
// panel would, a processor driven block by block, and hand-made saved states.
#include "PluginProcessor.h"
#include "TestSignals.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace velmo_test
{
/** Sets a parameter from its plain value, as a host or the panel would. */
inline void setPlain (VelmoProcessor& p, const char* id, float plainValue)
{
    auto* param = p.apvts.getParameter (id);
    param->setValueNotifyingHost (param->convertTo0to1 (plainValue));
}

/** A parameter's plain value as the audio thread reads it. */
inline float plain (const VelmoProcessor& p, const char* id) { return p.apvts.getRawParameterValue (id)->load(); }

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

} // namespace velmo_test
