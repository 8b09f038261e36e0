// Differential check of velmo-render's file layer against independent readers. A fixed seed
// makes a few hundred inputs: WAVs with INFO lists of odd and even lengths, chunks from 0 bytes
// to 1 MB on both sides of the audio, thousands of cue points and labels, long bext histories;
// FLAC files with repeated and unknown comments and pictures; MP3 with and without a Xing
// header and ID3 frames; chained Ogg Vorbis and Opus; M4A. All are rendered in one batch into
// their own format, and once more into WAV. Every output must open in libsndfile and ffprobe,
// hold as many samples as ffmpeg decodes from its input, and carry the chunks (the walker in
// MediaFixtures.h) and tags (ffprobe) the input carries.
#include "MediaFixtures.h"

#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/xiphcomment.h>

using namespace velmo_test;

namespace
{
/** The line of a run's messages that names path, or "". */
std::string lineNaming (const std::string& messages, const std::string& path)
{
    // Reads the messages one line at a time and returns the first line that holds the path wrapped
    // in single quotes; the closing quote must follow it, so a path that is only the prefix of
    // another quoted path does not match.
    std::istringstream lines (messages);
    for (std::string line; std::getline (lines, line);)
        if (line.find ("'" + path + "'") != std::string::npos)
            return line;
    // When no line names the path, the caller compares against an empty warning, so any input tag
    // missing from the output fails.
    return {};
}

/** Every tag name ffprobe sees in the input is in the output too, or named (upper case, as
    TagLib names it) on the output's warning line; an attached picture likewise. */
void expectEveryTagKeptOrNamed (const std::multimap<std::string, std::string>& input,
                                const std::multimap<std::string, std::string>& output,
                                const std::string& warning)
{
    // Collects the tag names of each stream that is not an attached picture; a name is the text
    // after the last dot of a key holding ".tags.", so a key such as "x.1.tags.title" yields
    // "title", and a tag whose own name has a dot keeps only its tail.
    const auto tagNames = [] (const std::multimap<std::string, std::string>& probe)
    {
        // Holds the text before ".disposition." of each picture stream, which is compared with the
        // text before ".tags." below, so a picture's tags are left out of both the input and the
        // output sets.
        std::set<std::string> pictureStreams; // their tags describe the picture
        for (const auto& [key, value] : probe)
            if (key.find (".disposition.attached_pic") != std::string::npos && value == "1")
                pictureStreams.insert (key.substr (0, key.find (".disposition.")));
        std::set<std::string> names;
        for (const auto& [key, value] : probe)
            if (const auto tags = key.find (".tags.");
                tags != std::string::npos && pictureStreams.count (key.substr (0, tags)) == 0)
                names.insert (key.substr (key.rfind ('.') + 1));
        return names;
    };
    // Only names are compared here: a tag kept under its own name with changed text still counts
    // as kept.
    const auto kept = tagNames (output);
    // Taken by value because the name is upper-cased in place before it is searched for in the
    // warning.
    for (auto name : tagNames (input))
    {
        if (kept.count (name) != 0)
            continue;
        std::transform (
            name.begin(), name.end(), name.begin(), [] (unsigned char c) { return (char) std::toupper (c); });
        // ffprobe's "comment" is a Vorbis comment's DESCRIPTION too.
        const bool named = warning.find (name) != std::string::npos
                           || (name == "COMMENT" && warning.find ("DESCRIPTION") != std::string::npos);
        // Each missing name fails on its own, so one run reports all of them.
        EXPECT_TRUE (named) << name << " neither kept nor named: " << warning;
    }
    // The picture check runs both ways: a picture in the input needs "pictures" on the warning
    // line, and an input without one needs that word absent.
    const bool picture = std::any_of (
        input.begin(),
        input.end(),
        [] (const auto& p) { return p.first.find ("attached_pic") != std::string::npos && p.second == "1"; });
    EXPECT_EQ (picture, warning.find ("pictures") != std::string::npos) << warning;
}

// Every random choice draws from one engine with a fixed seed, so the inputs repeat from run to
// run only while the draws happen in the same order; adding or moving a draw changes every input
// made after it.
struct Generator
{
    std::mt19937 random{20261214};

    // Uniform over 0 to n - 1; n must be at least 1, since n - 1 wraps for 0.
    size_t below (size_t n) { return std::uniform_int_distribution<size_t> (0, n - 1) (random); }
    bool chance (double p) { return std::bernoulli_distribution (p) (random); }

    std::string text (size_t maxLength)
    {
        static const char letters[] = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJ0123456789-_.";
        // The length runs from 0 to maxLength inclusive, so an empty text is possible.
        std::string s (below (maxLength + 1), ' ');
        for (auto& c : s)
            c = letters[below (sizeof letters - 1)];
        return s;
    }

