// Tags of one kind reach an output of that kind whole: every Vorbis comment (repeated,
// unknown names) and picture of FLAC, Ogg Vorbis and Opus files, every ID3 frame of MP3
// files (APIC, TXXX, COMM). ffprobe, apart from velmo-render's TagLib, reads both sides.
// Between the kinds, every field of TagLib's property map and the pictures go across.
#include "MediaFixtures.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/tpropertymap.h>
#include <taglib/xiphcomment.h>
#include <vector>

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

namespace
{
/** A file's tags as TagLib's property map names them, without the encoding software's,
    which every output gets anew. */
std::map<std::string, std::vector<std::string>> tagProperties (const std::string& path)
{
    std::map<std::string, std::vector<std::string>> tags;
    const TagLib::FileRef file (path.c_str(), false);
    if (file.isNull())
        return tags;
    for (const auto& [name, values] : file.file()->properties())
        if (name != "ENCODER" && name != "ENCODING")
            for (const auto& v : values)
                tags[name.to8Bit (true)].push_back (v.to8Bit (true));
    return tags;
}

size_t picturesIn (const std::string& path)
{
    const auto probe = probed (path);
    return (size_t) std::count_if (probe.begin(),
                                   probe.end(),
                                   [] (const auto& p)
                                   { return p.first.find ("attached_pic") != std::string::npos && p.second == "1"; });
}
} // namespace

TEST (RenderTags, TagsAndPicturesCrossBetweenVorbisCommentsAndId3)
{
    // FLAC to MP3 and back, and an MP3 of ffmpeg's to Opus: every field by TagLib's names
    // (repeated ones, ISRC, unknown names) and the cover arrive, and nothing is reported lost.
    Scratch s;
    ASSERT_TRUE (writeSound (s.path ("speech.wav"), speechLike (2, 48000, 1.0), SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    ASSERT_TRUE (
        run ("ffmpeg -v error -y -f lavfi -i color=red:s=32x32:d=1 -frames:v 1 " + shellQuote (s.path ("cover.png"))));
    const std::string source = "ffmpeg -v error -y -i " + shellQuote (s.path ("speech.wav")) + " -i "
                               + shellQuote (s.path ("cover.png"))
                               + " -map 0 -map 1 -c:v copy -disposition:v attached_pic -metadata title=Episode"
                                 " -metadata ISRC=USX9P2600001 -metadata MY_SHOW_ID=s01e04 ";
    ASSERT_TRUE (run (source + "-metadata description=Notes " + shellQuote (s.path ("episode.flac"))));
    {
        TagLib::FLAC::File f (s.path ("episode.flac").c_str());
        f.xiphComment (true)->addField ("ARTIST", "First Host", false);
        f.xiphComment()->addField ("ARTIST", "Second Host", false);
        ASSERT_TRUE (f.save());
    }
    ASSERT_TRUE (run (source + "-c:a libmp3lame -id3v2_version 3 -metadata comment=Sponsor "
                      + shellQuote (s.path ("show.mp3"))));

    const std::pair<const char*, const char*> renders[] = {
        {"episode.flac", "episode.mp3"}, {"episode.mp3", "back.flac"}, {"show.mp3", "show.opus"}};
    for (const auto& [from, to] : renders)
    {
        SCOPED_TRACE (std::string (from) + " to " + to);
        const auto r = runRender ({s.path (from), s.path (to), "--quiet"}, s);
        ASSERT_EQ (r.exitCode, 0) << r.err;
        EXPECT_EQ (r.err.find ("left out"), std::string::npos) << r.err;
        const auto before = tagProperties (s.path (from));
        EXPECT_GE (before.size(), 3u);
        EXPECT_EQ (tagProperties (s.path (to)), before);
        EXPECT_EQ (picturesIn (s.path (to)), 1u);
    }
    EXPECT_EQ (tagProperties (s.path ("episode.flac"))["ARTIST"],
               (std::vector<std::string>{"First Host", "Second Host"}));
}
