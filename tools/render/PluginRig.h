#pragma once

#include "ParameterIds.h"
#include "PluginProcessor.h"
#include "RenderOptions.h"
#include "lv2/Lv2Ports.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <memory>
#include <vector>

// The processor a render drives, velmo's own or a built plug-in hosted for --plugin, and how
// the settings reach it.
namespace velmo_render
{
struct ResolvedValue
{
    int index = 0; // position in the processor's parameter list
    float normalised = 0.f; // 0..1, what a host would send
};

/** The processor's own normalisation of a setting the command line parser checked. */
ResolvedValue resolveSetting (const juce::AudioProcessor& reference, ParameterSetting s);

/** Sets one parameter as a host does: inside a change gesture. */
void setParameter (juce::AudioProcessor& p, const ResolvedValue& v);

struct TimedValue
{
    int64_t sample;
    ResolvedValue value;
};

/** velmo itself, or a hosted build of it (--plugin), prepared for one file as a host
    prepares a plug-in. */
struct Rig
{
    ~Rig();

    std::unique_ptr<VelmoProcessor> reference; // holds the settings; renders unless hosted
    std::unique_ptr<juce::AudioPluginInstance> hosted;
    std::vector<int> hostedIndex; // our parameter index -> the hosted plug-in's, or -1
    juce::AudioProcessor* processor = nullptr;
    VelmoProcessor* velmo = nullptr; // null when rendering through a hosted plug-in
    int channels = 1; // what the processor runs; the file may have fewer
    bool useDouble = false;
    int latency = 0;
    juce::AudioBuffer<double> doubles;
    juce::MidiBuffer midi;

    void set (ResolvedValue value)
    {
        if (hosted != nullptr)
        {
            const int ours = value.index;
            value.index = hostedIndex[(size_t) ours];
            if (value.index < 0) // the bypass, where a format keeps it apart
            {
                if (auto* bypass = processor->getBypassParameter())
                    bypass->setValueNotifyingHost (value.normalised);
                return;
            }
            value.normalised = hostedNormalised (ours, value.normalised);
        }
        setParameter (*processor, value);
    }

    /** What the hosted plug-in's parameter takes for our parameter at a normalised value.
        VST3 takes the same; an LV2 host normalises each port over its declared range, and
        velmo.lv2's ports carry plain values in their own units (FREQUENCY in hertz). */
    float hostedNormalised (int ours, float normalised) const
    {
        if (hosted->getPluginDescription().pluginFormatName != "LV2")
            return normalised;
        const auto& param = *velmo_params::all[ours];
        // The host shows the enabled port as its own bypass, with the bypass's values.
        if (velmo_lv2::unitOf (param) == velmo_lv2::PortUnit::enabled)
            return normalised;
        const auto* mine = dynamic_cast<const juce::RangedAudioParameter*> (reference->getParameters()[ours]);
        const float port = velmo_lv2::portValue (param, mine->convertFrom0to1 (normalised));
        const float lo = velmo_lv2::portValue (param, param.minimum), hi = velmo_lv2::portValue (param, param.maximum);
        return juce::jlimit (0.0f, 1.0f, (port - std::min (lo, hi)) / (std::max (lo, hi) - std::min (lo, hi)));
    }

    /** Hands every setting to the hosted plug-in. Again after each prepareToPlay: an LV2
        host takes the port values back from the instance it rebuilds there, and values
        not yet delivered with an audio call are not among them. */
    void sendSettingsToHosted()
    {
        const auto& mine = reference->getParameters();
        const auto& theirs = hosted->getParameters();
        for (int i = 0; i < mine.size(); ++i)
        {
            const int h = hostedIndex[(size_t) i];
            if (h >= 0)
                theirs[h]->setValueNotifyingHost (hostedNormalised (i, mine[i]->getValue()));
            else if (auto* bypass = hosted->getBypassParameter())
                bypass->setValueNotifyingHost (mine[i]->getValue());
        }
    }

    void process (juce::AudioBuffer<float>& io)
    {
        if (!useDouble)
        {
            processor->processBlock (io, midi);
            return;
        }
        doubles.setSize (io.getNumChannels(), io.getNumSamples(), false, false, true);
        for (int c = 0; c < io.getNumChannels(); ++c)
            for (int i = 0; i < io.getNumSamples(); ++i)
                doubles.setSample (c, i, io.getSample (c, i));
        processor->processBlock (doubles, midi);
        for (int c = 0; c < io.getNumChannels(); ++c)
            for (int i = 0; i < io.getNumSamples(); ++i)
                io.setSample (c, i, (float) doubles.getSample (c, i));
    }
};

/** Builds and prepares the processor for a file of this rate and channel count: velmo with
    the preset and values applied, or the --plugin build with them handed over. */
std::unique_ptr<Rig> buildRig (const RenderOptions& o,
                               const juce::MemoryBlock& preset,
                               const std::vector<ResolvedValue>& values,
                               double sampleRate,
                               int fileChannels);
} // namespace velmo_render