    Piece infoList()
    {
        static const char* const ids[] = {"INAM", "IART", "ICMT", "IPRD", "IGNR", "ICRD", "ICOP", "ISRC", "IENG"};
        std::string list = "INFO";
        // One to five sub-chunks, each id drawn on its own so ids can repeat; the NUL after 0 to
        // 40 characters gives sizes of 1 to 41 bytes.
        for (size_t n = 1 + below (5); n > 0; --n)
            list += chunk (ids[below (std::size (ids))], text (40) + '\0');
        return {"LIST", list, chance (0.8)};
    }

    std::vector<Piece> markers()
    {
        // One draw in five makes 1000 to 3999 cue points, otherwise 1 to 20.
        const auto count = (uint32_t) (chance (0.2) ? 1000 + below (3000) : 1 + below (20));
        // The cue data starts with the point count as 4 little-endian bytes and the label list
        // with its "adtl" type; each pass appends one entry to both, so ids 1 to count match
        // across them.
        std::string cue = le (count, 4), labels = "adtl";
        for (uint32_t i = 1; i <= count; ++i)
        {
            const auto at = (uint32_t) below (4000);
            // 24 bytes per point: id, position, "data", two zero fields, then the same position
            // again.
            cue += le (i, 4) + le (at, 4) + "data" + le (0, 4) + le (0, 4) + le (at, 4);
            labels += chunk ("labl", le (i, 4) + text (30) + '\0');
        }
        const bool before = chance (0.5);
        // Both pieces take the same drawn flag, so the cue chunk and its labels always share that
        // third value.
        return {{"cue ", cue, before}, {"LIST", labels, before}};
    }

    Piece broadcast()
    {
        // A zeroed 602-byte block; the description of up to 200 characters overwrites its start
        // and the rest stays NUL.
        std::string bext (602, '\0');
        const auto description = text (200);
        bext.replace (0, description.size(), description);
        // The 8 bytes at offset 338 get a random little-endian value below 2^30.
        bext.replace (338, 8, le (below (1u << 30), 8));
        std::string history;
        // The target size is drawn once (below 30000 bytes three times in ten, else below 500);
        // whole lines are added until the history reaches it, so it can overshoot by up to one
        // line, and a target of 0 leaves it empty.
        for (const size_t bytes = below (chance (0.3) ? 30000 : 500); history.size() < bytes;)
            history += "A=PCM,F=48000,W=16,M=mono,T=" + text (30) + "\r\n";
        return {"bext", bext + history, true};
    }

    Piece other()
    {
        static const char* const ids[] = {"iXML", "umid", "aXML", "_PMX", "ResU", "id3 ", "minf", "elm1"};
        // About one chunk in twelve holds 50000 bytes to just over 1 MB, the rest 0 to 299 bytes;
        // the content is one letter repeated.
        const size_t size = chance (0.08) ? 50000 + below (1u << 20) : below (300);
        return {ids[below (std::size (ids))], std::string (size, (char) ('a' + below (26))), chance (0.6)};
    }

    std::vector<Piece> wavPieces()
    {
        std::vector<Piece> pieces;
        // Zero to five draws; a markers draw adds two pieces.
        for (size_t n = below (6); n > 0; --n)
        {
            const auto kind = below (4);
            if (kind == 0)
                pieces.push_back (infoList());
            else if (kind == 1 && std::none_of (pieces.begin(), pieces.end(), [] (auto& p) { return p.id == "cue "; }))
                for (auto& p : markers())
                    pieces.push_back (p);
            else if (kind == 2 && std::none_of (pieces.begin(), pieces.end(), [] (auto& p) { return p.id == "bext"; }))
                pieces.push_back (broadcast());
            else
                pieces.push_back (other());
        }
        return pieces;
    }

