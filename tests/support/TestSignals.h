#pragma once

// Test programmes shared by the engine, processor and host tests: plain C++, the same
// samples for every call with the same arguments. Each test's thresholds were set on its own
// programme, so the two voice-like ones stay as they are, under names that tell them apart.
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace velmo_test
{
inline std::vector<double> sine (double hz, double amplitude, double fs, int length, double phase = 0.0)
{
    std::vector<double> s ((size_t) length);
    for (int i = 0; i < length; ++i)
        s[(size_t) i] = amplitude * std::sin (2.0 * M_PI * hz * i / fs + phase);
    return s;
}

inline std::vector<double> operator+ (std::vector<double> a, const std::vector<double>& b)
{
    for (size_t i = 0; i < a.size(); ++i)
        a[i] += b[i];
    return a;
}

inline std::vector<double> noise (double amplitude, int length, unsigned seed)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<double> d (-amplitude, amplitude);
    std::vector<double> s ((size_t) length);
    for (auto& v : s)
        v = d (rng);
    return s;
}

/** Speech-like material for the engine, in double: two tones (180 and 360 Hz) throughout
    and sibilant bursts (high-passed noise) on for 60 ms out of every 150 ms. */
inline std::vector<double> twoToneVoiceWithEsses (double fs, int length, unsigned seed)
{
    std::vector<double> s = sine (180.0, 0.3, fs, length) + sine (360.0, 0.15, fs, length, 0.4);
    const std::vector<double> hiss = noise (0.5, length, seed);
    double hp1 = 0, prev = 0;
    for (int i = 0; i < length; ++i)
    {
        // crude high-pass of the noise, then gate it on for 60 ms out of every 150 ms
        hp1 = 0.6 * (hp1 + hiss[(size_t) i] - prev);
        prev = hiss[(size_t) i];
        const bool on = std::fmod (i / fs, 0.15) < 0.06;
        if (on)
            s[(size_t) i] += hp1;
    }
    return s;
}

/** Speech-like material for the processor and the built plug-ins, in float as a host hands
    it over: a 160 Hz tone with six harmonics and bursts of bright noise (the "esses") on for
    100 ms out of every 250 ms. */
inline std::vector<float> harmonicVoiceWithEsses (double sampleRate, int numSamples, uint32_t seed)
{
    std::vector<float> x ((size_t) numSamples);
    uint32_t state = seed * 2654435761u + 12345u;
    double previousNoise = 0.0;
    for (int i = 0; i < numSamples; ++i)
    {
        const double t = i / sampleRate;
        double v = 0.0;
        for (int h = 1; h <= 6; ++h)
            v += 0.08 / h * std::sin (2.0 * M_PI * 160.0 * h * t);
        state = state * 1664525u + 1013904223u;
        const double noiseSample = (double) (state >> 8) / (double) (1u << 24) * 2.0 - 1.0;
        const double bright = noiseSample - previousNoise; // a first difference tilts it upwards
        previousNoise = noiseSample;
        const bool ess = std::fmod (t, 0.25) > 0.15;
        x[(size_t) i] = (float) (v + (ess ? 0.3 * bright : 0.0));
    }
    return x;
}

/** A hiss that never stops (differentiated white noise), so the de-esser works on every
    block. */
inline std::vector<float> steadyHiss (int numSamples, uint32_t seed)
{
    std::vector<float> x ((size_t) numSamples);
    uint32_t state = seed;
    float previous = 0.0f;
    for (auto& sample : x)
    {
        state = state * 1664525u + 1013904223u;
        const auto noiseSample = (float) (state >> 8) / (float) (1u << 24) - 0.5f;
        sample = 0.6f * (noiseSample - previous);
        previous = noiseSample;
    }
    return x;
}
} // namespace velmo_test
