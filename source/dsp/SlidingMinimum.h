#pragma once

#include <algorithm>

namespace velmo_dsp
{
/**
    The minimum of every window of `window` consecutive values: out[j] = min(x[j], ...,
    x[j + window - 1]) for j in [0, count), where x holds count + window - 1 values.

    M. van Herk, "A fast algorithm for local minimum and maximum filters on rectangular and
    octagonal kernels" (1992), and J. Gil and M. Werman (1993): x is cut into blocks of
    `window` values; every window is the end of one block and the start of the next, so its
    minimum is that of a running minimum taken backwards through the first block and one
    taken forwards through the second. That is about three comparisons per value whatever
    the material, with no branch that depends on it: a queue of candidates (Lemire's) needs
    fewer comparisons but branches on each, and programme material makes those branches
    unpredictable. A minimum is exact, so the result does not depend on the method.

    Runs `Lanes` independent signals at once (a channel pair), so that their running minima,
    each a chain of steps that waits for the one before, overlap; so do the backward and
    forward minima of a block, in one pass. suffix is scratch space for count + window - 1
    values per lane. NaN values are not supported.
*/
template <int Lanes>
inline void
    windowMinima (const double* const* x, int count, int window, double* const* suffix, double* const* out) noexcept
{
    const int length = count + window - 1;
    for (int blockStart = 0; blockStart < length; blockStart += window)
    {
        const int last = std::min (blockStart + window, length) - 1;
        double back[Lanes], forth[Lanes];
        for (int l = 0; l < Lanes; ++l)
        {
            back[l] = x[l][last];
            forth[l] = x[l][blockStart];
        }
        if (blockStart == 0)
        {
            // Only the backward minimum: the first window is this whole block, and every
            // later one ends in a later block.
            for (int i = last; i >= 0; --i)
                for (int l = 0; l < Lanes; ++l)
                    suffix[l][i] = back[l] = std::min (back[l], x[l][i]);
            for (int l = 0; l < Lanes; ++l)
                out[l][0] = suffix[l][0];
            continue;
        }
        // The window that ends at blockStart + k starts at blockStart + k - window + 1, in
        // the block before; its minimum is completed below, once that block's backward
        // minimum is known everywhere.
        for (int k = 0; k <= last - blockStart; ++k)
            for (int l = 0; l < Lanes; ++l)
            {
                suffix[l][last - k] = back[l] = std::min (back[l], x[l][last - k]);
                out[l][blockStart + k - window + 1] = forth[l] = std::min (forth[l], x[l][blockStart + k]);
            }
    }
    for (int l = 0; l < Lanes; ++l)
        for (int j = 1; j < count; ++j)
            out[l][j] = std::min (out[l][j], suffix[l][j]);
}
} // namespace velmo_dsp
