#include "Metadata.h"

#include "LittleEndian.h"
#include "TagCopy.h"

#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#ifndef VELMO_VERSION
#define VELMO_VERSION "0"
#endif

namespace velmo_render
{
namespace
{
    struct TagName
    {
        int id;
        const char* name;
        const char* infoId; // its LIST/INFO field in RIFF files, if libsndfile maps one
        const char* property; // TagLib's name for it in FLAC, Ogg, Opus and MP3 files
    };
    // The software tag is left out on purpose: it names the program that wrote the file,
    // and libsndfile writes its own.
    const TagName tagNames[] = {{SF_STR_TITLE, "title", "INAM", "TITLE"},
                                {SF_STR_COPYRIGHT, "copyright", "ICOP", "COPYRIGHT"},
                                {SF_STR_ARTIST, "artist", "IART", "ARTIST"},
                                {SF_STR_COMMENT, "comment", "ICMT", "COMMENT"},
                                {SF_STR_DATE, "date", "ICRD", "DATE"},
                                {SF_STR_ALBUM, "album", "IPRD", "ALBUM"},
                                {SF_STR_LICENSE, "license", nullptr, "LICENSE"},
                                {SF_STR_TRACKNUMBER, "track number", "ITRK", "TRACKNUMBER"},
                                {SF_STR_GENRE, "genre", "IGNR", "GENRE"}};

    /** A FLAC, Ogg, Opus or MP3 input's tags as TagLib reads them, where libsndfile read
        none (the comment of an MP3) or only the first of several (two artists): repeated
        values joined with "; ", for outputs that hold one of each. */
    using TagProperties = std::map<std::string, std::vector<std::string>>;

    /** The property that holds tag t in a file: its own name or, for the comment of a
        Vorbis-commented file, DESCRIPTION, the field the format names for it. */
    std::string propertyHolding (const TagProperties& properties, const TagName& t)
    {
        for (const char* name : {t.property, t.id == SF_STR_COMMENT ? "DESCRIPTION" : nullptr})
            if (name != nullptr)
                if (const auto found = properties.find (name); found != properties.end() && !found->second.empty())
                    return name;
        return {};
    }

    void addTagsTagLibReads (Metadata& m)
    {
        const auto properties = tagProperties (m.path, m.format);
        for (const auto& t : tagNames)
        {
            const auto name = propertyHolding (properties, t);
            if (name.empty())
                continue;
            const auto& values = properties.at (name);
            std::string joined;
            for (const auto& v : values)
                joined += (joined.empty() ? "" : "; ") + v;
            auto read =
                std::find_if (m.tags.begin(), m.tags.end(), [&] (const auto& tag) { return tag.first == t.id; });
            if (read == m.tags.end())
                m.tags.emplace_back (t.id, joined);
            else if (values.size() > 1)
                read->second = joined;
        }
    }

    /** The tags of a FLAC, Ogg, Opus or MP3 input that an output whose tags libsndfile
        writes does not get (by TagLib's names): beyond those it read from it, and the
        encoding software's, which the output gets anew. */
    std::string tagsLeftBehind (const Metadata& m)
    {
        const auto properties = tagProperties (m.path, m.format);
        std::vector<std::string> carried = {"ENCODER", "ENCODING"};
        for (const auto& [id, text] : m.tags)
            for (const auto& t : tagNames)
                if (t.id == id)
                    carried.push_back (propertyHolding (properties, t));
        std::string names;
        for (const auto& n : tagsBeyond (m.path, m.format, carried))
            names += (names.empty() ? "" : ", ") + n;
        return names;
    }

    /** The INFO fields libsndfile 1.2 reads into its tags (measured, one field at a time):
        those above and the software (ISFT), which the output gets anew. */
    bool mappedInfoField (const std::string& id)
    {
        if (id == "ISFT")
            return true;
        for (const auto& t : tagNames)
            if (t.infoId != nullptr && id == t.infoId)
                return true;
        return false;
    }

