#include "PluginProcessor.h"

#include "VelmoEditor.h"
#include "Voicing.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace
{
// The built-in voicing, built once by whichever instance (or parameter text) needs it first.
const velmo_dsp::Voicing& voicing()
{
    static const velmo_dsp::Voicing builtIn = velmo_dsp::tarlowVoicing();
    return builtIn;
}

const juce::StringArray kListenModes { "auto", "on", "off" };
const juce::StringArray kListenTypes { "invert", "filter" };
const juce::StringArray kResponses { "X", "V", "D" };
const juce::StringArray kSpeeds { "+6", "+3", "0", "-3", "-6" };

constexpr int versionHint = 1;
constexpr int maxChannels = velmo_dsp::Engine::maxChannels;

inline double loadRaw (const std::atomic<float>* value, double fallback) noexcept
{
    return value != nullptr ? (double) value->load() : fallback;
}

// A parameter as the audio path may use it: within its range, or its default when it is
// not a number. The framework stores whatever normalised value a host sends, and a NaN
// from a host arrives here as a NaN (and as an index, an undefined conversion).
inline double loadRaw (const std::atomic<float>* value, double fallback, double lowest, double highest) noexcept
{
    const double v = loadRaw (value, fallback);
    return std::isfinite (v) ? std::clamp (v, lowest, highest) : fallback;
}

// The dry delay lines must not keep a non-finite sample alive after the engine has
// recovered from it, so such samples enter them as silence.
inline double finiteOrZero (double x) noexcept
{
    return std::isfinite (x) ? x : 0.0;
}
} // namespace

//==============================================================================
VelmoProcessor::VelmoProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
    , apvts (*this, nullptr, "velmoState", createLayout())
{
    grPeakDb.store (0.0f);
    freqHeld.store (false);
    uiScale.store (recallUiScale());
    editorOpen.store (false);

    bypassParam = dynamic_cast<juce::AudioParameterBool*> (apvts.getParameter ("bypass"));
    engine = std::make_unique<velmo_dsp::Engine> (voicing());

    raw.reduction = apvts.getRawParameterValue ("reduction");
    raw.freq = apvts.getRawParameterValue ("freq");
    raw.wet = apvts.getRawParameterValue ("wet");
    raw.split = apvts.getRawParameterValue ("split");
    raw.listenMode = apvts.getRawParameterValue ("listenMode");
    raw.listenType = apvts.getRawParameterValue ("listenType");
    raw.response = apvts.getRawParameterValue ("response");
    raw.speed = apvts.getRawParameterValue ("speed");
    raw.hq = apvts.getRawParameterValue ("hq");

    apvts.addParameterListener ("hq", this);
}

VelmoProcessor::~VelmoProcessor()
{
    apvts.removeParameterListener ("hq", this);
    cancelPendingUpdate();
}

//==============================================================================
juce::AudioProcessorValueTreeState::ParameterLayout VelmoProcessor::createLayout()
{
    using Float = juce::AudioParameterFloat;
    using Bool = juce::AudioParameterBool;
    using Choice = juce::AudioParameterChoice;
    using Range = juce::NormalisableRange<float>;

    const auto freqText = juce::AudioParameterFloatAttributes().withStringFromValueFunction (
        [] (float position, int /*maximumLength*/)
        { return frequencyText (knobHz ((double) position)); });

    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    layout.add (std::make_unique<Float> (juce::ParameterID { "reduction", versionHint }, "Reduction", Range (0.0f, 20.0f, 0.01f, 1.0f), 0.0f));
    layout.add (std::make_unique<Float> (juce::ParameterID { "freq", versionHint }, "Frequency", Range (0.0f, 1.0f, 0.0001f, 1.0f), 0.4672f, freqText));
    layout.add (std::make_unique<Float> (juce::ParameterID { "wet", versionHint }, "Dry/Wet", Range (0.0f, 10.0f, 0.01f, 1.0f), 10.0f));
    layout.add (std::make_unique<Bool> (juce::ParameterID { "split", versionHint }, "Band Split", false));
    layout.add (std::make_unique<Choice> (juce::ParameterID { "listenMode", versionHint }, "Listen", kListenModes, 2));
    layout.add (std::make_unique<Choice> (juce::ParameterID { "listenType", versionHint }, "Listen Type", kListenTypes, 0));
    layout.add (std::make_unique<Choice> (juce::ParameterID { "response", versionHint }, "Response", kResponses, 1));
    layout.add (std::make_unique<Choice> (juce::ParameterID { "speed", versionHint }, "Speed", kSpeeds, 2));
    layout.add (std::make_unique<Bool> (juce::ParameterID { "hq", versionHint }, "HQ", false));
    layout.add (std::make_unique<Bool> (juce::ParameterID { "bypass", versionHint }, "Bypass", false));
    return layout;
}

double VelmoProcessor::knobHz (double knobPosition)
{
    return velmo_dsp::knobFrequencyHz (voicing(), knobPosition);
}

