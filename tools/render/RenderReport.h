#pragma once

#include "Plot.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

// What a render leaves besides the audio: the summary's gain-reduction figures, the gain
// reduction per block for --report and, for --plot, the waveforms' envelopes.
namespace velmo_render
{
struct ReductionStats
{
    double deepest = 0, average = 0, reducingShare = 0;
};

/** The summary's gain-reduction figures, on a fixed grid: the deepest reduction in each cell
    of 10 ms, the cells laid from the first sample that carries the input (the latency in),
    each weighted by the samples of the input it covered. A block's deepest reduction depends
    on where the block's edges fall; a cell's does not, so the figures are the same at any
    --block once the blocks are cut at the cells' edges (cellEnd). A few numbers whatever the
    file's length. */
class ReductionGrid
{
public:
    ReductionGrid() = default;

    /** Cells of cellLength samples from firstSample on; samples from there on are counted. */
    ReductionGrid (int64_t cellLength, int64_t firstSample, int64_t samples)
        : cell (std::max<int64_t> (cellLength, 1))
        , origin (firstSample)
        , end (firstSample + samples)
    {
    }

    /** Where the cell that holds position pos ends: a block is cut there. */
    int64_t cellEnd (int64_t pos) const { return origin + (cellOf (pos) + 1) * cell; }

    /** The deepest reduction g (dB) over the n samples from pos, which lie in one cell. */
    void add (int64_t pos, int64_t n, double g)
    {
        const int64_t index = cellOf (pos);
        if (index != open.index)
        {
            close (open);
            open = {index, 0.0, 0};
        }
        open.deepest = std::min (open.deepest, g);
        open.samples += std::max<int64_t> (0, std::min (pos + n, end) - std::max (pos, origin));
    }

    ReductionStats stats() const
    {
        auto all = *this;
        all.close (all.open);
        all.open = {};
        if (all.counted == 0)
            return {};
        return {all.deepest, all.sum / (double) all.counted, (double) all.reducing / (double) all.counted};
    }

private:
    struct Cell
    {
        int64_t index = std::numeric_limits<int64_t>::min();
        double deepest = 0.0;
        int64_t samples = 0; // of the counted span
    };

    int64_t cellOf (int64_t pos) const
    {
        const int64_t d = pos - origin; // floor division: the latency's cells lie before 0
        return d >= 0 ? d / cell : -((-d + cell - 1) / cell);
    }

    void close (const Cell& c)
    {
        if (c.samples == 0)
            return;
        deepest = std::min (deepest, c.deepest);
        sum += c.deepest * (double) c.samples;
        reducing += c.deepest < -0.5 ? c.samples : 0;
        counted += c.samples;
    }

    int64_t cell = 1, origin = 0, end = 0;
    Cell open;
    double deepest = 0.0, sum = 0.0;
    int64_t reducing = 0, counted = 0;
};

struct RenderLog
{
    // Block by block, only when --report or --plot asks: a per-block log grows with the
    // file and shrinks the block (a 4-sample block over an hour is 7 million entries).
    bool keepBlocks = false;
    std::vector<float> reductionPerBlock;
    std::vector<int64_t> blockStarts;
    ReductionGrid grid; // the summary's figures
    std::optional<Envelope> envelope; // only when a plot asks for it
    double elapsed = 0;
    int64_t skip = 0; // latency samples dropped from the start
};
/** The first line of every report: its columns, and the mark by which a later --report
    knows a file it may replace. */
extern const char* const reportHeader;

/** --report: the gain reduction per block as CSV. */
void writeReport (const std::string& target, const RenderLog& log, double sampleRate, bool haveReduction);

/** --plot: the picture of the input and the output with the gain reduction under them. */
void writePlot (const std::string& target,
                const RenderLog& log,
                double sampleRate,
                bool haveReduction,
                const std::string& title);
} // namespace velmo_render
