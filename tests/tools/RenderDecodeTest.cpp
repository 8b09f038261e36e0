// Inputs that take more than libsndfile's reading: each rendered whole, as long as ffmpeg
// decodes it (ffmpeg makes the inputs and is the reference for their length).
#include "MediaFixtures.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>

using namespace velmo_test;

TEST (RenderDecode, InputsAreRenderedToTheEndFfmpegDecodes)
{
    Scratch s;
    ASSERT_TRUE (writeSound (s.path ("speech.wav"), speechLike (2, 48000, 3.0), SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    struct Case
    {
        const char* name;
        const char* making; // a command line making $OUT from $IN (speech.wav) with ffmpeg
    };
    const Case cases[] = {
        // Without a Xing or Info header an MP3's length can only be found by reading it.
        {"vbr-without-xing.mp3", "ffmpeg -i $IN -c:a libmp3lame -q:a 4 -write_xing 0 $OUT"},
        {"cbr-without-xing.mp3", "ffmpeg -i $IN -c:a libmp3lame -b:a 128k -write_xing 0 $OUT"},
        {"with-xing.mp3", "ffmpeg -i $IN -c:a libmp3lame -q:a 4 $OUT"},
        // What phones, meeting programs and podcast recorders export; a video's sound.
        {"aac.m4a", "ffmpeg -i $IN -c:a aac -b:a 128k $OUT"},
        {"alac.m4a", "ffmpeg -i $IN -c:a alac $OUT"},
        {"video.mp4", "ffmpeg -f lavfi -i testsrc=d=3:s=160x120:r=10 -i $IN -c:v mpeg4 -c:a aac -shortest $OUT"},
        // Streams one after another, as internet radio recordings are.
        {"chained.ogg",
         "ffmpeg -i $IN -t 1.3 -c:a libvorbis $OUT.1.ogg && ffmpeg -i $IN -ss 1 -c:a libvorbis $OUT.2.ogg"
         " && cat $OUT.1.ogg $OUT.2.ogg > $OUT"},
        {"chained.opus",
         "ffmpeg -i $IN -t 1.3 -c:a libopus $OUT.1.opus && ffmpeg -i $IN -ss 1 -c:a libopus $OUT.2.opus"
         " && cat $OUT.1.opus $OUT.2.opus > $OUT"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_TRUE (
            run ("IN=" + shellQuote (s.path ("speech.wav")) + " OUT=" + shellQuote (s.path (c.name)) + " bash -c "
                 + shellQuote (std::string ("set -e; ffmpeg() { command ffmpeg -v error -y \"$@\"; }; ") + c.making)));
        const auto out = s.path (std::string (c.name) + ".wav");
        const auto r = runRender ({s.path (c.name), out, "--quiet"}, s);
        ASSERT_EQ (r.exitCode, 0) << r.err;
        EXPECT_EQ (r.err, "");
        EXPECT_EQ (framesIn (out), framesFfmpegDecodes (s.path (c.name), 2));
    }
}

TEST (RenderDecode, AFolderScanTakesEveryFileAReaderTakes)
{
    Scratch s;
    const auto speech = speechLike (1, 16000, 0.5);
    fs::create_directories (s.dir / "in");
    ASSERT_TRUE (writeSound (s.path ("in/speech.wav"), speech, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    ASSERT_TRUE (writeSound (s.path ("in/call.sph"), speech, SF_FORMAT_NIST | SF_FORMAT_PCM_16));
    ASSERT_TRUE (writeSound (s.path ("in/clip.voc"), speech, SF_FORMAT_VOC | SF_FORMAT_PCM_16));
    ASSERT_TRUE (run ("ffmpeg -v error -y -i " + shellQuote (s.path ("in/speech.wav")) + " -c:a aac "
                      + shellQuote (s.path ("in/memo.m4a"))));
    std::ofstream (s.path ("in/notes.txt")) << "not audio\n";
    const auto r = runRender ({s.path ("in"), "--out-dir", s.path ("out"), "--quiet"}, s);
    ASSERT_EQ (r.exitCode, 0) << r.err;
    for (const char* name : {"speech.wav", "call.wav", "clip.wav", "memo.wav"}) // WAV unless written as it came
        EXPECT_GT (framesIn (s.path (std::string ("out/") + name)), 0) << name;
    EXPECT_FALSE (fs::exists (s.path ("out/notes.txt")));
}

TEST (RenderDecode, ACutOffM4aIsOneErrorAndNoOutput)
{
    Scratch s;
    ASSERT_TRUE (writeSound (s.path ("speech.wav"), speechLike (2, 48000, 2.0), SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    for (const char* layout : {"", " -movflags +faststart"}) // the index after the audio, or before it
    {
        SCOPED_TRACE (layout);
        ASSERT_TRUE (run ("ffmpeg -v error -y -i " + shellQuote (s.path ("speech.wav")) + " -c:a aac" + layout + " "
                          + shellQuote (s.path ("whole.m4a"))));
        const auto bytes = slurp (s.path ("whole.m4a"));
        std::ofstream (s.path ("cut.m4a"), std::ios::binary) << bytes.substr (0, bytes.size() * 6 / 10);
        const auto r = runRender ({s.path ("cut.m4a"), s.path ("out.wav"), "--quiet"}, s);
        EXPECT_EQ (r.exitCode, 1);
        EXPECT_EQ (lines (r.err).size(), 1u) << r.err;
        EXPECT_NE (r.err.find (s.path ("cut.m4a")), std::string::npos) << r.err;
        EXPECT_FALSE (fs::exists (s.path ("out.wav")));
    }
}

TEST (RenderDecode, AHeaderThatDeclaresGigabytesCostsNoGigabytes)
{
    // libsndfile finds no data chunk in this 114-byte WAV (its LIST claims 4 GB and so holds
    // the data chunk), and FFmpeg, tried next, zeroed a buffer of the 2 GB the data chunk
    // declares, taking it for an INFO field. A refusal, in little memory.
    const auto le32 = [] (uint32_t v)
    {
        std::string b (4, '\0');
        for (int k = 0; k < 4; ++k)
            b[(size_t) k] = (char) (v >> (8 * k));
        return b;
    };
    std::string wav = "RIFF" + le32 (0x7fffff00u) + "WAVE";
    wav += "fmt " + le32 (16) + std::string ("\x01\x00\x01\x00", 4) + le32 (8000) + le32 (16000)
           + std::string ("\x02\x00\x10\x00", 4);
    wav += "LIST" + le32 (0xfa00001eu) + "INFO" + "INAM" + le32 (3) + std::string ("ab\0\0", 4) + "IART" + le32 (5)
           + std::string ("abcd\x01\x00", 6);
    wav += "data" + le32 (0x7fffeffcu) + std::string (32, '\x11');
    Scratch s;
    std::ofstream (s.path ("odd.wav"), std::ios::binary) << wav;
    const auto r = runRender ({s.path ("odd.wav"), s.path ("out.wav"), "--quiet"}, s);
    EXPECT_EQ (r.exitCode, 1);
    EXPECT_EQ (lines (r.err).size(), 1u) << r.err;
    rusage children{};
    ASSERT_EQ (getrusage (RUSAGE_CHILDREN, &children), 0);
    EXPECT_LT (children.ru_maxrss, 400L * 1024) << "kB at most, of velmo-render and its shell";
}
