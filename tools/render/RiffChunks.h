#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The chunks of a RIFF-family file (WAV, RF64, BW64, Wave64) read and written directly, for
// what libsndfile cannot carry: its header buffer refuses a chunk over about 51 kB and a file
// whose label list is larger, its structures cap cue points and the bext coding history, and
// it keeps no chunk of a Wave64 file. Chunks are found with one buffered walk over the
// headers; their data stays in the file and is copied, a block at a time, only when an output
// is written.
//
// Wave64 (Sony's 64-bit RIFF) names a chunk by a 16-byte GUID and counts its 24-byte header
// in its 64-bit size; chunks start on 8-byte boundaries. Its GUIDs for RIFF's chunks are the
// four characters followed by a fixed tail (LIST's has another), so most chunks go between
// the two; a GUID of any other form has no RIFF ID and stays in Wave64 files.
namespace velmo_render
{
/** A file kept open for reading: chunk data is copied from it when an output is written,
    after the file may have been removed (standard input's temporary copy). */
class ChunkSource
{
public:
    explicit ChunkSource (const std::string& path);
    ~ChunkSource();
    ChunkSource (const ChunkSource&) = delete;
    ChunkSource& operator= (const ChunkSource&) = delete;

    bool opened() const { return fd >= 0; }
    uint64_t size() const { return bytes; }
    /** count bytes from at, all of them or false. */
    bool read (uint64_t at, void* into, size_t count) const;

private:
    int fd = -1;
    uint64_t bytes = 0;
};

/** One chunk, as it is in its file: either its data in memory, or where it lies in source. */
struct RiffChunk
{
    std::string id; // four characters; empty for a Wave64 chunk whose GUID has no RIFF ID
    std::string guid; // a Wave64 chunk's GUID as in its file; empty: formed from id
    bool beforeData = true; // placed before the audio's data chunk, or after it
    std::string data; // the data, when source is null
    std::shared_ptr<const ChunkSource> source;
    uint64_t offset = 0, size = 0; // of the data in source
    // Zero bytes written after the data and counted in the chunk's size: a Wave64 chunk that
    // libsndfile 1.2 cannot step over otherwise (see Wave64Plan.h).
    uint64_t zerosAdded = 0;

    uint64_t dataSize() const { return (source != nullptr ? size : data.size()) + zerosAdded; }
    /** The data, read into memory (empty when the file cannot give it). */
    std::string load() const;
    /** Its ID, or for a Wave64 chunk without one its GUID as text, for messages. */
    std::string name() const;
};

/** The Wave64 GUID of a RIFF chunk ID (16 bytes, as in the file). */
std::string wave64Guid (const std::string& riffId);

/** How a file's chunks are framed: RIFF's 8-byte headers and 2-byte alignment, or Wave64's
    24-byte headers (counted in its size) and 8-byte alignment. */
struct ChunkFraming
{
    bool wave64 = false;

    uint64_t headerBytes() const { return wave64 ? 24 : 8; }
    /** A chunk's bytes in the file, header and padding included. */
    uint64_t placed (uint64_t dataSize) const;
    /** Its header, or empty when the chunk cannot be framed so. */
    std::string header (const RiffChunk& c) const;
};

/** Where a RIFF file's own chunks lie: what libsndfile needs to read its audio. */
struct RiffLayout
{
    bool wide = false; // RF64 or BW64
    bool wave64 = false;
    uint64_t formatAt = 0, formatSize = 0; // the fmt chunk's data
    uint64_t dataAt = 0, dataSize = 0; // the audio, as the header gives its size
    std::vector<RiffChunk> chunks; // the rest, in file order, without padding chunks
    uint64_t skipped = 0; // chunks past the walk's limit, not read
    std::string cutOff; // the name of a chunk the end of the file cuts off, not read
    // A chunk besides the audio's claims 2 GiB or more, or runs past the end of the file:
    // libsndfile 1.2 takes such a size for a step backwards and parses the same chunks
    // again, forever, also from inside a LIST that runs on (found by fuzzing).
    bool sizeLibsndfileMisreads = false;
    // A LIST whose type or one of whose sub-chunks is named "data": libsndfile 1.2 takes that
    // for the audio's chunk, before or after the real one (found by fuzzing).
    bool listHoldsData = false;
};

/** A data chunk size a writer puts in when it cannot come back to the header (writing to a
    pipe): 0xFFFFFFFF (ffmpeg), or just under 2 GiB (sox's 0x7FFFF000, less its header). The
    audio runs to the end of the file. */
bool placeholderDataSize (uint64_t size);

/** The layout of a WAV, RF64, BW64 or Wave64 file, or nothing for any other file. stopAtData: the
    audio runs to the end of the file whatever its size field says (a header being
    repaired), so no chunk after it is looked for. */
std::optional<RiffLayout> readRiffLayout (const std::string& path, bool stopAtData);

/** While one lives on a thread, readRiffLayout there walks a file once for each kind of look
    (to the audio, or whole) and hands out what that walk found: opening one input looks at
    its layout up to five times, and a file of millions of chunks costs a pass each. A look
    at a file that has changed since (device, inode, size or times) walks it again. */
class SharedLayoutWalks
{
public:
    SharedLayoutWalks();
    ~SharedLayoutWalks();
    SharedLayoutWalks (const SharedLayoutWalks&) = delete;
    SharedLayoutWalks& operator= (const SharedLayoutWalks&) = delete;

private:
    friend std::optional<RiffLayout> readRiffLayout (const std::string&, bool);
    struct Walks;
    std::unique_ptr<Walks> walks; // null inside another one, which shares its walks
    static thread_local Walks* current;
};

/** The fewest bytes libsndfile needs to read the audio of a file with this layout: its
    RIFF, RF64 or Wave64 header, ds64, fmt and the data chunk's header, as in the file but
    for the sizes that count what is left out. */
std::string bareRiffHeader (const std::string& path, const RiffLayout& layout);

/** Puts chunks into a WAV, RF64 or Wave64 file libsndfile has finished: each before or
    after its data chunk, as the chunk says (a LIST or cue chunk libsndfile cannot parse
    before the audio always after it, where it still opens the file; in a Wave64 file every
    chunk before it, as libsndfile reads what follows the data as more audio), in the order
    given, moving the data as needed and setting the file's size. A Wave64 chunk without a
    RIFF ID goes into a Wave64 file only; one that would make a Wave64 file unreadable to
    libsndfile or ffmpeg goes in with zero bytes added to its end if that lets them read it
    (named in zerosAdded), or is named in leftOut instead. An empty string, or why it could
    not. */
std::string placeRiffChunks (int fd,
                             const std::vector<RiffChunk>& chunks,
                             std::vector<std::string>& leftOut,
                             std::vector<std::string>& zerosAdded);
} // namespace velmo_render
