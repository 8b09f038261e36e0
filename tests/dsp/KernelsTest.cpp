#include "Kernels.h"
#include "BoxFilter.h"
#include "EngineFixtures.h"
#include "SlidingMinimum.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>

using namespace velmo_test;
namespace kernels = velmo_dsp::kernels;

namespace
{
std::vector<kernels::Path> supportedPaths()
{
    std::vector<kernels::Path> paths;
    for (auto p : {kernels::Path::portable, kernels::Path::avx2, kernels::Path::avx512})
        if (kernels::supported (p))
            paths.push_back (p);
    return paths;
}

// Restores the path a test found when it ends, so other tests run on the usual one.
struct PathGuard
{
    kernels::Path saved = kernels::activePath();
    ~PathGuard() { kernels::usePath (saved); }
};

// A render touching every kernel and stage, for a channel pair and a single channel: HQ
// crossfades, BAND-SPLIT, a REDUCTION glide and a FREQUENCY move, in uneven chunks.
std::vector<std::vector<double>> renderEverything()
{
    const double fs = 48000;
    const int length = 24000;
    Params p;
    p.reduction = 14;
    p.split = true;
    auto e = makeEngine (fs, 3, p);
    const std::vector<std::vector<double>> in{twoToneVoiceWithEsses (fs, length, 3),
                                              twoToneVoiceWithEsses (fs, length, 4),
                                              twoToneVoiceWithEsses (fs, length, 5)};
    std::vector<std::vector<double>> out (3, std::vector<double> ((size_t) length));
    int start = 0;
    for (int block = 0; start < length; ++block)
    {
        const int len = std::min (300 + 97 * (block % 5), length - start);
        p.hq = (block / 6) % 2 == 0;
        p.reduction = (block / 10) % 2 ? 3.0 : 17.0;
        p.freq = block < 20 ? 0.5 : 0.8;
        velmo_dsp::applyParams (*e, p);
        const double* ip[3] = {in[0].data() + start, in[1].data() + start, in[2].data() + start};
        double* op[3] = {out[0].data() + start, out[1].data() + start, out[2].data() + start};
        e->process (ip, op, len, nullptr);
        start += len;
    }
    return out;
}
} // namespace

TEST (KernelPaths, EveryPathTheProcessorSupportsRendersBitForBitTheSame)
{
    const PathGuard guard;
    ASSERT_TRUE (kernels::usePath (kernels::Path::portable));
    const auto reference = renderEverything();
    for (auto path : supportedPaths())
    {
        SCOPED_TRACE (kernels::pathName (path));
        ASSERT_TRUE (kernels::usePath (path));
        EXPECT_EQ (kernels::activePath(), path);
        const auto out = renderEverything();
        for (size_t c = 0; c < out.size(); ++c)
            EXPECT_EQ (std::memcmp (out[c].data(), reference[c].data(), out[c].size() * sizeof (double)), 0)
                << "channel " << c;
    }
}

TEST (KernelPaths, APathTheProcessorLacksIsRefusedAndChangesNothing)
{
    const PathGuard guard;
    const auto before = kernels::activePath();
    for (auto path : {kernels::Path::avx2, kernels::Path::avx512})
        if (!kernels::supported (path))
        {
            EXPECT_FALSE (kernels::usePath (path));
            EXPECT_EQ (kernels::activePath(), before);
        }
    EXPECT_TRUE (kernels::supported (kernels::preferredPath()));
}

// The folded FIR against the plain sum of every tap, for the shortest and longest filters
// and sub-block lengths that are and are not whole groups of outputs; every path bit for bit
// the same as the portable one; and two or three filters sharing a pass over the input,
// each bit for bit what it gives alone.
TEST (FirBlock, FoldedSumMatchesThePlainConvolutionOnEveryPath)
{
    const PathGuard guard;
    auto symmetricTaps = [] (int n, unsigned seed)
    {
        std::vector<double> taps ((size_t) n);
        const auto shape = noise (1.0, n / 2 + 1, seed);
        for (int d = 0; d <= n / 2; ++d)
        {
            taps[(size_t) (n / 2 - d)] = shape[(size_t) d];
            if (n / 2 + d < n)
                taps[(size_t) (n / 2 + d)] = shape[(size_t) d];
        }
        return taps;
    };
    const int room = 256 + kernels::firGroup;
    for (int n : {8, 70, 140, 512})
    {
        std::vector<std::vector<double>> taps;
        for (int f = 0; f < kernels::maxFirSets; ++f)
            taps.push_back (symmetricTaps (n, (unsigned) (n + 1000 * f)));
        for (int count : {1, 31, 64, 96, 200, 256})
        {
            const auto lin = noise (1.0, n - 1 + room, (unsigned) (n + count));
            std::vector<double> expected ((size_t) count);
            for (int j = 0; j < count; ++j)
                for (int k = 0; k < n; ++k)
                    expected[(size_t) j] += taps[0][(size_t) k] * lin[(size_t) (n - 1 + j - k)];
            std::vector<double> portable;
            for (auto path : supportedPaths())
            {
                kernels::usePath (path);
                std::vector<std::vector<double>> alone;
                for (const auto& t : taps)
                {
                    alone.emplace_back ((size_t) room, std::numeric_limits<double>::quiet_NaN());
                    kernels::firBlock (t.data(), n, lin.data(), count, alone.back().data());
                }
                for (int j = 0; j < count; ++j)
                    ASSERT_NEAR (alone[0][(size_t) j], expected[(size_t) j], 1e-12)
                        << kernels::pathName (path) << " n " << n << " count " << count << " j " << j;
                if (path == kernels::Path::portable)
                    portable.assign (alone[0].begin(), alone[0].begin() + count);
                else
                    EXPECT_EQ (std::memcmp (alone[0].data(), portable.data(), (size_t) count * sizeof (double)), 0)
                        << kernels::pathName (path) << " n " << n << " count " << count;

                for (int sets = 2; sets <= kernels::maxFirSets; ++sets)
                {
                    std::vector<std::vector<double>> shared (
                        (size_t) sets, std::vector<double> ((size_t) room, std::numeric_limits<double>::quiet_NaN()));
                    const double* tapSets[kernels::maxFirSets];
                    double* outs[kernels::maxFirSets];
                    for (int f = 0; f < sets; ++f)
                    {
                        tapSets[f] = taps[(size_t) f].data();
                        outs[f] = shared[(size_t) f].data();
                    }
                    kernels::firBlock (tapSets, sets, n, lin.data(), count, outs);
                    for (int f = 0; f < sets; ++f)
                        EXPECT_EQ (std::memcmp (shared[(size_t) f].data(),
                                                alone[(size_t) f].data(),
                                                (size_t) count * sizeof (double)),
                                   0)
                            << kernels::pathName (path) << " n " << n << " count " << count << " filter " << f << " of "
                            << sets;
                }
            }
        }
    }
}

