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

    Host and panel meet in the parameters: a port value the host changed since the one last
    taken sets its parameter, and an unchanged port leaves the parameter alone, so a change
    made on the panel stands until the panel's own port write (see the UI) or the host's next
    change. The host's values are taken at the top of each run(), and also where a host may
    change its ports without running the plug-in (a stopped engine, a deactivated plug-in,
    an offline session): in the port values the host shows the open panel, and before each
    save, which so stores what the ports say. They are taken lock-free: the value is stored
    in the parameter and in the value-tree state's copy that the audio path reads, without
    the framework's listener calls (they take locks). The processor's saved state reads the
    parameters themselves, so a save holds what was taken.

    After a restore the host sets the ports it saved with the state, and at the next taking
    the ports win, so what the host shows and what the plug-in does agree. A state that
    comes without port values the plug-in can trust wins over the ports instead: a session
    saved by the JUCE-wrapper builds (their state under "<URI>:StateString", no control
    ports), or one saved while the ports still lagged behind such a state. The next taking
    then takes the ports as they stand as already applied (a later port change applies as
    usual); an open panel writes the restored values to the ports. Until every port stands
    for its parameter, a save marks the state so that it wins again at its next restore.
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

    /** A port value the host showed the panel (its port_event): taken now, as run() takes a
        changed port, so the panel shows a host's change whether or not the host runs the
        plug-in. Any thread; lock-free. */
    void takePortValue (int k, float portValue) noexcept;

    LV2_State_Status save (LV2_State_Store_Function store, LV2_State_Handle handle);
    LV2_State_Status restore (LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle);

    /** The block size prepared for when the host announces none. */
    static constexpr int defaultMaxBlock = 4096;

    /** The k-th parameter of velmo_params::all, as the processor holds it. */
    juce::RangedAudioParameter& parameter (int k) const noexcept { return processor.binding.parameter (k); }
    /** Its plain value as the audio path reads it. Any thread. */
    float plain (int k) const noexcept { return processor.binding.value (k).load(); }
    /** Whether the k-th port has not stood for its parameter since a restore whose state won
        over the ports (see above): the panel writes such a port. Any thread. */
    bool portBehind (int k) const noexcept { return behind[(size_t) k].load(); }

    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    VelmoProcessor processor;

private:
    /** Takes every port the host changed (or adopts them all after a restore whose state
        won). Any thread, also beside run(); lock-free. */
    void takePorts() noexcept;
    void applyChangedPorts() noexcept;
    bool applyPort (int k, float portValue) noexcept;
    void updatePortsBehind() noexcept;
    bool adoptPortsIfDue() noexcept;
    void adoptPorts() noexcept;
    void forgetTakenPorts() noexcept;
    void setPlain (int k, float plainValue) noexcept;
    LV2_State_Status restoreLegacy (LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle);

    LV2_URID stateKey = 0, chunkType = 0;
    // A session saved by the JUCE-wrapper builds: the state block as the framework's base-64
    // text ("size.data") in an atom:String.
    LV2_URID legacyStateKey = 0, stringType = 0;
    // Marks a saved state whose port values do not hold its settings (an atom:Bool).
    LV2_URID portsBehindKey = 0, boolType = 0;
    double rate;
    int maxBlock = defaultMaxBlock;

    const float* inputs[2]{};
    float* outputs[2]{};
    float* latencyOut = nullptr;
    // Read by run() and, beside it, by a save (the host may connect ports meanwhile).
    std::array<std::atomic<const float*>, numControls> controls{};
    // The port values last taken; NaN until the first taking, so it applies them all.
    std::array<std::atomic<float>, numControls> applied{};
    static_assert (std::atomic<float>::is_always_lock_free && std::atomic<const float*>::is_always_lock_free,
                   "run() takes ports without a lock");
    // Set by a restore whose state wins over the ports; the next taking adopts them.
    std::atomic<bool> adoptDue{false};
    // Ports whose value, since the last adoption, does not stand for their parameter (set
    // by run(), read by the panel); portsBehind says whether any does, for the next save.
    std::array<std::atomic<bool>, numControls> behind{};
    std::atomic<bool> portsBehind{false};

    juce::MidiBuffer noMidi;
    // The processor's view of the output ports, pointed at them by each run() (a buffer
    // made there would free its channel list on the audio thread).
    juce::AudioBuffer<float> outputView;
};
} // namespace velmo_lv2
