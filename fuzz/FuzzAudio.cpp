// The audio callback and the engine under it, driven by the input: the sample rate and block
// size of prepareToPlay, then a script of parameter changes (normalised values as hosts
// send them, also out of range or not a number) and blocks of any size up to 8192 samples,
// in single or double precision, whose samples come from a table of awkward values
// (non-finite ones, denormals, huge ones) or from the input itself. Every output sample
// must be finite, the parameter snapshot the audio path takes must be within range, and
// after every block the engine's rings, delay lines and sliding-minimum queues must be in
// order.

#include "EngineProbe.h"
#include "ProcessorFuzzSupport.h"

#include <algorithm>
#include <cfloat>
#include <limits>
#include <memory>
#include <vector>

using velmo_fuzz::ByteReader;

namespace
{
void checkEngine (velmo_dsp::Engine& engine)
{
    const velmo_dsp::EngineProbe e (engine);
    const int n = e.firLength, C = e.lookahead;
    VELMO_FUZZ_CHECK (e.numChannels >= 1 && e.numChannels <= velmo_dsp::Engine::maxChannels);
    VELMO_FUZZ_CHECK (n >= 8 && n <= velmo_dsp::Engine::maxFirLength && n % 2 == 0);
    VELMO_FUZZ_CHECK (C >= 2);
    const double floorDb = -e.voicing.maxReductionDb;
    VELMO_FUZZ_CHECK (std::isfinite (e.grMin) && e.grMin <= 0.0 && e.grMin >= floorDb - 1e-9);

    for (int c = 0; c < e.numChannels; ++c)
    {
        const auto& s = e.ch[c];
        // Mirrored ring: every sample at i and i + n.
        VELMO_FUZZ_CHECK ((int) s.dry.size() == 2 * n);
        VELMO_FUZZ_CHECK (s.pos >= 0 && s.pos < n);
        for (int i = 0; i < n; ++i)
        {
            VELMO_FUZZ_CHECK (std::isfinite (s.dry[(size_t) i]));
            VELMO_FUZZ_CHECK (s.dry[(size_t) i] == s.dry[(size_t) (i + n)]);
        }

        // Look-ahead delay lines.
        VELMO_FUZZ_CHECK ((int) s.dlyCentre.size() == C + 1 && (int) s.dlySplit.size() == C + 1
                          && (int) s.dlyBand.size() == C + 1);
        VELMO_FUZZ_CHECK (s.dlyPos >= 0 && s.dlyPos <= C);

        // Sliding minimum: the last C instant gains, each at or below 0 dB and not below
        // the floor.
        VELMO_FUZZ_CHECK ((int) s.heldInputs.size() == velmo_dsp::Engine::heldInputsLength (C));
        VELMO_FUZZ_CHECK (s.clock >= 0);
        for (int k = 0; k < C; ++k)
        {
            const double v = s.heldInputs[(size_t) k];
            VELMO_FUZZ_CHECK (std::isfinite (v) && v <= 0.0 && v >= floorDb - 1e-9);
        }

        // Box filters: positions inside their rings, running sums equal to the contents.
        VELMO_FUZZ_CHECK ((int) s.box1.size() == e.boxLen1 && (int) s.box2.size() == e.boxLen2);
        VELMO_FUZZ_CHECK (s.box1Pos >= 0 && s.box1Pos < e.boxLen1 && s.box2Pos >= 0 && s.box2Pos < e.boxLen2);
        double sum1 = 0.0, sum2 = 0.0;
        for (double v : s.box1)
            sum1 += v;
        for (double v : s.box2)
            sum2 += v;
        VELMO_FUZZ_CHECK (std::abs (sum1 - s.box1Sum) <= 1e-6 * (1.0 + std::abs (sum1)));
        VELMO_FUZZ_CHECK (std::abs (sum2 - s.box2Sum) <= 1e-6 * (1.0 + std::abs (sum2)));
    }
}

void checkSnapshot (const velmo_dsp::Params& q)
{
    VELMO_FUZZ_CHECK (q.reduction >= 0.0 && q.reduction <= 20.0);
    VELMO_FUZZ_CHECK (q.freq >= 0.0 && q.freq <= 1.0);
    VELMO_FUZZ_CHECK (q.wet >= 0.0 && q.wet <= 10.0);
    VELMO_FUZZ_CHECK (q.listen >= 0 && q.listen <= 2);
    VELMO_FUZZ_CHECK (q.response >= 0 && q.response <= 2);
    VELMO_FUZZ_CHECK (q.speed >= 0 && q.speed <= 4);
}

double awkwardSample (uint8_t code, ByteReader& in)
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    switch (code & 15)
    {
        case 0:
            return 0.0;
        case 1:
            return std::numeric_limits<double>::quiet_NaN();
        case 2:
            return inf;
        case 3:
            return -inf;
        case 4:
            return 1e-310;
        case 5:
            return -FLT_MIN / 4;
        case 6:
            return 1.0;
        case 7:
            return -1.0;
        case 8:
            return 100.0;
        case 9:
            return 1e30;
        case 10:
            return (double) in.anyFloat();
        default:
            return ((int) in.byte() - 128) / 128.0 * ((code >> 4) + 1) / 16.0;
    }
}

