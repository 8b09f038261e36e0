// Writing audio files through libsndfile, behind a SafeFile: every format velmo-render
// writes, the input's own sample format kept where the format holds it.
#include "AudioFile.h"
#include "AudioFileShared.h"
#include "Metadata.h"
#include "Resampler.h"
#include "RiffChunks.h"
#include "SafeFile.h"
#include "TagCopy.h"

#include <sndfile.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <tuple>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmo_render
{
namespace
{
    void interleaveStereo (const float* left, const float* right, float* into, int count)
    {
        for (int i = 0; i < count; ++i)
        {
            into[2 * i] = left[i];
            into[2 * i + 1] = right[i];
        }
    }

    /** Float samples to 32-bit words as libsndfile converts them with clipping on, bit for
        bit: scaled by 2^31 in float arithmetic, rounded to the nearest (even) integer, and
        clipped to the 32-bit range. Verified against libsndfile 1.2 for every 16- and 24-bit
        step, its midpoints and quiet samples whose rounding shows. */
    void floatsToWords (const float* from, size_t count, int32_t* into)
    {
        constexpr float scale = 2147483648.0f;
        size_t i = 0;
#if defined(__SSE2__)
        // Four at a time. The conversion gives INT32_MIN for anything out of range, which
        // is right below the range and turned into INT32_MAX above it.
        const __m128 s = _mm_set1_ps (scale);
        for (; i + 4 <= count; i += 4)
        {
            const __m128 scaled = _mm_mul_ps (_mm_loadu_ps (from + i), s);
            const __m128i word = _mm_cvtps_epi32 (scaled);
            const __m128i above = _mm_castps_si128 (_mm_cmpge_ps (scaled, s));
            _mm_storeu_si128 (reinterpret_cast<__m128i*> (into + i), _mm_xor_si128 (word, above));
        }
#endif
        for (; i < count; ++i)
        {
            const float scaled = from[i] * scale;
            into[i] = scaled >= scale ? INT32_MAX : scaled <= -scale ? INT32_MIN : (int32_t) std::lrintf (scaled);
        }
    }

    /** The top bytes of each word, little-endian: 16- or 24-bit PCM (so the step from 32
        bits truncates towards minus infinity, as libsndfile's does). 24-bit samples go four
        at a time as 12 bytes: byte stores one by one cost more than the conversion. */
    void wordsToPcm (const int32_t* words, size_t count, int bytes, unsigned char* into)
    {
        size_t i = 0;
        if (bytes == 2)
        {
            for (; i < count; ++i)
            {
                const auto top = (uint16_t) ((uint32_t) words[i] >> 16);
                std::memcpy (into + 2 * i, &top, 2);
            }
            return;
        }
        for (; i + 4 <= count; i += 4)
        {
            const uint64_t a = (uint32_t) words[i] >> 8, b = (uint32_t) words[i + 1] >> 8,
                           c = (uint32_t) words[i + 2] >> 8, d = (uint32_t) words[i + 3] >> 8;
            const uint64_t first = a | b << 24 | c << 48;
            const auto second = (uint32_t) (c >> 16 | d << 8);
            std::memcpy (into + 3 * i, &first, 8);
            std::memcpy (into + 3 * i + 8, &second, 4);
        }
        for (; i < count; ++i)
        {
            const auto u = (uint32_t) words[i];
            into[3 * i] = (unsigned char) (u >> 8);
            into[3 * i + 1] = (unsigned char) (u >> 16);
            into[3 * i + 2] = (unsigned char) (u >> 24);
        }
    }

    /** How many of the samples lie above `above` or below `below`. */
    uint64_t countOutside (const float* samples, size_t count, float above, float below)
    {
        uint64_t outside = 0;
        size_t i = 0;
#if defined(__SSE2__)
        const __m128 high = _mm_set1_ps (above), low = _mm_set1_ps (below);
        for (; i + 4 <= count; i += 4)
        {
            const __m128 v = _mm_loadu_ps (samples + i);
            outside += (uint64_t) std::popcount (
                (unsigned) _mm_movemask_ps (_mm_or_ps (_mm_cmpgt_ps (v, high), _mm_cmplt_ps (v, low))));
        }
#endif
        for (; i < count; ++i)
            outside += samples[i] > above || samples[i] < below ? 1 : 0;
        return outside;
    }

    int subtypeFor (const OutputFormat& format, int bits)
    {
        if (format.lossy)
            return 0;
        if (bits == 16)
            return SF_FORMAT_PCM_16;
        if (bits == 24)
            return SF_FORMAT_PCM_24;
        if (bits == sampleBitsInt32)
            return SF_FORMAT_PCM_32;
        if (bits == sampleBitsDouble)
            return SF_FORMAT_DOUBLE;
        return SF_FORMAT_FLOAT;
    }

    /** The size of one sample in bits, as the file states it. */
    int wordBits (int bits) { return bits == sampleBitsInt32 ? 32 : bits; }

    /** "24-bit", "32-bit float", "64-bit float", "32-bit integer". */
    std::string sampleFormatText (int bits)
    {
        return std::to_string (wordBits (bits)) + "-bit"
               + (bits == 32 || bits == sampleBitsDouble ? " float"
                  : bits == sampleBitsInt32              ? " integer"
                                                         : "");
    }

    /** libsndfile's compression level for --quality (0 to 10, the best; -1: 8). Its level
        runs the other way: 0 is the best it offers, 1 the smallest file. For Opus that scale
        runs in bit rate from 256 down to 6 kb/s a channel (measured on libsndfile 1.2: level
        0.5 gives 131 kb/s a channel), so 8 would be over 400 kb/s for stereo, several times
        what Opus needs to be transparent: Opus takes its bit rate from a table instead. */
    double compressionLevel (int sndfileFormat, int quality)
    {
        const int q = quality < 0 ? 8 : std::clamp (quality, 0, 10);
        if ((sndfileFormat & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS)
        {
            static constexpr double kbpsPerChannel[] = {6, 8, 12, 16, 24, 32, 40, 48, 64, 96, 128};
            return (256.0 - kbpsPerChannel[q]) / 250.0;
        }
        return 1.0 - q / 10.0;
    }
} // namespace

AudioOutput::AudioOutput (const std::string& t,
                          const OutputFormat& format,
                          double sampleRate,
                          int channels,
                          int bits,
                          const Metadata* metadata,
                          int64_t delay,
                          int quality,
                          std::vector<int> channelMap)
    : target (t)
    , channelCount (channels)
    , formatName (format.name)
{
    if (channels != 1 && channels != 2)
        fail ("cannot write " + std::to_string (channels) + " channels to " + shownTarget() + ": mono or stereo only");
    buffered.resize (audioChunkFrames * (size_t) channels);
    SF_INFO info = chooseFormat (format, sampleRate, bits);
    const std::string what = format.lossy ? std::string (format.name) : sampleFormatText (bits) + " " + format.name;

    if (target == "-" && isatty (STDOUT_FILENO))
        fail ("standard output is a terminal: redirect it to a file or a pipe");
    // A stream (standard output, a FIFO) gets the finished file: most formats are completed
    // by seeking back.
    out = std::make_unique<SafeFile> (target, std::string(), SafeFile::Access::seekable);
    // The descriptor stays ours (closed once, by us): with several files written at once, a
    // second close could hit another thread's newly opened file.
    const std::scoped_lock lock (sndfileOpeningLock());
    file = sf_open_fd (out->descriptor(), SFM_WRITE, &info, SF_FALSE);
    if (file == nullptr)
    {
        discard();
        fail ("cannot write " + what + " at " + std::to_string (info.samplerate) + " Hz to " + shownTarget() + ": "
              + sf_strerror (nullptr));
    }
    configure (format, bits, quality);
    if (!channelMap.empty() && (int) channelMap.size() == channels)
        sf_command (file, SFC_SET_CHANNEL_MAP_INFO, channelMap.data(), (int) (channelMap.size() * sizeof (int)));
    if (metadata != nullptr)
    {
        dropped = writeMetadata (file, info.format, *metadata, MetadataPlacement{delay, wordBits (bits)}, riffChunks);
        if (tagsCopiedByTagLib (metadata->format, info.format))
            std::tie (tagSource, tagSourceFormat, ownFormat) =
                std::tuple (metadata->path, metadata->format, info.format);
    }
    // 16- and 24-bit samples in a RIFF-family file are converted here and written as bytes:
    // libsndfile's own conversion costs several times more.
    if (resampler == nullptr)
        rawPcmBytes = riffPcmBytes (info.format);
}

SF_INFO AudioOutput::chooseFormat (const OutputFormat& format, double sampleRate, int& bits)
{
    SF_INFO info{};
    info.samplerate = (int) std::lround (sampleRate);
    // Opus and MP3 encoders take a few rates only: the audio is resampled for them.
    if (const int encoderRate = encoderRateFor (format.sndfileFormat, info.samplerate); encoderRate != 0)
    {
        resampler = std::make_unique<Resampler> (sampleRate, (double) encoderRate, channelCount);
        notes.push_back (shownTarget() + ": " + format.name + " does not take " + std::to_string (info.samplerate)
                         + " Hz: resampled to " + std::to_string (encoderRate) + " Hz (libsoxr, very high quality)");
        info.samplerate = encoderRate;
    }
    info.channels = channelCount;
    info.format = format.sndfileFormat | subtypeFor (format, bits);
    // A sample format --bits does not name, kept from the input where the format holds it.
    if ((bits == sampleBitsInt32 || bits == sampleBitsDouble) && !sf_format_check (&info))
    {
        bits = 32;
        info.format = format.sndfileFormat | subtypeFor (format, bits);
    }
    if (!sf_format_check (&info))
        fail ("cannot write " + (format.lossy ? std::string (format.name) : sampleFormatText (bits) + " " + format.name)
              + " at " + std::to_string (info.samplerate) + " Hz with " + std::to_string (channelCount)
              + " channel(s) to " + shownTarget());
    return info;
}

void AudioOutput::configure (const OutputFormat& format, int bits, int quality)
{
    sf_command (file, SFC_SET_CLIPPING, nullptr, SF_TRUE); // integer formats clip, never wrap
    if ((format.sndfileFormat & SF_FORMAT_TYPEMASK) == SF_FORMAT_RF64 && std::strcmp (format.extension, ".wav") == 0)
        sf_command (file, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    if (format.lossy)
    {
        double level = compressionLevel (format.sndfileFormat, quality);
        sf_command (file, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level);
    }
    else if (bits != 32 && bits != sampleBitsDouble)
    {
        countClipping = true;
        const double full = std::ldexp (1.0, wordBits (bits) - 1);
        clipBelow = (float) (-full / (full - 1.0));
    }
}

std::string AudioOutput::shownTarget() const
{
    return target == "-" ? std::string ("standard output") : quotedPath (target);
}

std::vector<std::string> AudioOutput::warnings() const
{
    std::vector<std::string> lines = notes;
    if (!dropped.empty())
    {
        std::string what;
        for (const auto& d : dropped)
            what += (what.empty() ? "" : "; ") + d;
        lines.push_back (shownTarget() + ": " + formatName + " cannot hold the input's " + what + ": left out");
    }
    if (!zeroed.empty())
    {
        std::string what;
        for (const auto& z : zeroed)
            what += (what.empty() ? "" : "; ") + z;
        const bool one = zeroed.size() == 1;
        lines.push_back (shownTarget() + ": zero bytes added to the end of the input's " + what
                         + ", so that libsndfile reads the Wave64 file past " + (one ? "it" : "them")
                         + " (.wav or .rf64 keep " + (one ? "it as it is)" : "them as they are)"));
    }
    // FLAC holds integers only: float output means another format there.
    if (clipped > 0)
        lines.push_back (shownTarget() + ": " + std::to_string (clipped) + (clipped == 1 ? " sample" : " samples")
                         + (formatName == "FLAC" ? " clipped (FLAC holds no float samples: use less gain, or a "
                                                   "float format such as WAV)"
                                                 : " clipped (use --bits 32 for float output, or less gain)"));
    return lines;
}

AudioOutput::~AudioOutput() { discard(); }

void AudioOutput::discard() noexcept
{
    if (file != nullptr)
        sf_close (file);
    file = nullptr;
    if (out != nullptr)
        out->discard();
}

void AudioOutput::write (const float* const* channelData, int count)
{
    for (int done = 0; done < count;)
    {
        if (bufferedEnd == buffered.size())
            flush();
        const int n =
            (int) std::min<size_t> ((size_t) (count - done), (buffered.size() - bufferedEnd) / (size_t) channelCount);
        float* into = buffered.data() + bufferedEnd;
        if (channelCount == 1)
            std::copy (channelData[0] + done, channelData[0] + done + n, into);
        else
            interleaveStereo (channelData[0] + done, channelData[1] + done, into, n);
        if (countClipping)
            clipped += countOutside (into, (size_t) (n * channelCount), clipAbove, clipBelow);
        bufferedEnd += (size_t) n * (size_t) channelCount;
        done += n;
    }
}

void AudioOutput::flush()
{
    const auto count = bufferedEnd / (size_t) channelCount;
    if (resampler != nullptr)
        resampler->process (
            buffered.data(), count, [this] (const float* frames, size_t n) { writeFrames (frames, n); });
    else
        writeFrames (buffered.data(), count);
    bufferedEnd = 0;
}

void AudioOutput::writeFrames (const float* frames, size_t count)
{
    if (count == 0)
        return;
    if (rawPcmBytes > 0)
    {
        const size_t samples = count * (size_t) channelCount;
        const auto bytes = (sf_count_t) (samples * (size_t) rawPcmBytes);
        rawWords.resize (samples);
        rawOut.resize ((size_t) bytes);
        floatsToWords (frames, samples, rawWords.data());
        wordsToPcm (rawWords.data(), samples, rawPcmBytes, rawOut.data());
        if (sf_write_raw (file, rawOut.data(), bytes) != bytes)
            fail ("cannot write " + shownTarget() + ": " + sf_strerror (file));
        return;
    }
    if (sf_writef_float (file, frames, (sf_count_t) count) != (sf_count_t) count)
        fail ("cannot write " + shownTarget() + ": " + sf_strerror (file));
}

void AudioOutput::commit()
{
    flush();
    if (resampler != nullptr)
        resampler->finish ([this] (const float* frames, size_t n) { writeFrames (frames, n); });
    const int error = sf_error (file);
    const int closed = sf_close (file);
    file = nullptr;
    if (error != 0 || closed != 0)
    {
        discard();
        fail ("cannot write " + shownTarget() + ": " + sf_error_number (error != 0 ? error : closed));
    }
    if (!riffChunks.empty())
        if (const auto why = placeRiffChunks (out->descriptor(), riffChunks, dropped, zeroed); !why.empty())
        {
            discard();
            fail ("cannot write " + shownTarget() + ": " + why);
        }
    // TagLib opens files by name; the descriptor's name reaches the partial file and an
    // unnamed temporary one alike.
    if (!tagSource.empty())
        for (auto& d :
             copyTags (tagSource, tagSourceFormat, "/proc/self/fd/" + std::to_string (out->descriptor()), ownFormat))
            dropped.push_back (std::move (d));
    out->commit();
}

} // namespace velmo_render