juce::String VelmoProcessor::frequencyText (double hz)
{
    // std::to_chars: fixed notation, correctly rounded, and blind to the user's locale.
    const int places = hz >= 10000.0 ? 1 : 2;
    char text[64];
    const auto result = std::to_chars (text, text + sizeof (text), hz / 1000.0, std::chars_format::fixed, places);
    if (result.ec != std::errc())
        return " kHz";
    return juce::String (text, (size_t) (result.ptr - text)) + " kHz";
}

//==============================================================================
const juce::String VelmoProcessor::getName() const { return "velmo"; }
bool VelmoProcessor::supportsDoublePrecisionProcessing() const { return true; }
double VelmoProcessor::getTailLengthSeconds() const { return 0.0; }
bool VelmoProcessor::acceptsMidi() const { return false; }
bool VelmoProcessor::producesMidi() const { return false; }
bool VelmoProcessor::isMidiEffect() const { return false; }
juce::AudioProcessorParameter* VelmoProcessor::getBypassParameter() const { return bypassParam; }
juce::AudioProcessorEditor* VelmoProcessor::createEditor() { return new VelmoEditor (*this); }
bool VelmoProcessor::hasEditor() const { return true; }
int VelmoProcessor::getNumPrograms() { return 1; }
int VelmoProcessor::getCurrentProgram() { return 0; }
void VelmoProcessor::setCurrentProgram (int) {}
// Hosts and validators list programs by name; the one program is the plug-in as it stands.
const juce::String VelmoProcessor::getProgramName (int) { return "Default"; }
void VelmoProcessor::changeProgramName (int, const juce::String&) {}

bool VelmoProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto in = layouts.getMainInputChannelSet();
    const auto out = layouts.getMainOutputChannelSet();
    if (in != out)
        return false;
    return in == juce::AudioChannelSet::mono() || in == juce::AudioChannelSet::stereo();
}

//==============================================================================
int VelmoProcessor::latencyFor (bool hqOn) const noexcept
{
    return engine->firLength / 2 + (hqOn ? engine->lookahead : 0);
}

void VelmoProcessor::parameterChanged (const juce::String& parameterID, float)
{
    // Any thread, possibly the audio thread: only mark the update as pending.
    if (parameterID == "hq")
        triggerAsyncUpdate();
}

void VelmoProcessor::handleAsyncUpdate()
{
    setLatencySamples (latencyFor (loadRaw (raw.hq, 0.0) > 0.5));
}

//==============================================================================
velmo_dsp::Params VelmoProcessor::readParams() const noexcept
{
    velmo_dsp::Params p;
    p.reduction = loadRaw (raw.reduction, 0.0, 0.0, 20.0);
    p.freq = loadRaw (raw.freq, 0.4672, 0.0, 1.0);
    p.wet = loadRaw (raw.wet, 10.0, 0.0, 10.0);
    p.split = loadRaw (raw.split, 0.0, 0.0, 1.0) > 0.5;
    p.hq = loadRaw (raw.hq, 0.0, 0.0, 1.0) > 0.5;
    p.response = (int32_t) loadRaw (raw.response, 1.0, 0.0, 2.0);
    p.speed = (int32_t) loadRaw (raw.speed, 2.0, 0.0, 4.0);

    const int listenMode = (int) loadRaw (raw.listenMode, 2.0, 0.0, 2.0);
    const int listenType = (int) loadRaw (raw.listenType, 0.0, 0.0, 1.0);
    const bool listening = listenMode == 1 || (listenMode == 0 && freqHeld.load());
    p.listen = listening ? (listenType == 1 ? 1 : 2) : 0;
    return p;
}

void VelmoProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    const int outputs = getTotalNumOutputChannels();
    preparedChannels = std::min (outputs >= 2 ? outputs : 1, maxChannels);

    engine->prepare (sampleRate, preparedChannels);
    // The engine replaces a sample rate it cannot use; the ramp follows the rate it runs at.
    const double fs = engine->sampleRate;

    paramsDirty = true;
    chunkSize = std::max (samplesPerBlock, 16);
    scratch.assign ((size_t) (2 * chunkSize * preparedChannels), 0.0);

    dryDelayLen = engine->firLength / 2 + engine->lookahead + 1;
    dryDelay.assign ((size_t) preparedChannels, std::vector<double> ((size_t) dryDelayLen, 0.0));
    dryDelayPos = 0;
    dryDelaySamples = -1;

    bypassStep = 1.0 / std::max (0.02 * fs, 1.0);
    bypassMix = (bypassParam != nullptr && bypassParam->get()) ? 1.0 : 0.0;

    setLatencySamples (latencyFor (loadRaw (raw.hq, 0.0) > 0.5));
}

void VelmoProcessor::releaseResources() {}

void VelmoProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) { process (buffer); }
void VelmoProcessor::processBlock (juce::AudioBuffer<double>& buffer, juce::MidiBuffer&) { process (buffer); }