template <typename Sample>
void runBlock (VelmoProcessor& p, ByteReader& in, int numSamples, int channels)
{
    juce::AudioBuffer<Sample> buffer (channels, numSamples);
    // A pattern of up to 64 samples from the input, repeated over the block; a short
    // pattern of plain noise keeps long blocks cheap to describe.
    const int patternLength = 1 + in.byte() % 64;
    std::vector<double> pattern ((size_t) patternLength * (size_t) channels);
    for (auto& v : pattern)
        v = awkwardSample (in.byte(), in);
    // Finite samples of the pattern vary between repetitions so the detectors see signal.
    uint32_t noise = 0x9e3779b9u ^ (uint32_t) numSamples;
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < numSamples; ++i)
        {
            const double v = pattern[(size_t) (c * patternLength + i % patternLength)];
            noise = noise * 1664525u + 1013904223u;
            const double jitter = std::isfinite (v) ? 1.0 + (double) (noise >> 9) / (double) (1u << 23) * 0.5 : 1.0;
            buffer.setSample (c, i, (Sample) (v * jitter));
        }
    velmo_fuzz::processAndCheck (p, buffer);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    velmo_fuzz::startJuce();
    static std::unique_ptr<VelmoProcessor> processors[2];
    ByteReader in (data, size);

    // Mono or stereo, each a processor of its own kept from input to input.
    const int channels = (in.byte() & 1) + 1;
    auto& slot = processors[channels - 1];
    if (slot == nullptr)
    {
        slot = std::make_unique<VelmoProcessor>();
        const auto set = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (set);
        layout.outputBuses.add (set);
        VELMO_FUZZ_CHECK (slot->setBusesLayout (layout));
    }
    VelmoProcessor& p = *slot;

    // Every input starts from the defaults, as a fresh instance would.
    velmo_fuzz::resetToDefaults (p);

    static const double rates[] = {8000, 11025, 22050, 44100, 48000, 88200, 96000, 176400, 192000, 384000};
    const uint8_t rateCode = in.byte();
    const double rate = rateCode < 240 ? rates[rateCode % 10] : (double) in.anyFloat();
    const int maxBlock = 1 + in.u16() % 8192;
    p.prepareToPlay (rate, maxBlock);
    checkEngine (*p.engine);

    auto params = p.getParameters();
    int blocks = 0;
    while (!in.empty() && blocks < 64)
    {
        const uint8_t op = in.byte();
        if (op < 128)
        {
            auto* param = params[op % params.size()];
            // Mostly values a host would send; now and then any float at all.
            param->setValueNotifyingHost (op & 64 ? in.anyFloat() : in.unit());
        }
        else if (op < 250)
        {
            const int numSamples = in.u16() % 8193;
            if (op & 1)
                runBlock<double> (p, in, numSamples, channels);
            else
                runBlock<float> (p, in, numSamples, channels);
            checkEngine (*p.engine);
            ++blocks;
        }
        else if (op < 254)
        {
            p.freqHeld.store (op & 1);
        }
        else
        {
            p.releaseResources();
            p.prepareToPlay (rates[in.byte() % 10], 1 + in.u16() % 8192);
            checkEngine (*p.engine);
        }
        // A host may store anything in a parameter, NaN included; the audio path must
        // only ever see values within each parameter's range.
        checkSnapshot (p.readParams());
    }
    p.releaseResources();
    return 0;
}
