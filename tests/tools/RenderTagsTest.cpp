// Tags of one kind reach an output of that kind whole: every Vorbis comment (repeated,
// unknown names) and picture of FLAC, Ogg Vorbis and Opus files, every ID3 frame of MP3
// files (APIC, TXXX, COMM). ffprobe, apart from velmo-render's TagLib, reads both sides.
#include "MediaFixtures.h"

#include <cctype>
#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <taglib/flacfile.h>
#include <taglib/xiphcomment.h>

using namespace velmo_test;

TEST (RenderTags, EveryTagReachesAnOutputOfItsKind)
{
    Scratch s;
    ASSERT_TRUE (writeSound (s.path ("speech.wav"), speechLike (2, 48000, 1.0), SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    ASSERT_TRUE (
        run ("ffmpeg -v error -y -f lavfi -i color=red:s=32x32:d=1 -frames:v 1 " + shellQuote (s.path ("cover.png"))));
    const std::string withCover =
        " -i " + shellQuote (s.path ("cover.png")) + " -map 0 -map 1 -c:v copy -disposition:v attached_pic";
    const std::string tags =
        " -metadata title=Episode -metadata description=Notes -metadata ISRC=USX9P2600001 -metadata performer=Host"
        " -metadata REPLAYGAIN_TRACK_GAIN=-3.20dB -metadata MY_SHOW_ID=s01e04";
    struct Case
    {
        const char* name;
        std::string options; // ffmpeg's, making it from speech.wav
    };
    const Case cases[] = {
        {"episode.flac", withCover + tags},
        {"episode.ogg", " -c:a libvorbis" + tags},
        {"episode.opus", " -c:a libopus" + tags},
        {"episode.mp3", withCover + " -c:a libmp3lame -id3v2_version 3" + tags + " -metadata comment=Sponsor"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto in = s.path (c.name), out = s.path (std::string ("out-") + c.name);
        ASSERT_TRUE (
            run ("ffmpeg -v error -y -i " + shellQuote (s.path ("speech.wav")) + c.options + " " + shellQuote (in)));
        if (std::string (c.name) == "episode.flac")
        {
            // Two artists, as Vorbis comments allow (ffmpeg writes one of a name).
            TagLib::FLAC::File f (in.c_str());
            f.xiphComment (true)->addField ("ARTIST", "First Host", false);
            f.xiphComment()->addField ("ARTIST", "Second Host", false);
            ASSERT_TRUE (f.save());
        }
        const auto r = runRender ({in, out, "--quiet"}, s);
        ASSERT_EQ (r.exitCode, 0) << r.err;
        EXPECT_EQ (r.err, "");
        const auto before = probed (in), after = probed (out);
        EXPECT_GE (before.size(), 7u);
        EXPECT_EQ (after, before);
    }
}
