#include "HeaderRepair.h"

#include "AudioFile.h"
#include "LittleEndian.h"
#include "RiffChunks.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace velmo_render
{
namespace
{
    /** Reads pieces of a file by position; a piece past the end reads as nothing. */
    class FileBytes
    {
    public:
        explicit FileBytes (const std::string& path)
            : fd (open (path.c_str(), O_RDONLY | O_CLOEXEC))
        {
            struct stat st
            {
            };
            if (fd >= 0 && fstat (fd, &st) == 0)
                size = (uint64_t) st.st_size;
        }
        ~FileBytes()
        {
            if (fd >= 0)
                close (fd);
        }
        FileBytes (const FileBytes&) = delete;
        FileBytes& operator= (const FileBytes&) = delete;

        bool get (uint64_t at, void* into, size_t count) const
        {
            if (fd < 0 || at > size || count > size - at)
                return false;
            // Chunk headers come through one window: many small chunks cost one read.
            if (count <= 64)
            {
                if (at < windowAt || at + count > windowAt + windowFilled)
                {
                    windowFilled = (size_t) std::min<uint64_t> (window.size(), size - at);
                    windowAt = at;
                    if (!readDirect (at, window.data(), windowFilled))
                    {
                        windowFilled = 0;
                        return false;
                    }
                }
                std::memcpy (into, window.data() + (at - windowAt), count);
                return true;
            }
            return readDirect (at, into, count);
        }
        bool readDirect (uint64_t at, void* into, size_t count) const
        {
            auto* p = static_cast<char*> (into);
            for (size_t done = 0; done < count;)
            {
                const auto n = pread (fd, p + done, count - done, (off_t) (at + done));
                if (n <= 0)
                    return false;
                done += (size_t) n;
            }
            return true;
        }
        std::string text (uint64_t at, size_t count) const
        {
            std::string s (count, '\0');
            return get (at, s.data(), count) ? s : std::string();
        }
        uint64_t littleEndian (uint64_t at, int count) const
        {
            uint8_t b[8] = {};
            return get (at, b, (size_t) count) ? readLittleEndian (b, count) : 0;
        }

        int fd;
        uint64_t size = 0;

    private:
        mutable std::vector<char> window = std::vector<char> (1 << 16);
        mutable uint64_t windowAt = 0;
        mutable size_t windowFilled = 0;
    };

    std::string lengths (uint64_t declared, uint64_t actual, double rate)
    {
        char text[160];
        std::snprintf (
            text,
            sizeof text,
            "its header says %.2f s (%llu samples), the file holds %.2f s (%llu samples): read to the end of its audio",
            (double) declared / rate,
            (unsigned long long) declared,
            (double) actual / rate,
            (unsigned long long) actual);
        return text;
    }

    // ---------------------------------------------------------------------------------
    // WAV (RIFF). Chunks are a four-character ID, a 32-bit little-endian size and the data,
    // padded to an even length.

    bool chunkIdAt (const FileBytes& b, uint64_t at)
    {
        const auto id = b.text (at, 4);
        return id.size() == 4 && std::all_of (id.begin(), id.end(), [] (char c) { return c >= 0x20 && c <= 0x7e; });
    }

    /** A chunk ID as writers name chunks (letters, digits, space, underscore): the file's own
        data cannot be told from chunks by printable bytes alone. */
    bool namedLikeAChunk (const FileBytes& b, uint64_t at)
    {
        const auto id = b.text (at, 4);
        return id.size() == 4
               && std::all_of (id.begin(),
                               id.end(),
                               [] (char c) { return std::isalnum ((unsigned char) c) || c == ' ' || c == '_'; });
    }

    /** Whatever follows the declared audio is well-formed chunks up to the end of the file,
        the last of which may be cut off with it (a recorder stopped while writing its
        metadata): not more audio. */
    bool onlyChunksFrom (const FileBytes& b, uint64_t at)
    {
        while (at + 8 <= b.size)
        {
            if (!chunkIdAt (b, at))
                return false;
            const uint64_t size = b.littleEndian (at + 4, 4);
            const uint64_t next = at + 8 + size + (size & 1);
            if (next > b.size + 1) // the last pad byte may be missing
                return namedLikeAChunk (b, at);
            at = next;
        }
        return at >= b.size;
    }

    /** Starts like a chunk header that fits in the file. */
    bool looksLikeAChunk (const FileBytes& b, uint64_t at)
    {
        return namedLikeAChunk (b, at) && b.littleEndian (at + 4, 4) + 8 <= b.size - at;
    }

    bool allZero (const FileBytes& b, uint64_t from, uint64_t to)
    {
        std::vector<char> bytes ((size_t) (to - from));
        return b.get (from, bytes.data(), bytes.size())
               && std::all_of (bytes.begin(), bytes.end(), [] (char c) { return c == 0; });
    }

    std::optional<RepairedFile> repairedRiff (const FileBytes& b, const std::string& path, const std::string& shownName)
    {
        const auto layout = readRiffLayout (path, true);
        if (!layout || layout->formatAt == 0 || layout->dataAt == 0)
            return std::nullopt;
        const uint64_t rate = b.littleEndian (layout->formatAt + 4, 4);
        const uint64_t blockAlign = b.littleEndian (layout->formatAt + 12, 2);
        const uint64_t dataStart = layout->dataAt, dataAt = dataStart - 8, declared = layout->dataSize;
        // 0xffffffff is a streaming writer's "up to the end", which libsndfile reads so.
        if (blockAlign == 0 || rate == 0 || declared == 0xffffffff)
            return std::nullopt;
        const uint64_t present = b.size - dataStart;
        // sox's placeholder (just under 2 GiB) says as little as 0 does: read to the end.
        if (!placeholderDataSize (declared))
        {
            if (declared >= present)
                return std::nullopt;
            const uint64_t after = dataStart + declared + (declared & 1);
            if (onlyChunksFrom (b, after))
                return std::nullopt;
            if (b.size - after < 8192 && allZero (b, after, b.size))
                return std::nullopt; // padding a writer left, not audio
            if (b.size - after == 128 && b.text (after, 3) == "TAG")
                return std::nullopt; // an ID3v1 tag some taggers append to any file
            if (looksLikeAChunk (b, dataStart + declared) || looksLikeAChunk (b, after))
                fail ("cannot read " + shownName + ": its header says the audio is " + std::to_string (declared)
                      + " bytes long, and what follows is neither audio nor well-formed chunks");
        }

        RepairedFile fixed;
        const uint64_t audio = present - present % blockAlign;
        fixed.to = dataStart + audio;
        fixed.note = lengths (declared / blockAlign, audio / blockAlign, (double) rate);
        if (dataStart - 8 + audio <= 0xffffffff)
        {
            // The file as it is, with its RIFF and data sizes corrected.
            fixed.patches = {{4, littleEndianBytes (dataStart - 8 + audio, 4)},
                             {dataAt + 4, littleEndianBytes (audio, 4)}};
            return fixed;
        }
        // Over 4 GiB: the same chunks as RF64 (EBU Tech 3306), whose ds64 chunk holds the
        // 64-bit sizes; the chunks before the audio follow it from the file.
        std::string& h = fixed.prefix;
        h = "RF64";
        appendLittleEndian (h, 0xffffffff, 4);
        h += "WAVEds64";
        appendLittleEndian (h, 28, 4);
        const uint64_t headerSize = 12 + 8 + 28 + (dataAt - 12) + 8;
        appendLittleEndian (h, headerSize - 8 + audio, 8);
        appendLittleEndian (h, audio, 8);
        appendLittleEndian (h, audio / blockAlign, 8);
        appendLittleEndian (h, 0, 4);
        fixed.from = 12;
        fixed.patches = {{h.size() + (dataAt + 4 - 12), littleEndianBytes (0xffffffff, 4)}};
        return fixed;
    }

    // ---------------------------------------------------------------------------------
    // FLAC. The total in STREAMINFO is checked against the last frame's header, which
    // carries the number of its first sample and its length (the FLAC format,
    // https://xiph.org/flac/format.html, and RFC 9639).

    uint8_t crc8 (const uint8_t* data, size_t size)
    {
        uint8_t crc = 0;
        for (size_t i = 0; i < size; ++i)
        {
            crc ^= data[i];
            for (int k = 0; k < 8; ++k)
                crc = (uint8_t) ((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
        }
        return crc;
    }

    uint16_t crc16 (const uint8_t* data, size_t size)
    {
        static const auto table = []
        {
            std::array<uint16_t, 256> t{};
            for (uint32_t i = 0; i < 256; ++i)
            {
                uint32_t r = i << 8;
                for (int k = 0; k < 8; ++k)
                    r = (r & 0x8000) != 0 ? (r << 1) ^ 0x8005 : r << 1;
                t[i] = (uint16_t) r;
            }
            return t;
        }();
        uint16_t crc = 0;
        for (size_t i = 0; i < size; ++i)
            crc = (uint16_t) ((crc << 8) ^ table[((crc >> 8) ^ data[i]) & 0xff]);
        return crc;
    }

    struct FrameHeader
    {
        uint64_t firstSample = 0;
        uint64_t length = 0;
    };

    /** The frame header at p, if one is there with a good checksum. */
    std::optional<FrameHeader> frameHeaderAt (const uint8_t* p, size_t available, uint64_t fixedBlockSize)
    {
        if (available < 6 || p[0] != 0xff || (p[1] & 0xfe) != 0xf8)
            return std::nullopt;
        const bool variable = (p[1] & 1) != 0;
        const int blockCode = p[2] >> 4, rateCode = p[2] & 15, channelCode = p[3] >> 4;
        if (blockCode == 0 || rateCode == 15 || channelCode > 10 || ((p[3] >> 1) & 7) == 3 || (p[3] & 1) != 0)
            return std::nullopt;
        // The frame or sample number, UTF-8 coded up to 36 bits.
        size_t at = 4;
        int extra = 0;
        uint64_t number = p[at];
        if (number >= 0xfe)
            return std::nullopt;
        for (uint8_t mask = 0x80; (number & mask) != 0 && mask > 1; mask >>= 1)
            ++extra;
        if (extra == 1)
            return std::nullopt;
        number &= extra == 0 ? 0x7f : (0x7fu >> extra);
        extra = std::max (0, extra - 1);
        if (at + 1 + (size_t) extra > available)
            return std::nullopt;
        for (int k = 0; k < extra; ++k)
        {
            const uint8_t c = p[at + 1 + (size_t) k];
            if ((c & 0xc0) != 0x80)
                return std::nullopt;
            number = number << 6 | (c & 0x3f);
        }
        at += 1 + (size_t) extra;
        uint64_t length = 0;
        if (blockCode == 1)
            length = 192;
        else if (blockCode <= 5)
            length = 576u << (blockCode - 2);
        else if (blockCode >= 8)
            length = 256u << (blockCode - 8);
        const size_t tail = (blockCode == 6   ? 1u
                             : blockCode == 7 ? 2u
                                              : 0u)
                            + (rateCode == 12                     ? 1u
                               : rateCode == 13 || rateCode == 14 ? 2u
                                                                  : 0u);
        if (at + tail + 1 > available)
            return std::nullopt;
        if (blockCode == 6)
            length = (uint64_t) p[at] + 1;
        if (blockCode == 7)
            length = ((uint64_t) p[at] << 8 | p[at + 1]) + 1;
        at += tail;
        if (crc8 (p, at) != p[at])
            return std::nullopt;
        return FrameHeader{variable ? number : number * fixedBlockSize, length};
    }

    std::optional<RepairedFile> repairedFlac (const FileBytes& b)
    {
        uint8_t info[42];
        if (!b.get (0, info, sizeof info) || (info[4] & 0x7f) != 0)
            return std::nullopt; // no STREAMINFO first: not a FLAC file libsndfile reads
        const uint64_t maxBlock = (uint64_t) info[10] << 8 | info[11];
        const uint64_t rate = (uint64_t) info[18] << 12 | (uint64_t) info[19] << 4 | info[20] >> 4;
        const uint64_t declared = (uint64_t) (info[21] & 15) << 32 | (uint64_t) info[22] << 24
                                  | (uint64_t) info[23] << 16 | (uint64_t) info[24] << 8 | info[25];
        uint64_t audioStart = 4;
        for (bool last = false; !last;)
        {
            uint8_t head[4];
            if (!b.get (audioStart, head, 4))
                return std::nullopt;
            last = (head[0] & 0x80) != 0;
            audioStart += 4 + ((uint64_t) head[1] << 16 | (uint64_t) head[2] << 8 | head[3]);
        }
        if (rate == 0 || audioStart + 2 >= b.size)
            return std::nullopt;

        // The last frame: the last frame header whose frame runs to the end of the file with
        // a good checksum. A frame holds at most 65535 samples of 8 channels of 32 bits.
        const uint64_t from = std::max (audioStart, b.size > (4u << 20) ? b.size - (4u << 20) : 0);
        std::vector<uint8_t> tail ((size_t) (b.size - from));
        if (!b.get (from, tail.data(), tail.size()))
            return std::nullopt;
        const uint16_t stored = (uint16_t) (tail[tail.size() - 2] << 8 | tail[tail.size() - 1]);
        // A few false starts (frame data that happens to read as a header) are normal; a
        // file made of them is not a FLAC file worth the time.
        std::optional<FrameHeader> last;
        int tries = 0;
        for (size_t p = tail.size() - 2; p-- > 0 && !last && tries < 16;)
            if (auto h = frameHeaderAt (tail.data() + p, tail.size() - 2 - p, maxBlock))
            {
                ++tries;
                if (crc16 (tail.data() + p, tail.size() - 2 - p) == stored)
                    last = h;
            }
        if (!last)
            return std::nullopt;
        const uint64_t actual = last->firstSample + last->length;
        if (declared != 0 && actual <= declared)
            return std::nullopt;

        RepairedFile fixed;
        fixed.prefix.assign (reinterpret_cast<const char*> (info), sizeof info);
        fixed.prefix[21] = (char) ((info[21] & 0xf0) | ((actual >> 32) & 15));
        for (int k = 0; k < 4; ++k)
            fixed.prefix[22 + (size_t) k] = (char) ((actual >> (24 - 8 * k)) & 0xff);
        fixed.from = sizeof info;
        fixed.to = b.size;
        fixed.note = lengths (declared, actual, (double) rate); // 0 declared: "unknown"
        return fixed;
    }
} // namespace

std::optional<RepairedFile> repairedHeader (const std::string& path, const std::string& shownName)
{
    const FileBytes b (path);
    const auto magic = b.text (0, 4);
    if (magic == "RIFF" && b.text (8, 4) == "WAVE")
        return repairedRiff (b, path, shownName);
    if (magic == "fLaC")
        return repairedFlac (b);
    return std::nullopt;
}
} // namespace velmo_render
