#pragma once

#include "Plot.h"

#include <cstdint>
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

/** The summary's gain-reduction statistics, gathered block by block: a few numbers
    whatever the file's length or the block size. */
struct ReductionTally
{
    double deepest = 0.0, sum = 0.0;
    size_t reducing = 0, counted = 0;

    void add (double g)
    {
        deepest = std::min (deepest, g);
        sum += g;
        reducing += g < -0.5 ? 1 : 0;
        ++counted;
    }

    ReductionStats stats() const
    {
        if (counted == 0)
            return {};
        return {deepest, sum / (double) counted, (double) reducing / (double) counted};
    }
};

struct RenderLog
{
    // Block by block, only when --report or --plot asks: a per-block log grows with the
    // file and shrinks the block (a 4-sample block over an hour is 7 million entries).
    bool keepBlocks = false;
    std::vector<float> reductionPerBlock;
    std::vector<int64_t> blockStarts;
    ReductionTally tally; // over the blocks that carried the input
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
