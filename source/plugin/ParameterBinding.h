#pragma once

#include "ParameterIds.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <stdexcept>

/**
    The processor's parameters, looked up once and indexed like velmo_params::all: each one's
    parameter object and the plain value the framework keeps for it. The processor builds it
    when it builds its parameters; the audio path and the panel read this one binding, so
    neither searches for a parameter by its ID while running, and a new parameter needs only
    its row in the table.
*/
class ParameterBinding
{
public:
    /** Binds every parameter of the table; state must have been built from the table. */
    explicit ParameterBinding (juce::AudioProcessorValueTreeState& state)
    {
        for (int k = 0; k < velmo_params::count; ++k)
        {
            const char* id = velmo_params::all[k]->id;
            parameters[(size_t) k] = state.getParameter (id);
            values[(size_t) k] = state.getRawParameterValue (id);
            if (parameters[(size_t) k] == nullptr || values[(size_t) k] == nullptr)
                throw std::logic_error ("parameter table and processor disagree");
        }
    }

    /** The k-th parameter of velmo_params::all. */
    juce::RangedAudioParameter& parameter (int k) const noexcept
    {
        jassert (k >= 0 && k < velmo_params::count);
        return *parameters[(size_t) k];
    }
    juce::RangedAudioParameter& parameter (const velmo_params::Definition& param) const noexcept
    {
        return parameter (velmo_params::indexOf (param));
    }

    /** The k-th parameter's plain value as the framework stores it: what a host, the panel
        or a restored state last set, not limited to the range (a host may send anything).
        Lock-free: any thread. */
    std::atomic<float>& value (int k) const noexcept
    {
        jassert (k >= 0 && k < velmo_params::count);
        return *values[(size_t) k];
    }
    float load (const velmo_params::Definition& param) const noexcept
    {
        return value (velmo_params::indexOf (param)).load();
    }

private:
    std::array<juce::RangedAudioParameter*, velmo_params::count> parameters{};
    std::array<std::atomic<float>*, velmo_params::count> values{};
};