    const char* tagName (int id)
    {
        for (const auto& t : tagNames)
            if (t.id == id)
                return t.name;
        return "?";
    }

    int major (int format) { return format & SF_FORMAT_TYPEMASK; }

    /** Chunks of one family go into files of that family only. */
    int family (int format)
    {
        switch (major (format))
        {
            case SF_FORMAT_WAV:
            case SF_FORMAT_WAVEX:
            case SF_FORMAT_RF64:
            case SF_FORMAT_W64:
                return SF_FORMAT_WAV;
            case SF_FORMAT_AIFF:
            case SF_FORMAT_CAF:
                return major (format);
            default:
                return 0;
        }
    }

    /** The tags libsndfile 1.2 writes back for each output format other than RIFF, whose
        LIST/INFO is written here (measured: it accepts some it then leaves out, such as
        AIFF's date). */
    bool holdsTag (int format, int id)
    {
        switch (major (format))
        {
            case SF_FORMAT_AIFF:
                return id == SF_STR_TITLE || id == SF_STR_COPYRIGHT || id == SF_STR_ARTIST || id == SF_STR_COMMENT;
            case SF_FORMAT_MPEG:
                return id != SF_STR_COPYRIGHT && id != SF_STR_LICENSE;
            case SF_FORMAT_CAF:
            case SF_FORMAT_FLAC:
            case SF_FORMAT_OGG:
                return true;
            default:
                return false;
        }
    }

    /** AIFF and CAF chunks that hold the audio, its layout, or what is carried by other
        means above. */
    bool handledElsewhere (int containerFamily, const std::string& id)
    {
        static const std::set<std::string> aiff = {
            "FORM", "COMM", "SSND", "MARK", "NAME", "AUTH", "ANNO", "(c) ", "FVER", "PEAK", "CHAN"};
        static const std::set<std::string> caf = {
            "caff", "desc", "data", "info", "free", "pakt", "chan", "kuki", "strg", "mark"};
        const auto& known = containerFamily == SF_FORMAT_AIFF ? aiff : caf;
        return known.count (id) != 0;
    }

    /** SF_CUES with room for any number of points (the struct itself has 100): its count,
        then the points, in bytes copied in and out. */
    class CueList
    {
    public:
        explicit CueList (size_t points)
            : size (offsetof (SF_CUES, cue_points) + points * sizeof (SF_CUE_POINT))
            , storage (size)
        {
            setCount ((uint32_t) points);
        }
        void* data() { return storage.data(); }
        int bytes() const { return (int) size; }
        uint32_t count() const
        {
            uint32_t n = 0;
            std::memcpy (&n, storage.data(), sizeof n);
            return n;
        }
        void setCount (uint32_t n) { std::memcpy (storage.data(), &n, sizeof n); }
        SF_CUE_POINT point (size_t i) const
        {
            SF_CUE_POINT p{};
            std::memcpy (&p, storage.data() + at (i), sizeof p);
            return p;
        }
        void setPoint (size_t i, const SF_CUE_POINT& p) { std::memcpy (storage.data() + at (i), &p, sizeof p); }

    private:
        size_t size;
        std::vector<char> storage;
        static size_t at (size_t i) { return offsetof (SF_CUES, cue_points) + i * sizeof (SF_CUE_POINT); }
    };

    void readMarkers (SNDFILE* file, Metadata& m)
    {
        uint32_t count = 0;
        if (sf_command (file, SFC_GET_CUE_COUNT, &count, sizeof count) == SF_FALSE || count == 0)
            return;
        count = std::min<uint32_t> (count, 65536); // a damaged header can claim billions
        CueList cues (count);
        if (sf_command (file, SFC_GET_CUE, cues.data(), cues.bytes()) == SF_FALSE)
            return;
        for (uint32_t i = 0; i < std::min (count, cues.count()); ++i)
        {
            const auto p = cues.point (i);
            // WAV gives the position twice (play order and place in the data); AIFF, in
            // libsndfile, only as the sample offset.
            m.markers.push_back (
                {(uint32_t) p.indx, p.sample_offset, std::string (p.name, strnlen (p.name, sizeof p.name))});
        }
    }

