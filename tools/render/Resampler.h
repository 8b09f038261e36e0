#pragma once

#include <cstddef>
#include <functional>
#include <vector>

struct soxr;

// A sample-rate converter for encoders that take only some rates (Opus: 8 to 48 kHz in five
// steps; MP3: nine rates up to 48 kHz): libsoxr at its very high quality setting, streaming,
// interleaved 32-bit float. libsoxr removes its own filter delay, so the output lines up with
// the input and has the input's duration.
namespace velmo_render
{
class Resampler
{
public:
    using Emit = std::function<void (const float* frames, size_t count)>;

    Resampler (double fromRate, double toRate, int channels); // fails with a Failure
    ~Resampler();
    Resampler (const Resampler&) = delete;
    Resampler& operator= (const Resampler&) = delete;

    /** Converts count interleaved frames, handing what comes out to emit (in pieces). */
    void process (const float* frames, size_t count, const Emit& emit);

    /** The rest, after the last input: the filter's tail up to the input's duration. */
    void finish (const Emit& emit);

private:
    soxr* converter = nullptr;
    int channelCount;
    std::vector<float> out;
};

/** The rate an encoder that cannot take `rate` gets instead (0 when it takes it): the
    closest one it takes at or above it, else its highest of the same family (44.1 or
    48 kHz). sndfileFormat is libsndfile's major format and subtype. */
int encoderRateFor (int sndfileFormat, int rate);
} // namespace velmo_render
