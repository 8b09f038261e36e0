// velmo-render and what travels with the audio: tags, broadcast extension, markers and
// unknown chunks; the input's sample format; pipes; headers that say too little.
#include "RenderHarness.h"

#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <sndfile.h>
#include <sstream>

using namespace velmo_test;

namespace
{
// Counts every place `what` starts in `text`, overlapping ones included, since the search resumes
// one byte past each hit: "aa" occurs twice in "aaa". An empty `what` matches at each position
// from 0 to text.size(), so it counts text.size() + 1.
size_t countOf (const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (auto at = text.find (what); at != std::string::npos; at = text.find (what, at + 1))
        ++n;
    return n;
}

// The four bytes putLE gives for v, used wherever this test spells a chunk size, a cue field or a
// header size out as raw bytes.
std::string le32 (uint32_t v)
{
    std::string s;
    putLE (s, v, 4);
    return s;
}

/** Runs a shell command line (the built binary is $VELMO_RENDER); its exit code and
    standard error. */
RunResult runShell (const std::string& commandLine, const Scratch& scratch)
{
    // Standard error goes to a scratch file that is read and then removed, so only the exit code
    // and that text come back. Standard output goes wherever the command line sends it, and the
    // result's out is left as it was default-constructed.
    const auto err = scratch.path (".stderr");
    // TMPDIR points inside the scratch folder, so any temporary file the render makes lands where
    // the pipe test can check that nothing was left behind.
    fs::create_directories (scratch.dir / "tmp");
    // The binary's path is exported as VELMO_RENDER so command lines can call "$VELMO_RENDER".
    // pipefail makes a pipeline's exit code that of its last failing stage, so a render that fails
    // before a trailing cat still gives a nonzero code.
    const std::string cmd = "TMPDIR=" + shellQuote (scratch.path ("tmp"))
                            + " VELMO_RENDER=" + shellQuote (VELMO_RENDER_BINARY) + " bash -c "
                            + shellQuote ("set -o pipefail; " + commandLine) + " 2> " + shellQuote (err);
    const int status = std::system (cmd.c_str());
    RunResult r;
    // A command ended by a signal reports -1 rather than a code that could be mistaken for a
    // render's exit status.
    r.exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    r.err = slurp (err);
    fs::remove (err);
    return r;
}

// What a field recorder writes: 10:02:00:00 at 48 kHz, a scene and take in iXML, a title,
// a note and fields libsndfile has no tag for in LIST/INFO, two labelled cue markers with a
// note on one, Exif in a LIST of its own and an empty chunk of the recorder's.
const uint64_t timeReference = (10 * 3600 + 2 * 60) * 48000ull;
// Copied as it is into an iXML chunk; the output's iXML must start with exactly these bytes and
// hold only zeros after them.
const std::string ixml =
    "<?xml version=\"1.0\"?><BWFXML><PROJECT>Velmo Test</PROJECT><SCENE>12A</SCENE><TAKE>3</TAKE></BWFXML>";
// The recorder's coding history, ending in CR LF; the output's history must begin with it and add
// exactly one CR LF line that names velmo-render.
const std::string history = "A=PCM,F=48000,W=24,M=stereo,T=Field recorder\r\n";
// A marker: its ID, its position in sample frames and its label. carriedBy reuses it for what is
// read back, taking the position from each point's sample offset.
struct Cue
{
    uint32_t id, position;
    std::string label;
};
// At 48 kHz these sit at 0.1 s and 0.625 s, both inside the one-second inputs that
// makeTaggedInputs writes.
const std::vector<Cue> cues = {{1, 4800, "slate"}, {2, 30000, "line 12"}};
// The tags of take.wav. In the broadcast path they are written only as raw LIST/INFO fields, never
// through sf_set_string, so libsndfile must map them back to these string IDs on reading.
const std::map<int, std::string> wavTags = {{SF_STR_TITLE, "Scene 12A take 3"},
                                            {SF_STR_ARTIST, "Boom op"},
                                            {SF_STR_COMMENT, "wind on mic 2"},
                                            {SF_STR_DATE, "2026-12-13"}};
// Fields with no libsndfile string ID. They survive only if the raw LIST/INFO chunk is carried,
// and they are checked by parsing that chunk with subChunks.
const std::vector<std::pair<std::string, std::string>> unmappedInfo = {{"IENG", "J. Mixer"}, {"ISRC", "Stage 4"}};
// A raw note sub-chunk appended after the labels in the adtl list; the output's adtl list must
// contain these exact bytes somewhere.
const std::string cueNote = "note" + std::string ("\x0e\0\0\0\x01\0\0\0", 8) + std::string ("plosive?\0\0", 10);
// A LIST chunk of its own type; only a prefix of the output's copy is compared, because the copy
// may be padded.
const std::string exifList = "exif" + std::string ("ever\x04\0\0\0", 8) + "0220";
// Field IDs for the raw INFO list. infoList looks tags up with at(), which throws for any string
// ID not listed here, so only these four tags can go into a broadcast input.
const std::map<int, const char*> infoIds = {{SF_STR_TITLE, "INAM"},
                                            {SF_STR_ARTIST, "IART"},
                                            {SF_STR_COMMENT, "ICMT"},
                                            {SF_STR_DATE, "ICRD"}};
// The tags of take.aiff, with no date; they go through sf_set_string.
const std::map<int, std::string> aiffTags = {{SF_STR_TITLE, "Scene 12A take 4"},
                                             {SF_STR_ARTIST, "Boom op"},
                                             {SF_STR_COMMENT, "plane overhead"}};
// The tags of the FLAC, MP3, Vorbis and Opus inputs, all set through sf_set_string.
const std::map<int, std::string> musicTags = {{SF_STR_TITLE, "Episode 41"},
                                              {SF_STR_ARTIST, "The Hosts"},
                                              {SF_STR_ALBUM, "Velmo Cast"},
                                              {SF_STR_COMMENT, "intro re-cut"},
                                              {SF_STR_DATE, "2026"},
                                              {SF_STR_TRACKNUMBER, "41"},
                                              {SF_STR_GENRE, "Podcast"}};

// Rounds the length up to a multiple of four with zeros before handing it over: 5 bytes become 8,
// 16 stay 16, and an empty datum stays empty, which is how the zero-length umid chunk is made.
// Returns true only when sf_set_chunk reports no error.
bool setChunk (SNDFILE* f, const char* id, std::string data)
{
    data.resize ((data.size() + 3) & ~size_t (3), '\0'); // as libsndfile would pad it
    SF_CHUNK_INFO info{};
    std::memcpy (info.id, id, 4);
    info.id_size = 4;
    info.datalen = (unsigned) data.size();
    info.data = data.data();
    return sf_set_chunk (f, &info) == SF_ERR_NO_ERROR;
}

// One INFO sub-chunk: its ID, a size, then the text with a terminating zero and, if that makes the
// length odd, one more zero. The size counts both zeros: a 7-character text becomes 8 bytes and a
// 16-character one 18.
std::string infoField (const std::string& id, std::string text)
{
    text.push_back ('\0');
    if (text.size() % 2 != 0)
        text.push_back ('\0');
    return id + le32 ((uint32_t) text.size()) + text;
}

/** The tags and the fields libsndfile does not map, as one LIST/INFO chunk. */
std::string infoList (const std::map<int, std::string>& tags)
{
    // Every field has an even size, so before the last field the list's length is 0 or 2 modulo
    // four. With wavTags the type and the four tag fields (26, 16, 22 and 20 bytes) come to 88,
    // and the first unmapped field brings it to 106. The last field would make 122, which is 2
    // modulo four, so it is rebuilt as 18 bytes, giving 124.
    std::string list = "INFO";
    for (const auto& [id, text] : tags)
        list += infoField (infoIds.at (id), text);
    for (size_t i = 0; i < unmappedInfo.size(); ++i)
    {
        const auto& [id, text] = unmappedInfo[i];
        const auto field = infoField (id, text);
        // A list of a multiple of four bytes, as libsndfile's reader needs: the last text
        // takes the two bytes.
        const bool last = i + 1 == unmappedInfo.size();
        // Two more zeros in the text always grow the field by exactly two, whatever the text's
        // parity. subChunks cuts each text at its first zero, so the extra bytes never show up in
        // comparisons.
        list += last && (list.size() + field.size()) % 4 == 2 ? infoField (id, text + std::string (2, '\0')) : field;
    }
    return list;
}

/** The sub-chunks of a LIST chunk's data after its type, by ID, their text cut at the first
    zero. */
std::map<std::string, std::string> subChunks (const std::string& list)
{
    // Starts after the four-byte list type and walks the sub-chunks header by header, skipping the
    // pad byte after an odd size. It stops once fewer than eight bytes remain. substr cuts a size
    // that runs past the end to what is there, a repeated ID keeps its last text, and an empty
    // string gives an empty map.
    std::map<std::string, std::string> found;
    for (size_t at = 4; at + 8 <= list.size();)
    {
        uint32_t size = 0;
        // memcpy reads the size field from a position that need not be aligned.
        std::memcpy (&size, list.data() + at + 4, 4);
        const auto data = list.substr (at + 8, size);
        found[list.substr (at, 4)] = data.substr (0, data.find ('\0'));
        at += 8 + size + (size & 1);
    }
    return found;
}

// Writes w in the given format after setting its metadata: with broadcast set, the raw chunks of a
// field recording; for AIFF, named markers through SFC_SET_CUE; otherwise the tags through
// sf_set_string. All of it is set after the open and before writeFramesAndClose writes the frames.
// Returns false if the open or any metadata call fails.
bool writeTagged (const std::string& path,
                  const Wav& w,
                  int format,
                  const std::map<int, std::string>& tags,
                  bool broadcast)
{
    SNDFILE* f = openForWriting (path, w, format);
    if (f == nullptr)
        return false;
    bool ok = true;
    if (broadcast)
    {
        // The fixed part of a broadcast extension chunk is 602 bytes: the description from offset
        // 0, the originator from 256, the origination date at 320 and time at 330, the 64-bit time
        // reference at 338 and the version at 346, with the fields not set left zero.
        std::string bext (602, '\0');
        bext.replace (0, 20, "Dialogue, boom + lav");
        bext.replace (256, 10, "VelmoRec 9");
        bext.replace (320, 10, "2026-12-13");
        bext.replace (330, 8, "10:02:00");
        // The time reference, low byte first: 36120 seconds after midnight at 48000 samples a
        // second is 1,733,760,000 samples.
        for (int k = 0; k < 8; ++k)
            bext[338 + (size_t) k] = (char) ((timeReference >> (8 * k)) & 0xff);
        bext[346] = 1; // version
        // The coding history follows the fixed part directly. Each later chunk is tried only while
        // the calls before it have succeeded.
        ok = setChunk (f, "bext", bext + history) && setChunk (f, "iXML", ixml);
        // The cue chunk starts with the point count. labels builds the adtl list, whose data
        // starts with its type.
        std::string cue = le32 ((uint32_t) cues.size()), labels = "adtl";
        for (const auto& c : cues)
        {
            // Each cue point is 24 bytes: the ID, the position, the ID of the chunk it points
            // into, two zero offsets and the sample offset.
            cue += le32 (c.id) + le32 (c.position) + "data" + le32 (0) + le32 (0) + le32 (c.position);
            std::string text = c.label;
            text.resize (((4 + text.size() + 1 + 3) & ~size_t (3)) - 4, '\0');
            labels += "labl" + le32 ((uint32_t) (4 + text.size())) + le32 (c.id) + text;
        }
        // The note follows the two labels in the same adtl list.
        ok = ok && setChunk (f, "cue ", cue) && setChunk (f, "LIST", labels + cueNote);
        // The tag list from infoList, the Exif list and the empty umid chunk, in that order.
        ok = ok && setChunk (f, "LIST", infoList (tags)) && setChunk (f, "LIST", exifList) && setChunk (f, "umid", "");
    }
    // SF_CUES_VAR (4) has room for four points, of which two are used. points starts zeroed, so
    // each name stays terminated after strncpy copies at most one byte fewer than the name's size.
    // Setting both position and sample offset lets carriedBy, which reads the sample offset, find
    // the position.
    if ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_AIFF) // markers with names
    {
        SF_CUES_VAR (4)
        points{};
        points.cue_count = (uint32_t) cues.size();
        for (size_t i = 0; i < cues.size(); ++i)
        {
            points.cue_points[i].indx = (int32_t) cues[i].id;
            points.cue_points[i].position = points.cue_points[i].sample_offset = cues[i].position;
            std::strncpy (points.cue_points[i].name, cues[i].label.c_str(), sizeof points.cue_points[i].name - 1);
        }
        ok = sf_command (f, SFC_SET_CUE, &points, sizeof points) == SF_TRUE;
    }
    // The broadcast path already holds these tags in its raw INFO list, so they are set here only
    // for the other inputs.
    for (const auto& [id, text] : tags)
        if (!broadcast)
            sf_set_string (f, id, text.c_str());
    // The frames are written and the file is closed whatever ok is, so a failed metadata call
    // still leaves a closed file and a false result.
    return writeFramesAndClose (f, w) && ok;
}

