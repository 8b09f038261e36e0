#include "Wave64Plan.h"

#include "LittleEndian.h"
#include "PlannedFile.h"

namespace velmo_render
{
namespace
{
    constexpr ChunkFraming wave64Framing{true};

    /** A Wave64 file as planned, all zeros but its headers: libsndfile steps over a Wave64
        chunk without reading it, so no chunk's contents are needed to check a plan. */
    int64_t framesOfPlan (const Wave64Frame& frame, const std::vector<RiffChunk>& chunks)
    {
        PlannedFile plan;
        uint64_t at = frame.head.size();
        std::vector<std::pair<uint64_t, std::string>> headers;
        for (const auto& c : chunks)
        {
            headers.emplace_back (at, wave64Framing.header (c));
            at += wave64Framing.placed (c.dataSize());
        }
        const uint64_t length = at + frame.dataHeader.size() + frame.dataBytes;
        auto head = frame.head;
        if (head.size() >= 24)
            head.replace (16, 8, littleEndianBytes (length, 8));
        plan.add (0, std::move (head));
        for (auto& [where, header] : headers)
            plan.add (where, std::move (header));
        plan.add (at, frame.dataHeader);
        plan.setLength (length);
        return plan.frames();
    }

    // Past this many chunks, one at a time, the rest are left out unchecked: each check reads
    // the plan through, so a plan that fails whole is mended in bounded work.
    constexpr size_t maxChunksChecked = 512;
} // namespace

std::vector<RiffChunk> chunksWave64Readers (const Wave64Frame& frame,
                                            const std::vector<RiffChunk>& chunks,
                                            std::vector<std::string>& leftOut,
                                            std::vector<std::string>& zerosAdded)
{
    std::vector<RiffChunk> kept;
    for (const auto& c : chunks)
        if (c.dataSize() == 0)
            leftOut.push_back ("empty " + c.name() + " chunk (ffmpeg cannot read a Wave64 file with one)");
        else
            kept.push_back (c);
    const auto audio = framesOfPlan (frame, {});
    if (kept.empty() || framesOfPlan (frame, kept) == audio)
        return kept;
    const auto candidates = std::move (kept);
    kept.clear();
    size_t checked = 0;
    for (const auto& c : candidates)
    {
        if (checked++ == maxChunksChecked)
        {
            leftOut.push_back (std::to_string (candidates.size() - maxChunksChecked) + " chunks more");
            break;
        }
        kept.push_back (c);
        if (framesOfPlan (frame, kept) == audio)
            continue;
        // Its size made a multiple of 8 with zeros: libsndfile keeps its alignment past it.
        kept.back().zerosAdded = (8 - c.dataSize() % 8) % 8;
        if (kept.back().zerosAdded != 0 && framesOfPlan (frame, kept) == audio)
        {
            zerosAdded.push_back (c.name() + " chunk of " + std::to_string (c.dataSize()) + " bytes ("
                                  + std::to_string (kept.back().zerosAdded) + " more)");
            continue;
        }
        kept.pop_back();
        leftOut.push_back (c.name() + " chunk of " + std::to_string (c.dataSize())
                           + " bytes (libsndfile would not find the audio past it, .wav or .rf64 keep it)");
    }
    return kept;
}
} // namespace velmo_render
