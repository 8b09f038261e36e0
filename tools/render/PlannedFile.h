#pragma once

#include "RiffChunks.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velmo_render
{
/**
    A file as it is planned, before it is written: pieces of bytes, and chunks' data read from
    where they lie, each at its place, with zeros between them. libsndfile reads it through
    virtual I/O, so a placement of chunks can be checked with libsndfile itself (whose rules
    for what it can step over are its own) without copying a chunk's contents.
*/
class PlannedFile
{
public:
    /** Pieces go in at rising offsets, each after the last. */
    void add (uint64_t at, std::string bytes);
    /** The chunk's data (from memory or its source; zeros where the source cannot give it). */
    void add (uint64_t at, const RiffChunk& chunk);
    void setLength (uint64_t bytes) { length = bytes; }

    /** The frames libsndfile reads from it, or -1 when it does not open it. */
    int64_t frames();

private:
    struct Piece
    {
        uint64_t at = 0;
        std::string bytes;
        const RiffChunk* chunk = nullptr; // instead of bytes: its data, size bytes of it
        uint64_t size = 0;
    };
    std::vector<Piece> pieces; // in file order
    uint64_t length = 0, position = 0;

    void copy (const Piece& piece, uint64_t from, uint64_t to, char* out) const;
    static int64_t fileLength (void* self);
    static int64_t seek (int64_t offset, int whence, void* self);
    static int64_t read (void* into, int64_t count, void* self);
    static int64_t write (const void*, int64_t, void*) { return 0; }
    static int64_t tell (void* self);
};
} // namespace velmo_render