/** What a file carries, as libsndfile reads it back. */
struct Carried
{
    // hasBext is true only when the broadcast info query succeeds; the description, originator,
    // coding history and time reference stay empty or zero otherwise.
    int format = 0;
    std::map<int, std::string> tags;
    bool hasBext = false;
    std::string description, originator, codingHistory;
    uint64_t timeReference = 0;
    std::vector<Cue> cues;
    std::map<std::string, std::string> chunks; // LIST chunks as "LIST/" and their type
};

// Reads back what libsndfile exposes: the format, nine string tags, the broadcast info, up to 16
// cue points and the raw data of each chunk. If the file cannot be opened, the test is marked
// failed and an empty Carried comes back, so the caller's checks report missing items instead of
// crashing.
Carried carriedBy (const std::string& path)
{
    Carried c;
    SF_INFO info{};
    SNDFILE* f = sf_open (path.c_str(), SFM_READ, &info);
    EXPECT_NE (f, nullptr) << path;
    if (f == nullptr)
        return c;
    c.format = info.format;
    // Only the tags that libsndfile returns are stored. An absent tag leaves no entry, which
    // expectTags reports as "(missing)".
    for (int id : {SF_STR_TITLE,
                   SF_STR_COPYRIGHT,
                   SF_STR_ARTIST,
                   SF_STR_COMMENT,
                   SF_STR_DATE,
                   SF_STR_ALBUM,
                   SF_STR_LICENSE,
                   SF_STR_TRACKNUMBER,
                   SF_STR_GENRE})
        if (const char* s = sf_get_string (f, id))
            c.tags[id] = s;
    // Room for up to 4096 bytes of coding history after the fixed fields.
    SF_BROADCAST_INFO_VAR (4096)
    bext{};
    if (sf_command (f, SFC_GET_BROADCAST_INFO, &bext, sizeof bext) == SF_TRUE)
    {
        c.hasBext = true;
        c.description = bext.description;
        // A 32-byte originator fills its field with no terminating zero, hence the bound. The
        // coding history is likewise cut at coding_history_size or at its first zero.
        c.originator = std::string (bext.originator, strnlen (bext.originator, sizeof bext.originator));
        c.codingHistory.assign (bext.coding_history, strnlen (bext.coding_history, bext.coding_history_size));
        // Rebuilds the 64-bit time reference from its two 32-bit halves.
        c.timeReference = bext.time_reference_low | (uint64_t) bext.time_reference_high << 32;
    }
    // Room for 16 points; any beyond that are not read.
    SF_CUES_VAR (16)
    points{};
    if (sf_command (f, SFC_GET_CUE, &points, sizeof points) == SF_TRUE)
        for (uint32_t i = 0; i < points.cue_count; ++i)
            c.cues.push_back (
                {(uint32_t) points.cue_points[i].indx, points.cue_points[i].sample_offset, points.cue_points[i].name});
    // With no chunk info given, the iterator walks every chunk that libsndfile offers.
    for (auto* it = sf_get_chunk_iterator (f, nullptr); it != nullptr; it = sf_next_chunk_iterator (it))
    {
        SF_CHUNK_INFO chunk{};
        sf_get_chunk_size (it, &chunk);
        std::string data (std::max (chunk.datalen, 1u), '\0'); // room to read an empty one's ID
        chunk.data = data.data();
        sf_get_chunk_data (it, &chunk);
        // After the read, data is cut back to the real length, which is zero for an empty chunk.
        data.resize (chunk.datalen);
        const std::string id (chunk.id, strnlen (chunk.id, chunk.id_size));
        // LIST chunks are keyed by their type, such as "LIST/INFO", "LIST/adtl" or "LIST/exif",
        // and any other chunk by its ID. A later chunk with the same key replaces the earlier one.
        c.chunks[id == "LIST" ? "LIST/" + data.substr (0, 4) : id] = data;
    }
    sf_close (f);
    return c;
}

