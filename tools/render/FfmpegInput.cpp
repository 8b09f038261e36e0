#include "FfmpegInput.h"

#include "AudioFile.h"

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace velmo_render
{
namespace
{
    std::string errorText (int code)
    {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror (code, text, sizeof text);
        return text;
    }

    constexpr size_t maxFfmpegAllocation = 256u << 20;

    /** The decoder's format: what every frame must keep (a chained stream may not change it). */
    struct Shape
    {
        int rate = 0, channels = 0;
    };
} // namespace

/** One pass over the file: demuxer, decoder and the conversion to interleaved floats. */
struct FfmpegInput::Stream
{
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    SwrContext* convert = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* decoded = nullptr;
    AVFrame* converted = nullptr;
    int index = -1;
    bool draining = false, ended = false;
    Shape shape;
    std::string shown;
    std::vector<float> pending; // converted frames not yet handed out, interleaved
    size_t pendingAt = 0;
    int64_t framesOut = 0;

    ~Stream()
    {
        av_frame_free (&converted);
        av_frame_free (&decoded);
        av_packet_free (&packet);
        swr_free (&convert);
        avcodec_free_context (&codec);
        avformat_close_input (&format);
    }

    [[noreturn]] void failDecoding (const std::string& why) const
    {
        char at[32];
        std::snprintf (at, sizeof at, "%.2f s", shape.rate > 0 ? (double) framesOut / shape.rate : 0.0);
        fail ("cannot read " + shown + ": the audio stops at " + at + " (sample " + std::to_string (framesOut)
              + "): " + why);
    }

    /** Opens path's best audio stream; false when there is none FFmpeg can decode. */
    bool open (const std::string& path)
    {
        // FFmpeg's reading stops when velmo-render is asked to stop.
        format = avformat_alloc_context();
        if (format == nullptr)
            return false;
        format->interrupt_callback.callback = [] (void*) { return stopAsked() ? 1 : 0; };
        if (avformat_open_input (&format, path.c_str(), nullptr, nullptr) < 0)
            return false;
        if (avformat_find_stream_info (format, nullptr) < 0)
            return false;
        const AVCodec* decoder = nullptr;
        index = av_find_best_stream (format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
        if (index < 0 || decoder == nullptr)
            return false;
        for (unsigned i = 0; i < format->nb_streams; ++i)
            if ((int) i != index)
                format->streams[i]->discard = AVDISCARD_ALL; // a video's pictures are not read
        codec = avcodec_alloc_context3 (decoder);
        if (codec == nullptr || avcodec_parameters_to_context (codec, format->streams[index]->codecpar) < 0
            || avcodec_open2 (codec, decoder, nullptr) < 0)
            return false;
        packet = av_packet_alloc();
        decoded = av_frame_alloc();
        converted = av_frame_alloc();
        convert = swr_alloc();
        shape = {codec->sample_rate, codec->ch_layout.nb_channels};
        return packet != nullptr && decoded != nullptr && converted != nullptr && convert != nullptr && shape.rate > 0
               && shape.channels > 0;
    }

    /** The next decoded frame into `decoded`; false at the end of the stream. */
    bool decodeNext()
    {
        for (;;)
        {
            const int received = avcodec_receive_frame (codec, decoded);
            if (received == 0)
                return true;
            if (received == AVERROR_EOF)
                return false;
            if (received != AVERROR (EAGAIN))
                failDecoding (errorText (received));
            const int read = av_read_frame (format, packet);
            if (read < 0)
            {
                if (read != AVERROR_EOF)
                    failDecoding (errorText (read));
                avcodec_send_packet (codec, nullptr); // drain what the decoder holds
                continue;
            }
            if (packet->stream_index == index)
            {
                const int sent = avcodec_send_packet (codec, packet);
                if (sent < 0 && sent != AVERROR (EAGAIN))
                {
                    av_packet_unref (packet);
                    failDecoding (errorText (sent));
                }
            }
            av_packet_unref (packet);
        }
    }

    /** The decoded frame as interleaved floats in `pending`. */
    void convertFrame()
    {
        if (decoded->sample_rate != shape.rate || decoded->ch_layout.nb_channels != shape.channels)
            failDecoding ("the stream changes from " + std::to_string (shape.rate) + " Hz, "
                          + std::to_string (shape.channels) + " channel(s) to " + std::to_string (decoded->sample_rate)
                          + " Hz, " + std::to_string (decoded->ch_layout.nb_channels));
        av_frame_unref (converted);
        av_channel_layout_default (&converted->ch_layout, shape.channels);
        converted->sample_rate = shape.rate;
        converted->format = AV_SAMPLE_FMT_FLT;
        int result = swr_convert_frame (convert, converted, decoded);
        if (result == AVERROR_INPUT_CHANGED) // a chained stream's next link, the same shape
        {
            swr_close (convert);
            result = swr_config_frame (convert, converted, decoded);
            if (result >= 0)
                result = swr_convert_frame (convert, converted, decoded);
        }
        av_frame_unref (decoded);
        if (result < 0)
            failDecoding (errorText (result));
        const auto* samples = reinterpret_cast<const float*> (converted->data[0]);
        pending.assign (samples, samples + (size_t) converted->nb_samples * (size_t) shape.channels);
        pendingAt = 0;
    }

    int64_t read (float* into, int64_t count)
    {
        int64_t done = 0;
        while (done < count)
        {
            if (pendingAt == pending.size())
            {
                if (ended || !decodeNext())
                {
                    ended = true;
                    break;
                }
                convertFrame();
                continue;
            }
            const auto channels = (size_t) shape.channels;
            const auto n = std::min<size_t> ((size_t) (count - done), (pending.size() - pendingAt) / channels);
            std::copy_n (pending.data() + pendingAt, n * channels, into + (size_t) done * channels);
            pendingAt += n * channels;
            done += (int64_t) n;
        }
        framesOut += done;
        return done;
    }
};

std::unique_ptr<FfmpegInput> FfmpegInput::open (const std::string& path, const std::string& shownName)
{
    av_log_set_level (AV_LOG_QUIET); // failures are reported in one line of our own
    // FFmpeg's demuxers size some buffers by what a header declares, not by what the file
    // holds: a 114-byte WAV whose LIST claims 4 GB had its INFO reader zero 2 GB. No buffer
    // an audio stream needs comes near this (a 48 kHz AAC's index grows 4 MB an hour).
    av_max_alloc (maxFfmpegAllocation);
    std::unique_ptr<FfmpegInput> input (new FfmpegInput());
    // The exact length: the stream decoded once to its end (a container's duration is an
    // estimate, or absent, for most of what is read here).
    auto counting = std::make_unique<Stream>();
    counting->shown = shownName;
    if (!counting->open (path))
        return nullptr;
    std::vector<float> scratch (4096 * (size_t) counting->shape.channels);
    while (counting->read (scratch.data(), 4096) > 0)
        if (stopAsked())
            fail ("cannot read " + shownName + ": interrupted");
    input->frames = counting->framesOut;
    input->channelCount = counting->shape.channels;
    input->rate = counting->shape.rate;
    const int raw = counting->codec->bits_per_raw_sample;
    const auto* properties = avcodec_descriptor_get (counting->codec->codec_id);
    const bool lossless = properties != nullptr && (properties->props & AV_CODEC_PROP_LOSSLESS) != 0;
    input->bits = lossless && (raw == 16 || raw == 24) ? raw : lossless && raw > 0 && raw < 16 ? 16 : 32;
    input->description = std::string (counting->codec->codec->long_name != nullptr ? counting->codec->codec->name : "?")
                         + " in " + counting->format->iformat->name;
    counting.reset();

    input->stream = std::make_unique<Stream>();
    input->stream->shown = shownName;
    if (!input->stream->open (path))
        fail ("cannot read " + shownName + ": it could not be opened a second time");
    return input;
}

FfmpegInput::~FfmpegInput() = default;

int64_t FfmpegInput::read (float* into, int64_t count) { return stream->read (into, count); }

bool ffmpegExtension (const std::string& extension)
{
    static const char* const extensions[] = {
        ".m4a", ".m4b", ".mp4", ".m4v", ".mov", ".aac", ".alac", ".mkv", ".mka", ".webm", ".wma", ".ac3", ".3gp"};
    return std::any_of (std::begin (extensions), std::end (extensions), [&] (const char* e) { return extension == e; });
}
} // namespace velmo_render
