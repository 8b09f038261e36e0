#include "Wave64Plan.h"

#include "LittleEndian.h"

#include <algorithm>
#include <cstring>
#include <sndfile.h>

namespace velmo_render
{
namespace
{
    constexpr ChunkFraming wave64Framing{true};

    /** A Wave64 file as planned, all zeros but its headers: what libsndfile reads of it is
        given through virtual I/O, so no chunk's contents are copied to check a plan. */
    class PlannedFile
    {
    public:
        PlannedFile (const Wave64Frame& frame, const std::vector<RiffChunk>& chunks)
        {
            uint64_t at = frame.head.size();
            pieces.emplace_back (0, frame.head);
            for (const auto& c : chunks)
            {
                pieces.emplace_back (at, wave64Framing.header (c));
                at += wave64Framing.placed (c.dataSize());
            }
            pieces.emplace_back (at, frame.dataHeader);
            length = at + frame.dataHeader.size() + frame.dataBytes;
            if (frame.head.size() >= 24)
                pieces.front().second.replace (16, 8, littleEndianBytes (length, 8));
        }

        /** The frames libsndfile reads from it, or -1 when it does not open it. */
        sf_count_t frames()
        {
            static SF_VIRTUAL_IO io{&PlannedFile::fileLength,
                                    &PlannedFile::seek,
                                    &PlannedFile::read,
                                    &PlannedFile::write,
                                    &PlannedFile::tell};
            SF_INFO info{};
            position = 0;
            SNDFILE* file = sf_open_virtual (&io, SFM_READ, &info, this);
            if (file == nullptr)
                return -1;
            sf_close (file);
            return info.frames;
        }

    private:
        std::vector<std::pair<uint64_t, std::string>> pieces; // (where, bytes), in file order
        uint64_t length = 0, position = 0;

        static PlannedFile& of (void* p) { return *static_cast<PlannedFile*> (p); }
        static sf_count_t fileLength (void* p) { return (sf_count_t) of (p).length; }
        static sf_count_t tell (void* p) { return (sf_count_t) of (p).position; }
        static sf_count_t write (const void*, sf_count_t, void*) { return 0; }

        static sf_count_t seek (sf_count_t offset, int whence, void* p)
        {
            auto& f = of (p);
            const auto base = whence == SEEK_SET   ? 0
                              : whence == SEEK_CUR ? (sf_count_t) f.position
                                                   : (sf_count_t) f.length;
            f.position = (uint64_t) std::max<sf_count_t> (0, base + offset);
            return (sf_count_t) f.position;
        }

        static sf_count_t read (void* into, sf_count_t count, void* p)
        {
            auto& f = of (p);
            const uint64_t from = f.position,
                           to = std::min<uint64_t> (f.length, from + (uint64_t) std::max<sf_count_t> (0, count));
            if (to <= from)
                return 0;
            auto* out = static_cast<char*> (into);
            std::memset (out, 0, to - from);
            // The first piece that could reach `from`, then each that starts before `to`.
            auto it = std::upper_bound (f.pieces.begin(),
                                        f.pieces.end(),
                                        from,
                                        [] (uint64_t at, const auto& piece) { return at < piece.first; });
            if (it != f.pieces.begin())
                --it;
            for (; it != f.pieces.end() && it->first < to; ++it)
            {
                const auto start = std::max (from, it->first), end = std::min (to, it->first + it->second.size());
                if (start < end)
                    std::memcpy (out + (start - from), it->second.data() + (start - it->first), end - start);
            }
            f.position = to;
            return (sf_count_t) (to - from);
        }
    };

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
    const auto audio = PlannedFile (frame, {}).frames();
    if (kept.empty() || PlannedFile (frame, kept).frames() == audio)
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
        if (PlannedFile (frame, kept).frames() == audio)
            continue;
        // Its size made a multiple of 8 with zeros: libsndfile keeps its alignment past it.
        kept.back().zerosAdded = (8 - c.dataSize() % 8) % 8;
        if (kept.back().zerosAdded != 0 && PlannedFile (frame, kept).frames() == audio)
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
