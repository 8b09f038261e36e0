#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The chunks of a RIFF-family file (WAV, RF64, BW64) read and written directly, for what
// libsndfile cannot carry: its header buffer refuses a chunk over about 51 kB and a file
// whose label list is larger, and its structures cap cue points and the bext coding history.
// Chunks are found with one buffered walk over the headers; their data stays in the file and
// is copied, a block at a time, only when an output is written.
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
    std::string id; // four characters
    bool beforeData = true; // placed before the audio's data chunk, or after it
    std::string data; // the data, when source is null
    std::shared_ptr<const ChunkSource> source;
    uint64_t offset = 0, size = 0; // of the data in source

    uint64_t dataSize() const { return source != nullptr ? size : data.size(); }
    /** The data, read into memory (empty when the file cannot give it). */
    std::string load() const;
};

/** Where a RIFF file's own chunks lie: what libsndfile needs to read its audio. */
struct RiffLayout
{
    bool wide = false; // RF64 or BW64
    uint64_t formatAt = 0, formatSize = 0; // the fmt chunk's data
    uint64_t dataAt = 0, dataSize = 0; // the audio, as the header gives its size
    std::vector<RiffChunk> chunks; // the rest, in file order, without padding chunks
    uint64_t skipped = 0; // chunks past the walk's limit, not read
};

/** A data chunk size a writer puts in when it cannot come back to the header (writing to a
    pipe): 0xFFFFFFFF (ffmpeg), or just under 2 GiB (sox's 0x7FFFF000, less its header). The
    audio runs to the end of the file. */
bool placeholderDataSize (uint64_t size);

/** The layout of a WAV, RF64 or BW64 file, or nothing for any other file. stopAtData: the
    audio runs to the end of the file whatever its size field says (a header being
    repaired), so no chunk after it is looked for. */
std::optional<RiffLayout> readRiffLayout (const std::string& path, bool stopAtData);

/** The fewest bytes libsndfile needs to read the audio of a file with this layout: its
    RIFF or RF64 header, ds64, fmt and the data chunk's header, as in the file. */
std::string bareRiffHeader (const std::string& path, const RiffLayout& layout);

/** Puts chunks into a WAV or RF64 file libsndfile has finished: each before or after its
    data chunk, as the chunk says (a LIST or cue chunk libsndfile cannot parse before the
    audio always after it, where it still opens the file), in the order given, moving the data as needed and setting the
    file's size. An empty string, or why it could not. */
std::string placeRiffChunks (int fd, const std::vector<RiffChunk>& chunks);
} // namespace velmo_render