template <typename Sample>
void VelmoProcessor::process (juce::AudioBuffer<Sample>& buffer)
{
    juce::ScopedNoDenormals noDenormals;

    const int numSamples = buffer.getNumSamples();
    const int bufferChannels = buffer.getNumChannels();

    for (int c = getTotalNumInputChannels(); c < bufferChannels; ++c)
        buffer.clear (c, 0, numSamples);

    // Not prepared yet: nothing is sized, so the audio passes untouched (latency is 0 then).
    if (chunkSize <= 0 || preparedChannels <= 0 || numSamples <= 0)
        return;

    // More channels than were prepared is outside the supported layouts: those are silenced
    // rather than passed through unaligned.
    const int k = std::min (bufferChannels, preparedChannels);
    for (int c = k; c < bufferChannels; ++c)
        buffer.clear (c, 0, numSamples);

    auto& e = *engine;
    const velmo_dsp::Params p = readParams();
    if (paramsDirty || p != lastParams)
    {
        const bool redesign = std::abs (p.freq - e.params.freq) > 1e-9;
        const bool recoef = p.speed != e.params.speed || p.response != e.params.response || p.split != e.params.split;
        e.params = p;
        if (redesign)
            e.designFilters();
        if (recoef)
            e.updateCoefs();
        // A changed RESPONSE takes effect at once; a REDUCTION move keeps gliding in process().
        e.setFader (e.primed ? e.faderSmooth : p.reduction);
        lastParams = p;
        paramsDirty = false;
    }

    const double target = (bypassParam != nullptr && bypassParam->get()) ? 1.0 : 0.0;

    const int d = std::min (latencyFor (p.hq), dryDelayLen - 1);
    if (d != dryDelaySamples)
    {
        for (auto& line : dryDelay)
            std::fill (line.begin(), line.end(), 0.0);
        dryDelaySamples = d;
    }

    const int nc = preparedChannels;
    double* in[maxChannels] {};
    double* out[maxChannels] {};
    for (int c = 0; c < nc; ++c)
    {
        in[c] = scratch.data() + (size_t) c * (size_t) chunkSize;
        out[c] = scratch.data() + (size_t) (nc + c) * (size_t) chunkSize;
    }
    const int lines = (int) dryDelay.size();
    const bool haveLines = dryDelayLen >= 2;

    for (int start = 0; start < numSamples; start += chunkSize)
    {
        const int len = std::min (numSamples - start, chunkSize);

        for (int c = 0; c < nc; ++c)
        {
            if (c < k)
            {
                const Sample* src = buffer.getReadPointer (c, start);
                for (int i = 0; i < len; ++i)
                    in[c][i] = (double) src[i];
            }
            else
            {
                std::fill (in[c], in[c] + len, 0.0);
            }
        }

        e.process (in, out, len, nullptr);

        if (bypassMix == 0.0 && target == 0.0)
        {
            for (int c = 0; c < k; ++c)
            {
                if (c < lines && haveLines)
                {
                    double* line = dryDelay[(size_t) c].data();
                    int w = dryDelayPos;
                    for (int i = 0; i < len; ++i)
                    {
                        line[w] = finiteOrZero (in[c][i]);
                        if (++w == dryDelayLen)
                            w = 0;
                    }
                }
                Sample* dst = buffer.getWritePointer (c, start);
                for (int i = 0; i < len; ++i)
                    dst[i] = (Sample) out[c][i];
            }
        }
        else
        {
            for (int c = 0; c < k; ++c)
            {
                double* dry = in[c];
                if (c < lines && haveLines)
                {
                    double* line = dryDelay[(size_t) c].data();
                    int w = dryDelayPos;
                    for (int i = 0; i < len; ++i)
                    {
                        line[w] = finiteOrZero (dry[i]);
                        int r = w - dryDelaySamples;
                        if (r < 0)
                            r += dryDelayLen;
                        dry[i] = line[r];
                        if (++w == dryDelayLen)
                            w = 0;
                    }
                }
                else
                {
                    for (int i = 0; i < len; ++i)
                        dry[i] = finiteOrZero (dry[i]);
                }

                // Written as a weighted sum so the fully bypassed output is the dry signal
                // exactly, and the fully active one the engine's output exactly.
                double r = bypassMix;
                Sample* dst = buffer.getWritePointer (c, start);
                for (int i = 0; i < len; ++i)
                {
                    r = target > r ? std::min (r + bypassStep, target) : std::max (r - bypassStep, target);
                    dst[i] = (Sample) (out[c][i] * (1.0 - r) + dry[i] * r);
                }
            }

            if (bypassMix != target)
            {
                const double move = len * bypassStep;
                bypassMix = target > bypassMix ? std::min (bypassMix + move, target) : std::max (bypassMix - move, target);
            }
        }

        dryDelayPos = (dryDelayPos + len) % dryDelayLen;
    }

    // Hand the block's deepest reduction to the meter; the panel takes it with exchange(0).
    const float g = (float) e.grMin;
    e.grMin = 0.0;
    if (bypassMix < 1.0)
    {
        float current = grPeakDb.load();
        while (current > g && !grPeakDb.compare_exchange_weak (current, g))
        {
        }
    }
}

//==============================================================================
// The entry point every plug-in wrapper calls.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new VelmoProcessor();
}
