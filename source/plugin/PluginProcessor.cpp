#include "PluginProcessor.h"

#include "NumberText.h"
#include "ParameterIds.h"
#include "VelmoEditor.h"
#include "Voicing.h"

#include <algorithm>
#include <cmath>

namespace
{
// The built-in voicing, built once by whichever instance (or parameter text) needs it first.
const velmo_dsp::Voicing& voicing()
{
    static const velmo_dsp::Voicing builtIn = velmo_dsp::tarlowVoicing();
    return builtIn;
}

constexpr int maxChannels = velmo_dsp::Engine::maxChannels;
constexpr double freqStep = velmo_params::freq.step;

// A parameter object as the table describes it.
std::unique_ptr<juce::RangedAudioParameter> makeParameter (const velmo_params::Definition& param)
{
    const juce::ParameterID id{param.id, velmo_params::versionHint};
    switch (param.kind)
    {
        case velmo_params::Kind::toggle:
            return std::make_unique<juce::AudioParameterBool> (id, param.name, param.defaultValue > 0.5f);
        case velmo_params::Kind::choice:
            return std::make_unique<juce::AudioParameterChoice> (
                id, param.name, juce::StringArray (param.choiceNames, param.numChoices), (int) param.defaultValue);
        case velmo_params::Kind::number:
            break;
    }
    // The value with the decimals of its step, written and read independently of the C++
    // locale (the framework's default text follows it, and "7,50" then types back as 7).
    int decimals = 0;
    for (float unit = param.step; unit < 0.999f && decimals < 6; unit *= 10.0f)
        ++decimals;
    auto attributes = juce::AudioParameterFloatAttributes()
                          .withStringFromValueFunction (
                              [decimals] (float value, int maximumLength)
                              {
                                  const auto text = velmo_number_text::fixed (value, decimals);
                                  return maximumLength > 0 ? text.substring (0, maximumLength) : text;
                              })
                          .withValueFromStringFunction ([] (const juce::String& text)
                                                        { return (float) velmo_number_text::read (text); });
    // FREQUENCY is a knob position shown, and typed, as the frequency it stands for.
    if (&param == &velmo_params::freq)
        attributes = attributes
                         .withStringFromValueFunction (
                             [] (float position, int /*maximumLength*/)
                             { return VelmoProcessor::frequencyText (VelmoProcessor::knobHz ((double) position)); })
                         .withValueFromStringFunction ([] (const juce::String& text)
                                                       { return VelmoProcessor::knobPositionForText (text); });
    const juce::NormalisableRange<float> range (param.minimum, param.maximum, param.step, 1.0f);
    return std::make_unique<juce::AudioParameterFloat> (id, param.name, range, param.defaultValue, attributes);
}

// The most samples handed to the engine in one call: the host's announced block size
// within these limits.
constexpr int minChunkSize = 16;
constexpr int maxChunkSize = 8192;

// How often the message thread looks for an hq change made on another thread.
constexpr int latencyPollMs = 25;
} // namespace

//==============================================================================
VelmoProcessor::VelmoProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
    , apvts (*this, nullptr, "velmoState", createLayout())
    , binding (apvts)
{
    grPeakDb.store (0.0f);
    freqHeld.store (false);
    uiScale.store (recallUiScale());
    editorOpen.store (false);

    bypassParam = dynamic_cast<juce::AudioParameterBool*> (&binding.parameter (velmo_params::bypass));
    engine = std::make_unique<velmo_dsp::Engine> (voicing());

    if (juce::MessageManager::existsAndIsCurrentThread())
        messageThread.store (juce::Thread::getCurrentThreadId());
    apvts.addParameterListener (velmo_params::hq.id, this);
    // Without a message loop (a command-line renderer) no timer could ever fire.
    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        startTimer (latencyPollMs);
}

VelmoProcessor::~VelmoProcessor()
{
    apvts.removeParameterListener (velmo_params::hq.id, this);
    stopTimer();
    cancelPendingUpdate();
}

//==============================================================================
juce::AudioProcessorValueTreeState::ParameterLayout VelmoProcessor::createLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    for (const auto* param : velmo_params::all)
        layout.add (makeParameter (*param));
    return layout;
}

