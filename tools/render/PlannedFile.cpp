/*
 * Builds a file in memory from placed pieces and lets libsndfile read it through virtual I/O
 * callbacks. Each add appends a piece, setLength fixes the file's size, and frames opens and
 * closes the file once to learn its frame count. The read callback fills every requested range
 * with zeros first, then copies in whatever pieces overlap it. Pieces must be added in rising,
 * non-overlapping order, since read finds them with a binary search.
 */
#include "PlannedFile.h"

#include <algorithm>
#include <cstring>
#include <sndfile.h>

namespace velmo_render
{
void PlannedFile::add (uint64_t at, std::string bytes)
{
    const auto size = bytes.size();
    // The size is taken before the move.
    pieces.push_back ({at, std::move (bytes), nullptr, size});
}

void PlannedFile::add (uint64_t at, const RiffChunk& chunk)
{
    // Bytes past dataSize minus zerosAdded are not copied, so they read as the zeros read lays
    // down first.
    pieces.push_back ({at, {}, &chunk, chunk.dataSize() - chunk.zerosAdded});
}

int64_t PlannedFile::frames()
{
    static SF_VIRTUAL_IO io{
        &PlannedFile::fileLength, &PlannedFile::seek, &PlannedFile::read, &PlannedFile::write, &PlannedFile::tell};
    SF_INFO info{};
    // Each call starts reading from offset 0.
    position = 0;
    SNDFILE* file = sf_open_virtual (&io, SFM_READ, &info, this);
    if (file == nullptr)
        return -1;
    sf_close (file);
    return info.frames;
}

void PlannedFile::copy (const Piece& piece, uint64_t from, uint64_t to, char* out) const
{
    const auto offset = from - piece.at;
    if (piece.chunk == nullptr)
        std::memcpy (out, piece.bytes.data() + offset, to - from);
    else if (piece.chunk->source == nullptr)
        std::memcpy (out, piece.chunk->data.data() + offset, to - from);
    else if (!piece.chunk->source->read (piece.chunk->offset + offset, out, to - from))
        std::memset (out, 0, to - from);
}

int64_t PlannedFile::fileLength (void* self) { return (int64_t) static_cast<PlannedFile*> (self)->length; }

int64_t PlannedFile::tell (void* self) { return (int64_t) static_cast<PlannedFile*> (self)->position; }

int64_t PlannedFile::seek (int64_t offset, int whence, void* self)
{
    auto& f = *static_cast<PlannedFile*> (self);
    // Any whence other than SEEK_SET or SEEK_CUR counts from the end; a position below zero is
    // clamped to 0.
    const auto base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? (int64_t) f.position : (int64_t) f.length;
    f.position = (uint64_t) std::max<int64_t> (0, base + offset);
    return (int64_t) f.position;
}

int64_t PlannedFile::read (void* into, int64_t count, void* self)
{
    auto& f = *static_cast<PlannedFile*> (self);
    const uint64_t from = f.position,
                   to = std::min<uint64_t> (f.length, from + (uint64_t) std::max<int64_t> (0, count));
    if (to <= from)
        return 0;
    auto* out = static_cast<char*> (into);
    std::memset (out, 0, to - from);
    // The first piece that could reach `from`, then each that starts before `to`.
    auto it = std::upper_bound (
        f.pieces.begin(), f.pieces.end(), from, [] (uint64_t at, const Piece& piece) { return at < piece.at; });
    // Steps back to the last piece starting at or before from. For pieces at 0 (12 bytes) and 40
    // (8 bytes), reading from 10 to 44 copies 10..12 to out and 40..44 to out+30, leaving zeros
    // between.
    if (it != f.pieces.begin())
        --it;
    for (; it != f.pieces.end() && it->at < to; ++it)
    {
        const auto start = std::max (from, it->at), end = std::min (to, it->at + it->size);
        if (start < end)
            f.copy (*it, start, end, out + (start - from));
    }
    f.position = to;
    return (int64_t) (to - from);
}
} // namespace velmo_render
