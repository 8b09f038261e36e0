#include "RiffChunks.h"

#include "AudioFile.h"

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
        return data;
    std::string s (size, '\0');
    return source->read (offset, s.data(), s.size()) ? s : std::string();
}

namespace
{
    uint64_t littleEndian (const uint8_t* b, int count)
    {
        uint64_t v = 0;
        for (int i = 0; i < count; ++i)
            v |= (uint64_t) b[i] << (8 * i);
        return v;
    }

    void putLittleEndian (uint8_t* b, uint64_t v, int count)
    {
        for (int i = 0; i < count; ++i)
            b[i] = (uint8_t) ((v >> (8 * i)) & 0xff);
    }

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
    bool ownChunk (const char* id)
    {
        static const char* const own[] = {"fmt ", "fact", "data", "ds64", "PEAK", "JUNK", "junk", "PAD ", "FLLR"};
        return std::any_of (
            std::begin (own), std::end (own), [id] (const char* o) { return std::memcmp (id, o, 4) == 0; });
    }

    // A file of more chunks than this is damaged or hostile: the walk stops, so its cost is
    // bounded whatever the file holds (4 million empty chunks take one 32 MB pass).
    constexpr uint64_t maxChunksWalked = 1u << 22;
} // namespace

bool placeholderDataSize (uint64_t size) { return size == 0xffffffffu || (size >= 0x7fff0000u && size <= 0x7ffff000u); }

std::optional<RiffLayout> readRiffLayout (const std::string& path, bool stopAtData)
{
    auto source = std::make_shared<const ChunkSource> (path);
    Window window (*source);
    const uint8_t* head = window.get (0, 12);
    if (head == nullptr || std::memcmp (head + 8, "WAVE", 4) != 0)
        return std::nullopt;
    RiffLayout layout;
    layout.wide = std::memcmp (head, "RF64", 4) == 0 || std::memcmp (head, "BW64", 4) == 0;
    if (!layout.wide && std::memcmp (head, "RIFF", 4) != 0)
        return std::nullopt;
    uint64_t wideDataSize = 0, walked = 0;
    bool afterData = false;
    for (uint64_t at = 12;; ++walked)
    {
        const uint8_t* h = window.get (at, 8);
        if (h == nullptr)
            break;
        if (walked == maxChunksWalked || (walked % 65536 == 65535 && stopAsked()))
        {
            layout.skipped = 1;
            break;
        }
        char id[4];
        std::memcpy (id, h, 4);
        uint64_t size = littleEndian (h + 4, 4);
        if (std::memcmp (id, "ds64", 4) == 0)
            if (const uint8_t* d = window.get (at + 16, 8))
                wideDataSize = littleEndian (d, 8);
        if (std::memcmp (id, "fmt ", 4) == 0 && layout.formatAt == 0)
        {
            layout.formatAt = at + 8;
            layout.formatSize = size;
        }
        if (std::memcmp (id, "data", 4) == 0 && !afterData)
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
        else if (!std::all_of (id, id + 4, [] (char c) { return c >= 0x20 && c <= 0x7e; }))
        {
            // Not a chunk: after the audio, bytes a writer left (as the header mending
            // takes them); before it, nothing to copy.
            if (afterData)
                break;
        }
        else if (!ownChunk (id))
        {
            if (size > source->size() - at - 8)
                break; // cut off: its bytes are not all there to carry
            RiffChunk c;
            c.id.assign (id, 4);
            c.beforeData = !afterData;
            c.source = source;
            c.offset = at + 8;
            c.size = size;
            layout.chunks.push_back (std::move (c));
        }
        at += 8 + size + (size & 1);
    }
    return layout;
}

