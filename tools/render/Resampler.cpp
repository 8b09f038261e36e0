/*
 * Converts interleaved float audio from one rate to another with libsoxr, and picks the rate an
 * Opus or MP3 encoder needs instead of the given one. A Resampler serves one stream: process is
 * called for each run of input, then finish once to drain what remains. Both reuse out, a scratch
 * buffer 8192 frames wide, and hand each filled piece to emit.
 */
#include "Resampler.h"

#include "AudioFile.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <string>

namespace velmo_render
{
Resampler::Resampler (double fromRate, double toRate, int channels)
    : channelCount (channels)
    , out (8192 * (size_t) channels)
{
    soxr_error_t error = nullptr;
    const auto io = soxr_io_spec (SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const auto quality = soxr_quality_spec (SOXR_VHQ, 0);
    converter = soxr_create (fromRate, toRate, (unsigned) channels, &error, &io, &quality, nullptr);
    if (converter == nullptr || error != nullptr)
        fail (std::string ("cannot resample: ") + (error != nullptr ? error : "libsoxr failed"));
}

Resampler::~Resampler()
{
    if (converter != nullptr)
        soxr_delete (converter);
}

void Resampler::process (const float* frames, size_t count, const Emit& emit)
{
    // Room counts frames, not floats: 8192 whatever the channel count.
    const size_t room = out.size() / (size_t) channelCount;
    for (size_t done = 0; done < count;)
    {
        size_t taken = 0, made = 0;
        if (const auto error = soxr_process (
                converter, frames + done * (size_t) channelCount, count - done, &taken, out.data(), room, &made))
            fail (std::string ("cannot resample: ") + error);
        if (made > 0)
            emit (out.data(), made);
        // libsoxr may take fewer frames than offered when out fills, so the loop advances by taken
        // until all count frames are consumed.
        done += taken;
    }
}

void Resampler::finish (const Emit& emit)
{
    const size_t room = out.size() / (size_t) channelCount;
    for (;;)
    {
        size_t made = 0;
        // Null input tells libsoxr the input has ended; each call yields more of the tail until it
        // yields nothing.
        if (const auto error = soxr_process (converter, nullptr, 0, nullptr, out.data(), room, &made))
            fail (std::string ("cannot resample: ") + error);
        if (made == 0)
            break;
        emit (out.data(), made);
    }
}

int encoderRateFor (int format, int rate)
{
    static const int opus[] = {8000, 12000, 16000, 24000, 48000};
    static const int mp3[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
    const bool isOpus = (format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS;
    const bool isMp3 = (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG;
    if (!isOpus && !isMp3)
        return 0;
    const int* begin = isOpus ? std::begin (opus) : std::begin (mp3);
    const int* end = isOpus ? std::end (opus) : std::end (mp3);
    if (std::find (begin, end, rate) != end)
        return 0;
    // Opus at 22000 gets 24000, the next rate above it.
    if (const auto above = std::find_if (begin, end, [rate] (int r) { return r > rate; }); above != end)
        return *above;
    // Above every listed rate: MP3 at 88200 gets 44100, at 96000 gets 48000; Opus always gets
    // 48000.
    return !isOpus && rate % 11025 == 0 ? 44100 : 48000;
}
} // namespace velmo_render
