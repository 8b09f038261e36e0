// Filter design for the engine: the three linear-phase FIR filters (frequency sampling
// of a magnitude response, fixed delay n/2, no window) and the smoothing coefficients
// and IIR sections of the reference path (bilinear-transform designs).

#include "Engine.h"
#include "FastMath.h"

#include <algorithm>
#include <cmath>

namespace velmo_dsp
{
namespace
{
    using fastmath::ln10;

    // Log-frequency interpolation of a table at ln(f): flat beyond either end.
    double logInterp (const std::vector<double>& hz, const std::vector<double>& values, double lnF) noexcept
    {
        const size_t count = std::min (hz.size(), values.size());
        if (count == 0)
            return 0.0;
        if (lnF <= std::log (hz[0]))
            return values[0];
        if (lnF >= std::log (hz[count - 1]))
            return values[count - 1];
        size_t i = 1;
        while (i < count - 1 && !(std::log (hz[i]) > lnF))
            ++i;
        const double l0 = std::log (hz[i - 1]), l1 = std::log (hz[i]);
        return values[i - 1] + (values[i] - values[i - 1]) * (lnF - l0) / (l1 - l0);
    }

    double shapeValue (const std::vector<double>& table, double kappa) noexcept
    {
        if (table.empty())
            return 0.0;
        if (!(kappa > 0.0))
            return table.front();
        const double last = (double) table.size() - 1.0;
        if (kappa >= last)
            return table.back();
        const size_t j = (size_t) kappa;
        return table[j] + (table[j + 1] - table[j]) * (kappa - (double) j);
    }

    double onePole (double ms, double fs) noexcept { return ms > 0.0 ? std::exp (-1.0 / (ms * 0.001 * fs)) : 0.0; }

    // Peaking equaliser, Audio EQ Cookbook (R. Bristow-Johnson).
    Biquad peaking (double hz, double gainDb, double q, double fs) noexcept
    {
        Biquad s;
        if (hz <= 0.0)
            return s;
        const double A = std::pow (10.0, gainDb / 40.0);
        const double w0 = 2.0 * M_PI * hz / fs;
        const double alpha = std::sin (w0) / (2.0 * q);
        const double a0 = 1.0 + alpha / A;
        s.b0 = (1.0 + alpha * A) / a0;
        s.b1 = -2.0 * std::cos (w0) / a0;
        s.b2 = (1.0 - alpha * A) / a0;
        s.a1 = s.b1;
        s.a2 = (1.0 - alpha / A) / a0;
        return s;
    }
    // The parametric split filter's corner, quality and power for a band centre, interpolated
    // between the voicing's anchors on log frequency (used when there are no shape tables).
    struct SplitParams
    {
        double corner, quality, power;
    };

    SplitParams
        parametricSplit (const Voicing& v, const std::vector<double>& splitCornerLn, double fc, double lnFc) noexcept
    {
        double corner = 0.745 * fc, quality = 0.6, power = 1.0;
        const size_t anchors = std::min ({v.splitKnobHz.size(), splitCornerLn.size(), v.splitQ.size()});
        auto powerAt = [&] (size_t i) { return i < v.splitPower.size() ? v.splitPower[i] : 1.0; };
        if (anchors > 0)
        {
            if (fc <= v.splitKnobHz[0] || anchors == 1)
            {
                corner = std::exp (splitCornerLn[0]);
                quality = v.splitQ[0];
                power = powerAt (0);
            }
            else if (fc >= v.splitKnobHz[anchors - 1])
            {
                corner = std::exp (splitCornerLn[anchors - 1]);
                quality = v.splitQ[anchors - 1];
                power = powerAt (anchors - 1);
            }
            else
            {
                size_t i = 1;
                while (!(v.splitKnobHz[i] > fc))
                    ++i;
                const double w = (lnFc - std::log (v.splitKnobHz[i - 1]))
                                 / (std::log (v.splitKnobHz[i]) - std::log (v.splitKnobHz[i - 1]));
                corner = std::exp (splitCornerLn[i - 1] + (splitCornerLn[i] - splitCornerLn[i - 1]) * w);
                quality = v.splitQ[i - 1] + (v.splitQ[i] - v.splitQ[i - 1]) * w;
                power = v.splitPower.size() > i ? powerAt (i - 1) + (powerAt (i) - powerAt (i - 1)) * w : 1.0;
            }
        }
        return {corner, quality, power};
    }

