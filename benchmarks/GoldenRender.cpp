// Renders a fixed set of scenes through the engine and writes, or compares against, the
// result: every output sample and every block's deepest gain reduction. It is how an
// optimisation of the engine is checked against the engine before it:
//
//   velmo_golden write before.bin     (built against the old engine)
//   velmo_golden compare before.bin   (built against the new one; --exact for bit identity)
//
// It uses only the engine's long-standing public operations, so the same file builds against
// an older engine (see benchmarks/golden-compare.sh); the meter, once a public field, is read
// whichever way the engine offers.
#include "Engine.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{
using velmo_dsp::Engine;
using velmo_dsp::Params;

// One rendering setup. The file holds no scene names, so `compare` relies on `scenes()` producing
// the same scenes in the same order as when the file was written.
struct Scene
{
    const char* name;
    double fs;
    int channels;
    int block;
    Params start;
    // Called before every block with the settings left by the previous call. `render` passes them
    // to the engine only when they differ from the last ones applied.
    std::function<void (Params&, int blockIndex)> automate; // may change settings per block
};

// Full-scale speech-like material: a voiced part, gated bright noise and clicks, peaking at 1.
std::vector<double> material (double fs, int length, unsigned seed)
{
    // A fixed seed per channel (`render` uses 11 + channel), so both builds render identical
    // input.
    std::mt19937 rng (seed);
    std::uniform_real_distribution<double> d (-1.0, 1.0);
    std::vector<double> s ((size_t) length);
    double hp = 0, prev = 0, peak = 0;
    for (int i = 0; i < length; ++i)
    {
        const double t = i / fs;
        const double n = d (rng);
        // First-order high-pass of the white noise (difference of successive values with 0.6
        // feedback), leaving its bright part for the sibilant bursts.
        hp = 0.6 * (hp + n - prev);
        prev = n;
        double v = 0.4 * std::sin (2 * M_PI * 170 * t) + 0.2 * std::sin (2 * M_PI * 340 * t + 0.3);
        // Noise is on for the first 0.08 s of every 0.23 s, swelled by a 3 Hz sine between 0 and
        // 0.9 of its level.
        if (std::fmod (t, 0.23) < 0.08)
            v += 0.9 * hp * (0.5 + 0.5 * std::sin (2 * M_PI * 3 * t));
        // A +0.8 click every 9001 samples, starting at sample 0.
        if (i % 9001 == 0)
            v += 0.8;
        s[(size_t) i] = v;
        peak = std::max (peak, std::abs (v));
    }
    // Scales so the largest magnitude is exactly 1, whatever the seed produced.
    for (auto& v : s)
        v /= peak;
    return s;
}

// The deepest gain reduction since the last read, which resets it.
template <typename E>
double takeDeepestReduction (E& e)
{
    // Chosen at compile time: an engine with `takeDeepestReduction()` is asked for it. Otherwise
    // its public `grMin` is read and set back to 0.0, so each block reports only its own
    // reduction.
    if constexpr (requires { e.takeDeepestReduction(); })
        return e.takeDeepestReduction();
    else
    {
        const double deepest = e.grMin;
        e.grMin = 0.0;
        return deepest;
    }
}