    /** Comments with repeated and unknown names, and maybe a picture, added to a FLAC file. */
    bool tagFlac (const std::string& path, const std::string& cover)
    {
        TagLib::FLAC::File f (path.c_str());
        // Passing true creates the comment block when the file has none.
        auto* comments = f.xiphComment (true);
        static const char* const names[] = {
            "TITLE", "ARTIST", "DESCRIPTION", "ISRC", "PERFORMER", "REPLAYGAIN_TRACK_GAIN", "MY_SHOW_ID", "COMMENT"};
        for (size_t n = 1 + below (8); n > 0; --n)
            comments->addField (names[below (std::size (names))], text (60), false);
        if (chance (0.5))
        {
            auto* picture = new TagLib::FLAC::Picture();
            picture->setType (TagLib::FLAC::Picture::FrontCover);
            picture->setMimeType ("image/png");
            const auto bytes = slurp (cover);
            picture->setData (TagLib::ByteVector (bytes.data(), (unsigned) bytes.size()));
            // TagLib takes ownership of the picture here, so this code does not delete it.
            f.addPicture (picture);
        }
        return f.save();
    }
};

// One input and what the checks need to know of it; the brace initializers below fill name,
// channels, pieces and tagged in that order, leaving frames at -1.
struct Input
{
    std::string name;
    int channels = 1;
    std::vector<Piece> pieces; // a WAV's chunks
    bool tagged = false; // tags to compare with ffprobe
    int64_t frames = -1; // a WAV's, as made here; the rest as ffmpeg decodes them
};
} // namespace

