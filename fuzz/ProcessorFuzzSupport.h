#pragma once

// Shared by the fuzz targets that run the processor: the JUCE runtime they need, started
// once before the first input, with the per-user settings folder moved into a private
// temporary home first so a campaign never reads or writes the user's own settings.

#include "FuzzCheck.h"
#include "ParameterIds.h"
#include "PluginProcessor.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace velmo_fuzz
{
inline void startJuce()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    static char home[] = "/tmp/velmo-fuzz-home-XXXXXX";
    if (mkdtemp (home) == nullptr)
        std::abort();
    setenv ("HOME", home, 1);
    setenv ("XDG_CONFIG_HOME", (std::string (home) + "/.config").c_str(), 1);
    // Kept for the life of the process: every input runs on this message thread.
    static juce::ScopedJuceInitialiser_GUI* runtime = new juce::ScopedJuceInitialiser_GUI();
    (void) runtime;
}

/** Every parameter back at its default, as in a fresh instance. */
inline void resetToDefaults (VelmoProcessor& p)
{
    for (auto* param : p.getParameters())
        param->setValueNotifyingHost (param->getDefaultValue());
}

/** Every parameter holds a finite value within its range, and the zoom is a usable one. */
inline void checkParametersSane (VelmoProcessor& p)
{
    for (auto* param : p.getParameters())
    {
        const float v = param->getValue();
        VELMO_FUZZ_CHECK (std::isfinite (v) && v >= 0.0f && v <= 1.0f);
    }
    for (const auto* definition : velmo_params::all)
    {
        const char* id = definition->id;
        auto* param = dynamic_cast<juce::RangedAudioParameter*> (p.apvts.getParameter (id));
        VELMO_FUZZ_CHECK (param != nullptr);
        const float plain = p.apvts.getRawParameterValue (id)->load();
        const auto range = param->getNormalisableRange();
        VELMO_FUZZ_CHECK (std::isfinite (plain) && plain >= range.start && plain <= range.end);
    }
    const float zoom = p.uiScale.load();
    VELMO_FUZZ_CHECK (zoom >= 0.7f && zoom <= 2.0f);
}

/** Runs one block and checks every output sample is finite. */
template <typename Sample>
void processAndCheck (VelmoProcessor& p, juce::AudioBuffer<Sample>& buffer)
{
    juce::MidiBuffer midi;
    p.processBlock (buffer, midi);
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            VELMO_FUZZ_CHECK (std::isfinite ((double) buffer.getSample (c, i)));
}
} // namespace velmo_fuzz

// libFuzzer and the replay main call this once before the first input. Each target includes
// this header from its one source file, so the definition is made once per target; the
// targets call startJuce() again for drivers that do not call it.
extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    velmo_fuzz::startJuce();
    return 0;
}