    uint32_t readLittleEndian32 (const std::string& s, size_t at)
    {
        return (uint32_t) readLittleEndian (s.data() + at, 4);
    }

    /** Calls take (id, data, whole sub-chunk with header and pad byte) for each sub-chunk
        of a RIFF LIST's data after its four-character type; stops at one that overruns. */
    template <typename Take>
    void forEachSubChunk (const std::string& list, Take&& take)
    {
        for (size_t at = 4; at + 8 <= list.size();)
        {
            const size_t size = readLittleEndian32 (list, at + 4);
            if (size > list.size() - at - 8)
                return;
            const size_t whole = std::min (list.size() - at, 8 + size + (size & 1));
            take (list.substr (at, 4), list.substr (at + 8, size), list.substr (at, whole));
            at += whole;
        }
    }

    std::string withoutTrailingZeros (std::string text)
    {
        text.erase (text.find_last_not_of ('\0') + 1);
        return text;
    }

    /** What a RIFF file's chunks give besides themselves: the tags in its INFO list and the
        labels of its markers, by cue point ID. */
    struct RiffReading
    {
        std::vector<std::pair<int, std::string>> infoTags;
        std::map<uint32_t, std::string> labels;
    };

    /** A RIFF LIST chunk: INFO fields libsndfile does not map and adtl sub-chunks other
        than the labels are noted beside the tags and markers; a LIST of any other type is
        named. */
    void readList (const std::string& data, Metadata& m, RiffReading& r)
    {
        const auto type = data.substr (0, 4);
        if (type == "INFO")
        {
            forEachSubChunk (data,
                             [&] (const std::string& id, const std::string& text, const std::string&)
                             {
                                 if (!mappedInfoField (id))
                                     m.infoFields.push_back ({id, text});
                                 for (const auto& t : tagNames)
                                     if (t.infoId != nullptr && id == t.infoId)
                                         r.infoTags.emplace_back (t.id, withoutTrailingZeros (text));
                             });
        }
        else if (type == "adtl")
        {
            forEachSubChunk (data,
                             [&] (const std::string& id, const std::string& text, const std::string& whole)
                             {
                                 if (id != "labl")
                                     m.cueNotes += whole;
                                 else if (text.size() >= 4)
                                     r.labels[readLittleEndian32 (text, 0)] = withoutTrailingZeros (text.substr (4));
                             });
        }
        else
        {
            m.chunks.push_back ({"LIST", {}});
        }
    }

    // Where the time reference sits in a bext chunk (EBU Tech 3285): after the description,
    // originator, its reference, and the origination date and time; the fixed part's size.
    constexpr size_t timeReferenceAt = 256 + 32 + 32 + 10 + 8;
    constexpr size_t broadcastFixedBytes = 602;

    // A cue point (RIFF cue chunk): ID, position, data chunk ID, chunk start, block start,
    // sample offset.
    constexpr size_t cuePointBytes = 24;

    void readCuePoints (const std::string& cue, Metadata& m)
    {
        if (cue.size() < 4)
            return;
        const auto count = std::min<size_t> (readLittleEndian32 (cue, 0), (cue.size() - 4) / cuePointBytes);
        for (size_t i = 0; i < count; ++i)
        {
            const size_t at = 4 + i * cuePointBytes;
            m.markers.push_back ({readLittleEndian32 (cue, at), readLittleEndian32 (cue, at + 20), {}});
        }
    }

    // The chunks parsed here (bext, cue, LIST) are kilobytes in any real file; one larger is
    // still copied into a RIFF output as it is, but not read for its contents.
    constexpr uint64_t maxParsedBytes = 64u << 20;