/** The broadcast WAV's every item, found in an output rendered from it. */
void expectFieldRecording (const Carried& out, uint32_t delay)
{
    // delay is how many samples the output lags the input: markers move later by it and the time
    // reference earlier. With a delay of 100, the time reference must read 1,733,759,900 and the
    // slate marker 4900; with 0, both are unchanged.
    EXPECT_TRUE (out.hasBext);
    EXPECT_EQ (out.description, "Dialogue, boom + lav");
    EXPECT_EQ (out.originator, "VelmoRec 9");
    EXPECT_EQ (out.timeReference, timeReference - delay);
    // The recorder's history, then one line for this render.
    ASSERT_EQ (out.codingHistory.substr (0, history.size()), history);
    const auto added = out.codingHistory.substr (history.size());
    // Exactly one more CR LF line.
    EXPECT_EQ (countOf (added, "\r\n"), 1u) << added;
    EXPECT_NE (added.find ("T=velmo-render"), std::string::npos) << added;
    // Copied as it was (libsndfile pads a chunk to four bytes with zeros).
    ASSERT_EQ (out.chunks.count ("iXML"), 1u);
    // The padding libsndfile adds to iXML is allowed, as long as it is nothing but zeros.
    EXPECT_EQ (out.chunks.at ("iXML").substr (0, ixml.size()), ixml);
    EXPECT_EQ (out.chunks.at ("iXML").find_first_not_of ('\0', ixml.size()), std::string::npos);
    for (const auto& [id, text] : wavTags)
        EXPECT_EQ (out.tags.count (id) != 0 ? out.tags.at (id) : "(missing)", text) << "tag " << id;
    // Without an INFO list, subChunks gets an empty string and finds nothing, so each unmapped
    // field reports "(missing)".
    const auto info = subChunks (out.chunks.count ("LIST/INFO") != 0 ? out.chunks.at ("LIST/INFO") : "");
    for (const auto& [id, text] : unmappedInfo)
        EXPECT_EQ (info.count (id) != 0 ? info.at (id) : "(missing)", text) << "INFO " << id;
    const auto adtl = out.chunks.count ("LIST/adtl") != 0 ? out.chunks.at ("LIST/adtl") : "";
    EXPECT_NE (adtl.find (cueNote), std::string::npos) << "the note on cue 1";
    // Only the input's own bytes are compared; the output may be padded after them.
    EXPECT_EQ (out.chunks.count ("LIST/exif") != 0 ? out.chunks.at ("LIST/exif").substr (0, exifList.size())
                                                   : "(missing)",
               exifList);
    // The empty chunk only has to be present.
    EXPECT_EQ (out.chunks.count ("umid"), 1u) << "the empty chunk";
    ASSERT_EQ (out.cues.size(), cues.size());
    for (size_t i = 0; i < cues.size(); ++i)
    {
        EXPECT_EQ (out.cues[i].id, cues[i].id);
        EXPECT_EQ (out.cues[i].position, cues[i].position + delay);
        EXPECT_EQ (out.cues[i].label, cues[i].label);
    }
}

