#pragma once

#include "RiffChunks.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct sf_private_tag;

// What a file says about its audio, carried from input to output: the textual tags
// libsndfile maps (WAV LIST/INFO, AIFF NAME/AUTH/ANNO, Vorbis comments, ID3), the broadcast
// extension (bext: description, originator, time reference, coding history), cue markers
// and their labels, and the chunks velmo-render does not know (iXML, XMP, ...), copied as
// they are into a file of the same family.
namespace velmo_render
{
struct Marker
{
    uint32_t id = 0;
    uint64_t position = 0; // in samples from the start of the audio
    std::string name;
};

struct Chunk
{
    std::string id; // four characters
    std::string data;
};

struct Metadata
{
    std::vector<std::pair<int, std::string>> tags; // libsndfile's SF_STR_* id, text
    std::optional<std::string> broadcast; // the bext chunk's fixed 602 bytes, as in the file
    std::string codingHistory; // the bext chunk's coding history, one line per process
    std::vector<Marker> markers;
    std::vector<Chunk> infoFields; // LIST/INFO fields libsndfile does not map (IENG, ISRC, ...)
    std::string cueNotes; // LIST/adtl sub-chunks beside the labels (note, ltxt), as in the file
    int container = 0; // the libsndfile major format the chunks belong to
    std::vector<Chunk> chunks;
    std::vector<std::string> notCopied; // chunks too large to carry, described
    // A WAV, RF64, BW64 or Wave64 input's chunks other than its audio's own, in file order, for an
    // output of the family (the fields above name them for outputs of other formats).
    std::vector<RiffChunk> riffChunks;
    // The input itself, for the tags TagLib copies whole into a file of their kind.
    std::string path;
    int format = 0; // its libsndfile format

    bool empty() const
    {
        return tags.empty() && !broadcast && markers.empty() && infoFields.empty() && cueNotes.empty() && chunks.empty()
               && notCopied.empty() && riffChunks.empty();
    }
};

/** Where an input's chunks are read from besides libsndfile. */
struct MetadataSource
{
    std::string path; // the file itself
    bool virtualIo = false; // libsndfile reads it through virtual I/O, which cannot name an empty chunk
    bool audioToEnd = false; // its audio runs to the file's end, whatever its header says
};

/** Everything listed above that an open input file carries. */
Metadata readMetadata (sf_private_tag* file, int sndfileFormat, const MetadataSource& source);

/** How the output's audio lines up with the input's. */
struct MetadataPlacement
{
    int64_t delay = 0; // samples the output's audio lags the input's (the latency under --raw)
    int bits = 0; // of the output's samples, for the coding history (32: float)
};

/** Writes into a file opened for writing, before its audio, what its format can hold, or
    for a WAV, RF64 or Wave64 file sets riffChunks to the chunks placeRiffChunks is to put in once
    libsndfile has finished it; the names of what it cannot hold ("bext", "3 cue markers",
    "iXML chunk", "tag genre", ...). */
std::vector<std::string> writeMetadata (sf_private_tag* file,
                                        int sndfileFormat,
                                        const Metadata& m,
                                        const MetadataPlacement& placement,
                                        std::vector<RiffChunk>& riffChunks);

/** The line the coding history gets for this render (EBU R 98), without its CR LF. */
std::string codingHistoryLine (int sampleRate, int bits, int channels);
} // namespace velmo_render