std::vector<Scene> scenes()
{
    std::vector<Scene> list;
    auto add =
        [&list] (
            const char* name, double fs, int channels, int block, Params p, std::function<void (Params&, int)> f = {}) {
            list.push_back ({name, fs, channels, block, p, std::move (f)});
        };
    // 4 rates × HQ off/on × BAND-SPLIT off/on: 16 steady scenes at REDUCTION 12.
    for (double fs : {44100.0, 48000.0, 96000.0, 192000.0})
        for (int hq = 0; hq < 2; ++hq)
            for (int split = 0; split < 2; ++split)
            {
                Params p;
                p.hq = hq != 0;
                p.split = split != 0;
                p.reduction = 12;
                p.freq = 0.45;
                add ("steady", fs, 2, 512, p);
            }
    // 3 responses × 5 speeds: 15 scenes. HQ is on for the odd speeds, and REDUCTION rises with
    // speed (speed 0 → 4, speed 4 → 16).
    for (int response = 0; response < 3; ++response)
        for (int speed = 0; speed < 5; ++speed)
        {
            Params p;
            p.hq = (speed & 1) != 0;
            p.response = response;
            p.speed = speed;
            p.reduction = 4.0 + 3.0 * speed;
            p.wet = 6.5;
            add ("response-speed", 48000, 2, 256, p);
        }
    // Listen modes 1 and 2 only; mode 0 is what every other scene renders.
    for (int listen = 1; listen < 3; ++listen)
    {
        Params p;
        p.listen = listen;
        p.hq = true;
        p.reduction = 15;
        add ("listen", 48000, 2, 480, p);
    }
    {
        Params p;
        p.hq = true;
        // REDUCTION is 20 for blocks 0–19, 0 for blocks 20–39, and so on.
        add ("glide", 48000, 2, 512, p, [] (Params& q, int b) { q.reduction = (b / 20) % 2 ? 0.0 : 20.0; });
        add ("freq-wet",
             48000,
             2,
             300,
             p,
             [] (Params& q, int b)
             {
                 // FREQUENCY swings between 0.05 and 0.95 while DRY/WET steps down from 10 to 2.2
                 // over every 40 blocks.
                 q.freq = 0.5 + 0.45 * std::sin (b * 0.05);
                 q.wet = 10.0 - (b % 40) * 0.2;
                 q.reduction = 10;
             });
        add ("hq-toggle",
             48000,
             2,
             1000,
             p,
             [] (Params& q, int b)
             {
                 // HQ flips every 15 blocks and BAND-SPLIT every 31, so the two changes fall on
                 // different blocks.
                 q.hq = (b / 15) % 2 == 0;
                 q.split = (b / 31) % 2 == 1;
                 q.reduction = 18;
             });
        add ("listen-split-toggle",
             48000,
             2,
             400,
             p,
             [] (Params& q, int b)
             {
                 // Listen cycles 0, 1, 2 every 17 blocks, with BAND-SPLIT and HQ flipping at other
                 // periods.
                 q.listen = (b / 17) % 3;
                 q.split = (b / 41) % 2 == 1;
                 q.hq = (b / 29) % 2 == 0;
                 q.reduction = 14;
             });
        // Mono, and 37 does not divide 132300 samples, so the last block is short. REDUCTION
        // creeps from 9 to 18.9 and back every 100 blocks.
        add ("odd-blocks-mono", 44100, 1, 37, p, [] (Params& q, int b) { q.reduction = 9 + (b % 100) * 0.1; });
        add ("three-channels", 88200, 3, 2048, p, [] (Params& q, int) { q.reduction = 20; });
    }
    return list;
}

// One scene's output samples (channel after channel) followed by each block's deepest gain.
std::vector<double> render (const Scene& s)
{
    // Three seconds of audio, truncated to whole samples.
    const int length = (int) (s.fs * 3.0);
    auto e = std::make_unique<Engine> (velmo_dsp::tarlowVoicing());
    e->prepare (s.fs, s.channels);
    // `applied` is what the engine last received, so `applyParams` runs again only when automation
    // actually changed a setting.
    Params p = s.start, applied = s.start;
    velmo_dsp::applyParams (*e, p);

    std::vector<std::vector<double>> in, out;
    for (int c = 0; c < s.channels; ++c)
    {
        in.push_back (material (s.fs, length, 11u + (unsigned) c));
        out.emplace_back ((size_t) length);
    }
    std::vector<double> gr;
    for (int start = 0, b = 0; start < length; start += s.block, ++b)
    {
        if (s.automate)
        {
            s.automate (p, b);
            if (!(p == applied))
            {
                velmo_dsp::applyParams (*e, p);
                applied = p;
            }
        }
        // Only the final block can be short: at 44100 Hz in blocks of 37, it is 132300 − 3575 × 37
        // = 25 samples.
        const int n = std::min (s.block, length - start);
        // Sized for the engine's maximum; only the first `channels` entries are set and used.
        const double* ip[Engine::maxChannels];
        double* op[Engine::maxChannels];
        for (int c = 0; c < s.channels; ++c)
        {
            ip[c] = in[(size_t) c].data() + start;
            op[c] = out[(size_t) c].data() + start;
        }
        e->process (ip, op, n, nullptr);
        // Read after every block, so the file holds one gain value per block.
        gr.push_back (takeDeepestReduction (*e));
    }
    std::vector<double> all;
    for (auto& o : out)
        all.insert (all.end(), o.begin(), o.end());
    all.insert (all.end(), gr.begin(), gr.end());
    return all;
}
} // namespace

