// Engine cost on these figures: ns per channel-sample (reported as s_per_chsample) and
// the real-time factor (seconds of audio per second of processing), stereo.
#include "BenchMaterial.h"
#include "Engine.h"
#include "Kernels.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace
{
const velmo_dsp::Voicing& builtIn()
{
    static const velmo_dsp::Voicing v = velmo_dsp::tarlowVoicing();
    return v;
}

struct Rig
{
    std::unique_ptr<velmo_dsp::Engine> engine;
    std::vector<double> left, right, outL, outR;
    size_t pos = 0;

    Rig (double fs, const velmo_dsp::Params& p, int block)
        : engine (std::make_unique<velmo_dsp::Engine> (builtIn()))
        , left (velmo_bench::voiceLikeMaterial (fs, 1))
        , right (velmo_bench::voiceLikeMaterial (fs, 2))
        , outL ((size_t) block)
        , outR ((size_t) block)
    {
        engine->prepare (fs, 2);
        velmo_dsp::applyParams (*engine, p);
    }

    void block (int n)
    {
        if (pos + (size_t) n > left.size())
            pos = 0;
        const double* in[2] = {left.data() + pos, right.data() + pos};
        double* out[2] = {outL.data(), outR.data()};
        engine->process (in, out, n, nullptr);
        pos += (size_t) n;
        benchmark::DoNotOptimize (outL.data());
        benchmark::ClobberMemory();
    }
};

void addCounters (benchmark::State& state, double fs, int block)
{
    state.counters["s_per_chsample"] =
        benchmark::Counter (2.0 * block, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["x_realtime"] = benchmark::Counter (block / fs, benchmark::Counter::kIsIterationInvariantRate);
}

// Fixed settings at 48 kHz, timed once the engine has run for a while.
void runSteadily (benchmark::State& state, const velmo_dsp::Params& p, int block)
{
    Rig rig (48000, p, block);
    for (int i = 0; i < 50; ++i)
        rig.block (block);
    for (auto _ : state)
        rig.block (block);
    addCounters (state, 48000, block);
}

// The plug-in's default settings, then with HQ on, with BAND-SPLIT on, and with both at
// REDUCTION 12 (working hard on the sibilants).
void BM_SteadyState48k (benchmark::State& state)
{
    velmo_dsp::Params p; // REDUCTION 0, FREQUENCY 0.4672, DRY/WET 10, RESPONSE "V", SPEED "0"
    p.freq = 0.4672;
    p.hq = (state.range (0) & 1) != 0;
    p.split = (state.range (0) & 2) != 0;
    if (state.range (0) == 3)
        p.reduction = 12;
    runSteadily (state, p, 512);
}
BENCHMARK (BM_SteadyState48k)->Arg (0)->Arg (1)->Arg (2)->Arg (3);

// HQ on at the buffer sizes hosts run at: what each call costs beside its samples.
void BM_HostBuffer48k (benchmark::State& state)
{
    velmo_dsp::Params p;
    p.freq = 0.4672;
    p.hq = true;
    runSteadily (state, p, (int) state.range (0));
}
BENCHMARK (BM_HostBuffer48k)->Arg (32)->Arg (64)->Arg (128)->Arg (512);

// REDUCTION moving for the whole block: the gain law is rebuilt every sample.
void BM_ReductionGlide48k (benchmark::State& state)
{
    velmo_dsp::Params p;
    p.hq = true;
    const int block = 512;
    Rig rig (48000, p, block);
    bool up = false;
    for (auto _ : state)
    {
        up = !up;
        p.reduction = up ? 20.0 : 0.0;
        velmo_dsp::applyParams (*rig.engine, p);
        rig.block (block);
    }
    addCounters (state, 48000, block);
}
BENCHMARK (BM_ReductionGlide48k);

// Input whose squares are denormal (arg 1) and denormal input (arg 2) against ordinary
// input (arg 0): the detectors and filters decay through tiny values, which must not slow
// the engine down.
void BM_TinyInput48k (benchmark::State& state)
{
    velmo_dsp::Params p;
    p.hq = true;
    const int block = 512;
    Rig rig (48000, p, block);
    const double scale = state.range (0) == 0 ? 1.0 : state.range (0) == 1 ? 1e-154 : 1e-310;
    for (auto* ch : {&rig.left, &rig.right})
        for (auto& v : *ch)
            v *= scale;
    for (int i = 0; i < 100; ++i)
        rig.block (block);
    for (auto _ : state)
        rig.block (block);
    addCounters (state, 48000, block);
}
BENCHMARK (BM_TinyInput48k)->Arg (0)->Arg (1)->Arg (2);

// The FIR kernel alone on each instruction set this processor has (70 taps, 256 outputs):
// which path is fastest here. Args: the path (0 portable, 1 AVX2, 2 AVX-512) and how many
// filters share the pass over the input (the engine runs two: band and reference).
// ns_per_output counts each filter's outputs.
void BM_FirKernel (benchmark::State& state)
{
    namespace k = velmo_dsp::kernels;
    const auto path = (k::Path) state.range (0);
    const int sets = (int) state.range (1);
    const k::Path saved = k::activePath();
    if (!k::usePath (path))
    {
        state.SkipWithError ("not supported here");
        return;
    }
    const int n = 70, count = 256;
    std::vector<std::vector<double>> taps ((size_t) sets, std::vector<double> ((size_t) n));
    std::vector<std::vector<double>> out ((size_t) sets, std::vector<double> ((size_t) (count + k::firGroup)));
    const double* tapSets[k::maxFirSets];
    double* outs[k::maxFirSets];
    for (int f = 0; f < sets; ++f)
    {
        for (int d = 0; d <= n / 2; ++d)
        {
            taps[(size_t) f][(size_t) (n / 2 - d)] = 1.0 / (1 + d + f);
            if (n / 2 + d < n)
                taps[(size_t) f][(size_t) (n / 2 + d)] = 1.0 / (1 + d + f);
        }
        tapSets[f] = taps[(size_t) f].data();
        outs[f] = out[(size_t) f].data();
    }
    const auto lin = velmo_bench::voiceLikeMaterial (48000, 5);
    for (auto _ : state)
    {
        k::firBlock (tapSets, sets, n, lin.data(), count, outs);
        benchmark::DoNotOptimize (outs[0]);
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_output"] =
        benchmark::Counter (count * sets, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    k::usePath (saved);
}
BENCHMARK (BM_FirKernel)->ArgsProduct ({{0, 1, 2}, {1, 2}});

// A FREQUENCY move applied as the audio callback applies it, as an automation does each
// block: one redesign of the filters. arg: sample rate.
void BM_DesignFilters (benchmark::State& state)
{
    const double fs = (double) state.range (0);
    auto e = std::make_unique<velmo_dsp::Engine> (builtIn());
    e->prepare (fs, 2);
    velmo_dsp::Params p;
    double k = 0;
    for (auto _ : state)
    {
        k = k > 0.99 ? 0.0 : k + 0.013;
        p.freq = k;
        velmo_dsp::applyParams (*e, p);
        benchmark::ClobberMemory();
    }
    state.counters["taps"] = velmo_dsp::Engine::firLengthFor (fs);
}
BENCHMARK (BM_DesignFilters)->Arg (48000)->Arg (192000)->Arg (384000)->Unit (benchmark::kMicrosecond);
} // namespace

// --path=portable|avx2|avx512 runs the engine's vector kernels on that instruction set
// instead of the one this processor would use (to compare them).
int main (int argc, char** argv)
{
    namespace k = velmo_dsp::kernels;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strncmp (argv[i], "--path=", 7) != 0)
            continue;
        bool known = false;
        for (k::Path p : {k::Path::portable, k::Path::avx2, k::Path::avx512})
            if (std::strcmp (argv[i] + 7, k::pathName (p)) == 0)
            {
                known = true;
                if (!k::usePath (p))
                {
                    std::fprintf (stderr, "this processor cannot run the %s path\n", k::pathName (p));
                    return 1;
                }
            }
        if (!known)
        {
            std::fprintf (stderr, "unknown path %s\n", argv[i] + 7);
            return 1;
        }
        for (int j = i; j + 1 < argc; ++j)
            argv[j] = argv[j + 1];
        --argc;
        --i;
    }
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    benchmark::AddCustomContext ("kernel path", k::pathName (k::activePath()));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