// Every special value at every place a vector loop can leave it (first, last, in the tail
// after whole vectors), and the largest finite and smallest values that must pass.
TEST (AnyNonFinite, FindsEachNonFiniteValueAnywhereOnEveryPath)
{
    const PathGuard guard;
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (auto path : supportedPaths())
    {
        kernels::usePath (path);
        for (int count : {1, 7, 8, 9, 33, 512})
        {
            auto x = noise (1.0, count, (unsigned) count);
            x[0] = std::numeric_limits<double>::max();
            x[(size_t) count - 1] = -std::numeric_limits<double>::denorm_min();
            EXPECT_FALSE (kernels::anyNonFinite (x.data(), count)) << kernels::pathName (path) << " count " << count;
            for (double bad : {nan, inf, -inf, -nan})
                for (int at : {0, count / 2, count - 1})
                {
                    auto y = x;
                    y[(size_t) at] = bad;
                    EXPECT_TRUE (kernels::anyNonFinite (y.data(), count))
                        << kernels::pathName (path) << " count " << count << " at " << at << " value " << bad;
                }
        }
        EXPECT_FALSE (kernels::anyNonFinite (nullptr, 0));
    }
}

// Against the minimum taken over each whole window, on material with runs up and down, ties
// and plateaus. The counts and windows put window starts at, just after and just before
// block edges, runs shorter and longer than a window, and a window of one.
TEST (SlidingMinimum, EqualsTheMinimumOfEachWindow)
{
    const auto wiggle = noise (1.0, 1200, 5);
    std::vector<double> x (wiggle.size());
    for (size_t t = 0; t < x.size(); ++t)
        x[t] = (t / 150) % 2 ? std::round (wiggle[t] * 3) : std::sin ((double) t * 0.05) + 0.1 * wiggle[t];
    for (int window : {1, 2, 3, 7, 97, 145})
        for (int count : {1, 2, 6, 7, 8, 96, 97, 98, 256})
        {
            // Two lanes on different stretches of the material.
            std::vector<double> suffix[2], out[2];
            const double* inputs[2] = {x.data(), x.data() + 13};
            double *scratch[2], *results[2];
            for (int l = 0; l < 2; ++l)
            {
                suffix[l].assign ((size_t) (count + window - 1), 0.0);
                out[l].assign ((size_t) count, 99.0);
                scratch[l] = suffix[l].data();
                results[l] = out[l].data();
            }
            velmo_dsp::windowMinima<2> (inputs, count, window, scratch, results);
            for (int l = 0; l < 2; ++l)
                for (int j = 0; j < count; ++j)
                    ASSERT_EQ (out[l][(size_t) j], *std::min_element (inputs[l] + j, inputs[l] + j + window))
                        << "window " << window << " count " << count << " lane " << l << " j " << j;
        }
}

TEST (BoxFilter, AveragesTheLastLengthValuesAndRenewsItsSumExactly)
{
    const int length = 7;
    std::vector<double> history ((size_t) length);
    velmo_dsp::BoxFilter box{history.data(), length, 0, 0.0, 1.0 / length};
    const auto input = noise (20.0, 500, 9);
    for (size_t t = 0; t < input.size(); ++t)
    {
        const double average = box.push (input[t]);
        double sum = 0;
        for (size_t i = t + 1 - std::min<size_t> (t + 1, (size_t) length); i <= t; ++i)
            sum += input[i];
        ASSERT_NEAR (average, sum / length, 1e-12) << t;
        ASSERT_GE (box.pos, 0);
        ASSERT_LT (box.pos, length);
    }
    box.sum += 1e-3; // drift
    box.renewSum();
    double exact = 0;
    for (double v : history)
        exact += v;
    EXPECT_EQ (box.sum, exact);
}
