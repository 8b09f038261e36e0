#pragma once

#include <cstdint>
#include <memory>
#include <string>

// Audio libsndfile does not read, decoded by FFmpeg's libraries (libavformat, libavcodec,
// libswresample): AAC and ALAC in M4A/MP4, the audio stream of a video file, chained Ogg
// streams. Encoder delay and padding are removed as FFmpeg's own decoding removes them
// (the MP4 edit list, the priming the container records), so the audio lines up with what
// ffmpeg decodes from the same file.
namespace velmo_render
{
class FfmpegInput
{
public:
    /** The file's best audio stream, or null when FFmpeg finds none it can decode. Reads
        the stream once to its end for its exact length; fails (Failure) when that stops at
        a decoding error or the stream changes its rate or channels on the way. */
    static std::unique_ptr<FfmpegInput> open (const std::string& path, const std::string& shownName);
    ~FfmpegInput();
    FfmpegInput (const FfmpegInput&) = delete;
    FfmpegInput& operator= (const FfmpegInput&) = delete;

    int channels() const { return channelCount; }
    int sampleRate() const { return rate; }
    int64_t length() const { return frames; }
    /** 16 or 24 for a lossless codec's samples of that size, 32 for the rest. */
    int sampleBits() const { return bits; }
    /** "AAC in MP4", "Vorbis in Ogg", ... for messages. */
    const std::string& describe() const { return description; }

    /** Up to count frames, interleaved floats; fewer only at the end of the stream. Fails
        with Failure at a decoding error. */
    int64_t read (float* into, int64_t count);

private:
    struct Stream;
    FfmpegInput() = default;
    std::unique_ptr<Stream> stream;
    int channelCount = 0, rate = 0, bits = 32;
    int64_t frames = 0;
    std::string description;
};

/** Extensions of files only FFmpeg reads here, lower case with the dot. */
bool ffmpegExtension (const std::string& extension);
} // namespace velmo_render