    /** A WAV, RF64, BW64 or Wave64 file's chunks, walked here: libsndfile's header buffer stops at
        about 51 kB and its structures hold 100 markers and 16 kB of coding history. Every
        chunk is kept to be copied as it is into an output of the family; bext, markers and
        INFO fields are read for outputs of other formats. */
    void readRiffChunks (const std::string& path, bool audioToEnd, Metadata& m, RiffReading& r)
    {
        auto layout = readRiffLayout (path, audioToEnd);
        if (!layout)
            return;
        m.container = SF_FORMAT_WAV;
        // No data chunk among them: where libsndfile found the audio the chunks do not say,
        // and copying them could put audio or a second data chunk into the output.
        if (layout->dataAt == 0)
        {
            if (!layout->chunks.empty())
                m.notCopied.push_back ("chunks (the file's chunks do not lead to its audio)");
            return;
        }
        for (const auto& c : layout->chunks)
        {
            const bool parsed = c.id == "bext" || c.id == "cue " || c.id == "LIST";
            if (!parsed || c.dataSize() > maxParsedBytes)
            {
                m.chunks.push_back ({c.name(), {}});
                continue;
            }
            const auto data = c.load();
            if (c.id == "LIST")
                readList (data, m, r);
            else if (c.id == "cue ")
                readCuePoints (data, m);
            else if (data.size() >= broadcastFixedBytes)
            {
                m.broadcast = data.substr (0, broadcastFixedBytes);
                m.codingHistory = withoutTrailingZeros (data.substr (broadcastFixedBytes));
                m.codingHistory.resize (strnlen (m.codingHistory.c_str(), m.codingHistory.size()));
            }
        }
        for (auto& marker : m.markers)
            if (const auto label = r.labels.find (marker.id); label != r.labels.end())
                marker.name = label->second;
        if (!layout->cutOff.empty())
            m.notCopied.push_back (layout->cutOff + " chunk (the file ends inside it)");
        if (layout->skipped > 0)
            m.notCopied.push_back ("chunks past the first " + std::to_string (layout->chunks.size()) + " (too many)");
        m.riffChunks = std::move (layout->chunks);
    }

    /** The chunk's ID comes with its data, not with its size: asked for with room for one
        byte, so the audio itself is never read here. Through virtual I/O an empty chunk
        cannot be asked (libsndfile divides by the length it reads). */
    std::optional<std::string> chunkId (SF_CHUNK_ITERATOR* it, unsigned size, bool virtualIo)
    {
        if (size == 0 && virtualIo)
            return std::nullopt;
        char first = 0;
        SF_CHUNK_INFO info{};
        info.data = &first;
        info.datalen = 1;
        if (sf_get_chunk_data (it, &info) != SF_ERR_NO_ERROR)
            return std::nullopt;
        return std::string (info.id, strnlen (info.id, std::min<size_t> (info.id_size, sizeof info.id)));
    }

    // An AIFF or CAF chunk larger than this is not copied through memory.
    constexpr unsigned maxChunkBytes = 64u << 20;

    /** An AIFF or CAF file's chunks velmo-render does not know, through libsndfile. */
    void readOtherChunks (SNDFILE* file, int format, bool virtualIo, Metadata& m)
    {
        m.container = family (format);
        if (m.container == 0)
            return;
        int unnamed = 0;
        for (auto* it = sf_get_chunk_iterator (file, nullptr); it != nullptr; it = sf_next_chunk_iterator (it))
        {
            SF_CHUNK_INFO info{};
            if (sf_get_chunk_size (it, &info) != SF_ERR_NO_ERROR)
                continue;
            const auto size = info.datalen;
            const auto id = chunkId (it, size, virtualIo);
            if (!id)
            {
                ++unnamed;
                continue;
            }
            if (id->size() != 4 || handledElsewhere (m.container, *id))
                continue;
            if (size > maxChunkBytes)
            {
                m.notCopied.push_back (*id + " chunk (" + std::to_string (size >> 20) + " MB, too large to copy)");
                continue;
            }
            std::string data (size, '\0');
            info.data = data.data();
            info.datalen = size;
            if (size > 0 && sf_get_chunk_data (it, &info) != SF_ERR_NO_ERROR)
                ++unnamed;
            else
                m.chunks.push_back ({*id, std::move (data)});
        }
        if (unnamed > 0)
            m.notCopied.push_back (std::to_string (unnamed) + (unnamed == 1 ? " chunk" : " chunks") + " unreadable");
    }