    // Shape-table selection: two neighbouring tables, blended on log frequency, and the
    // blended corner they are placed at.
    struct ShapeBlend
    {
        bool on = false;
        size_t below = 0, above = 0;
        double blend = 0.0, lnCorner = 0.0;
    };

    ShapeBlend shapeBlendFor (const Voicing& v, double fc, double lnFc) noexcept
    {
        ShapeBlend s;
        const size_t shapeCount = std::min ({v.shapeKnobHz.size(), v.shapeCornerHz.size(), v.shapes.size()});
        s.on = shapeCount > 0;
        if (!s.on)
            return s;
        if (shapeCount == 1 || fc <= v.shapeKnobHz[0])
        {
            s.below = s.above = 0;
        }
        else if (fc >= v.shapeKnobHz[shapeCount - 1])
        {
            s.below = s.above = shapeCount - 1;
        }
        else
        {
            s.above = 1;
            while (!(v.shapeKnobHz[s.above] > fc))
                ++s.above;
            s.below = s.above - 1;
            s.blend = (lnFc - std::log (v.shapeKnobHz[s.below]))
                      / (std::log (v.shapeKnobHz[s.above]) - std::log (v.shapeKnobHz[s.below]));
        }
        s.lnCorner =
            (1.0 - s.blend) * std::log (v.shapeCornerHz[s.below]) + s.blend * std::log (v.shapeCornerHz[s.above]);
        return s;
    }
} // namespace

// Inverse DFT of a real, even magnitude spectrum H[0..K] (K = n/2), rotated by n/2:
//   h[t] = (H[0] + 2 sum_{j=1}^{K-1} H[j] cos(2 pi j d / n) + H[K] cos(pi d)) / n,  d = t - K.
// Taps depend on |d| only, so each value serves t = K - d and t = K + d. The cosines come
// from a table of cos(2 pi m / n), indexed by j d mod n.
void Engine::synthesiseTaps (const double* spectrumA,
                             double* tapsA,
                             const double* spectrumB,
                             double* tapsB) const noexcept
{
    const int n = firLength, K = n / 2;
    const double* cosine = cosTable.data();
    for (int d = 0; d <= K; ++d)
    {
        double sumA = 0.0, sumB = 0.0;
        int index = 0;
        for (int j = 1; j < K; ++j)
        {
            index += d;
            if (index >= n)
                index -= n;
            sumA += spectrumA[j] * cosine[index];
            sumB += spectrumB[j] * cosine[index];
        }
        const double sign = (d & 1) ? -1.0 : 1.0;
        const double a = (spectrumA[0] + 2.0 * sumA + spectrumA[K] * sign) / n;
        const double b = (spectrumB[0] + 2.0 * sumB + spectrumB[K] * sign) / n;
        tapsA[K - d] = a;
        tapsB[K - d] = b;
        if (K + d < n)
        {
            tapsA[K + d] = a;
            tapsB[K + d] = b;
        }
    }
}

void Engine::synthesiseTaps (const double* spectrum, double* taps) const noexcept
{
    const int n = firLength, K = n / 2;
    const double* cosine = cosTable.data();
    for (int d = 0; d <= K; ++d)
    {
        double sum = 0.0;
        int index = 0;
        for (int j = 1; j < K; ++j)
        {
            index += d;
            if (index >= n)
                index -= n;
            sum += spectrum[j] * cosine[index];
        }
        const double value = (spectrum[0] + 2.0 * sum + spectrum[K] * ((d & 1) ? -1.0 : 1.0)) / n;
        taps[K - d] = value;
        if (K + d < n)
            taps[K + d] = value;
    }
}

void Engine::designFilters() noexcept
{
    const Voicing& v = voicing;
    const int n = firLength, K = n / 2;
    const double fs = sampleRate;
    if ((int) cosTable.size() != n)
        return; // not prepared

    const double fc = bandCentreHz (v, params.freq);
    const double lnFc = std::log (fc);
    const double Q = v.bandQ * std::sqrt ((fc / v.bandQRefHz) * (fc / v.bandQRefHz) + 1.0);
    const double bandGain = v.bandGainHz.empty() ? 0.6 : logInterp (v.bandGainHz, v.bandGain, lnFc);

    const SplitParams split = parametricSplit (v, splitCornerLn, fc, lnFc);
    const ShapeBlend shape = shapeBlendFor (v, fc, lnFc);
    const bool shapeMode = shape.on;

    specA[0] = 0.0;
    specB[0] = 0.0;
    for (int i = 1; i <= K; ++i)
    {
        const double f = i * fs / n;
        const double m = highPassMagnitude (f / fc, Q);
        specA[i] = bandGain * (m * m) * (m * m); // four cascaded second-order high-passes

        if (shapeMode)
        {
            const double kappa = (lnBinHz[(size_t) i] - shape.lnCorner - v.shapeOffset) / v.shapeStep;
            const double level = shapeValue (v.shapes[shape.below], kappa) * (1.0 - shape.blend)
                                 + shapeValue (v.shapes[shape.above], kappa) * shape.blend;
            specB[i] = std::exp (level * ln10 / 20.0);
        }
        else
        {
            specB[i] = std::pow (highPassMagnitude (f / split.corner, split.quality), split.power);
        }
    }
    synthesiseTaps (specA, bandTaps, specB, splitTaps);

    // The reference weighting depends on the sample rate and n only: designed once per
    // preparation, its spectrum kept so the working space ends as a full redesign leaves it.
    if (!v.refEqHz.empty())
    {
        if (!refTapsCurrent)
        {
            for (int i = 0; i <= K; ++i)
            {
                const double lnF = i == 0 ? 0.0 : std::max (0.0, lnBinHz[(size_t) i]); // f = max(1 Hz, f_i)
                refSpectrum[(size_t) i] = std::exp (logInterp (v.refEqHz, v.refEqDb, lnF) * ln10 / 20.0);
            }
            synthesiseTaps (refSpectrum.data(), refTaps);
            refTapsCurrent = true;
        }
        std::copy (refSpectrum.begin(), refSpectrum.end(), specA);
    }
}

void Engine::updateCoefs() noexcept
{
    const Voicing& v = voicing;
    const double fs = sampleRate;
    const ResponseMode& R = v.modes[(size_t) responseIndex()];
    const double s = v.speedScale[(size_t) std::clamp ((int) params.speed, 0, 4)];
    double fa = 1.0, fr = 1.0, ga = 1.0, gr = 1.0;
    if (params.split)
    {
        fa = v.splitBandScale[0];
        fr = v.splitBandScale[1];
        ga = v.splitRelScale[0];
        gr = v.splitRelScale[1];
    }
    const double s2 = v.speedScalesRel ? s : 1.0;

    smoothing.band = {onePole (R.bandAttackMs * s * fa, fs), onePole (R.bandReleaseMs * s * fr, fs)};
    smoothing.bandDb = {onePole (R.bandDbAttackMs * s, fs), onePole (R.bandDbReleaseMs * s, fs)};
    smoothing.ref = {onePole (R.refAttackMs, fs), onePole (R.refReleaseMs, fs)};
    smoothing.ref2 = {onePole (R.ref2AttackMs, fs), onePole (R.ref2ReleaseMs, fs)};
    smoothing.refPow = {onePole (R.refPowAttackMs, fs), onePole (R.refPowReleaseMs, fs)};
    smoothing.rel = {onePole (R.relAttackMs * s2 * ga, fs), onePole (R.relReleaseMs * s2 * gr, fs)};

    // First-order high-pass (bilinear transform with pre-warping).
    hpf = Biquad{};
    {
        const double X = std::tan (M_PI * v.hpHz / fs);
        hpf.b0 = 1.0 / (X + 1.0);
        hpf.b1 = -hpf.b0;
        hpf.b2 = 0.0;
        hpf.a1 = (X - 1.0) / (X + 1.0);
        hpf.a2 = 0.0;
    }

    // Second-order low-pass, bilinear transform without pre-warping.
    lpf = Biquad{};
    if (v.lpHz > 0.0)
    {
        const double w = 2.0 * M_PI * v.lpHz, k = 2.0 * fs;
        const double a0 = w * w + k * k + k * w / v.lpQ;
        lpf.b0 = w * w / a0;
        lpf.b1 = 2.0 * w * w / a0;
        lpf.b2 = w * w / a0;
        lpf.a1 = 2.0 * (w * w - k * k) / a0;
        lpf.a2 = (w * w + k * k - k * w / v.lpQ) / a0;
    }

    peak1 = peaking (v.peak1Hz, v.peak1Db, v.peak1Q, fs);
    peak2 = peaking (v.peak2Hz, v.peak2Db, v.peak2Q, fs);

    for (Ch& c : ch)
    {
        c.hpf.copyCoefficientsFrom (hpf);
        c.lpf.copyCoefficientsFrom (lpf);
        c.peak1.copyCoefficientsFrom (peak1);
        c.peak2.copyCoefficientsFrom (peak2);
    }
}
} // namespace velmo_dsp
