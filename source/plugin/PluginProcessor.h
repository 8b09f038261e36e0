#pragma once

#include "DryPath.h"
#include "Engine.h"
#include "ParameterBinding.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <memory>
#include <vector>

/**
    The velmo de-esser as the host sees it: ten parameters, mono or stereo, a latency that
    follows HQ, a click-free bypass against the latency-matched dry signal, a saved state
    that carries the editor zoom, and the zoom remembered per user.
*/
class VelmoProcessor : public juce::AudioProcessor,
                       private juce::AudioProcessorValueTreeState::Listener,
                       private juce::AsyncUpdater,
                       private juce::Timer
{
public:
    VelmoProcessor();
    ~VelmoProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    void processBlock (juce::AudioBuffer<double>& buffer, juce::MidiBuffer& midi) override;
    bool supportsDoublePrecisionProcessing() const override;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorParameter* getBypassParameter() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    /** As setStateInformation, and says whether data was a state block it could restore
        (velmo-render refuses a preset that is not one). */
    bool restoreState (const void* data, int sizeInBytes);
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    /** The ten parameters, in host order. */
    static juce::AudioProcessorValueTreeState::ParameterLayout createLayout();
    /** The frequency shown for a FREQUENCY knob position 0..1. Any thread. */
    static double knobHz (double knobPosition);
    /** The FREQUENCY read-out text for a frequency in Hz: "5.40 kHz", "10.0 kHz". */
    static juce::String frequencyText (double hz);
    /** The FREQUENCY knob position (on the parameter's steps) showing the frequency nearest
        to hz, preferring positions whose read-out is the typed text; 0 or 1 beyond the
        knob's ends. Any thread. */
    static double knobPositionForHz (double hz, const juce::String& typed = {});
    /** FREQUENCY text typed into a host: with a unit (Hz, kHz, k) a frequency, otherwise
        the knob position 0..1 as a number. */
    static float knobPositionForText (const juce::String& text);
    /** Every zoom factor from outside passes this: not finite gives 1, else 0.7 .. 2. */
    static float clampUiScale (float scale) noexcept;
    /** The zoom remembered in the user's settings file, clamped, or 1. */
    static float recallUiScale();
    /** Stores a zoom in the user's settings file unless it already holds it. Returns true
        when the file holds the (clamped) value afterwards. Message thread. */
    static bool rememberUiScale (float scale);
    /** Where the user's settings live. */
    static juce::File settingsFile();

    /** The per-block parameter snapshot. Audio thread. */
    velmo_dsp::Params readParams() const noexcept;

    juce::AudioProcessorValueTreeState apvts;
    /** The parameters of apvts by their place in velmo_params::all, for whatever reads or
        sets them from outside (the panel). */
    const ParameterBinding binding;
    std::atomic<float> grPeakDb{0.0f};
    std::atomic<bool> freqHeld{false};
    std::atomic<float> uiScale{1.0f};
    std::atomic<bool> editorOpen{false};
    std::unique_ptr<velmo_dsp::Engine> engine;
    juce::AudioParameterBool* bypassParam = nullptr;

private:
    void parameterChanged (const juce::String& parameterID, float newValue) override;
    void handleAsyncUpdate() override;
    void timerCallback() override;
    void applyPendingLatencyUpdate();

    template <typename Sample>
    void process (juce::AudioBuffer<Sample>& buffer);
    void applyParams (const velmo_dsp::Params& p) noexcept;
    void publishGainReduction() noexcept;

    int latencyFor (bool hqOn) const noexcept;

    // A parameter's value as the audio path may use it.
    double usableValue (const velmo_params::Definition& param) const noexcept;

    // Set by an hq change on any thread; the message thread turns it into a latency report.
    std::atomic<bool> latencyUpdatePending{false};
    std::atomic<juce::Thread::ThreadID> messageThread{nullptr};

    velmo_plugin::DryPath dryPath;
    std::vector<double> scratch;
    int chunkSize = 0;
    int preparedChannels = 0;
    velmo_dsp::Params lastParams;
    bool paramsDirty = true;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VelmoProcessor)
};
