#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace velmo_plugin
{
/**
    The bypass side of the audio callback: the dry input delayed to line up with the
    processed output, and the linear crossfade between the two that the bypass switch moves.

    The delay lines are written on every chunk, bypassed or not, so they always hold the
    most recent input. When the delay changes (HQ adds or removes the look-ahead) the read
    position crossfades from the old delay to the new one over a few milliseconds, so a
    bypassed signal neither drops out nor clicks.

    prepare() allocates; everything else is real-time safe.
*/
class DryPath
{
public:
    /** Sizes the lines for delays up to maxDelay samples and resets both fades. The bypass
        starts where it is set at the first chunk (no ramp at start): a host may set it only
        after preparing, as an LV2 host's ports reach the plug-in with its first run(). */
    void prepare (int numChannels, int maxDelay, double sampleRate, bool bypassed)
    {
        length = std::max (maxDelay, 0) + 1;
        lines.assign ((size_t) std::max (numChannels, 0), std::vector<double> ((size_t) length, 0.0));
        writePos = 0;
        delaySamples = -1;
        fadeFrom = 0;
        fadeRemaining = 0;
        const double fs = std::isfinite (sampleRate) && sampleRate > 0.0 ? sampleRate : 48000.0;
        fadeLength = std::max (1, (int) std::lround (delayFadeSeconds * fs));
        bypassStep = 1.0 / std::max (bypassRampSeconds * fs, 1.0);
        bypassMix = bypassed ? 1.0 : 0.0;
        started = false;
    }

    /** The delay the dry signal takes from now on, limited to what the lines hold. The
        first one after prepare() applies at once; a change later crossfades to it. */
    void setDelay (int samples) noexcept
    {
        const int d = std::clamp (samples, 0, length - 1);
        if (d == delaySamples)
            return;
        if (delaySamples >= 0)
        {
            // A change during a fade restarts it from the delay that fade was heading for.
            fadeFrom = delaySamples;
            fadeRemaining = fadeLength;
        }
        delaySamples = d;
    }

    /** One chunk. dry[c] holds channel c's input and is used as working space; wet[c] holds
        the processed signal and receives the output. Fully active, wet is left untouched. */
    void process (double* const* dry, double* const* wet, int numChannels, int numSamples, bool bypassed) noexcept
    {
        const double target = bypassed ? 1.0 : 0.0;
        if (!started)
            bypassMix = target;
        started = true;
        if (bypassMix == 0.0 && target == 0.0)
        {
            for (int c = 0; c < numChannels && hasLine (c); ++c)
                write (lines[(size_t) c].data(), dry[c], numSamples);
        }
        else
        {
            for (int c = 0; c < numChannels; ++c)
            {
                if (hasLine (c))
                    readDelayed (lines[(size_t) c].data(), dry[c], numSamples);
                else
                    for (int i = 0; i < numSamples; ++i)
                        dry[c][i] = finiteOrZero (dry[c][i]);
                crossfade (dry[c], wet[c], numSamples, target);
            }
            const double move = numSamples * bypassStep;
            bypassMix = target > bypassMix ? std::min (bypassMix + move, target) : std::max (bypassMix - move, target);
        }
        writePos = (writePos + numSamples) % length;
        fadeRemaining = std::max (fadeRemaining - numSamples, 0);
    }

    /** 0 = processed output, 1 = delayed dry signal. */
    double mix() const noexcept { return bypassMix; }
    /** The delay the dry signal is heading for; -1 before the first setDelay(). */
    int delay() const noexcept { return delaySamples; }

    /** The bypass ramp and the delay crossfade. */
    static constexpr double bypassRampSeconds = 0.02;
    static constexpr double delayFadeSeconds = 0.005;

private:
    // A non-finite sample must not outlive the engine's recovery from it in the lines.
    static double finiteOrZero (double x) noexcept { return std::isfinite (x) ? x : 0.0; }

    bool hasLine (int c) const noexcept { return c < (int) lines.size() && length >= 2; }

    int wrapped (int index) const noexcept { return index < 0 ? index + length : index; }

    // In stretches up to the end of the line, each a loop without a branch that vectorises:
    // this runs on every chunk.
    void write (double* line, const double* in, int n) const noexcept
    {
        int w = writePos;
        for (int done = 0; done < n;)
        {
            const int run = std::min (n - done, length - w);
            double* const to = line + w;
            const double* const from = in + done;
            for (int i = 0; i < run; ++i)
                to[i] = finiteOrZero (from[i]);
            done += run;
            w = w + run == length ? 0 : w + run;
        }
    }

    // Replaces the input with itself delayed, crossfading from the old delay while a
    // delay change is fading.
    void readDelayed (double* line, double* io, int n) const noexcept
    {
        const double fadeScale = 1.0 / fadeLength;
        int w = writePos;
        for (int i = 0; i < n; ++i)
        {
            line[w] = finiteOrZero (io[i]);
            double v = line[wrapped (w - delaySamples)];
            if (i < fadeRemaining)
            {
                const double old = line[wrapped (w - fadeFrom)];
                v += (old - v) * ((fadeRemaining - i) * fadeScale);
            }
            io[i] = v;
            if (++w == length)
                w = 0;
        }
    }

    // A weighted sum, so the fully bypassed output is the dry signal exactly and the fully
    // active one the processed signal exactly.
    void crossfade (const double* dryIn, double* io, int n, double target) const noexcept
    {
        double r = bypassMix;
        for (int i = 0; i < n; ++i)
        {
            r = target > r ? std::min (r + bypassStep, target) : std::max (r - bypassStep, target);
            io[i] = io[i] * (1.0 - r) + dryIn[i] * r;
        }
    }

    std::vector<std::vector<double>> lines;
    int length = 1;
    int writePos = 0;
    int delaySamples = -1;
    int fadeFrom = 0;
    int fadeRemaining = 0;
    int fadeLength = 1;
    double bypassMix = 0.0;
    bool started = false;
    double bypassStep = 1.0 / 960.0;
};
} // namespace velmo_plugin