// Checks only the tags listed; extra tags in the output are allowed.
void expectTags (const Carried& out, const std::map<int, std::string>& tags, const std::string& what)
{
    for (const auto& [id, text] : tags)
        EXPECT_EQ (out.tags.count (id) != 0 ? out.tags.at (id) : "(missing)", text) << what << ", tag " << id;
}

struct TaggedInput
{
    const char* name;
    int format;
};
// Two field takes, one WAV with broadcast chunks and one AIFF with markers, and four music files
// in lossless and lossy formats.
const TaggedInput taggedInputs[] = {
    {"take.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
    {"take.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24},
    {"episode.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
    {"episode.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
    {"episode.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
    {"episode.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},
};

// Each input is one second of two-channel 48 kHz speech-like audio. take.wav gets wavTags and the
// broadcast chunks, take.aiff gets aiffTags and its markers, and the episode files get musicTags.
// An ASSERT here returns only from this helper, so the calling test carries on after a failed
// write.
void makeTaggedInputs (const Scratch& s, const std::string& folder)
{
    fs::create_directories (s.dir / folder);
    for (const auto& in : taggedInputs)
    {
        const std::string name = in.name;
        const bool wav = name == "take.wav";
        ASSERT_TRUE (writeTagged (s.path (folder + "/" + name),
                                  speechLike (2, 48000, 1.0),
                                  in.format,
                                  wav                   ? wavTags
                                  : name == "take.aiff" ? aiffTags
                                                        : musicTags,
                                  wav))
            << name;
    }
}

// Checks the files of the same names in folder: take.wav in full, the tags of take.aiff and the
// positions and labels of its markers (but not their IDs), and each "episode" file for musicTags.
// Every marker must have moved by delay.
void expectCarriedFromTaggedInputs (const Scratch& s, const std::string& folder, uint32_t delay)
{
    expectFieldRecording (carriedBy (s.path (folder + "/take.wav")), delay);
    const auto aiff = carriedBy (s.path (folder + "/take.aiff"));
    expectTags (aiff, aiffTags, "take.aiff");
    ASSERT_EQ (aiff.cues.size(), cues.size());
    for (size_t i = 0; i < cues.size(); ++i)
    {
        EXPECT_EQ (aiff.cues[i].position, cues[i].position + delay);
        EXPECT_EQ (aiff.cues[i].label, cues[i].label);
    }
    for (const auto& in : taggedInputs)
        if (std::string (in.name).rfind ("episode", 0) == 0)
            expectTags (carriedBy (s.path (folder + "/" + in.name)), musicTags, in.name);
}
} // namespace

// Each input is rendered alone to a file of the same name, and so of the same format, and then the
// whole folder is rendered at once with two jobs. Both sets must carry everything with no shift,
// and standard error must stay empty, meaning no warning.
TEST (RenderMetadata, EveryItemSurvivesASingleRenderAndABatch)
{
    Scratch s;
    makeTaggedInputs (s, "in");
    for (const auto& in : taggedInputs)
    {
        SCOPED_TRACE (in.name);
        fs::create_directories (s.dir / "single");
        const auto r = runRender ({s.path (std::string ("in/") + in.name),
                                   s.path (std::string ("single/") + in.name),
                                   "--set",
                                   "reduction=6",
                                   "--quiet"},
                                  s);
        ASSERT_EQ (r.exitCode, 0) << r.err;
        EXPECT_EQ (r.err, ""); // the output's own format holds everything
    }
    expectCarriedFromTaggedInputs (s, "single", 0);

    // With a folder as input and --out-dir, each file is written under its own name in batch.
    const auto batch =
        runRender ({s.path ("in"), "--out-dir", s.path ("batch"), "-j", "2", "--set", "reduction=6", "--quiet"}, s);
    ASSERT_EQ (batch.exitCode, 0) << batch.err;
    EXPECT_EQ (batch.err, "");
    expectCarriedFromTaggedInputs (s, "batch", 0);
}

TEST (RenderMetadata, UnderRawMarkersAndTimecodeMoveWithTheLatency)
{
    // --raw keeps the latency in the output: the audio, and so each marker, comes that many
    // samples later, and the first sample's timecode is that much earlier.
    Scratch s;
    makeTaggedInputs (s, "in");
    const auto r = runRender ({s.path ("in/take.wav"), s.path ("raw.wav"), "--raw", "--quiet"}, s);
    ASSERT_EQ (r.exitCode, 0) << r.err;
    // The latency is read from the summary on standard output. It must be positive, or a shift of
    // zero would pass without testing anything.
    const int latency = latencyFromSummary (r.out);
    ASSERT_GT (latency, 0) << r.out;
    expectFieldRecording (carriedBy (s.path ("raw.wav")), (uint32_t) latency);
}

// Each case must give exactly one line on standard error, starting with the warning prefix and
// naming every item the output format drops, while the listed tags survive.
TEST (RenderMetadata, WhatTheOutputFormatCannotHoldIsNamedInOneWarning)
{
    Scratch s;
    makeTaggedInputs (s, "in");
    struct Case
    {
        const char* input;
        const char* output;
        std::vector<std::string> named; // in the warning
        std::map<int, std::string> kept;
    };
    // WAV to FLAC drops the broadcast chunks, the markers and the raw INFO fields but keeps all
    // four tags. WAV to AIFF keeps the markers and their labels, which are therefore not named,
    // but drops the date tag.
    const Case cases[] = {
        {"take.wav",
         "take.flac",
         {"bext",
          "2 cue markers",
          "cue marker notes",
          "iXML chunk",
          "LIST chunk",
          "umid chunk",
          "INFO fields IENG, ISRC"},
         wavTags},
        {"take.wav",
         "take.aiff",
         {"bext", "iXML chunk", "cue marker notes", "INFO fields IENG, ISRC", "tags: date"},
         {{SF_STR_TITLE, "Scene 12A take 3"}, {SF_STR_ARTIST, "Boom op"}, {SF_STR_COMMENT, "wind on mic 2"}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.input) + " -> " + c.output);
        const auto r = runRender ({s.path (std::string ("in/") + c.input), s.path (c.output), "--quiet"}, s);
        ASSERT_EQ (r.exitCode, 0) << r.err;
        const auto errors = lines (r.err);
        ASSERT_EQ (errors.size(), 1u) << r.err;
        EXPECT_EQ (errors[0].rfind ("velmo-render: warning: ", 0), 0u) << errors[0];
        for (const auto& n : c.named)
            EXPECT_NE (errors[0].find (n), std::string::npos) << n << " in " << errors[0];
        expectTags (carriedBy (s.path (c.output)), c.kept, c.output);
    }
    // Markers keep their labels in AIFF.
    const auto aiff = carriedBy (s.path ("take.aiff"));
    // In the AIFF output of the second case, the second marker keeps position 30000 and its label.
    ASSERT_EQ (aiff.cues.size(), 2u);
    EXPECT_EQ (aiff.cues[1].position, 30000u);
    EXPECT_EQ (aiff.cues[1].label, "line 12");
}

// The output keeps the input's subtype where its format has one: 8-bit unsigned becomes 16-bit,
// float into FLAC becomes 24-bit, and MP3 into WAV becomes float. --bits overrides this, with 32
// meaning float.
TEST (RenderSampleFormat, OutputKeepsTheInputsSampleFormatUnlessBitsSaysOtherwise)
{
    Scratch s;
    const auto signal = speechLike (2, 48000, 0.3);
    struct Case
    {
        const char* input;
        int inputFormat;
        std::vector<std::string> extra;
        const char* output;
        int expectedSubtype;
    };
    const Case cases[] = {
        {"a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, {}, "a.wav", SF_FORMAT_PCM_16},
        {"b.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, {}, "b.wav", SF_FORMAT_PCM_24},
        {"c.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, {}, "c.wav", SF_FORMAT_FLOAT},
        {"d.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, {}, "d.wav", SF_FORMAT_PCM_16},
        {"e.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, {}, "e.flac", SF_FORMAT_PCM_16},
        {"f.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, {}, "f.flac", SF_FORMAT_PCM_24},
        {"g.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, {}, "g.wav", SF_FORMAT_PCM_16},
        {"h.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, {}, "h.wav", SF_FORMAT_FLOAT},
        {"i.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, {"--bits", "32"}, "i.wav", SF_FORMAT_FLOAT},
        {"j.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, {"--bits", "24"}, "j.flac", SF_FORMAT_PCM_24},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.input);
        ASSERT_TRUE (writeSound (s.path (c.input), signal, c.inputFormat));
        // Outputs are named "out-" plus the case's output, so a.wav renders to out-a.wav without
        // overwriting its input.
        std::vector<std::string> args = {s.path (c.input), s.path (std::string ("out-") + c.output), "--quiet"};
        args.insert (args.end(), c.extra.begin(), c.extra.end());
        const auto r = runRender (args, s);
        ASSERT_EQ (r.exitCode, 0) << r.err;
        EXPECT_EQ (r.err, "");
        SF_INFO info{};
        SNDFILE* f = sf_open (s.path (std::string ("out-") + c.output).c_str(), SFM_READ, &info);
        ASSERT_NE (f, nullptr);
        // SF_INFO is filled at open, so the file can be closed before its subtype is compared.
        sf_close (f);
        EXPECT_EQ (info.format & SF_FORMAT_SUBMASK, c.expectedSubtype);
    }
}

TEST (RenderSampleFormat, ClippingIntoIntegerSamplesIsCountedInOneWarning)
{
    // A float file with peaks over full scale, bypassed, so the output is the input: every
    // sample past full scale clips in 16-bit, 24-bit and FLAC, and none in float.
    Scratch s;
    auto signal = speechLike (2, 48000, 0.3);
    // Each value goes into channel 0 at its index and into channel 1 one frame later: four per
    // channel, eight samples in all. 1.0001 is just past full scale and still counts.
    const std::vector<std::pair<size_t, double>> overs = {{100, 1.5}, {101, -1.2}, {5000, 1.0001}, {9000, -3.0}};
    for (const auto& [at, value] : overs)
        signal.samples[0][at] = signal.samples[1][at + 1] = value;
    ASSERT_TRUE (writeWav (s.path ("hot.wav"), signal, true));
    // Each case gives an output name, a --bits value and the expected clipped count; the FLAC
    // output is asked for 16 bits.
    for (const auto& [output, bits, clipped] : {std::tuple{"o16.wav", "16", 8},
                                                std::tuple{"o24.wav", "24", 8},
                                                std::tuple{"o.flac", "16", 8},
                                                std::tuple{"o32.wav", "32", 0}})
    {
        SCOPED_TRACE (output);
        const auto r =
            runRender ({s.path ("hot.wav"), s.path (output), "--bits", bits, "--set", "bypass=on", "--quiet"}, s);
        ASSERT_EQ (r.exitCode, 0) << r.err;
        if (clipped == 0)
        {
            EXPECT_EQ (r.err, "");
            continue;
        }
        ASSERT_EQ (lines (r.err).size(), 1u) << r.err;
        // The single warning names the output's path and the count.
        EXPECT_NE (r.err.find ("warning: '" + s.path (output) + "': " + std::to_string (clipped) + " samples clipped"),
                   std::string::npos)
            << r.err;
    }
}

// Each way of using standard input or output must give a file byte-identical to one rendered from
// and to files with the same settings.
TEST (RenderPipes, StandardInputAndOutputCarryTheSameAudioAsFiles)
{
    Scratch s;
    const auto signal = speechLike (2, 48000, 1.5);
    ASSERT_TRUE (writeSound (s.path ("in.wav"), signal, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    ASSERT_TRUE (writeSound (s.path ("in.flac"), signal, SF_FORMAT_FLAC | SF_FORMAT_PCM_16));
    // A WAV as a program writing to a pipe leaves it: both sizes the 0xffffffff placeholder.
    auto streamed = slurp (s.path ("in.wav"));
    // Offset 4 holds the RIFF size and offset 40 the data chunk's size in in.wav's header. The
    // render of this copy through standard input must still match file.wav, which is rendered from
    // in.wav.
    streamed.replace (4, 4, le32 (0xffffffff));
    streamed.replace (40, 4, le32 (0xffffffff));
    std::ofstream (s.path ("streamed.wav"), std::ios::binary) << streamed;
    // args appends these options to every file render, and flags carries the same options into the
    // shell lines, so the outputs can be compared.
    const std::vector<std::string> settings = {"--set", "reduction=8", "--quiet"};
    auto args = [&] (std::vector<std::string> a)
    {
        a.insert (a.end(), settings.begin(), settings.end());
        return a;
    };
    ASSERT_EQ (runRender (args ({s.path ("in.wav"), s.path ("file.wav")}), s).exitCode, 0);
    ASSERT_EQ (runRender (args ({s.path ("in.wav"), s.path ("file.flac")}), s).exitCode, 0);

    const std::string flags = " --set reduction=8 --quiet";
    struct Case
    {
        std::string commandLine;
        const char* output;
        const char* sameAs;
        bool audioOnStdout; // and so the summary on standard error
    };
    // In the first case the streamed WAV is piped in and the output goes to a file, with standard
    // output thrown away, so nothing reaches standard error. In the second, the audio goes to
    // standard output as WAV with no format given. In the third, both ends are pipes, --format
    // flac chooses FLAC, and the trailing cat keeps standard output a pipe rather than a file.
    const Case cases[] = {
        {"cat " + shellQuote (s.path ("streamed.wav")) + " | \"$VELMO_RENDER\" - "
             + shellQuote (s.path ("from-stdin.wav")) + flags + " > /dev/null",
         "from-stdin.wav",
         "file.wav",
         false},
        {"\"$VELMO_RENDER\" " + shellQuote (s.path ("in.wav")) + " -" + flags + " > "
             + shellQuote (s.path ("to-stdout.wav")),
         "to-stdout.wav",
         "file.wav",
         true},
        {"cat " + shellQuote (s.path ("in.flac")) + " | \"$VELMO_RENDER\" - - --format flac" + flags + " | cat > "
             + shellQuote (s.path ("through.flac")),
         "through.flac",
         "file.flac",
         true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.commandLine);
        const auto r = runShell (c.commandLine, s);
        ASSERT_EQ (r.exitCode, 0) << r.err;
        // When the audio takes standard output, the summary's one line moves to standard error and
        // must contain "s of audio in".
        EXPECT_EQ (lines (r.err).size(), c.audioOnStdout ? 1u : 0u) << r.err;
        if (c.audioOnStdout)
        {
            EXPECT_NE (r.err.find ("s of audio in"), std::string::npos) << r.err;
        }
        EXPECT_EQ (slurp (s.path (c.output)), slurp (s.path (c.sameAs)));
    }
    // Nothing left behind, in the temporary folder (which held both ends) or beside the files.
    EXPECT_EQ (namesIn (s.dir),
               (std::vector<std::string>{"file.flac",
                                         "file.wav",
                                         "from-stdin.wav",
                                         "in.flac",
                                         "in.wav",
                                         "streamed.wav",
                                         "through.flac",
                                         "tmp",
                                         "to-stdout.wav"}));
}

TEST (RenderPipes, NotAudioOnStandardInputIsOneErrorAndNoOutput)
{
    // Text on standard input must fail with exit code 1, give one error line naming standard
    // input, and leave no output file.
    Scratch s;
    const auto r =
        runShell ("echo 'not audio' | \"$VELMO_RENDER\" - " + shellQuote (s.path ("out.wav")) + " --quiet", s);
    EXPECT_EQ (r.exitCode, 1);
    EXPECT_EQ (lines (r.err).size(), 1u) << r.err;
    EXPECT_NE (r.err.find ("standard input"), std::string::npos) << r.err;
    EXPECT_FALSE (fs::exists (s.path ("out.wav")));
}

// A one-second mono WAV whose data size is set to zero at offset 40 must still render all 48000
// frames, with one warning that gives the header's length and the real one.
TEST (RenderHeaders, AWavWhoseHeaderSaysNoAudioRendersWholeWithAWarning)
{
    Scratch s;
    ASSERT_TRUE (writeSound (s.path ("in.wav"), speechLike (1, 48000, 1.0), SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    auto bytes = slurp (s.path ("in.wav"));
    bytes.replace (40, 4, le32 (0));
    std::ofstream (s.path ("crashed.wav"), std::ios::binary) << bytes;
    // Alone and in a batch: the warning on standard error, the summary where it always goes.
    const auto alone = runRender ({s.path ("crashed.wav"), s.path ("out.wav"), "--quiet"}, s);
    const auto batch = runRender ({s.path ("crashed.wav"), "--out-dir", s.path ("batch"), "--quiet"}, s);
    // Both runs must succeed with that warning as the only line on standard error, and must report
    // one second of audio in the summary on standard output.
    for (const auto* r : {&alone, &batch})
    {
        ASSERT_EQ (r->exitCode, 0) << r->err;
        ASSERT_EQ (lines (r->err).size(), 1u) << r->err;
        EXPECT_EQ (r->err.rfind ("velmo-render: warning: '" + s.path ("crashed.wav")
                                     + "': its header says 0.00 s (0 samples), the file holds 1.00 s (48000 samples)",
                                 0),
                   0u)
            << r->err;
        EXPECT_NE (r->out.find ("1.00 s of audio"), std::string::npos) << r->out;
    }
    // The batch output keeps the input's name inside batch.
    for (const auto& output : {s.path ("out.wav"), s.path ("batch/crashed.wav")})
    {
        SF_INFO info{};
        SNDFILE* f = sf_open (output.c_str(), SFM_READ, &info);
        ASSERT_NE (f, nullptr) << output;
        sf_close (f);
        EXPECT_EQ (info.frames, 48000) << output;
    }
}

namespace
{
/** Upward zero crossings per second over the middle half of a file's first channel. */
double frequencyOf (const std::string& path, int& rate)
{
    // Counts the frames where channel 0 goes from negative to zero or above, between a quarter and
    // three quarters of the frames read, and divides by the frames compared over the rate. A
    // one-second 1 kHz tone at 48000 Hz compares 23999 frames and gives about 500 crossings, so
    // about 1000. If the file cannot be opened it returns 0 and leaves rate as it was.
    SF_INFO info{};
    SNDFILE* f = sf_open (path.c_str(), SFM_READ, &info);
    if (f == nullptr)
        return 0;
    std::vector<float> frames ((size_t) info.frames * (size_t) info.channels);
    const auto got = sf_readf_float (f, frames.data(), info.frames);
    sf_close (f);
    rate = info.samplerate;
    size_t crossings = 0;
    const auto from = (size_t) got / 4, to = (size_t) got * 3 / 4;
    for (size_t i = from + 1; i < to; ++i)
        crossings += frames[(i - 1) * (size_t) info.channels] < 0 && frames[i * (size_t) info.channels] >= 0 ? 1 : 0;
    return (double) crossings * info.samplerate / (double) (to - from - 1);
}
} // namespace

TEST (RenderLossy, OpusAndMp3AtRatesTheirEncodersDoNotTakeAreResampledAndSaySo)
{
    // A 1 kHz tone: labelled with the wrong rate, it would come out at another pitch.
    Scratch s;
    struct Case
    {
        int rate;
        const char* output;
        int expectedRate;
    };
    // An encoder that does not take the rate must resample with one warning; the output's rate
    // must be the expected one and its pitch within 5 Hz of 1000. A 44100 Hz tone labelled 48000
    // Hz would read about 1088 Hz.
    const Case cases[] = {{44100, "a.opus", 48000},
                          {22050, "b.opus", 24000},
                          {96000, "c.mp3", 48000},
                          {88200, "d.mp3", 44100},
                          {44100, "e.mp3", 44100}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.output);
        Wav tone;
        tone.channels = 2;
        tone.sampleRate = c.rate;
        tone.samples.assign (2, std::vector<double> ((size_t) c.rate));
        for (size_t i = 0; i < (size_t) c.rate; ++i)
            tone.samples[0][i] = tone.samples[1][i] = 0.5 * std::sin (2 * M_PI * 1000.0 * (double) i / c.rate);
        const auto input = s.path ("tone" + std::to_string (c.rate) + ".wav");
        ASSERT_TRUE (writeWav (input, tone));
        const auto r = runRender ({input, s.path (c.output), "--set", "bypass=on", "--quiet"}, s);
        ASSERT_EQ (r.exitCode, 0) << r.err;
        // 44100 Hz into MP3 is kept as it is, so no warning is allowed.
        if (c.expectedRate == c.rate)
        {
            EXPECT_EQ (r.err, "");
        }
        else
        {
            ASSERT_EQ (lines (r.err).size(), 1u) << r.err;
            EXPECT_NE (r.err.find ("does not take " + std::to_string (c.rate) + " Hz: resampled to "
                                   + std::to_string (c.expectedRate) + " Hz"),
                       std::string::npos)
                << r.err;
        }
        int rate = 0;
        EXPECT_NEAR (frequencyOf (s.path (c.output), rate), 1000.0, 5.0);
        EXPECT_EQ (rate, c.expectedRate);
    }
}

TEST (RenderLossy, QualityTradesSizeForFidelity)
{
    Scratch s;
    ASSERT_TRUE (writeWav (s.path ("in.wav"), speechLike (2, 48000, 3.0)));
    std::map<std::string, size_t> sizes;
    // Opus, Vorbis and MP3 are each encoded from three seconds of stereo at quality 2 and at
    // quality 8. Quality 2 must give less than two thirds of quality 8's size.
    for (const std::string format : {"opus", "ogg", "mp3"})
        for (const std::string quality : {"2", "8"})
        {
            const auto output = s.path ("q" + quality + "." + format);
            const auto r = runRender ({s.path ("in.wav"), output, "--quality", quality, "--quiet"}, s);
            ASSERT_EQ (r.exitCode, 0) << r.err;
            sizes[format + quality] = fs::file_size (output);
        }
    for (const std::string format : {"opus", "ogg", "mp3"})
        EXPECT_LT (sizes[format + "2"] * 3, sizes[format + "8"] * 2) << format;

    // The default is 8; for Opus that is 64 kb/s a channel, not the 400 kb/s and more that
    // libsndfile's own scale gives stereo at its matching level.
    const auto r = runRender ({s.path ("in.wav"), s.path ("default.opus"), "--quiet"}, s);
    ASSERT_EQ (r.exitCode, 0) << r.err;
    // The default must give the same size as quality 8.
    EXPECT_EQ (fs::file_size (s.path ("default.opus")), sizes["opus8"]);
    // The bits over the three seconds, in kb/s. Stereo at 64 kb/s a channel is 128, inside the
    // window of 64 to 160.
    const double kbps = (double) sizes["opus8"] * 8.0 / 3.0 / 1000.0;
    EXPECT_GT (kbps, 64.0);
    EXPECT_LT (kbps, 160.0);

    // Quality 11 is refused with exit code 2 and a message that starts the accepted range at 0.
    const auto bad = runRender ({s.path ("in.wav"), s.path ("x.opus"), "--quality", "11"}, s);
    EXPECT_EQ (bad.exitCode, 2);
    EXPECT_NE (bad.err.find ("--quality needs a whole number from 0"), std::string::npos) << bad.err;
}
