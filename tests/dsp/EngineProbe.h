#pragma once

#include "Engine.h"

namespace velmo_dsp
{
/** The engine's internals, for tests and fuzz targets only (Engine names this struct its
    friend): its filters, gain law, smoothers and channel state, by reference, and the
    design steps that applyParams otherwise runs for them. */
struct EngineProbe
{
    explicit EngineProbe (Engine& engine) noexcept
        : e (engine)
    {
    }

    Engine& e;
    const Voicing& voicing = e.voicing;
    Params& params = e.params;
    const double& sampleRate = e.sampleRate;
    const int32_t& numChannels = e.numChannels;
    const int32_t& firLength = e.firLength;
    const int32_t& lookahead = e.lookahead;
    const int32_t& boxLen1 = e.boxLen1;
    const int32_t& boxLen2 = e.boxLen2;
    const double (&bandTaps)[Engine::maxFirLength] = e.bandTaps;
    const double (&splitTaps)[Engine::maxFirLength] = e.splitTaps;
    const double (&refTaps)[Engine::maxFirLength] = e.refTaps;
    const double (&specA)[Engine::maxFirLength / 2 + 1] = e.specA;
    const Smoothing& smoothing = e.smoothing;
    const Biquad &hpf = e.hpf, &lpf = e.lpf, &peak1 = e.peak1, &peak2 = e.peak2;
    const std::array<std::vector<std::vector<double>>, 3>& curveTables = e.curveTables;
    const double (&gainLaw)[Engine::lawSize] = e.gainLaw;
    const double& grMin = e.grMin;
    const bool& primed = e.primed;
    const double& wetSmooth = e.wetSmooth;
    double& faderSmooth = e.faderSmooth;
    const double& hqFade = e.hqFade;
    const Engine::Ch (&ch)[Engine::maxChannels] = e.ch;
    bool& skipQuietRuns = e.skipQuietRuns;

    void designFilters() noexcept { e.designFilters(); }
    void updateCoefs() noexcept { e.updateCoefs(); }
    void setFader (double reductionDb) noexcept { e.setFader (reductionDb); }
    double gainForLevel (double relativeDb) const noexcept { return e.gainForLevel (relativeDb); }
};

inline EngineProbe probe (Engine& engine) noexcept { return EngineProbe (engine); }
} // namespace velmo_dsp
