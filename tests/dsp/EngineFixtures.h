#pragma once

#include "Engine.h"
#include "EngineProbe.h"
#include "TestSignals.h"

#include <cmath>
#include <complex>
#include <memory>
#include <random>
#include <vector>

// Small helpers shared by the engine tests: a prepared engine and a block-processing driver
// (the test signals are in tests/support/TestSignals.h).
namespace velmo_test
{
using velmo_dsp::Engine;
using velmo_dsp::Params;
using velmo_dsp::probe;

inline const velmo_dsp::Voicing& builtIn()
{
    static const velmo_dsp::Voicing v = velmo_dsp::tarlowVoicing();
    return v;
}

/** A prepared engine on the heap (it is large), with the settings applied the way the
    audio callback applies them. */
inline std::unique_ptr<Engine> makeEngine (double fs, int channels, const Params& p = {})
{
    auto e = std::make_unique<Engine> (builtIn());
    e->prepare (fs, channels);
    velmo_dsp::applyParams (*e, p);
    return e;
}

/** Runs channels of input through the engine in chunks of the given size. */
inline std::vector<std::vector<double>> run (Engine& e, const std::vector<std::vector<double>>& input, int chunk)
{
    const int channels = (int) input.size();
    const int length = (int) input[0].size();
    std::vector<std::vector<double>> output ((size_t) channels, std::vector<double> ((size_t) length));
    std::vector<const double*> in ((size_t) channels);
    std::vector<double*> out ((size_t) channels);
    for (int start = 0; start < length; start += chunk)
    {
        const int len = std::min (chunk, length - start);
        for (int c = 0; c < channels; ++c)
        {
            in[(size_t) c] = input[(size_t) c].data() + start;
            out[(size_t) c] = output[(size_t) c].data() + start;
        }
        e.process (in.data(), out.data(), len, nullptr);
    }
    return output;
}

inline std::vector<double> runMono (Engine& e, const std::vector<double>& input, int chunk = 512)
{
    return run (e, {input}, chunk)[0];
}

/** Zero-phase response of a linear-phase FIR (delay n/2) at frequency f: real for a
    symmetric filter, returned as a complex number so a test can check the imaginary part. */
inline std::complex<double> firResponse (const double* taps, int n, double f, double fs)
{
    std::complex<double> sum = 0.0;
    for (int t = 0; t < n; ++t)
        sum += taps[t] * std::polar (1.0, -2.0 * M_PI * f / fs * (t - n / 2));
    return sum;
}

inline double toDb (double gain) { return 20.0 * std::log10 (gain); }
} // namespace velmo_test
