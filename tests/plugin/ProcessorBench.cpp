// processBlock (stereo, 48 kHz, 512-sample blocks) beside the bare engine on the same
// material and settings: the difference is what the plug-in shell costs.
#include "BenchMaterial.h"
#include "PluginProcessor.h"

#include <benchmark/benchmark.h>
#include <vector>

namespace
{
// Shared by both benchmarks and by the realtime counter, so both process the same amount of audio
// per iteration.
constexpr double fs = 48000.0;
constexpr int block = 512;

// 0: defaults; 1: HQ; 2: BAND-SPLIT; 3: both, REDUCTION 12.
velmo_dsp::Params settings (int which)
{
    velmo_dsp::Params p;
    p.freq = 0.4672;
    // Bit 0 selects HQ and bit 1 BAND-SPLIT: for example, 2 gives HQ off and split on, and 3 turns
    // on both.
    p.hq = (which & 1) != 0;
    p.split = (which & 2) != 0;
    if (which == 3)
        p.reduction = 12;
    return p;
}

void addCounters (benchmark::State& state)
{
    // Each iteration covers 512 / 48000 s, about 10.67 ms of audio. The rate divides that, times
    // the iterations, by the time taken, so the counter reads how many times faster than realtime
    // the code runs: at 10.67 µs per block it reads about 1000.
    state.counters["x_realtime"] = benchmark::Counter (block / fs, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Engine (benchmark::State& state)
{
    const auto p = settings ((int) state.range (0));
    velmo_dsp::Engine engine (velmo_dsp::tarlowVoicing());
    engine.prepare (fs, 2);
    velmo_dsp::applyParams (engine, p);
    const auto left = velmo_bench::voiceLikeMaterial (fs, 1), right = velmo_bench::voiceLikeMaterial (fs, 2);
    std::vector<double> outL (block), outR (block);
    size_t pos = 0;
    for (auto _ : state)
    {
        // Wraps before reading past the material, so every block reads a full 512 samples; a tail
        // shorter than a block is never used.
        if (pos + block > left.size())
            pos = 0;
        const double* in[2] = {left.data() + pos, right.data() + pos};
        double* out[2] = {outL.data(), outR.data()};
        engine.process (in, out, block, nullptr);
        pos += block;
        // Together with ClobberMemory, this keeps the output writes from being optimised away.
        benchmark::DoNotOptimize (outL.data());
        benchmark::ClobberMemory();
    }
    addCounters (state);
}

void BM_ProcessBlock (benchmark::State& state)
{
    const auto p = settings ((int) state.range (0));
    VelmoProcessor proc;
    auto set = [&proc] (const char* id, float plain)
    {
        auto* param = proc.apvts.getParameter (id);
        param->setValueNotifyingHost (param->convertTo0to1 (plain));
    };
    // freq is left at the processor's default, which is 0.4672 as in settings, so both benchmarks
    // run at the same frequency.
    set ("reduction", (float) p.reduction);
    set ("hq", p.hq ? 1.0f : 0.0f);
    set ("split", p.split ? 1.0f : 0.0f);
    // Prepared after the parameters are set, so preparation finds HQ as the benchmark wants it.
    proc.prepareToPlay (fs, block);

    const auto left = velmo_bench::voiceLikeMaterial (fs, 1), right = velmo_bench::voiceLikeMaterial (fs, 2);
    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;
    size_t pos = 0;
    for (auto _ : state)
    {
        if (pos + block > left.size())
            pos = 0;
        // The host hands new audio each block; copying it in is part of the host's cost,
        // measured here with the shell (a few hundred nanoseconds).
        for (int i = 0; i < block; ++i)
        {
            buffer.setSample (0, i, (float) left[pos + (size_t) i]);
            buffer.setSample (1, i, (float) right[pos + (size_t) i]);
        }
        proc.processBlock (buffer, midi);
        pos += block;
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
        benchmark::ClobberMemory();
    }
    addCounters (state);
}
} // namespace

// Runs each benchmark with range(0) set to 0, 1, 2 and 3, one run per entry in settings.
BENCHMARK (BM_Engine)->DenseRange (0, 3)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_ProcessBlock)->DenseRange (0, 3)->Unit (benchmark::kMicrosecond);

int main (int argc, char** argv)
{
    // Sets up JUCE's runtime, message manager included, for the whole run before any processor is
    // built.
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