double VelmoProcessor::knobHz (double knobPosition) { return velmo_dsp::knobFrequencyHz (voicing(), knobPosition); }

juce::String VelmoProcessor::frequencyText (double hz)
{
    // Correctly rounded and blind to the user's locale; one decimal from 10 kHz on.
    return velmo_number_text::fixed (hz / 1000.0, hz >= 10000.0 ? 1 : 2) + " kHz";
}

double VelmoProcessor::knobPositionForHz (double hz, const juce::String& typed)
{
    // knobHz rises with the position: bisection to the continuous position, then the step
    // of the parameter's grid nearest in hertz that shows the typed text, or else the text
    // of that frequency ("10.00 kHz" lands just below 10 kHz, "10.0 kHz" at or above).
    if (!(hz > knobHz (0.0)))
        return 0.0;
    if (!(hz < knobHz (1.0)))
        return 1.0;
    double lo = 0.0, hi = 1.0;
    for (int i = 0; i < 40; ++i)
    {
        const double mid = 0.5 * (lo + hi);
        (knobHz (mid) < hz ? lo : hi) = mid;
    }
    const double nearest = std::round (0.5 * (lo + hi) / freqStep);
    const auto wanted = frequencyText (hz);
    double best = -1.0, bestDistance = 0.0;
    for (double step = nearest - 2.0; step <= nearest + 2.0; step += 1.0)
    {
        const double position = std::clamp (step * freqStep, 0.0, 1.0);
        const double f = knobHz (position);
        const auto shown = frequencyText (f);
        const double distance = std::abs (f - hz) + (shown == typed ? 0.0 : shown == wanted ? 1.0e6 : 2.0e6);
        if (best < 0.0 || distance < bestDistance)
        {
            best = position;
            bestDistance = distance;
        }
    }
    return best;
}

float VelmoProcessor::knobPositionForText (const juce::String& text)
{
    // A number with a unit is a frequency: "5.40 kHz", "5.4k", "5400 Hz" (a decimal comma
    // is taken too). Anything else keeps the framework's meaning, the knob position itself.
    const auto trimmed = text.trim();
    const int numberEnd = trimmed.indexOfAnyOf ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
    if (numberEnd > 0)
    {
        const auto unit = trimmed.substring (numberEnd).trim().toLowerCase();
        const double scale = unit == "hz" ? 1.0 : (unit == "khz" || unit == "k") ? 1000.0 : 0.0;
        const auto number = trimmed.substring (0, numberEnd).trim();
        if (scale > 0.0 && number.containsOnly ("+-0123456789.,"))
        {
            const double hz = scale * velmo_number_text::read (number);
            if (std::isfinite (hz))
                return (float) knobPositionForHz (hz, trimmed);
        }
    }
    return text.getFloatValue();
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
int VelmoProcessor::latencyFor (bool hqOn) const noexcept { return engine->latencySamples (hqOn); }

void VelmoProcessor::parameterChanged (const juce::String& parameterID, float)
{
    if (parameterID != velmo_params::hq.id)
        return;
    latencyUpdatePending.store (true);
    // Posting a message takes a lock and writes to a pipe, which the audio thread (where a
    // host may deliver automation) must not do: from any other thread than the message
    // thread the flag alone is left, for the timer to pick up. (The framework's own
    // message-thread test takes a lock too, so the thread is compared here.)
    if (juce::Thread::getCurrentThreadId() == messageThread.load())
        triggerAsyncUpdate();
}

void VelmoProcessor::handleAsyncUpdate() { applyPendingLatencyUpdate(); }

void VelmoProcessor::timerCallback()
{
    messageThread.store (juce::Thread::getCurrentThreadId());
    applyPendingLatencyUpdate();
}

void VelmoProcessor::applyPendingLatencyUpdate()
{
    // Any number of hq changes since the last run give one report, with the value now.
    if (latencyUpdatePending.exchange (false))
        setLatencySamples (latencyFor (usableValue (velmo_params::hq) > 0.5));
}

//==============================================================================
// A parameter as the audio path may use it: within its range, or its default when it is
// not a number. The framework stores whatever normalised value a host sends, and a NaN
// from a host arrives here as a NaN (and as an index, an undefined conversion).
double VelmoProcessor::usableValue (const velmo_params::Definition& param) const noexcept
{
    const double v = (double) binding.load (param);
    return std::isfinite (v) ? std::clamp (v, (double) param.minimum, (double) param.maximum)
                             : (double) param.defaultValue;
}

velmo_dsp::Params VelmoProcessor::readParams() const noexcept
{
    using namespace velmo_params;
    velmo_dsp::Params p;
    p.reduction = usableValue (reduction);
    p.freq = usableValue (freq);
    p.wet = usableValue (wet);
    p.split = usableValue (split) > 0.5;
    p.hq = usableValue (hq) > 0.5;
    p.response = (int32_t) usableValue (response);
    p.speed = (int32_t) usableValue (speed);

    const auto mode = (ListenMode) (int) usableValue (listenMode);
    const auto type = (ListenType) (int) usableValue (listenType);
    const bool listening = mode == ListenMode::on || (mode == ListenMode::automatic && freqHeld.load());
    // The engine's listen outputs: 1 the detection band, 2 the removed signal.
    p.listen = listening ? (type == ListenType::filter ? 1 : 2) : 0;
    return p;
}

void VelmoProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    // A host call must not throw. Sizes are computed in size_t from a capped chunk, so only
    // a machine out of memory gets here with an exception; the instance then stays
    // unprepared and passes audio through until the next successful preparation.
    try
    {
        const int outputs = getTotalNumOutputChannels();
        const int channels = std::min (outputs >= 2 ? outputs : 1, maxChannels);
        preparedChannels = 0;
        chunkSize = 0;

        engine->prepare (sampleRate, channels);
        paramsDirty = true;

        // Longer host blocks run in several engine calls, so the announced size only has to
        // be honoured up to a chunk that costs nothing extra.
        const int chunk = std::clamp (samplesPerBlock, minChunkSize, maxChunkSize);
        scratch.assign (2 * (size_t) chunk * (size_t) channels, 0.0);

        // The engine replaces a sample rate it cannot use; the ramps follow the rate it runs at.
        dryPath.prepare (
            channels, latencyFor (true), engine->sampleRateInUse(), bypassParam != nullptr && bypassParam->get());

        chunkSize = chunk;
        preparedChannels = channels;
        setLatencySamples (latencyFor (usableValue (velmo_params::hq) > 0.5));
    }
    catch (...)
    {
        preparedChannels = 0;
        chunkSize = 0;
    }
}