    /** libsndfile pads a chunk it is given to a multiple of four bytes, and counts the
        padding in the chunk's size: padded here with zeros, so nothing inside moves. For
        AIFF and CAF outputs; RIFF outputs get their chunks from placeRiffChunks. */
    bool setChunk (SNDFILE* file, const char* id, std::string data)
    {
        data.resize ((data.size() + 3) & ~size_t (3), '\0');
        SF_CHUNK_INFO info{};
        std::memcpy (info.id, id, 4);
        info.id_size = 4;
        info.datalen = (unsigned) data.size();
        info.data = data.data();
        return sf_set_chunk (file, &info) == SF_ERR_NO_ERROR;
    }

    RiffChunk inMemory (const char* id, std::string data, bool beforeData)
    {
        RiffChunk c;
        c.id = id;
        c.data = std::move (data);
        c.beforeData = beforeData;
        return c;
    }

    /** bext (EBU Tech 3285) with the time reference moved by the delay and one line of
        coding history for this render. */
    std::string movedBroadcast (const Metadata& m, const MetadataPlacement& placement, const SF_INFO& info)
    {
        std::string bext = *m.broadcast;
        uint64_t timeReference = 0;
        for (int k = 0; k < 8; ++k)
            timeReference |= (uint64_t) (uint8_t) bext[timeReferenceAt + (size_t) k] << (8 * k);
        // Under --raw the first output sample is the input's first, `delay` samples early.
        timeReference = timeReference >= (uint64_t) placement.delay ? timeReference - (uint64_t) placement.delay : 0;
        std::string moved;
        appendLittleEndian (moved, timeReference, 8);
        bext.replace (timeReferenceAt, 8, moved);
        auto history = m.codingHistory;
        if (!history.empty() && history.back() != '\n')
            history += "\r\n";
        history += codingHistoryLine (info.samplerate, placement.bits, info.channels) + "\r\n";
        return bext + history;
    }

    /** A cue chunk with every point's position and sample offset moved by the delay; the
        rest of each point as it was. */
    std::string movedCuePoints (std::string cue, int64_t delay)
    {
        if (cue.size() < 4)
            return cue;
        const auto count = std::min<size_t> (readLittleEndian32 (cue, 0), (cue.size() - 4) / cuePointBytes);
        for (size_t i = 0; i < count; ++i)
            for (const size_t field : {4u, 20u})
            {
                const size_t at = 4 + i * cuePointBytes + field;
                std::string moved;
                appendLittleEndian (moved, readLittleEndian32 (cue, at) + (uint64_t) delay, 4);
                cue.replace (at, 4, moved);
            }
        return cue;
    }

    /** A RIFF-family input's chunks for a RIFF-family output, in their order and places, as
        they are (those it cannot name left out, in `dropped`): only
        the bext gets its time reference and coding history line, and cue points move with
        the delay. */
    std::vector<RiffChunk> copiedRiffChunks (const Metadata& m,
                                             const MetadataPlacement& placement,
                                             const SF_INFO& info,
                                             std::vector<std::string>& dropped)
    {
        std::vector<RiffChunk> out;
        for (const auto& c : m.riffChunks)
        {
            // A Wave64 chunk named by a GUID of no RIFF ID goes into Wave64 files alone.
            if (c.id.empty() && major (info.format) != SF_FORMAT_W64)
                dropped.push_back (c.name() + " chunk");
            else if (c.id == "bext" && m.broadcast)
                out.push_back (inMemory ("bext", movedBroadcast (m, placement, info), c.beforeData));
            else if (c.id == "cue " && placement.delay != 0 && c.dataSize() <= maxParsedBytes)
                out.push_back (inMemory ("cue ", movedCuePoints (c.load(), placement.delay), c.beforeData));
            else
                out.push_back (c);
        }
        return out;
    }

