// Inputs that take more than libsndfile's reading: each rendered whole, as long as ffmpeg
// decodes it (ffmpeg makes the inputs and is the reference for their length).
#include "RenderHarness.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <sndfile.h>

using namespace velmo_test;

namespace
{
/** Runs a command line; true when it exits 0. */
bool run (const std::string& command) { return std::system ((command + " > /dev/null 2>&1").c_str()) == 0; }

/** Frames ffmpeg decodes from a file (as 32-bit float, any channel count). */
int64_t framesFfmpegDecodes (const std::string& path, int channels)
{
    int64_t bytes = 0;
    if (FILE* p = popen (("ffmpeg -v error -i " + shellQuote (path) + " -f f32le - 2> /dev/null").c_str(), "r"))
    {
        char buffer[1 << 16];
        for (size_t n; (n = fread (buffer, 1, sizeof buffer, p)) > 0;)
            bytes += (int64_t) n;
        pclose (p);
    }
    return bytes / (4 * channels);
}

sf_count_t framesIn (const std::string& path)
{
    SF_INFO info{};
    SNDFILE* f = sf_open (path.c_str(), SFM_READ, &info);
    if (f == nullptr)
        return -1;
    sf_close (f);
    return info.frames;
}
} // namespace

TEST (RenderDecode, InputsAreRenderedToTheEndFfmpegDecodes)
{
    Scratch s;
    ASSERT_TRUE (writeSound (s.path ("speech.wav"), speechLike (2, 48000, 3.0), SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    struct Case
    {
        const char* name;
        const char* ffmpegOptions; // what makes the input from speech.wav
    };
    const Case cases[] = {
        // Without a Xing or Info header an MP3's length can only be found by reading it.
        {"vbr-without-xing.mp3", "-c:a libmp3lame -q:a 4 -write_xing 0"},
        {"cbr-without-xing.mp3", "-c:a libmp3lame -b:a 128k -write_xing 0"},
        {"with-xing.mp3", "-c:a libmp3lame -q:a 4"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_TRUE (run ("ffmpeg -v error -y -i " + shellQuote (s.path ("speech.wav")) + " " + c.ffmpegOptions + " "
                          + shellQuote (s.path (c.name))));
        const auto out = s.path (std::string (c.name) + ".wav");
        const auto r = runRender ({s.path (c.name), out, "--quiet"}, s);
        ASSERT_EQ (r.exitCode, 0) << r.err;
        EXPECT_EQ (framesIn (out), framesFfmpegDecodes (s.path (c.name), 2));
    }
}
