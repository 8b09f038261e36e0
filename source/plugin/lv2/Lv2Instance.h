#pragma once

#include "Lv2Ports.h"
#include "PluginProcessor.h"

#include <lv2/core/lv2.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <array>
#include <atomic>

namespace velmo_lv2
{
/**
    One velmo plug-in instance as an LV2 host sees it: the processor behind plain control
    ports, the host's lv2:enabled port as Bypass, a latency port and the processor's own
    saved state block.

    Host and panel meet in the parameters: a port whose value changed since the previous
    run() sets its parameter at the top of the block, and an unchanged port leaves the
    parameter alone, so a change made on the panel stands until the panel's own port write
    (see the UI) or the host's next change. run() sets the parameter lock-free: it stores
    the value in the parameter and in the value-tree state's copy that the audio path reads,
    without the framework's listener calls (they take locks). The processor's saved state
    reads the parameters themselves, so a save holds what run() set.
*/
class Lv2Instance
{
public:
    Lv2Instance (double sampleRate, const LV2_Feature* const* features);

    void connect (uint32_t port, void* data) noexcept;
    void activate();
    void deactivate();
    /** Audio thread: allocates nothing, takes no lock, makes no system call. */
    void run (uint32_t numSamples) noexcept;

    LV2_State_Status save (LV2_State_Store_Function store, LV2_State_Handle handle);
    LV2_State_Status restore (LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle);

    /** The block size prepared for when the host announces none. */
    static constexpr int defaultMaxBlock = 4096;

    /** The k-th parameter of velmo_params::all, as the processor holds it. */
    juce::RangedAudioParameter& parameter (int k) const noexcept { return *params[(size_t) k]; }
    /** Its plain value as the audio path reads it. Any thread. */
    float plain (int k) const noexcept { return rawValues[(size_t) k]->load(); }

    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    VelmoProcessor processor;

private:
    void applyChangedPorts() noexcept;
    void setPlain (int k, float plainValue) noexcept;

    LV2_URID stateKey = 0, chunkType = 0;
    double rate;
    int maxBlock = defaultMaxBlock;

    const float* inputs[2]{};
    float* outputs[2]{};
    float* latencyOut = nullptr;
    std::array<const float*, numControls> controls{};
    // The port values run() last applied; NaN until the first run, so it applies them all.
    std::array<float, numControls> applied{};

    std::array<juce::RangedAudioParameter*, numControls> params{};
    std::array<std::atomic<float>*, numControls> rawValues{};
    juce::MidiBuffer noMidi;
};
} // namespace velmo_lv2