    /** A cue chunk and its labels (LIST adtl labl), as recorders write them, with the
        input's other adtl sub-chunks after the labels: after the audio, where a list of any
        length leaves libsndfile able to open the file. */
    void appendWavMarkers (std::vector<RiffChunk>& chunks,
                           const std::vector<Marker>& markers,
                           const std::string& cueNotes,
                           int64_t delay)
    {
        std::string cue, labels = "adtl";
        appendLittleEndian (cue, markers.size(), 4);
        for (const auto& marker : markers)
        {
            const auto position = marker.position + (uint64_t) delay;
            appendLittleEndian (cue, marker.id, 4);
            appendLittleEndian (cue, position, 4);
            cue += "data";
            appendLittleEndian (cue, 0, 4); // chunk start
            appendLittleEndian (cue, 0, 4); // block start
            appendLittleEndian (cue, position, 4); // sample offset
            if (marker.name.empty())
                continue;
            std::string text = marker.name + '\0';
            labels += "labl";
            appendLittleEndian (labels, 4 + text.size(), 4);
            appendLittleEndian (labels, marker.id, 4);
            labels += text;
            if (text.size() % 2 != 0)
                labels.push_back ('\0');
        }
        labels += cueNotes;
        if (!markers.empty())
            chunks.push_back (inMemory ("cue ", cue, false));
        if (labels.size() > 4)
            chunks.push_back (inMemory ("LIST", labels, false));
    }

    void appendInfoField (std::string& info, const std::string& id, std::string text)
    {
        if (text.empty() || text.back() != '\0')
            text.push_back ('\0');
        info += id;
        appendLittleEndian (info, text.size(), 4);
        info += text;
        if (text.size() % 2 != 0)
            info.push_back ('\0');
    }

    /** The tags as one LIST/INFO chunk before the audio. The names of the tags INFO has no
        field for. */
    std::string appendRiffInfo (std::vector<RiffChunk>& chunks, const Metadata& m)
    {
        std::string info = "INFO", unheld;
        for (const auto& [id, text] : m.tags)
        {
            const auto* t = std::find_if (
                std::begin (tagNames), std::end (tagNames), [id = id] (const TagName& n) { return n.id == id; });
            if (t != std::end (tagNames) && t->infoId != nullptr)
                appendInfoField (info, t->infoId, text);
            else
                unheld += (unheld.empty() ? "" : ", ") + std::string (tagName (id));
        }
        if (info.size() > 4)
            chunks.push_back (inMemory ("LIST", info, true));
        return unheld;
    }

    std::string infoFieldNames (const std::vector<Chunk>& fields)
    {
        std::string names;
        for (const auto& f : fields)
            names += (names.empty() ? "" : ", ") + f.id;
        return names;
    }

    bool writeCues (SNDFILE* file, const std::vector<Marker>& markers, int64_t delay)
    {
        CueList cues (markers.size());
        for (size_t i = 0; i < markers.size(); ++i)
        {
            SF_CUE_POINT p{};
            p.indx = (int32_t) markers[i].id;
            p.position = p.sample_offset = (uint32_t) (markers[i].position + (uint64_t) delay);
            std::memcpy (&p.fcc_chunk, "data", 4);
            std::strncpy (p.name, markers[i].name.c_str(), sizeof p.name - 1);
            cues.setPoint (i, p);
        }
        return sf_command (file, SFC_SET_CUE, cues.data(), cues.bytes()) == SF_TRUE;
    }

