#pragma once

#include <cmath>
#include <random>
#include <vector>

// What the benchmarks feed the engine and the processor: one second of voice-like material,
// a low tone with sibilant bursts (high-passed noise, 60 ms of every 150 ms), so the detectors
// and the gain law work as they would on speech.
namespace velmo_bench
{
inline std::vector<double> voiceLikeMaterial (double fs, unsigned seed)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<double> d (-0.3, 0.3);
    std::vector<double> s ((size_t) fs);
    double prev = 0, hp = 0;
    for (size_t i = 0; i < s.size(); ++i)
    {
        const double t = (double) i / fs;
        const double n = d (rng);
        hp = 0.6 * (hp + n - prev);
        prev = n;
        s[i] = 0.3 * std::sin (2 * M_PI * 180 * t) + (std::fmod (t, 0.15) < 0.06 ? hp : 0.0);
    }
    return s;
}
} // namespace velmo_bench
