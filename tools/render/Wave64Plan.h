#pragma once

#include "RiffChunks.h"

#include <string>
#include <vector>

// Which chunks a Wave64 file can hold before its audio and still be read. libsndfile 1.2
// steps over them through a header buffer of at most 100 kB: a step longer than half of it
// is a plain seek that leaves the buffer's count of the 8-byte alignment behind, and a buffer
// that has grown past half of it refuses the next chunk's header. Either way it then finds no
// audio (measured: one chunk of 51,201 bytes does it, or two of 30,000 and 30,001; 60,008 do
// not). Both come down to the alignment, lost past a chunk whose size is not a multiple of 8
// (measured: those same chunks with sizes made multiples of 8 are read). So such a chunk can
// still go in with the zero bytes up to the next multiple counted in its size (every byte
// kept, up to 7 zeros more at its end); that is tried before a chunk is left out.
// Rather than a copy of its rules, the planned file is given to libsndfile itself, with the
// chunks' contents left out. ffmpeg refuses a Wave64 file with an empty chunk (measured).
namespace velmo_render
{
/** The bytes of a Wave64 file around the chunks to go before its audio. */
struct Wave64Frame
{
    std::string head; // from its riff header up to where the chunks go
    std::string dataHeader; // the data chunk's GUID and size
    uint64_t dataBytes = 0; // the audio that follows
};

/** Of `chunks`, in order, those the file can hold so that libsndfile and ffmpeg still read
    its audio whole, some with zeros added (each named in zerosAdded); each other one is
    named in leftOut. */
std::vector<RiffChunk> chunksWave64Readers (const Wave64Frame& frame,
                                            const std::vector<RiffChunk>& chunks,
                                            std::vector<std::string>& leftOut,
                                            std::vector<std::string>& zerosAdded);
} // namespace velmo_render