    /** What a file of another format, or a RIFF file from a file of another family, can
        hold of the input's metadata: written, or named in the list returned. */
    std::vector<std::string> writeAcrossFamilies (SNDFILE* file,
                                                  int format,
                                                  const Metadata& m,
                                                  const MetadataPlacement& placement,
                                                  std::vector<RiffChunk>& riffChunks)
    {
        std::vector<std::string> dropped;
        const bool riff = family (format) == SF_FORMAT_WAV;
        if (m.broadcast)
            dropped.push_back ("bext (time reference, description, coding history)");
        if (!m.markers.empty() || !m.cueNotes.empty())
        {
            if (riff)
                appendWavMarkers (riffChunks, m.markers, m.cueNotes, placement.delay);
            else if (!(major (format) == SF_FORMAT_AIFF && writeCues (file, m.markers, placement.delay))
                     && !m.markers.empty())
                dropped.push_back (std::to_string (m.markers.size())
                                   + (m.markers.size() == 1 ? " cue marker" : " cue markers"));
            if (!riff && !m.cueNotes.empty())
                dropped.push_back ("cue marker notes (LIST adtl)");
        }
        for (const auto& c : m.chunks)
            if (family (format) != m.container || !setChunk (file, c.id.c_str(), c.data))
                dropped.push_back (c.id + " chunk");
        dropped.insert (dropped.end(), m.notCopied.begin(), m.notCopied.end());
        std::string tags;
        if (riff)
            tags = appendRiffInfo (riffChunks, m);
        else if (!tagsCopiedByTagLib (m.format, format)) // else by TagLib, once the audio is written
            for (const auto& [id, text] : m.tags)
                if (!holdsTag (format, id) || sf_set_string (file, id, text.c_str()) != SF_ERR_NO_ERROR)
                    tags += (tags.empty() ? "" : ", ") + std::string (tagName (id));
        if (!tagsCopiedByTagLib (m.format, format))
            if (const auto beyond = tagsLeftBehind (m); !beyond.empty())
                tags += (tags.empty() ? "" : ", ") + beyond;
        if (!m.infoFields.empty())
            dropped.push_back ("INFO fields " + infoFieldNames (m.infoFields));
        if (!tags.empty())
            dropped.push_back ("tags: " + tags);
        return dropped;
    }
} // namespace

std::string codingHistoryLine (int sampleRate, int bits, int channels)
{
    return "A=PCM,F=" + std::to_string (sampleRate) + ",W=" + std::to_string (bits)
           + ",M=" + (channels == 1 ? "mono" : "stereo") + ",T=velmo-render " + VELMO_VERSION + " de-essed";
}

Metadata readMetadata (sf_private_tag* file, int format, const MetadataSource& source)
{
    Metadata m;
    m.path = source.path;
    m.format = format;
    for (const auto& t : tagNames)
        if (const char* text = sf_get_string (file, t.id); text != nullptr && *text != '\0')
            m.tags.emplace_back (t.id, text);
    if (family (format) == SF_FORMAT_WAV)
    {
        RiffReading r;
        readRiffChunks (source.path, source.audioToEnd, m, r);
        // The INFO list's tags where libsndfile gave none (it could not read the list).
        for (const auto& [id, text] : r.infoTags)
            if (!text.empty()
                && std::none_of (m.tags.begin(), m.tags.end(), [id = id] (const auto& t) { return t.first == id; }))
                m.tags.emplace_back (id, text);
    }
    else
    {
        readMarkers (file, m);
        readOtherChunks (file, format, source.virtualIo, m);
        addTagsTagLibReads (m);
    }
    return m;
}

std::vector<std::string> writeMetadata (sf_private_tag* file,
                                        int format,
                                        const Metadata& m,
                                        const MetadataPlacement& placement,
                                        std::vector<RiffChunk>& riffChunks)
{
    SF_INFO info{};
    sf_command (file, SFC_GET_CURRENT_SF_INFO, &info, sizeof info);
    if (family (format) == SF_FORMAT_WAV && m.container == SF_FORMAT_WAV)
    {
        auto dropped = m.notCopied;
        riffChunks = copiedRiffChunks (m, placement, info, dropped);
        return dropped;
    }
    return writeAcrossFamilies (file, format, m, placement, riffChunks);
}
} // namespace velmo_render