void VelmoProcessor::releaseResources() {}

void VelmoProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) { process (buffer); }
void VelmoProcessor::processBlock (juce::AudioBuffer<double>& buffer, juce::MidiBuffer&) { process (buffer); }

void VelmoProcessor::applyParams (const velmo_dsp::Params& p) noexcept
{
    if (!paramsDirty && p == lastParams)
        return;
    velmo_dsp::applyParams (*engine, p);
    lastParams = p;
    paramsDirty = false;
}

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

    const velmo_dsp::Params p = readParams();
    applyParams (p);
    const bool bypassed = bypassParam != nullptr && bypassParam->get();
    dryPath.setDelay (latencyFor (p.hq));

    const int nc = preparedChannels;
    double* in[maxChannels]{};
    double* out[maxChannels]{};
    for (int c = 0; c < nc; ++c)
    {
        in[c] = scratch.data() + (size_t) c * (size_t) chunkSize;
        out[c] = scratch.data() + (size_t) (nc + c) * (size_t) chunkSize;
    }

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

        engine->process (in, out, len, nullptr);
        dryPath.process (in, out, k, len, bypassed);

        for (int c = 0; c < k; ++c)
        {
            Sample* dst = buffer.getWritePointer (c, start);
            for (int i = 0; i < len; ++i)
                dst[i] = (Sample) out[c][i];
        }
    }

    publishGainReduction();
}

void VelmoProcessor::publishGainReduction() noexcept
{
    // The block's deepest reduction goes to the meter, which takes it with exchange(0);
    // nothing is published while fully bypassed.
    const float g = (float) engine->takeDeepestReduction();
    if (dryPath.mix() < 1.0)
    {
        float current = grPeakDb.load();
        while (current > g && !grPeakDb.compare_exchange_weak (current, g))
        {
        }
    }
}

//==============================================================================
// The entry point every plug-in wrapper calls.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new VelmoProcessor(); }
