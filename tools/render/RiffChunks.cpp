#include "RiffChunks.h"

#include "AudioFile.h"
#include "LittleEndian.h"
#include "PlannedFile.h"
#include "Wave64Plan.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmo_render
{
namespace
{
    /** count bytes at offset at, through short reads and interruptions. */
    bool readAll (int fd, void* into, size_t count, uint64_t at)
    {
        auto* p = static_cast<char*> (into);
        for (size_t done = 0; done < count;)
        {
            const auto n = pread (fd, p + done, count - done, (off_t) (at + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += (size_t) n;
        }
        return true;
    }
} // namespace

ChunkSource::ChunkSource (const std::string& path)
    : fd (::open (path.c_str(), O_RDONLY | O_CLOEXEC))
{
    struct stat st
    {
    };
    if (fd >= 0 && fstat (fd, &st) == 0)
        bytes = (uint64_t) st.st_size;
}

ChunkSource::~ChunkSource()
{
    if (fd >= 0)
        close (fd);
}

bool ChunkSource::read (uint64_t at, void* into, size_t count) const
{
    return fd >= 0 && at <= bytes && count <= bytes - at && readAll (fd, into, count, at);
}

std::string RiffChunk::load() const
{
    if (source == nullptr)
        return data + std::string (zerosAdded, '\0');
    std::string s (size, '\0');
    return source->read (offset, s.data(), s.size()) ? s + std::string (zerosAdded, '\0') : std::string();
}

namespace
{
    // The GUIDs' last twelve bytes, as Sony's Wave64 format defines them: RIFF's chunk IDs
    // with the first, LIST (and the file's own riff) with the others.
    const std::string wave64Tail ("\xf3\xac\xd3\x11\x8c\xd1\x00\xc0\x4f\x8e\xdb\x8a", 12);
    const std::string wave64ListGuid =
        std::string ("list") + std::string ("\x2f\x91\xcf\x11\xa5\xd6\x28\xdb\x04\xc1\x00\x00", 12);
    const std::string wave64RiffGuid =
        std::string ("riff") + std::string ("\x2e\x91\xcf\x11\xa5\xd6\x28\xdb\x04\xc1\x00\x00", 12);
    const std::string wave64WaveGuid = "wave" + wave64Tail;

    /** The RIFF chunk ID a Wave64 GUID stands for, or empty. */
    std::string riffIdOf (const std::string& guid)
    {
        if (guid == wave64ListGuid)
            return "LIST";
        return guid.compare (4, 12, wave64Tail) == 0 ? guid.substr (0, 4) : std::string();
    }
} // namespace

std::string wave64Guid (const std::string& riffId) { return riffId == "LIST" ? wave64ListGuid : riffId + wave64Tail; }

uint64_t ChunkFraming::placed (uint64_t dataSize) const
{
    const auto n = headerBytes() + dataSize;
    return wave64 ? (n + 7) & ~uint64_t (7) : n + (n & 1);
}

std::string ChunkFraming::header (const RiffChunk& c) const
{
    if (wave64)
        return (c.guid.empty() ? wave64Guid (c.id) : c.guid) + littleEndianBytes (24 + c.dataSize(), 8);
    if (c.id.size() != 4 || c.dataSize() > 0xffffffffu)
        return {};
    return c.id + littleEndianBytes (c.dataSize(), 4);
}

std::string RiffChunk::name() const
{
    if (!id.empty() || guid.size() != 16)
        return id;
    // As GUIDs are written: the first three fields are little-endian numbers.
    static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    std::string text = "{";
    for (int i = 0; i < 16; ++i)
    {
        static const char digits[] = "0123456789ABCDEF";
        const auto byte = (uint8_t) guid[(size_t) order[i]];
        text += digits[byte >> 4];
        text += digits[byte & 15];
        if (i == 3 || i == 5 || i == 7 || i == 9)
            text += '-';
    }
    return text + "}";
}

namespace
{
    /** Reads a file's chunk headers through one window: many small chunks cost one read. */
    class Window
    {
    public:
        explicit Window (const ChunkSource& s)
            : source (s)
        {
        }
        /** count (at most 64) bytes from at, or null past the end of the file. */
        const uint8_t* get (uint64_t at, size_t count)
        {
            if (at < start || at + count > start + filled)
            {
                start = at;
                filled = (size_t) std::min<uint64_t> (buffer.size(), at < source.size() ? source.size() - at : 0);
                if (filled < count || !source.read (start, buffer.data(), filled))
                {
                    filled = 0;
                    return nullptr;
                }
            }
            return buffer.data() + (at - start);
        }

    private:
        const ChunkSource& source;
        std::vector<uint8_t> buffer = std::vector<uint8_t> (1 << 16);
        uint64_t start = 0;
        size_t filled = 0;
    };

    /** Chunks that describe the audio itself, written anew with it, or only fill space. */
    bool ownChunk (const std::string& id)
    {
        // levl: Wave64's peak envelope, as PEAK is RIFF's.
        static const char* const own[] = {
            "fmt ", "fact", "data", "ds64", "PEAK", "levl", "JUNK", "junk", "PAD ", "FLLR"};
        return std::any_of (std::begin (own), std::end (own), [&id] (const char* o) { return id == o; });
    }

    // A file of more chunks than this is damaged or hostile: the walk stops, so its cost is
    // bounded whatever the file holds (4 million empty chunks take one 32 MB pass).
    constexpr uint64_t maxChunksWalked = 1u << 22;
} // namespace

bool placeholderDataSize (uint64_t size) { return size == 0xffffffffu || (size >= 0x7fff0000u && size <= 0x7ffff000u); }

namespace
{
    /** The walk has gone far enough: a bounded count, or the user asked to stop. */
    bool walkEnds (uint64_t walked, RiffLayout& layout)
    {
        if (walked == maxChunksWalked || (walked % 65536 == 65535 && stopAsked()))
        {
            layout.skipped = 1;
            return true;
        }
        return false;
    }

    RiffChunk chunkIn (const std::shared_ptr<const ChunkSource>& source, uint64_t offset, uint64_t size)
    {
        RiffChunk c;
        c.source = source;
        c.offset = offset;
        c.size = size;
        return c;
    }

    RiffLayout walkWave64 (const std::shared_ptr<const ChunkSource>& source, Window& window, bool stopAtData)
    {
        RiffLayout layout;
        layout.wave64 = true;
        bool afterData = false;
        uint64_t walked = 0;
        for (uint64_t at = 40; !walkEnds (walked, layout); ++walked)
        {
            const uint8_t* h = window.get (at, 24);
            if (h == nullptr)
                break;
            const std::string guid (reinterpret_cast<const char*> (h), 16);
            const uint64_t size = readLittleEndian (h + 16, 8), left = source->size() - at;
            // A size that does not cover its own header is damage: nothing after it is read.
            if (size < 24)
                break;
            const auto id = riffIdOf (guid);
            layout.sizeLibsndfileMisreads |= id != "data" && (size - 24 >= 0x80000000u || size > left);
            if (id == "fmt " && layout.formatAt == 0)
            {
                layout.formatAt = at + 24;
                layout.formatSize = size - 24;
            }
            if (id == "data" && !afterData)
            {
                layout.dataAt = at + 24;
                layout.dataSize = size - 24;
                afterData = true;
                if (stopAtData || size > left)
                    break;
            }
            else if (!ownChunk (id))
            {
                auto c = chunkIn (source, at + 24, size - 24);
                c.id = id;
                c.guid = guid;
                if (size > left)
                {
                    layout.cutOff = c.name(); // its bytes are not all there to carry
                    break;
                }
                c.beforeData = !afterData;
                layout.chunks.push_back (std::move (c));
            }
            if (size > left)
                break;
            at += (size + 7) & ~uint64_t (7);
        }
        return layout;
    }
} // namespace

namespace
{
    /** Whether a LIST's type or one of its sub-chunks (walked by their sizes, a bounded
        number of them) is named "data". */
    bool holdsDataChunk (Window& window, uint64_t listAt, uint64_t listSize)
    {
        const auto named = [&window] (uint64_t at)
        {
            const uint8_t* id = window.get (at, 4);
            return id != nullptr && std::memcmp (id, "data", 4) == 0;
        };
        if (listSize < 4)
            return false;
        if (named (listAt))
            return true;
        constexpr int maxSubChunks = 1 << 16;
        uint64_t at = listAt + 4;
        for (int n = 0; n < maxSubChunks && at + 8 <= listAt + listSize; ++n)
        {
            if (named (at))
                return true;
            const uint8_t* h = window.get (at, 8);
            if (h == nullptr)
                return false;
            const uint64_t size = readLittleEndian (h + 4, 4);
            at += 8 + size + (size & 1);
        }
        return false;
    }

    std::optional<RiffLayout> walkRiffLayout (const std::string& path, bool stopAtData)
    {
        auto source = std::make_shared<const ChunkSource> (path);
        Window window (*source);
        if (const uint8_t* head = window.get (0, 40); head != nullptr
                                                      && std::memcmp (head, wave64RiffGuid.data(), 16) == 0
                                                      && std::memcmp (head + 24, wave64WaveGuid.data(), 16) == 0)
            return walkWave64 (source, window, stopAtData);
        const uint8_t* head = window.get (0, 12);
        if (head == nullptr || std::memcmp (head + 8, "WAVE", 4) != 0)
            return std::nullopt;
        RiffLayout layout;
        layout.wide = std::memcmp (head, "RF64", 4) == 0 || std::memcmp (head, "BW64", 4) == 0;
        if (!layout.wide && std::memcmp (head, "RIFF", 4) != 0)
            return std::nullopt;
        uint64_t wideDataSize = 0, walked = 0;
        bool afterData = false;
        for (uint64_t at = 12; !walkEnds (walked, layout); ++walked)
        {
            const uint8_t* h = window.get (at, 8);
            if (h == nullptr)
                break;
            const std::string id (reinterpret_cast<const char*> (h), 4);
            uint64_t size = readLittleEndian (h + 4, 4);
            layout.sizeLibsndfileMisreads |= id != "data" && (size >= 0x80000000u || size > source->size() - at - 8);
            if (id == "ds64")
                if (const uint8_t* d = window.get (at + 16, 8))
                    wideDataSize = readLittleEndian (d, 8);
            if (id == "fmt " && layout.formatAt == 0)
            {
                layout.formatAt = at + 8;
                layout.formatSize = size;
            }
            if (id == "data" && !afterData)
            {
                // (A size of 0 is an empty data chunk here; a header mending reads it otherwise.)
                const bool placeholder = !layout.wide && placeholderDataSize (size);
                layout.dataAt = at + 8;
                layout.dataSize = layout.wide && size == 0xffffffff ? wideDataSize : size;
                afterData = true;
                // The audio runs on to the end of the file: nothing after it is a chunk.
                if (stopAtData || placeholder || layout.dataSize > source->size() - layout.dataAt)
                    break;
                size = layout.dataSize;
            }
            else if (!std::all_of (id.begin(), id.end(), [] (char c) { return c >= 0x20 && c <= 0x7e; }))
            {
                // Not a chunk: after the audio, bytes a writer left (as the header mending
                // takes them); before it, nothing to copy.
                if (afterData)
                    break;
            }
            else if (!ownChunk (id))
            {
                if (size > source->size() - at - 8)
                {
                    layout.cutOff = id; // its bytes are not all there to carry
                    break;
                }
                auto c = chunkIn (source, at + 8, size);
                c.id = id;
                c.beforeData = !afterData;
                layout.chunks.push_back (std::move (c));
                if (id == "LIST")
                    layout.listHoldsData |= holdsDataChunk (window, at + 8, size);
            }
            at += 8 + size + (size & 1);
        }
        return layout;
    }

    /** The same file, unchanged since it was last looked at. */
    struct FileIdentity
    {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{}, changed{};

        bool operator== (const FileIdentity& o) const
        {
            return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec
                   && modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec
                   && changed.tv_nsec == o.changed.tv_nsec;
        }
    };

    std::optional<FileIdentity> identityOf (const std::string& path)
    {
        struct stat st
        {
        };
        if (stat (path.c_str(), &st) != 0 || !S_ISREG (st.st_mode))
            return std::nullopt;
        return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    }
} // namespace

struct SharedLayoutWalks::Walks
{
    struct Walk
    {
        FileIdentity file;
        bool stopAtData = false;
        std::optional<RiffLayout> layout;
    };
    std::vector<Walk> done;
};

thread_local SharedLayoutWalks::Walks* SharedLayoutWalks::current = nullptr;

SharedLayoutWalks::SharedLayoutWalks()
{
    if (current == nullptr)
    {
        walks = std::make_unique<Walks>();
        current = walks.get();
    }
}

SharedLayoutWalks::~SharedLayoutWalks()
{
    if (walks != nullptr)
        current = nullptr;
}

std::optional<RiffLayout> readRiffLayout (const std::string& path, bool stopAtData)
{
    auto* walks = SharedLayoutWalks::current;
    const auto file = walks != nullptr ? identityOf (path) : std::nullopt;
    if (!file)
        return walkRiffLayout (path, stopAtData);
    for (const auto& w : walks->done)
        if (w.file == *file && w.stopAtData == stopAtData)
            return w.layout;
    auto layout = walkRiffLayout (path, stopAtData);
    // Kept under the identity seen before the walk: a file changed during it is walked again.
    // A hostile file's long list of chunks is not kept, nor a walk the user stopped.
    constexpr size_t maxChunksKept = 4096;
    if (!layout || (layout->chunks.size() <= maxChunksKept && layout->skipped == 0))
        walks->done.push_back ({*file, stopAtData, layout});
    return layout;
}

namespace
{
    std::string bareWave64Header (const ChunkSource& source, const RiffLayout& layout)
    {
        std::string format (layout.formatSize, '\0');
        if (!source.read (layout.formatAt, format.data(), format.size()))
            return {};
        format.resize ((format.size() + 7) & ~size_t (7), '\0');
        std::string header = wave64Guid ("fmt ") + littleEndianBytes (24 + layout.formatSize, 8) + format
                             + wave64Guid ("data") + littleEndianBytes (24 + layout.dataSize, 8);
        return wave64RiffGuid + littleEndianBytes (40 + header.size() + layout.dataSize, 8) + wave64WaveGuid + header;
    }
} // namespace

std::string bareRiffHeader (const std::string& path, const RiffLayout& layout)
{
    ChunkSource source (path);
    if (layout.wave64)
        return layout.formatAt == 0 || layout.dataAt == 0 || layout.formatSize > 4096
                   ? std::string()
                   : bareWave64Header (source, layout);
    std::string header (12, '\0');
    // A format chunk is tens of bytes: one claiming more is damaged (and not read into memory).
    if (layout.formatAt == 0 || layout.dataAt == 0 || layout.formatSize > 4096 || !source.read (0, header.data(), 12))
        return {};
    std::string chunk (8 + layout.formatSize, '\0');
    if (!source.read (layout.formatAt - 8, chunk.data(), chunk.size()))
        return {};
    if (layout.wide)
    {
        std::string ds64 (36, '\0');
        if (!source.read (12, ds64.data(), ds64.size()) || ds64.compare (0, 4, "ds64") != 0)
            return {};
        header += ds64;
    }
    header += chunk;
    if (layout.formatSize & 1)
        header.push_back ('\0');
    std::string data (8, '\0');
    source.read (layout.dataAt - 8, data.data(), 8);
    header += data;
    if (!layout.wide)
        putLittleEndian (header.data() + 4, std::min<uint64_t> (0xffffffff, header.size() - 8 + layout.dataSize), 4);
    return header;
}

// -------------------------------------------------------------------------------------

namespace
{
    std::string failure (const char* what) { return std::string (what) + ": " + std::strerror (errno); }

    bool writeAll (int fd, const void* from, size_t count, uint64_t at)
    {
        const auto* p = static_cast<const char*> (from);
        for (size_t done = 0; done < count;)
        {
            const auto n = pwrite (fd, p + done, count - done, (off_t) (at + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += (size_t) n;
        }
        return true;
    }

    constexpr size_t copyBlock = 1 << 20;

    /** A cue chunk's point count, from its first four bytes. */
    uint64_t cuePoints (const RiffChunk& c)
    {
        uint8_t count[4] = {};
        if (c.source != nullptr)
            c.source->read (c.offset, count, c.size >= 4 ? 4 : 0);
        else
            std::memcpy (count, c.data.data(), std::min<size_t> (4, c.data.size()));
        return readLittleEndian (count, 4);
    }

    /** A LIST's data is its type and sub-chunks that fill it exactly. */
    bool wellFormedList (const RiffChunk& c)
    {
        const auto data = c.load();
        uint64_t at = 4;
        while (at + 8 <= data.size())
        {
            const auto size = readLittleEndian (data.data() + at + 4, 4);
            at += 8 + size + (size & 1);
        }
        return data.size() >= 4 && at == data.size();
    }

    /** libsndfile 1.2 parses a WAV's chunks before the audio through a header buffer that
        stops at 100 kB, and loses its way in a few it cannot take: a LIST of about 62 kB or
        some 2,700 labels, of odd length, or whose sub-chunks do not fill it, makes it refuse
        the file or take bytes inside it for the audio; a cue chunk that counts more points
        than it holds makes it read on into the next chunks (all measured). After the audio
        it opens the file whatever these hold. In a Wave64 file it reads whatever follows the
        data chunk as more audio, and skips any chunk before it (measured too). */
    bool goesBeforeData (const RiffChunk& c, const ChunkFraming& framing)
    {
        if (framing.wave64)
            return true;
        if (!c.beforeData)
            return false;
        if (c.id == "LIST")
            return c.dataSize() <= (32u << 10) && c.dataSize() % 2 == 0 && wellFormedList (c);
        if (c.id == "cue ")
            return c.dataSize() >= 4 && cuePoints (c) <= (c.dataSize() - 4) / 24;
        return true;
    }

    /** Writes one chunk (header, data, padding) at `at`; copies from its source a block at
        a time. */
    std::string writeChunk (int fd, const RiffChunk& c, uint64_t at, const ChunkFraming& framing)
    {
        const auto header = framing.header (c);
        if (header.empty())
            return c.id.size() != 4 ? "a " + c.name() + " chunk has no place in a RIFF file"
                                    : c.id + " chunk over 4 GB";
        if (!writeAll (fd, header.data(), header.size(), at))
            return failure ("write");
        at += header.size();
        if (c.source == nullptr)
        {
            if (!writeAll (fd, c.data.data(), c.data.size(), at))
                return failure ("write");
        }
        else
        {
            std::vector<char> block (std::min<uint64_t> (copyBlock, c.size));
            for (uint64_t done = 0; done < c.size;)
            {
                const auto n = (size_t) std::min<uint64_t> (block.size(), c.size - done);
                if (!c.source->read (c.offset + done, block.data(), n))
                    return "the input's " + c.name() + " chunk cannot be read";
                if (!writeAll (fd, block.data(), n, at + done))
                    return failure ("write");
                done += n;
            }
        }
        // The zeros the chunk counts, then its padding.
        const uint64_t written = c.dataSize() - c.zerosAdded;
        const std::string padding (framing.placed (c.dataSize()) - header.size() - written, '\0');
        if (!writeAll (fd, padding.data(), padding.size(), at + written))
            return failure ("write");
        return {};
    }

    /** Moves bytes [from, end) of the file by `by` towards its end, last block first. */
    bool moveTail (int fd, uint64_t from, uint64_t end, uint64_t by)
    {
        std::vector<char> block (copyBlock);
        for (uint64_t stop = end; stop > from;)
        {
            const auto n = (size_t) std::min<uint64_t> (block.size(), stop - from);
            stop -= n;
            if (!readAll (fd, block.data(), n, stop) || !writeAll (fd, block.data(), n, stop + by))
                return false;
        }
        return true;
    }

    struct OutputLayout
    {
        bool wide = false;
        ChunkFraming framing;
        uint64_t ds64At = 0, dataHeaderAt = 0, end = 0;
    };

    /** Where libsndfile put the data chunk (and ds64) in the file it wrote. */
    std::optional<OutputLayout> outputLayout (int fd)
    {
        struct stat st
        {
        };
        uint8_t head[40];
        if (fstat (fd, &st) != 0 || !readAll (fd, head, std::min<uint64_t> (40, (uint64_t) st.st_size), 0))
            return std::nullopt;
        OutputLayout o;
        o.end = (uint64_t) st.st_size;
        o.framing.wave64 = o.end >= 40 && std::memcmp (head, wave64RiffGuid.data(), 16) == 0;
        if (!o.framing.wave64 && (o.end < 12 || std::memcmp (head + 8, "WAVE", 4) != 0))
            return std::nullopt;
        o.wide = std::memcmp (head, "RF64", 4) == 0;
        const auto headerBytes = o.framing.headerBytes();
        for (uint64_t at = o.framing.wave64 ? 40 : 12; at + headerBytes <= o.end;)
        {
            uint8_t h[24];
            if (!readAll (fd, h, headerBytes, at))
                return std::nullopt;
            const std::string id = o.framing.wave64 ? riffIdOf (std::string (reinterpret_cast<char*> (h), 16))
                                                    : std::string (reinterpret_cast<char*> (h), 4);
            if (id == "ds64")
                o.ds64At = at;
            if (id == "data")
            {
                o.dataHeaderAt = at;
                return o;
            }
            const auto size = o.framing.wave64 ? readLittleEndian (h + 16, 8) : readLittleEndian (h + 4, 4);
            if (o.framing.wave64 && size < 24)
                return std::nullopt;
            at += o.framing.wave64 ? o.framing.placed (size - 24) : o.framing.placed (size);
        }
        return std::nullopt;
    }

    /** The file's size where its format keeps it: the RIFF header, RF64's ds64 or the Wave64
        header (which counts the whole file). */
    std::string setFileSize (int fd, const OutputLayout& layout, uint64_t end)
    {
        if (layout.framing.wave64)
            return writeAll (fd, littleEndianBytes (end, 8).data(), 8, 16) ? std::string() : failure ("write");
        if (!layout.wide && end - 8 > 0xffffffffu)
            return "the metadata takes a WAV file past 4 GB (write .rf64)";
        const auto size = littleEndianBytes (end - 8, layout.wide ? 8 : 4);
        return writeAll (fd, size.data(), size.size(), layout.wide ? layout.ds64At + 8 : 4) ? std::string()
                                                                                            : failure ("write");
    }

    /** The chunks a Wave64 file libsndfile has written can hold before its audio. */
    std::vector<RiffChunk> readableInWave64 (int fd,
                                             const OutputLayout& layout,
                                             const std::vector<RiffChunk>& chunks,
                                             std::vector<std::string>& leftOut,
                                             std::vector<std::string>& zerosAdded)
    {
        Wave64Frame frame;
        frame.head.resize (layout.dataHeaderAt);
        frame.dataHeader.resize (24);
        if (!readAll (fd, frame.head.data(), frame.head.size(), 0)
            || !readAll (fd, frame.dataHeader.data(), 24, layout.dataHeaderAt))
            return chunks; // (the placement's own reads fail alike, and say so)
        frame.dataBytes = layout.end - layout.dataHeaderAt - 24;
        return chunksWave64Readers (frame, chunks, leftOut, zerosAdded);
    }

    /** The frames libsndfile reads from a WAV or RF64 file libsndfile has written with
        `chunks` placed as placeRiffChunks places them (their real bytes: libsndfile parses
        some, a LIST's sub-chunks among them), or -1 when it does not open it. */
    int64_t framesWithChunks (const std::string& head,
                              const std::string& dataHeader,
                              const OutputLayout& layout,
                              const std::vector<RiffChunk>& chunks)
    {
        const auto& framing = layout.framing;
        std::vector<std::pair<uint64_t, const RiffChunk*>> before, after;
        uint64_t at = head.size();
        for (const auto& c : chunks)
            if (goesBeforeData (c, framing))
            {
                before.emplace_back (at, &c);
                at += framing.placed (c.dataSize());
            }
        const uint64_t dataHeaderAt = at;
        at += layout.end - layout.dataHeaderAt; // the data chunk, as libsndfile wrote it
        at += at & 1;
        for (const auto& c : chunks)
            if (!goesBeforeData (c, framing))
            {
                after.emplace_back (at, &c);
                at += framing.placed (c.dataSize());
            }

        PlannedFile plan;
        auto first = head;
        if (layout.wide)
            first.replace (layout.ds64At + 8, 8, littleEndianBytes (at - 8, 8));
        else
            first.replace (4, 4, littleEndianBytes (std::min<uint64_t> (0xffffffffu, at - 8), 4));
        plan.add (0, std::move (first));
        const auto addChunks = [&] (const std::vector<std::pair<uint64_t, const RiffChunk*>>& placed)
        {
            for (const auto& [where, c] : placed)
            {
                plan.add (where, framing.header (*c));
                plan.add (where + framing.headerBytes(), *c);
            }
        };
        addChunks (before);
        plan.add (dataHeaderAt, dataHeader);
        addChunks (after);
        plan.setLength (at);
        return plan.frames();
    }

    // Past this many chunks, one at a time, the rest are left out unchecked: each check reads
    // the plan through, so a plan that fails whole is mended in bounded work.
    constexpr size_t maxWavChunksChecked = 512;

    /** The chunks a WAV or RF64 file libsndfile has written can hold, in their places,
        with libsndfile still reading its audio whole: almost always all of them. A chunk
        that makes it lose the audio (a LIST whose sub-chunks hold a "data" chunk, which it
        takes for the audio's) is named in leftOut. */
    std::vector<RiffChunk> readableInWav (int fd,
                                          const OutputLayout& layout,
                                          const std::vector<RiffChunk>& chunks,
                                          std::vector<std::string>& leftOut)
    {
        std::string head (layout.dataHeaderAt, '\0'), dataHeader (8, '\0');
        if (chunks.empty() || !readAll (fd, head.data(), head.size(), 0)
            || !readAll (fd, dataHeader.data(), dataHeader.size(), layout.dataHeaderAt))
            return chunks; // (the placement's own reads fail alike, and say so)
        const auto audio = framesWithChunks (head, dataHeader, layout, {});
        if (framesWithChunks (head, dataHeader, layout, chunks) == audio)
            return chunks;
        std::vector<RiffChunk> kept;
        for (size_t i = 0; i < chunks.size(); ++i)
        {
            if (i == maxWavChunksChecked)
            {
                leftOut.push_back (std::to_string (chunks.size() - i) + " chunks more");
                break;
            }
            kept.push_back (chunks[i]);
            if (framesWithChunks (head, dataHeader, layout, kept) != audio)
            {
                kept.pop_back();
                leftOut.push_back (chunks[i].name() + " chunk of " + std::to_string (chunks[i].dataSize())
                                   + " bytes (libsndfile would not read the audio whole with it)");
            }
        }
        return kept;
    }
} // namespace

std::string placeRiffChunks (int fd,
                             const std::vector<RiffChunk>& all,
                             std::vector<std::string>& leftOut,
                             std::vector<std::string>& zerosAdded)
{
    const auto layout = outputLayout (fd);
    if (!layout || (layout->wide && layout->ds64At == 0))
        return "the written file has no data chunk";
    const auto& framing = layout->framing;
    const auto chunks = framing.wave64 ? readableInWave64 (fd, *layout, all, leftOut, zerosAdded)
                                       : readableInWav (fd, *layout, all, leftOut);
    uint64_t before = 0;
    for (const auto& c : chunks)
        before += goesBeforeData (c, framing) ? framing.placed (c.dataSize()) : 0;
    if (before > 0 && !moveTail (fd, layout->dataHeaderAt, layout->end, before))
        return failure ("moving the audio");
    uint64_t at = layout->dataHeaderAt;
    for (const auto& c : chunks)
        if (goesBeforeData (c, framing))
        {
            if (auto error = writeChunk (fd, c, at, framing); !error.empty())
                return error;
            at += framing.placed (c.dataSize());
        }
    at = layout->end + before;
    if ((at & 1) != 0 && !framing.wave64)
    {
        const char pad = 0;
        if (!writeAll (fd, &pad, 1, at++))
            return failure ("write");
    }
    for (const auto& c : chunks)
        if (!goesBeforeData (c, framing))
        {
            if (auto error = writeChunk (fd, c, at, framing); !error.empty())
                return error;
            at += framing.placed (c.dataSize());
        }
    return setFileSize (fd, *layout, at);
}
} // namespace velmo_render