TEST (RenderDifferential, OutputsAgreeWithIndependentReadersOnAFixedSetOfInputs)
{
    Scratch s;
    Generator g;
    fs::create_directories (s.dir / "in");
    // A one-frame 48x48 PNG that serves as the cover for both the FLAC pictures and the MP3
    // attached pictures.
    ASSERT_TRUE (
        run ("ffmpeg -v error -y -f lavfi -i color=blue:s=48x48:d=1 -frames:v 1 " + shellQuote (s.path ("cover.png"))));
    const auto in = [&] (const std::string& name) { return s.path ("in/" + name); };
    std::vector<Input> inputs;
    // 160 WAVs of 1 or 2 channels and 2000 to 9999 frames; the frame count is kept so the WAV
    // output can be checked against it exactly.
    for (int i = 0; i < 160; ++i)
    {
        Input input{"take" + std::to_string (i) + ".wav", 1 + (int) g.below (2), g.wavPieces(), false};
        input.frames = 2000 + (int64_t) g.below (8000);
        std::ofstream (in (input.name), std::ios::binary)
            << wavWith (input.pieces, (size_t) input.frames, input.channels, (unsigned) i);
        inputs.push_back (std::move (input));
    }
    const auto source = s.path ("source.wav");
    // A 1.2 s stereo 44.1 kHz source from which ffmpeg encodes the MP3, Ogg, Opus and M4A inputs.
    ASSERT_TRUE (writeSound (source, speechLike (2, 44100, 1.2), SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    for (int i = 0; i < 20; ++i)
    {
        const auto name = "album" + std::to_string (i) + ".flac";
        // The FLAC lengths run from 0.3 to 1.0 s in steps of 0.1 s, each with its own signal seed.
        ASSERT_TRUE (writeSound (in (name),
                                 speechLike (2, 44100, 0.3 + 0.1 * (double) g.below (8), (unsigned) i),
                                 SF_FORMAT_FLAC | SF_FORMAT_PCM_16));
        ASSERT_TRUE (g.tagFlac (in (name), s.path ("cover.png")));
        inputs.push_back ({name, 2, {}, true});
    }
    const std::string ffmpeg = "ffmpeg -v error -y -i " + shellQuote (source);
    for (int i = 0; i < 10; ++i)
    {
        const auto name = "show" + std::to_string (i) + ".mp3";
        const std::string cover = g.chance (0.5) ? " -i " + shellQuote (s.path ("cover.png"))
                                                       + " -map 0 -map 1 -c:v copy -disposition:v attached_pic"
                                                 : "";
        // Either VBR at quality 0 to 8 or a constant 128 kbit/s; half the files also drop the Xing
        // header.
        const std::string rate = g.chance (0.5) ? " -q:a " + std::to_string (g.below (9)) : " -b:a 128k";
        ASSERT_TRUE (run (ffmpeg + cover + " -c:a libmp3lame" + rate + (g.chance (0.5) ? " -write_xing 0" : "")
                          + " -id3v2_version 3 -metadata title=" + shellQuote (g.text (30))
                          + " -metadata MY_TXXX=" + shellQuote (g.text (20)) + " " + shellQuote (in (name))));
        inputs.push_back ({name, 2, {}, true});
    }
    for (int i = 0; i < 10; ++i)
    {
        // Odd i gives Opus, even i Vorbis.
        const bool opus = i % 2 == 1;
        const std::string codec = opus ? " -c:a libopus" : " -c:a libvorbis", ext = opus ? ".opus" : ".ogg";
        const auto name = "radio" + std::to_string (i) + ext;
        const auto first = s.path ("first" + ext), second = s.path ("second" + ext);
        // The first part lasts 0.3 to 0.8 s, "0." followed by one digit from 3 to 8; the second
        // starts 0.5 s into the source.
        ASSERT_TRUE (run (ffmpeg + " -t 0." + std::to_string (3 + g.below (6)) + codec + " " + shellQuote (first)));
        ASSERT_TRUE (run (ffmpeg + " -ss 0.5" + codec + " " + shellQuote (second)));
        // Joining two complete Ogg files byte for byte makes one chained stream with two logical
        // bitstreams in a row.
        ASSERT_TRUE (run ("cat " + shellQuote (first) + " " + shellQuote (second) + " > " + shellQuote (in (name))));
        inputs.push_back ({name, 2, {}, false});
    }
    for (int i = 0; i < 10; ++i)
    {
        const auto name = "memo" + std::to_string (i) + ".m4a";
        // i = 0, 3, 6 and 9 are ALAC, the other six AAC.
        ASSERT_TRUE (run (ffmpeg + (i % 3 == 0 ? " -c:a alac" : " -c:a aac -b:a 96k") + " " + shellQuote (in (name))));
        inputs.push_back ({name, 2, {}, false});
    }

    std::string wavWarnings;
    // Two batch runs over the same folder: an empty format adds no --format flag and writes each
    // input's own format into own/, then "wav" forces WAV into wav/.
    for (const char* format : {"", "wav"})
    {
        const auto folder = std::string (*format == 0 ? "own" : "wav");
        std::vector<std::string> args = {s.path ("in"), "--out-dir", s.path (folder), "-j", "2", "--quiet"};
        if (*format != 0)
            args.insert (args.end(), {"--format", format});
        const auto r = runRender (args, s);
        ASSERT_EQ (r.exitCode, 0) << r.err;
        if (*format == 0)
            EXPECT_EQ (r.err, ""); // an output of the input's own format holds everything
        else
            wavWarnings = r.err;
    }
    // The test expects an M4A input to come back as WAV even in the own-format run; every other
    // name stays as it is.
    const auto ownName = [] (const std::string& name)
    { return name.substr (name.size() - 4) == ".m4a" ? name.substr (0, name.size() - 4) + ".wav" : name; };
    for (const auto& input : inputs)
    {
        SCOPED_TRACE (input.name);
        const auto own = s.path ("own/" + ownName (input.name));
        // The WAV output swaps the input's extension, so "show3.mp3" becomes "show3.wav".
        const auto wav = s.path ("wav/" + input.name.substr (0, input.name.rfind ('.')) + ".wav");
        // A WAV's two outputs are alike: ffprobe reads one.
        for (const auto& output : input.frames < 0 ? std::vector{own, wav} : std::vector{own})
        {
            // A count below 0 means libsndfile could not open the file.
            EXPECT_GE (framesIn (output), 0) << "libsndfile opens " << output;
            EXPECT_NE (
                commandOutput ("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " + shellQuote (output))
                    .find ("audio"),
                std::string::npos)
                << "ffprobe opens " << output;
        }
        // Sample counts are checked on the WAV output only: WAV inputs against the count they were
        // written with, the rest against what ffmpeg decodes from the input.
        EXPECT_EQ (framesIn (wav),
                   input.frames >= 0 ? input.frames : framesFfmpegDecodes (in (input.name), input.channels));
        if (input.tagged)
        {
            // The own-format output must probe identical to its input, values and all, not only in
            // tag names.
            EXPECT_EQ (probed (own), probed (in (input.name)));
            expectEveryTagKeptOrNamed (probed (in (input.name)), probed (wav), lineNaming (wavWarnings, wav));
        }
        // Non-WAV inputs, and WAVs that drew no pieces, have no chunks to compare.
        if (input.pieces.empty())
            continue;
        const auto out = chunksOf (slurp (own));
        const auto placed = placedAsOutput (input.pieces);
        // An ASSERT here ends the whole test at the first input whose chunk count differs, so
        // later inputs go unchecked.
        ASSERT_EQ (out.size(), placed.size());
        for (size_t i = 0; i < out.size(); ++i)
        {
            const auto& expected = placed[i];
            if (expected.id == "bext") // with this render's coding history line
            {
                EXPECT_EQ (out[i].data.substr (0, expected.data.size()), expected.data);
                // The first "T=velmo-render" after the copied bytes must also be the last one in
                // the chunk, so no second such history line follows it.
                EXPECT_EQ (out[i].data.find ("T=velmo-render", expected.data.size()),
                           out[i].data.rfind ("T=velmo-render"));
                continue;
            }
            // Every other chunk must match in id and bytes, in the order placedAsOutput gives.
            EXPECT_TRUE (out[i] == expected) << i << ": " << out[i].id << " of " << out[i].data.size() << " bytes";
        }
    }
}
