#include "AudioFile.h"
#include "AudioFileShared.h"
#include "QuotedText.h"

#include "FfmpegInput.h"
#include "HeaderRepair.h"
#include "Resampler.h"
#include "SafeFile.h"
#include "Stop.h"
#include "TagCopy.h"

#include <dlfcn.h>
#include <mpg123.h>
#include <ogg/ogg.h>
#include <sndfile.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <optional>
#include <poll.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <tuple>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velmo_render
{
void fail (const std::string& message) { throw Failure (message); }

// The stop flag (Stop.cpp) lives in the file layer itself, set by the renderer's signal
// handlers; unit tests and fuzzing never set it.
bool stopAsked() noexcept { return stopRequested(); }
} // namespace velmo_render

/* libsndfile decodes MP3 through libmpg123, which prints its own notes about damaged frames
   to stderr ("Note: Trying to resync..."); velmo-render reports a damaged file in one line
   of its own. This definition stands in for libmpg123's (libsndfile's call resolves to the
   executable first), makes the decoder and makes it quiet. */
extern "C" mpg123_handle* mpg123_new (const char* decoder, int* error)
{
    using New = mpg123_handle* (*) (const char*, int*);
    static const auto realNew = reinterpret_cast<New> (dlsym (RTLD_NEXT, "mpg123_new"));
    if (realNew == nullptr)
    {
        if (error != nullptr)
            *error = MPG123_ERR;
        return nullptr;
    }
    auto* handle = realNew (decoder, error);
    if (handle != nullptr)
        mpg123_param (handle, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
    return handle;
}

#ifdef mpg123_length
#error "libsndfile calls mpg123_length by its plain name: build without _FILE_OFFSET_BITS"
#endif

/* libsndfile takes an MP3 file's length from mpg123_length, which without a Xing or Info
   header is an estimate from the first frame's bit rate: a VBR file read a quarter through,
   a CBR file refused as cut off. This definition stands in for libmpg123's as the one above
   does: for a file whose Info header does not say how long it is (the LAME header's encoder
   delay tells one that does), it scans the frames first (headers only, no decoding), which
   makes the length the real one. A file with the header keeps the length it declares, so
   one cut short is still refused. */
extern "C" off_t mpg123_length (mpg123_handle* handle)
{
    using Length = off_t (*) (mpg123_handle*);
    static const auto realLength = reinterpret_cast<Length> (dlsym (RTLD_NEXT, "mpg123_length"));
    if (realLength == nullptr)
        return MPG123_ERR;
    const auto declared = realLength (handle);
    long delay = -1;
    if (mpg123_getstate (handle, MPG123_ENC_DELAY, &delay, nullptr) == MPG123_OK && delay >= 0)
        return declared;
    mpg123_scan (handle);
    return realLength (handle);
}

namespace velmo_render
{

std::string quotedPath (const std::string& path) { return quotedText (path); }

namespace
{
    constexpr int mp3 = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    constexpr size_t chunkFrames = audioChunkFrames;

    // WAV is written as RF64 that libsndfile turns back into plain WAV when the file stays
    // under 4 GB, so a long render is never cut at the 32-bit size limit.
    const std::array<OutputFormat, 9> outputFormats{{
        {"WAV", ".wav", SF_FORMAT_RF64, false},
        {"AIFF", ".aiff", SF_FORMAT_AIFF, false},
        {"FLAC", ".flac", SF_FORMAT_FLAC, false},
        {"CAF", ".caf", SF_FORMAT_CAF, false},
        {"W64", ".w64", SF_FORMAT_W64, false},
        {"RF64", ".rf64", SF_FORMAT_RF64, false},
        {"Ogg Vorbis", ".ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, true},
        {"Opus", ".opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, true},
        {"MP3", ".mp3", mp3, true},
    }};

    struct Alias
    {
        const char* extension;
        const char* canonical;
    };
    const Alias extensionAliases[] = {{".bwf", ".wav"}, {".aif", ".aiff"}, {".aifc", ".aiff"}, {".oga", ".ogg"}};

    std::string lowerCase (std::string s)
    {
        std::transform (s.begin(), s.end(), s.begin(), [] (unsigned char c) { return (char) std::tolower (c); });
        return s;
    }

    std::string extensionOf (const std::string& path)
    {
        const auto slash = path.find_last_of ('/');
        const auto dot = path.find_last_of ('.');
        if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
            return {};
        return lowerCase (path.substr (dot));
    }

    const OutputFormat* formatWithExtension (const char* extension)
    {
        for (const auto& f : outputFormats)
            if (std::strcmp (f.extension, extension) == 0)
                return &f;
        return nullptr;
    }

    /** The writable format a file libsndfile opened is in, or null. */
    const OutputFormat* formatOf (int sndfileFormat)
    {
        const int major = sndfileFormat & SF_FORMAT_TYPEMASK;
        const int sub = sndfileFormat & SF_FORMAT_SUBMASK;
        switch (major)
        {
            case SF_FORMAT_WAV:
            case SF_FORMAT_WAVEX:
                return formatWithExtension (".wav");
            case SF_FORMAT_AIFF:
                return formatWithExtension (".aiff");
            case SF_FORMAT_FLAC:
                return formatWithExtension (".flac");
            case SF_FORMAT_CAF:
                return formatWithExtension (".caf");
            case SF_FORMAT_W64:
                return formatWithExtension (".w64");
            case SF_FORMAT_RF64:
                return formatWithExtension (".rf64");
            case SF_FORMAT_MPEG:
                return formatWithExtension (".mp3");
            case SF_FORMAT_OGG:
                return sub == SF_FORMAT_OPUS     ? formatWithExtension (".opus")
                       : sub == SF_FORMAT_VORBIS ? formatWithExtension (".ogg")
                                                 : nullptr;
            default:
                return nullptr;
        }
    }

    // Stereo only (velmo takes mono or stereo): plain loops the compiler vectorises.
    void deinterleaveStereo (const float* from, float* left, float* right, int count)
    {
        for (int i = 0; i < count; ++i)
        {
            left[i] = from[2 * i];
            right[i] = from[2 * i + 1];
        }
    }

    // Bytes per sample of a file whose samples can be taken as they lie: 16- or 24-bit
    // integer PCM, little-endian, in a RIFF-family file; 0 for every other file.
    int rawPcmBytesOf (int format)
    {
        if constexpr (std::endian::native != std::endian::little)
            return 0;
        const int major = format & SF_FORMAT_TYPEMASK;
        const int endian = format & SF_FORMAT_ENDMASK;
        const bool riff =
            major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64 || major == SF_FORMAT_W64;
        if (!riff || (endian != SF_ENDIAN_FILE && endian != SF_ENDIAN_LITTLE))
            return 0;
        switch (format & SF_FORMAT_SUBMASK)
        {
            case SF_FORMAT_PCM_16:
                return 2;
            case SF_FORMAT_PCM_24:
                return 3;
            default:
                return 0;
        }
    }

    // Integer samples to floats in -1..1: the integer scaled by 2^-(bits-1), which is exact
    // (at most 24 significant bits), so the result is the same as any exact conversion's.
    void pcm16ToFloat (const unsigned char* from, float* to, size_t count)
    {
        for (size_t i = 0; i < count; ++i)
        {
            const auto v = (int16_t) (uint16_t) (from[2 * i] | (from[2 * i + 1] << 8));
            to[i] = (float) v * 0x1p-15f;
        }
    }

    // One sample's three bytes at the top of a 32-bit word, which keeps the sign.
    float pcm24Sample (const unsigned char* b)
    {
        const auto v = (int32_t) ((uint32_t) b[0] << 8 | (uint32_t) b[1] << 16 | (uint32_t) b[2] << 24);
        return (float) v * 0x1p-31f;
    }

#if defined(__x86_64__)
    // Four samples (twelve bytes) a step: one byte shuffle puts each sample's bytes at the
    // top of its 32-bit lane (the lowest byte, a copy, is then cleared), the same as
    // pcm24Sample. Reads 16 bytes a step, so it stops where fewer than that are left.
    // Intel's intrinsics, which GCC and clang both take.
    __attribute__ ((target ("ssse3"))) size_t pcm24ToFloatSsse3 (const unsigned char* from, float* to, size_t count)
    {
        const __m128i spread = _mm_setr_epi8 (0, 0, 1, 2, 3, 3, 4, 5, 6, 6, 7, 8, 9, 9, 10, 11);
        const __m128i topThreeBytes = _mm_set1_epi32 (-256);
        const __m128 scale = _mm_set1_ps (0x1p-31f);
        size_t i = 0;
        for (; 3 * i + 16 <= 3 * count; i += 4)
        {
            const __m128i bytes = _mm_loadu_si128 (reinterpret_cast<const __m128i*> (from + 3 * i));
            const __m128i words = _mm_and_si128 (_mm_shuffle_epi8 (bytes, spread), topThreeBytes);
            _mm_storeu_ps (to + i, _mm_mul_ps (_mm_cvtepi32_ps (words), scale));
        }
        return i;
    }
#endif

    void pcm24ToFloat (const unsigned char* from, float* to, size_t count)
    {
        size_t i = 0;
#if defined(__x86_64__)
        static const bool ssse3 = __builtin_cpu_supports ("ssse3");
        if (ssse3)
            i = pcm24ToFloatSsse3 (from, to, count);
#endif
        for (; i < count; ++i)
            to[i] = pcm24Sample (from + 3 * i);
    }

    /** libsndfile keeps the last opening error, and the log of the header it parsed, in
        process-wide buffers: files opened side by side take turns. */
    std::mutex opening;

    std::string seconds (double time)
    {
        char text[32];
        std::snprintf (text, sizeof text, "%.2f s", time);
        return text;
    }

    // ---------------------------------------------------------------------------------
    // The data length a header declares. libsndfile quietly shortens a file whose data is
    // cut off to what is there; a recorder that crashed leaves exactly that.

    class Bytes
    {
    public:
        explicit Bytes (const std::string& path)
            : in (path, std::ios::binary)
        {
            in.seekg (0, std::ios::end);
            size = in ? (uint64_t) in.tellg() : 0;
        }
        bool get (uint64_t at, void* into, size_t count)
        {
            if (at + count > size)
                return false;
            in.seekg ((std::streamoff) at);
            in.read (static_cast<char*> (into), (std::streamsize) count);
            return (bool) in;
        }
        uint64_t number (uint64_t at, int count, bool bigEndian)
        {
            uint8_t b[8] = {};
            if (!get (at, b, (size_t) count))
                return 0;
            uint64_t v = 0;
            for (int i = 0; i < count; ++i)
                v |= (uint64_t) b[bigEndian ? count - 1 - i : i] << (8 * i);
            return v;
        }
        bool is (uint64_t at, const char* tag)
        {
            char b[4];
            return get (at, b, 4) && std::memcmp (b, tag, 4) == 0;
        }
        std::ifstream in;
        uint64_t size = 0;
    };

    std::unique_ptr<DataPromise> promiseIfBroken (uint64_t declared, uint64_t dataStart, uint64_t fileSize)
    {
        const uint64_t present = fileSize > dataStart ? fileSize - dataStart : 0;
        if (declared <= present)
            return nullptr;
        return std::make_unique<DataPromise> (DataPromise{declared, present});
    }

    std::unique_ptr<DataPromise> riffPromise (const std::string& path, uint64_t fileSize)
    {
        const auto layout = readRiffLayout (path, true);
        // A streaming writer's placeholder says "up to the end", which is read so.
        if (!layout || layout->dataAt == 0
            || (!layout->wide && !layout->wave64 && placeholderDataSize (layout->dataSize)))
            return nullptr;
        return promiseIfBroken (layout->dataSize, layout->dataAt, fileSize);
    }

    /** A RIFF-family file libsndfile 1.2 must not parse whole, only its audio: a Wave64
        file with bytes after its audio's chunk (chunks, or what a writer left), which it
        would read as more audio, a file with a chunk size it misreads (and would loop on),
        or one with a LIST holding a chunk named "data" (which it would read as the audio). */
    bool audioReadAlone (const std::string& path)
    {
        const auto layout = readRiffLayout (path, false);
        if (!layout)
            return false;
        if (layout->sizeLibsndfileMisreads || layout->listHoldsData)
            return true;
        const uint64_t size = Bytes (path).size;
        return layout->wave64 && layout->dataAt > 0 && layout->dataSize < size - layout->dataAt
               && ((layout->dataAt + layout->dataSize + 7) & ~uint64_t (7)) < size;
    }

    std::unique_ptr<DataPromise> aiffPromise (Bytes& b)
    {
        for (uint64_t at = 12; at + 8 <= b.size;)
        {
            const uint64_t size = b.number (at + 4, 4, true);
            if (b.is (at, "SSND"))
            {
                const uint64_t offset = b.number (at + 8, 4, true);
                const uint64_t dataStart = at + 16 + offset;
                return promiseIfBroken (size < 8 + offset ? 0 : size - 8 - offset, dataStart, b.size);
            }
            at += 8 + size + (size & 1);
        }
        return nullptr;
    }

    // ---------------------------------------------------------------------------------
    // Ogg: libsndfile's decoders skip a damaged page and stop at a missing one without a
    // word, so the pages are checked here first, with libogg: each must follow the last with
    // a good checksum, and the stream must end with its end-of-stream page (the Ogg
    // bitstream format, RFC 3533).

    struct OggDamage
    {
        uint64_t byte = 0; // where the damage starts
        double seconds = 0; // of audio in the pages before it
        const char* what = "";
    };

    /** The granule rate of the stream an Ogg page begins (its identification header):
        Vorbis counts samples at its own rate, Opus at 48 kHz. 0 when it is neither. */
    double oggGranuleRate (const ogg_page& page)
    {
        const unsigned char* body = page.body;
        const auto size = (size_t) page.body_len;
        if (size >= 16 && std::memcmp (body, "\x01vorbis", 7) == 0)
            return (double) ((uint32_t) body[12] | (uint32_t) body[13] << 8 | (uint32_t) body[14] << 16
                             | (uint32_t) body[15] << 24);
        if (size >= 8 && std::memcmp (body, "OpusHead", 8) == 0)
            return 48000.0;
        return 0.0;
    }

    /** chained: a stream begins after one ended (streams played one after another, as
        `cat a.ogg b.ogg` makes). */
    std::optional<OggDamage> oggDamage (const std::string& path, bool& chained)
    {
        std::ifstream in (path, std::ios::binary);
        ogg_sync_state sync;
        ogg_sync_init (&sync);
        int64_t granule = 0;
        double rate = 0;
        bool ended = false, atEnd = false;
        uint64_t at = 0; // where the next page starts
        std::optional<OggDamage> damage;
        const auto damaged = [&] (const char* what) {
            damage = OggDamage{at, rate > 0 ? (double) granule / rate : 0.0, what};
        };
        while (!damage)
        {
            ogg_page page;
            const long found = ogg_sync_pageseek (&sync, &page);
            if (found < 0) // bytes that are not a page with a good checksum
            {
                damaged ("a damaged Ogg page");
            }
            else if (found == 0)
            {
                if (atEnd)
                {
                    if (sync.fill > sync.returned)
                        damaged ("the file ends inside an Ogg page");
                    break;
                }
                constexpr long block = 1 << 16;
                char* buffer = ogg_sync_buffer (&sync, block);
                in.read (buffer, block);
                atEnd = in.gcount() < block;
                ogg_sync_wrote (&sync, (long) in.gcount());
            }
            else
            {
                if (ogg_page_bos (&page) != 0 && rate == 0) // the first page of a stream
                    rate = oggGranuleRate (page);
                chained = chained || (ogg_page_bos (&page) != 0 && ended);
                if (ogg_page_granulepos (&page) >= 0)
                    granule = ogg_page_granulepos (&page);
                ended = ogg_page_eos (&page) != 0;
                at += (uint64_t) found;
            }
        }
        ogg_sync_clear (&sync);
        if (!damage && !ended)
            damaged ("the stream has no end page");
        return damage;
    }

    std::unique_ptr<DataPromise> cafPromise (Bytes& b)
    {
        // Big-endian 64-bit chunk sizes; the data chunk starts with a 4-byte edit count, and
        // a size of -1 means "up to the end of the file" (a recording still running).
        for (uint64_t at = 8; at + 12 <= b.size;)
        {
            const uint64_t size = b.number (at + 4, 8, true);
            if (b.is (at, "data"))
                return size == ~uint64_t (0) || size < 4 ? nullptr : promiseIfBroken (size - 4, at + 16, b.size);
            if (size > b.size - at)
                return nullptr;
            at += 12 + size;
        }
        return nullptr;
    }
} // namespace

const OutputFormat* outputFormatForExtension (const std::string& extension)
{
    auto ext = lowerCase (extension);
    for (const auto& a : extensionAliases)
        if (ext == a.extension)
            ext = a.canonical;
    return formatWithExtension (ext.c_str());
}

const OutputFormat* outputFormatNamed (const std::string& name)
{
    return name.empty() || name[0] == '.' ? nullptr : outputFormatForExtension ("." + name);
}

std::string outputFormatNames()
{
    std::string names;
    for (const auto& f : outputFormats)
        names.append (names.empty() ? "" : ", ").append (f.extension + 1);
    return names;
}

bool hasAudioExtension (const std::string& path)
{
    // Besides the formats velmo-render writes, what libsndfile reads and FFmpeg decodes.
    static const char* const readOnly[] = {".au",  ".snd",  ".sph", ".nist",  ".voc", ".paf", ".iff",
                                           ".svx", ".8svx", ".sf",  ".ircam", ".mat", ".pvf", ".xi",
                                           ".htk", ".sds",  ".avr", ".wve",   ".mp2", ".mp1"};
    const auto ext = extensionOf (path);
    return !ext.empty()
           && (outputFormatForExtension (ext) != nullptr || ffmpegExtension (ext)
               || std::any_of (std::begin (readOnly), std::end (readOnly), [&] (const char* e) { return ext == e; }));
}

std::unique_ptr<DataPromise> brokenDataPromise (const std::string& path)
{
    Bytes b (path);
    if ((b.is (0, "RIFF") || b.is (0, "RF64") || b.is (0, "BW64")) && b.is (8, "WAVE"))
        return riffPromise (path, b.size);
    if (b.is (0, "riff") && b.is (24, "wave"))
        return riffPromise (path, b.size);
    if (b.is (0, "FORM") && (b.is (8, "AIFF") || b.is (8, "AIFC")))
        return aiffPromise (b);
    if (b.is (0, "caff"))
        return cafPromise (b);
    return nullptr;
}

// -------------------------------------------------------------------------------------

// The file with its header corrected, as libsndfile's virtual I/O reads it.
struct AudioInput::View
{
    RepairedFile repaired;
    int fd = -1;
    sf_count_t position = 0;

    ~View()
    {
        if (fd >= 0)
            close (fd);
    }
    sf_count_t size() const { return (sf_count_t) (repaired.prefix.size() + (repaired.to - repaired.from)); }

    static sf_count_t length (void* self) { return static_cast<View*> (self)->size(); }
    static sf_count_t tell (void* self) { return static_cast<View*> (self)->position; }
    static sf_count_t seek (sf_count_t offset, int whence, void* self)
    {
        auto& v = *static_cast<View*> (self);
        const sf_count_t base = whence == SEEK_CUR ? v.position : whence == SEEK_END ? v.size() : 0;
        if (base + offset < 0)
            return -1;
        v.position = base + offset;
        return v.position;
    }
    static sf_count_t read (void* into, sf_count_t count, void* self)
    {
        auto& v = *static_cast<View*> (self);
        auto* out = static_cast<char*> (into);
        sf_count_t done = 0;
        const auto prefix = (sf_count_t) v.repaired.prefix.size();
        while (done < count && v.position < v.size())
        {
            sf_count_t n = 0;
            if (v.position < prefix)
            {
                n = std::min (count - done, prefix - v.position);
                std::memcpy (out + done, v.repaired.prefix.data() + v.position, (size_t) n);
            }
            else
            {
                n = std::min (count - done, v.size() - v.position);
                n = pread (v.fd, out + done, (size_t) n, (off_t) v.repaired.from + (v.position - prefix));
                if (n <= 0)
                    break;
                v.overlay (out + done, v.position, n);
            }
            done += n;
            v.position += n;
        }
        return done;
    }
    static sf_count_t write (const void*, sf_count_t, void*) { return 0; }

    /** Lays the corrected fields over count bytes read from position on. */
    void overlay (char* bytes, sf_count_t at, sf_count_t count) const
    {
        for (const auto& [patchAt, patch] : repaired.patches)
        {
            const auto from = std::max<sf_count_t> (at, (sf_count_t) patchAt);
            const auto to = std::min<sf_count_t> (at + count, (sf_count_t) (patchAt + patch.size()));
            if (from < to)
                std::memcpy (bytes + (from - at), patch.data() + (from - (sf_count_t) patchAt), (size_t) (to - from));
        }
    }
};

namespace
{
    /** Waits until fd has bytes to read (or its end, or an error): false when a stop is
        asked for first. Looks every 100 ms, so a signal is answered in that time however
        quiet the pipe or terminal is. */
    bool readable (int fd)
    {
        pollfd wanted{fd, POLLIN, 0};
        while (!stopRequested())
            if (poll (&wanted, 1, 100) != 0 && !(errno == EINTR && wanted.revents == 0))
                return true;
        return false;
    }

    /** Standard input copied into a temporary file without a name in folder (TMPDIR when
        empty), which the system removes however the process ends: libsndfile needs to seek,
        a pipe cannot, and a header written to a pipe never says how long the audio is.
        Returns its descriptor. */
    int spoolStandardInput (const std::string& folder)
    {
        const int fd = unnamedTemporaryFile (folder);
        if (fd < 0)
            fail ("cannot keep standard input in a temporary file: " + std::string (std::strerror (errno)));
        std::vector<char> buffer (1 << 16);
        for (;;)
        {
            if (!readable (STDIN_FILENO))
            {
                close (fd);
                fail ("interrupted while reading standard input");
            }
            const auto n = ::read (STDIN_FILENO, buffer.data(), buffer.size());
            if (n == 0)
                break;
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            const bool written = n > 0 && ::write (fd, buffer.data(), (size_t) n) == n;
            if (!written)
            {
                const std::string why = std::strerror (errno);
                close (fd);
                fail (std::string (n < 0 ? "cannot read standard input: "
                                         : "cannot keep standard input in a temporary file: ")
                      + why);
            }
        }
        return fd;
    }

    /** --bits for the input's own samples: 16 for integers of up to 16 bits and the codecs
        that decode to them, 24 for 24 bits, 32 (float) for the rest. */
    int bitsOf (int format)
    {
        const int major = format & SF_FORMAT_TYPEMASK;
        if (major == SF_FORMAT_OGG || major == SF_FORMAT_MPEG)
            return 32;
        switch (format & SF_FORMAT_SUBMASK)
        {
            case SF_FORMAT_PCM_S8:
            case SF_FORMAT_PCM_U8:
            case SF_FORMAT_PCM_16:
            case SF_FORMAT_ULAW:
            case SF_FORMAT_ALAW:
            case SF_FORMAT_IMA_ADPCM:
            case SF_FORMAT_MS_ADPCM:
            case SF_FORMAT_GSM610:
            case SF_FORMAT_VOX_ADPCM:
            case SF_FORMAT_DWVW_12:
            case SF_FORMAT_DWVW_16:
            case SF_FORMAT_DPCM_8:
            case SF_FORMAT_DPCM_16:
            case SF_FORMAT_ALAC_16:
                return 16;
            case SF_FORMAT_PCM_24:
            case SF_FORMAT_DWVW_24:
            case SF_FORMAT_ALAC_20:
            case SF_FORMAT_ALAC_24:
                return 24;
            case SF_FORMAT_PCM_32:
            case SF_FORMAT_ALAC_32:
                return sampleBitsInt32;
            case SF_FORMAT_DOUBLE:
                return sampleBitsDouble;
            default:
                return 32;
        }
    }
} // namespace

int outputBitsFor (const OutputFormat& format, int inputBits)
{
    // FLAC holds integers of up to 24 bits.
    if (std::strcmp (format.extension, ".flac") == 0)
        return inputBits == 16 ? 16 : 24;
    return inputBits;
}

AudioInput::AudioInput (const std::string& p, const std::string& spoolFolder)
    : path (p)
{
    if (path == "-")
    {
        spoolFd = spoolStandardInput (spoolFolder);
        spooled = "/proc/self/fd/" + std::to_string (spoolFd);
    }
    else if (access (path.c_str(), F_OK) != 0)
        fail ("cannot read " + shown() + ": no such file");
    try
    {
        open();
    }
    catch (...)
    {
        if (file != nullptr)
            sf_close (file); // the destructor does not run for a constructor that throws
        file = nullptr;
        if (spoolFd >= 0)
            close (spoolFd);
        throw;
    }
    buffered.resize (chunkFrames * (size_t) channelCount);
    if (rawPcmBytes > 0)
        rawBytes.resize (buffered.size() * (size_t) rawPcmBytes);
}

std::string AudioInput::shown() const { return path == "-" ? std::string ("standard input") : quotedPath (path); }

const std::string& AudioInput::source() const { return spooled.empty() ? path : spooled; }

sf_private_tag* AudioInput::openView (RepairedFile&& contents, SF_INFO& info)
{
    view = std::make_unique<View>();
    view->repaired = std::move (contents);
    view->fd = ::open (source().c_str(), O_RDONLY | O_CLOEXEC);
    static SF_VIRTUAL_IO io{&View::length, &View::seek, &View::read, &View::write, &View::tell};
    return view->fd < 0 ? nullptr : sf_open_virtual (&io, SFM_READ, &info, view.get());
}

std::optional<RepairedFile> AudioInput::bareRiffView() const
{
    const auto layout = readRiffLayout (source(), false);
    if (!layout)
        return std::nullopt;
    RepairedFile bare;
    bare.prefix = bareRiffHeader (source(), *layout);
    const auto size = Bytes (source()).size;
    if (bare.prefix.empty() || layout->dataAt > size)
        return std::nullopt;
    bare.from = layout->dataAt;
    bare.to = layout->dataAt + std::min (layout->dataSize, size - layout->dataAt);
    return bare;
}

void AudioInput::open()
{
    const SharedLayoutWalks oneWalkEach; // the looks below at a WAV's chunks share their walks
    // Ogg pages are checked before libsndfile sees the file: it leaks the decoder's state
    // when a damaged Ogg Vorbis file is closed.
    bool chained = false;
    if (Bytes (source()).is (0, "OggS"))
        if (const auto damage = oggDamage (source(), chained))
            fail ("cannot read " + shown() + ": the audio stops at " + seconds (damage->seconds) + ": " + damage->what
                  + " at byte " + std::to_string (damage->byte));
    // libsndfile reads the first of chained Ogg streams only.
    if (chained)
        return openWithFfmpeg ("");
    auto repaired = repairedHeader (source(), shown());
    const bool audioToEnd = repaired.has_value();
    SF_INFO info{};
    std::string refusal; // libsndfile's reason, when it does not read the file
    {
        const std::scoped_lock lock (opening);
        bool alone = false;
        if (repaired)
        {
            notes.push_back (shown() + ": " + repaired->note);
            file = openView (std::move (*repaired), info);
        }
        else
        {
            // libsndfile reads the chunks after a Wave64 file's audio as more audio, loops on
            // a chunk size it misreads, and refuses a WAV whose chunks before the audio
            // overflow its header buffer (a long marker list): it reads the audio alone, the
            // chunks are read here.
            alone = audioReadAlone (source());
            if (!alone)
                file = sf_open (source().c_str(), SFM_READ, &info);
            if (file == nullptr)
                if (auto bare = bareRiffView(); bare)
                {
                    info = {};
                    file = openView (std::move (*bare), info);
                }
        }
        if (file == nullptr)
        {
            // libsndfile refuses some cut-off files outright (CAF): say what is wrong.
            if (const auto promise = brokenDataPromise (source()))
                fail ("cannot read " + shown() + ": the file is cut off: its header promises "
                      + std::to_string (promise->declaredBytes) + " bytes of audio, the file holds "
                      + std::to_string (promise->presentBytes));
            refusal = alone ? std::string ("its chunks do not lead to its audio") : sf_strerror (nullptr);
        }
    }
    if (file == nullptr)
        return openWithFfmpeg (refusal);
    checkOpened (info);
    meta = readMetadata (file, info.format, MetadataSource{source(), view != nullptr, audioToEnd});
    bits = bitsOf (info.format);
    channelPositions.assign ((size_t) std::max (info.channels, 0), 0);
    if (channelPositions.empty()
        || sf_command (
               file, SFC_GET_CHANNEL_MAP_INFO, channelPositions.data(), (int) (channelPositions.size() * sizeof (int)))
               != SF_TRUE)
        channelPositions.clear();
}

void AudioInput::openWithFfmpeg (const std::string& refusal)
{
    // A signal can make libsndfile's reading fail: that is no reason to try another reader.
    if (stopAsked())
        fail ("cannot read " + shown() + ": interrupted");
    decoder = FfmpegInput::open (source(), shown());
    if (decoder == nullptr)
        fail ("cannot read " + shown() + ": not an audio file this reader understands"
              + (refusal.empty() ? std::string() : " (" + refusal + ")"));
    channelCount = decoder->channels();
    rate = decoder->sampleRate();
    frames = decoder->length();
    bits = decoder->sampleBits();
    checkShape();
}

void AudioInput::checkOpened (const SF_INFO& info)
{
    channelCount = info.channels;
    rate = info.samplerate;
    frames = info.frames;
    own = formatOf (info.format);
    rawPcmBytes = rawPcmBytesOf (info.format);

    // Checked before any audio is rendered: a short file writes no output at all.
    if (auto promise = brokenDataPromise (source()))
        failAt (frames,
                "its header promises " + std::to_string (promise->declaredBytes) + " bytes of audio, the file holds "
                    + std::to_string (promise->presentBytes));
    if (frames == SF_COUNT_MAX || frames < 0)
        fail ("cannot read " + shown()
              + ": its length is unknown (the stream has no proper end: truncated or corrupt)");
    checkShape();
}

void AudioInput::checkShape() const
{
    if (channelCount != 1 && channelCount != 2)
        fail ("unsupported channel count " + std::to_string (channelCount) + " in " + shown()
              + ": velmo takes mono or stereo");
    if (!(rate >= 1000.0 && rate <= 1536000.0))
    {
        char text[32];
        std::snprintf (text, sizeof text, "%.10g", rate);
        fail ("unsupported sample rate " + std::string (text) + " in " + shown());
    }
}

AudioInput::~AudioInput()
{
    if (file != nullptr)
        sf_close (file);
    if (spoolFd >= 0)
        close (spoolFd);
}

void AudioInput::failAt (int64_t frame, const std::string& why) const
{
    const auto of = frame < frames && frames != SF_COUNT_MAX ? " of " + std::to_string (frames) : std::string();
    fail ("cannot read " + shown() + ": the audio stops at " + seconds ((double) frame / rate) + " (sample "
          + std::to_string (frame) + of + "): " + why);
}

void AudioInput::refill()
{
    // Many blocks at a time: one library call and one system call per chunk, not per block.
    const auto chunk = (int64_t) std::max<size_t> (1, buffered.size() / (size_t) channelCount);
    const auto want = std::min (chunk, frames - filePosition);
    const int64_t got = readFrames (want);
    // A decoder that loses its place (a damaged FLAC frame) may still hand out a full count,
    // of silence: any error, at any point, is a corrupt file.
    const int error = file != nullptr ? sf_error (file) : 0;
    if (got != want || error != 0)
    {
        failAt (filePosition + std::max<int64_t> (got, 0),
                error != 0 ? sf_error_number (error) : "it ends early or does not decode");
    }
    filePosition += want;
    bufferedAt = 0;
    bufferedEnd = (size_t) want * (size_t) channelCount;
}

// The next count frames into `buffered`; returns how many frames the file gave.
int64_t AudioInput::readFrames (int64_t count)
{
    if (decoder != nullptr)
        return decoder->read (buffered.data(), count);
    if (rawPcmBytes == 0)
        return sf_readf_float (file, buffered.data(), count);
    const auto frameBytes = (sf_count_t) channelCount * rawPcmBytes;
    const sf_count_t bytes = sf_read_raw (file, rawBytes.data(), count * frameBytes);
    const auto whole = bytes < 0 ? 0 : bytes / frameBytes;
    const auto samples = (size_t) whole * (size_t) channelCount;
    if (rawPcmBytes == 2)
        pcm16ToFloat (rawBytes.data(), buffered.data(), samples);
    else
        pcm24ToFloat (rawBytes.data(), buffered.data(), samples);
    return whole;
}

void AudioInput::read (float* const* channelData, int count)
{
    if (position + count > frames)
        failAt (frames, "read past the end");
    for (int done = 0; done < count;)
    {
        if (bufferedAt == bufferedEnd)
            refill();
        const int n =
            (int) std::min<size_t> ((size_t) (count - done), (bufferedEnd - bufferedAt) / (size_t) channelCount);
        const float* from = buffered.data() + bufferedAt;
        if (channelCount == 1)
            std::copy (from, from + n, channelData[0] + done);
        else
            deinterleaveStereo (from, channelData[0] + done, channelData[1] + done, n);
        bufferedAt += (size_t) n * (size_t) channelCount;
        done += n;
    }
    position += count;
}

// -------------------------------------------------------------------------------------

// For AudioOutput.cpp: what reading and writing share.
std::mutex& sndfileOpeningLock() { return opening; }
int riffPcmBytes (int format) { return rawPcmBytesOf (format); }
} // namespace velmo_render