int main (int argc, char** argv)
{
    // Usage errors exit with 2, failed writes or comparisons with 1.
    if (argc < 3 || (std::strcmp (argv[1], "write") != 0 && std::strcmp (argv[1], "compare") != 0))
    {
        std::fprintf (stderr, "usage: %s write|compare FILE [--exact]\n", argv[0]);
        return 2;
    }
    const bool writing = std::strcmp (argv[1], "write") == 0;
    const bool exact = argc > 3 && std::strcmp (argv[3], "--exact") == 0;

    if (writing)
    {
        // Written under a temporary name and renamed only once complete, so a failed run leaves
        // any existing file at the target name untouched.
        const std::string tmp = std::string (argv[2]) + ".tmp";
        {
            std::ofstream f (tmp, std::ios::binary);
            for (const Scene& s : scenes())
            {
                const auto r = render (s);
                // Each scene is a 64-bit count followed by that many doubles, both in the
                // machine's native byte order.
                const uint64_t n = r.size();
                f.write (reinterpret_cast<const char*> (&n), sizeof (n));
                f.write (reinterpret_cast<const char*> (r.data()), (std::streamsize) (n * sizeof (double)));
            }
            if (!f)
            {
                std::fprintf (stderr, "cannot write %s\n", tmp.c_str());
                return 1;
            }
        }
        return std::rename (tmp.c_str(), argv[2]) == 0 ? 0 : 1;
    }

    std::ifstream f (argv[2], std::ios::binary);
    if (!f)
    {
        std::fprintf (stderr, "cannot read %s\n", argv[2]);
        return 1;
    }
    double worstOut = 0, worstGr = 0;
    uint64_t differing = 0, total = 0;
    for (const Scene& s : scenes())
    {
        const auto r = render (s);
        uint64_t n = 0;
        f.read (reinterpret_cast<char*> (&n), sizeof (n));
        std::vector<double> g (n);
        f.read (reinterpret_cast<char*> (g.data()), (std::streamsize) (n * sizeof (double)));
        // A short read or a different count means the file came from another scene list; the
        // comparison stops there.
        if (!f || n != r.size())
        {
            std::fprintf (stderr, "%s: the file does not match this scene list\n", s.name);
            return 1;
        }
        // The same length `render` uses: values before this index are output samples, the rest are
        // per-block gains.
        const size_t samples = (size_t) s.channels * (size_t) (s.fs * 3.0);
        double sceneOut = 0, sceneGr = 0;
        for (size_t i = 0; i < n; ++i)
        {
            const double d = std::abs (r[i] - g[i]);
            // Compares bit patterns, so +0 against −0 or NaNs with different payloads count as
            // differing even when the numeric difference is 0 or NaN.
            differing += std::memcmp (&r[i], &g[i], sizeof (double)) != 0;
            (i < samples ? sceneOut : sceneGr) =
                std::max (i < samples ? sceneOut : sceneGr, std::isnan (d) ? 1e300 : d);
        }
        total += n;
        worstOut = std::max (worstOut, sceneOut);
        worstGr = std::max (worstGr, sceneGr);
    }
    std::printf ("values %llu, differing bit patterns %llu, largest output difference %.3g, largest gain-reduction "
                 "difference %.3g dB\n",
                 (unsigned long long) total,
                 (unsigned long long) differing,
                 worstOut,
                 worstGr);
    if (exact)
        return differing == 0 ? 0 : 1;
    // Without `--exact`, the run passes if output samples differ by at most 1e-6 and gains by at
    // most 1e-4 dB.
    return worstOut <= 1e-6 && worstGr <= 1e-4 ? 0 : 1;
}