std::string bareRiffHeader (const std::string& path, const RiffLayout& layout)
{
    ChunkSource source (path);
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
        putLittleEndian (reinterpret_cast<uint8_t*> (header.data() + 4),
                         std::min<uint64_t> (0xffffffff, header.size() - 8 + layout.dataSize),
                         4);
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

    uint64_t placedSize (const RiffChunk& c) { return 8 + c.dataSize() + (c.dataSize() & 1); }

    /** A cue chunk's point count, from its first four bytes. */
    uint64_t cuePoints (const RiffChunk& c)
    {
        uint8_t count[4] = {};
        if (c.source != nullptr)
            c.source->read (c.offset, count, c.size >= 4 ? 4 : 0);
        else
            std::memcpy (count, c.data.data(), std::min<size_t> (4, c.data.size()));
        return littleEndian (count, 4);
    }

    /** A LIST's data is its type and sub-chunks that fill it exactly. */
    bool wellFormedList (const RiffChunk& c)
    {
        const auto data = c.load();
        uint64_t at = 4;
        while (at + 8 <= data.size())
        {
            const auto size = littleEndian (reinterpret_cast<const uint8_t*> (data.data()) + at + 4, 4);
            at += 8 + size + (size & 1);
        }
        return data.size() >= 4 && at == data.size();
    }

    /** libsndfile 1.2 parses the chunks before the audio through a header buffer that stops
        at 100 kB, and loses its way in a few it cannot take: a LIST of about 62 kB or some
        2,700 labels, of odd length, or whose sub-chunks do not fill it, makes it refuse the
        file or take bytes inside it for the audio; a cue chunk that counts more points than
        it holds makes it read on into the next chunks (all measured). After the audio it
        opens the file whatever these hold. */
    bool goesBeforeData (const RiffChunk& c)
    {
        if (!c.beforeData)
            return false;
        if (c.id == "LIST")
            return c.dataSize() <= (32u << 10) && c.dataSize() % 2 == 0 && wellFormedList (c);
        if (c.id == "cue ")
            return c.dataSize() >= 4 && cuePoints (c) <= (c.dataSize() - 4) / 24;
        return true;
    }

    /** Writes one chunk (header, data, pad byte) at `at`; copies from its source a block at
        a time. */
    std::string writeChunk (int fd, const RiffChunk& c, uint64_t at)
    {
        if (c.dataSize() > 0xffffffffu)
            return c.id + " chunk over 4 GB";
        uint8_t header[8];
        std::memcpy (header, c.id.data(), 4);
        putLittleEndian (header + 4, c.dataSize(), 4);
        if (!writeAll (fd, header, 8, at))
            return failure ("write");
        at += 8;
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
                    return "the input's " + c.id + " chunk cannot be read";
                if (!writeAll (fd, block.data(), n, at + done))
                    return failure ("write");
                done += n;
            }
        }
        const char pad = 0;
        if ((c.dataSize() & 1) != 0 && !writeAll (fd, &pad, 1, at + c.dataSize()))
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
        uint64_t ds64At = 0, dataHeaderAt = 0, end = 0;
    };

    /** Where libsndfile put the data chunk (and ds64) in the file it wrote. */
    std::optional<OutputLayout> outputLayout (int fd)
    {
        struct stat st
        {
        };
        uint8_t head[12];
        if (fstat (fd, &st) != 0 || !readAll (fd, head, 12, 0) || std::memcmp (head + 8, "WAVE", 4) != 0)
            return std::nullopt;
        OutputLayout o;
        o.end = (uint64_t) st.st_size;
        o.wide = std::memcmp (head, "RF64", 4) == 0;
        for (uint64_t at = 12; at + 8 <= o.end;)
        {
            uint8_t h[8];
            if (!readAll (fd, h, 8, at))
                return std::nullopt;
            if (std::memcmp (h, "ds64", 4) == 0)
                o.ds64At = at;
            if (std::memcmp (h, "data", 4) == 0)
            {
                o.dataHeaderAt = at;
                return o;
            }
            const auto size = littleEndian (h + 4, 4);
            at += 8 + size + (size & 1);
        }
        return std::nullopt;
    }
} // namespace

std::string placeRiffChunks (int fd, const std::vector<RiffChunk>& chunks)
{
    const auto layout = outputLayout (fd);
    if (!layout || (layout->wide && layout->ds64At == 0))
        return "the written file has no data chunk";
    uint64_t before = 0;
    for (const auto& c : chunks)
        before += goesBeforeData (c) ? placedSize (c) : 0;
    if (before > 0 && !moveTail (fd, layout->dataHeaderAt, layout->end, before))
        return failure ("moving the audio");
    uint64_t at = layout->dataHeaderAt;
    for (const auto& c : chunks)
        if (goesBeforeData (c))
        {
            if (auto error = writeChunk (fd, c, at); !error.empty())
                return error;
            at += placedSize (c);
        }
    at = layout->end + before;
    if ((at & 1) != 0)
    {
        const char pad = 0;
        if (!writeAll (fd, &pad, 1, at++))
            return failure ("write");
    }
    for (const auto& c : chunks)
        if (!goesBeforeData (c))
        {
            if (auto error = writeChunk (fd, c, at); !error.empty())
                return error;
            at += placedSize (c);
        }
    // The file's size: the RIFF header's, or for RF64 the one in ds64.
    uint8_t size[8];
    putLittleEndian (size, at - 8, 8);
    if (!layout->wide && at - 8 > 0xffffffffu)
        return "the metadata takes a WAV file past 4 GB (write .rf64)";
    if (!writeAll (fd, size, layout->wide ? 8 : 4, layout->wide ? layout->ds64At + 8 : 4))
        return failure ("write");
    return {};
}
} // namespace velmo_render
