// A WAV's chunks through velmo-render: each reaches a WAV output byte for byte, in its order
// and on its side of the audio, whatever its size (libsndfile's own chunk calls stop near
// 51 kB), and the output opens in libsndfile and ffprobe. The chunks are compared by the
// small walker here, written apart from velmo-render's own.
#include "MediaFixtures.h"

#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <random>
#include <sndfile.h>

using namespace velmo_test;

namespace
{
/** count cue points, each labelled, as a cue chunk and a LIST adtl. */
std::vector<Piece> markers (uint32_t count, bool beforeData)
{
    std::string cue = le (count, 4), labels = "adtl";
    for (uint32_t i = 1; i <= count; ++i)
    {
        cue += le (i, 4) + le (i * 7, 4) + "data" + le (0, 4) + le (0, 4) + le (i * 7, 4);
        labels += chunk ("labl", le (i, 4) + "marker " + std::to_string (i) + '\0');
    }
    return {{"cue ", cue, beforeData}, {"LIST", labels, beforeData}};
}

std::string broadcastWithHistory (size_t historyBytes)
{
    std::string bext (602, '\0');
    bext.replace (0, 11, "Interview 4");
    bext.replace (256, 10, "VelmoRec 9");
    bext.replace (338, 8, le (123456789012ull, 8));
    bext[346] = 1;
    std::string history; // whole lines
    while (history.size() < historyBytes)
        history += "A=PCM,F=48000,W=16,M=mono,T=take " + std::to_string (history.size()) + "\r\n";
    return bext + history;
}

struct Case
{
    const char* what;
    std::vector<Piece> pieces;
};

std::vector<Case> cases()
{
    // ffmpeg's INFO lists: zero-terminated texts, odd-length fields padded (a list of 30
    // bytes, which libsndfile would pad to 32).
    const std::string info =
        "INFO" + chunk ("INAM", std::string ("ab") + '\0') + chunk ("IART", std::string ("abcd") + '\0');
    auto manyMarkers = markers (3000, true);
    std::vector<Piece> recorder = {{"bext", broadcastWithHistory (21000), true}, {"iXML", "<BWFXML/>", true}};
    recorder.insert (recorder.end(), manyMarkers.begin(), manyMarkers.end());
    return {
        {"an INFO list of odd-length fields", {{"LIST", info, true}}},
        {"a 51,201-byte iXML", {{"iXML", repeated ("<BWFXML>scene</BWFXML>", 51201), true}}},
        {"a 200 kB iXML and an id3 chunk with a 120 kB picture",
         {{"iXML", repeated ("<TAKE>3</TAKE>", 200000), true},
          {"id3 ", "ID3\x04" + repeated (std::string ("\x89PNG\0\x01", 6), 120000), true}}},
        {"3,000 labelled cue points", manyMarkers},
        {"a bext with a 21,000-byte coding history, iXML and markers", recorder},
        {"chunks after the audio, of odd and no length",
         {{"umid", "", true},
          {"LIST", "exifodd", true},
          {"odd ", "12345", false},
          {"LIST", "exif" + chunk ("ecor", "Velmo"), false},
          {"_PMX", repeated ("<x:xmpmeta/>", 70001), false}}},
    };
}
} // namespace

TEST (RenderChunks, EveryChunkOfAWavReachesAWavOutputAsItIs)
{
    Scratch s;
    constexpr size_t frames = 24000;
    for (const auto& c : cases())
    {
        SCOPED_TRACE (c.what);
        {
            std::ofstream (s.path ("in.wav"), std::ios::binary) << wavWith (c.pieces, frames);
        }
        fs::remove (s.path ("out.wav"));
        const auto r = runRender ({s.path ("in.wav"), s.path ("out.wav"), "--quiet"}, s);
        ASSERT_EQ (r.exitCode, 0) << r.err;
        EXPECT_EQ (r.err, "");

        SF_INFO info{};
        SNDFILE* f = sf_open (s.path ("out.wav").c_str(), SFM_READ, &info);
        EXPECT_NE (f, nullptr) << sf_strerror (nullptr);
        if (f != nullptr)
            sf_close (f);
        EXPECT_EQ (info.frames, (sf_count_t) frames) << "libsndfile";
        const auto probed = commandOutput ("ffprobe -v error -show_entries stream=duration_ts -of csv=p=0 "
                                           + shellQuote (s.path ("out.wav")) + " 2>&1");
        EXPECT_EQ (probed, std::to_string (frames) + "\n") << "ffprobe";

        const auto out = chunksOf (slurp (s.path ("out.wav")));
        const auto placed = placedAsOutput (c.pieces);
        ASSERT_EQ (out.size(), placed.size());
        for (size_t i = 0; i < out.size(); ++i)
        {
            SCOPED_TRACE (placed[i].id);
            if (placed[i].id != "bext")
            {
                EXPECT_TRUE (out[i] == placed[i]) << out[i].id << " of " << out[i].data.size() << " bytes";
                continue;
            }
            // The broadcast extension as it was, with one coding history line more.
            const auto& in = placed[i].data;
            EXPECT_EQ (out[i].data.substr (0, in.size()), in);
            const auto added = out[i].data.substr (std::min (in.size(), out[i].data.size()));
            EXPECT_EQ (added.rfind ("A=PCM,F=48000,W=16,M=mono,T=velmo-render ", 0), 0u) << added;
            EXPECT_EQ (added.find ("\r\n"), added.size() - 2) << added;
        }
    }
}

TEST (RenderHeaders, AWavFromAPipeWithAPlaceholderSizeIsReadToItsEnd)
{
    // Writers that cannot seek back leave a size that says "unknown": ffmpeg 0xFFFFFFFF,
    // sox just under 2 GiB (0x7FFFF000 less its header), a crashed recorder 0.
    Scratch s;
    constexpr size_t frames = 48000;
    const std::string whole = wavWith ({{"LIST", "INFO" + chunk ("ISFT", std::string ("sox") + '\0'), true}}, frames);
    const size_t dataSizeAt = whole.find ("data") + 4;
    for (const uint32_t placeholder : {0xffffffffu, 0x7fffeffcu, 0x7ffff000u, 0u})
    {
        SCOPED_TRACE (placeholder);
        auto bytes = whole;
        bytes.replace (dataSizeAt, 4, le (placeholder, 4));
        bytes.replace (4, 4, le (placeholder == 0 ? 0 : placeholder + (uint32_t) dataSizeAt, 4));
        {
            std::ofstream (s.path ("piped.wav"), std::ios::binary) << bytes;
        }
        fs::remove (s.path ("out.wav"));
        const std::string command = "cat " + shellQuote (s.path ("piped.wav")) + " | "
                                    + shellQuote (VELMO_RENDER_BINARY) + " - " + shellQuote (s.path ("out.wav"))
                                    + " --quiet > /dev/null 2> " + shellQuote (s.path ("err"));
        const int status = std::system (command.c_str());
        ASSERT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << slurp (s.path ("err"));
        SF_INFO info{};
        SNDFILE* f = sf_open (s.path ("out.wav").c_str(), SFM_READ, &info);
        ASSERT_NE (f, nullptr);
        sf_close (f);
        EXPECT_EQ (info.frames, (sf_count_t) frames);
    }
}

TEST (RenderChunks, AiffCommentsAndApplicationDataReachAnAiffOutput)
{
    // COMT (timestamped comments) and APPL (an application's own data), as audio editors
    // write them; libsndfile pads a chunk it writes to four bytes with zeros.
    const auto be = [] (uint64_t v, int bytes)
    {
        std::string s;
        for (int i = bytes - 1; i >= 0; --i)
            s.push_back ((char) ((v >> (8 * i)) & 0xff));
        return s;
    };
    const auto aiffChunk = [&] (const std::string& id, const std::string& data)
    { return id + be (data.size(), 4) + data + (data.size() % 2 != 0 ? std::string (1, '\0') : ""); };
    const std::string comments = be (1, 2) + be (0, 4) + be (0, 2) + be (11, 2) + "hello world" + '\0';
    const std::string application = "pdosVelmo test application data";
    std::string audio;
    for (int i = 0; i < 4800; ++i)
        audio += be ((uint16_t) (int16_t) (3000.0 * std::sin (i / 5.0)), 2);
    // 48000 as an 80-bit extended float: exponent 16383 + 15, mantissa 48000 << 48.
    const std::string common = be (1, 2) + be (4800, 4) + be (16, 2) + be (16383 + 15, 2) + be (48000ull << 48, 8);
    const std::string body = "AIFF" + aiffChunk ("COMM", common) + aiffChunk ("COMT", comments)
                             + aiffChunk ("APPL", application) + aiffChunk ("SSND", be (0, 8) + audio);
    Scratch s;
    {
        std::ofstream (s.path ("in.aiff"), std::ios::binary) << "FORM" + be (body.size(), 4) + body;
    }
    const auto r = runRender ({s.path ("in.aiff"), s.path ("out.aiff"), "--quiet"}, s);
    ASSERT_EQ (r.exitCode, 0) << r.err;
    EXPECT_EQ (r.err, "");
    const auto out = slurp (s.path ("out.aiff"));
    std::map<std::string, std::string> found;
    for (size_t at = 12; at + 8 <= out.size();)
    {
        const auto size = (size_t) ((uint8_t) out[at + 4] << 24 | (uint8_t) out[at + 5] << 16
                                    | (uint8_t) out[at + 6] << 8 | (uint8_t) out[at + 7]);
        found[out.substr (at, 4)] = out.substr (at + 8, std::min (size, out.size() - at - 8));
        at += 8 + size + (size & 1);
    }
    ASSERT_EQ (found.count ("COMT"), 1u);
    ASSERT_EQ (found.count ("APPL"), 1u);
    EXPECT_EQ (found["COMT"].substr (0, comments.size()), comments);
    EXPECT_EQ (found["APPL"].substr (0, application.size()), application);
    // Into a format that cannot hold them, they are named.
    const auto flac = runRender ({s.path ("in.aiff"), s.path ("out.flac"), "--quiet"}, s);
    EXPECT_NE (flac.err.find ("COMT chunk"), std::string::npos) << flac.err;
    EXPECT_NE (flac.err.find ("APPL chunk"), std::string::npos) << flac.err;
}

namespace
{
// A chunk named by a GUID that is no RIFF ID's (Sound Forge's markers list).
const std::string ownGuid ("\x56\x62\xf7\xab\x2d\x39\xd2\x11\x86\xc7\x00\xc0\x4f\x8e\xdb\x8a", 16);

/** The samples libsndfile reads from a file (empty when it does not open it). */
std::vector<short> samplesIn (const std::string& path)
{
    SF_INFO info{};
    SNDFILE* f = sf_open (path.c_str(), SFM_READ, &info);
    if (f == nullptr)
        return {};
    std::vector<short> samples ((size_t) (info.frames * info.channels));
    sf_readf_short (f, samples.data(), info.frames);
    sf_close (f);
    return samples;
}

/** The bext as it was, with one coding history line more. */
void expectBroadcastWithOneLineMore (const std::string& in, const std::string& out)
{
    EXPECT_EQ (out.substr (0, in.size()), in);
    const auto added = out.substr (std::min (in.size(), out.size()));
    EXPECT_EQ (added.rfind ("A=PCM,F=48000,W=16,M=mono,T=velmo-render ", 0), 0u) << added;
    EXPECT_EQ (added.find ("\r\n"), added.size() - 2) << added;
}

void expectFramesInEveryReader (const std::string& path, size_t frames)
{
    EXPECT_EQ (framesIn (path), (sf_count_t) frames) << "libsndfile";
    EXPECT_EQ (framesFfmpegDecodes (path, 1), (int64_t) frames) << "ffmpeg";
}
} // namespace

// libsndfile walks a LIST's sub-chunks and may take a "data" one there for the audio (after
// the audio, a LIST of INFO holding one makes it read that as 2 frames). Such an input is
// read whole all the same, and the output keeps the LIST only where libsndfile still reads
// the audio whole with it (before the audio, here); elsewhere it is left out and named. The
// other chunks are kept and the output reads whole.
TEST (RenderChunks, AListLibsndfileTakesForTheAudioIsLeftOutAndNamed)
{
    Scratch s;
    constexpr size_t frames = 24000;
    const std::string hidingData = "INFO" + chunk ("IART", std::string ("ab") + '\0') + chunk ("data", "abcd");
    for (const bool before : {true, false})
    {
        SCOPED_TRACE (before ? "before the audio" : "after the audio");
        const bool kept = before;
        const std::vector<Piece> pieces = {
            {"LIST", hidingData, before}, {"iXML", "<TAKE>3</TAKE>", before}, {"note", "kept", false}};
        {
            std::ofstream (s.path ("in.wav"), std::ios::binary) << wavWith (pieces, frames);
        }
        fs::remove (s.path ("out.wav"));
        const auto r = runRender ({s.path ("in.wav"), s.path ("out.wav"), "--quiet"}, s);
        ASSERT_EQ (r.exitCode, 0) << r.err;
        EXPECT_EQ (r.err.find ("LIST chunk of " + std::to_string (hidingData.size()) + " bytes") != std::string::npos,
                   !kept)
            << r.err;

        expectFramesInEveryReader (s.path ("out.wav"), frames);
        std::string ids;
        for (const auto& c : chunksOf (slurp (s.path ("out.wav"))))
            ids += c.id + ",";
        EXPECT_EQ (ids, kept ? "LIST,iXML,note," : "iXML,note,") << "the other chunks kept";
    }
}

struct Wave64Case
{
    const char* what;
    std::vector<Piece> pieces;
    std::vector<std::string> leftOut; // what the warning names, as it begins
    struct Zeroed
    {
        std::string id;
        size_t size, zeros;
    };
    std::vector<Zeroed> zerosAdded; // chunks kept with zeros added to their end
};

TEST (RenderChunks, EveryChunkOfAWave64ThatItsReadersCanStepOverReachesAWave64Output)
{
    // libsndfile reads whatever follows a Wave64 file's audio as more audio (a click at the
    // end of the render), so the output holds every chunk before its audio, in file order.
    // There, libsndfile loses its way past some chunks of about 51 kB and more whose size is
    // not a multiple of 8: those are kept with zeros up to the next multiple counted in
    // their size, and named. ffmpeg refuses an empty chunk: that is left out and named. The
    // output stays readable.
    const std::string info = "INFO" + chunk ("INAM", std::string ("ab") + '\0');
    auto fewMarkers = markers (300, true), manyMarkers = markers (3000, true);
    std::vector<Piece> recorder = {{"bext", broadcastWithHistory (21000), true},
                                   {"iXML", repeated ("<TAKE>3</TAKE>", 60008), true}};
    recorder.insert (recorder.end(), fewMarkers.begin(), fewMarkers.end());
    std::vector<Piece> odd = manyMarkers;
    odd.insert (odd.end(),
                {{ownGuid, repeated ("\x01\x02\x03", 1 << 20), true},
                 {"LIST", info, false},
                 {"odd ", "12345", false},
                 {"umid", "", false},
                 {ownGuid, "after", false}});
    const std::vector<Wave64Case> wave64Cases = {
        {"a bext with a 21,000-byte coding history, a 60 kB iXML and 300 labelled markers", recorder, {}, {}},
        {"3,000 labelled markers, a 1 MB chunk of a GUID of its own, chunks after the audio of odd and no length",
         odd,
         {"empty umid chunk"},
         {{"cue ", 72004, 4}, {"LIST", 71806, 2}}},
        {"two chunks of 30,001 bytes, then a small one",
         {{"iXML", repeated ("<A/>", 30001), true}, {"_PMX", repeated ("<x/>", 30001), true}, {"umid", "12345", true}},
         {},
         {{"_PMX", 30001, 7}}},
        {"a 51,201-byte iXML", {{"iXML", repeated ("<B/>", 51201), true}}, {}, {{"iXML", 51201, 7}}},
    };
    Scratch s;
    constexpr size_t frames = 24000;
    for (const auto& c : wave64Cases)
    {
        SCOPED_TRACE (c.what);
        {
            std::ofstream (s.path ("in.w64"), std::ios::binary) << wave64With (c.pieces, frames);
        }
        fs::remove (s.path ("out.w64"));
        const auto r = runRender ({s.path ("in.w64"), s.path ("out.w64"), "--quiet"}, s);
        ASSERT_EQ (r.exitCode, 0) << r.err;
        expectFramesInEveryReader (s.path ("out.w64"), frames);
        for (const auto& name : c.leftOut)
            EXPECT_NE (r.err.find ("input's " + name) + r.err.find ("; " + name), 2 * std::string::npos) << name;
        const auto warned =
            std::count (r.err.begin(), r.err.end(), ';') + (c.leftOut.empty() ? 0 : 1) + (c.zerosAdded.empty() ? 0 : 1);
        EXPECT_EQ (warned, (std::ptrdiff_t) (c.leftOut.size() + c.zerosAdded.size())) << r.err;
        for (const auto& z : c.zerosAdded)
            EXPECT_NE (r.err.find (z.id + " chunk of " + std::to_string (z.size) + " bytes (" + std::to_string (z.zeros)
                                   + " more)"),
                       std::string::npos)
                << r.err;

        const auto out = wave64ChunksOf (slurp (s.path ("out.w64")));
        ASSERT_EQ (out.size(), c.pieces.size() - c.leftOut.size());
        size_t i = 0;
        for (const bool before : {true, false})
            for (const auto& p : c.pieces)
            {
                const auto added =
                    std::find_if (c.zerosAdded.begin(),
                                  c.zerosAdded.end(),
                                  [&] (const auto& z) { return z.id == p.id && z.size == p.data.size(); });
                const auto expected = p.data + std::string (added == c.zerosAdded.end() ? 0 : added->zeros, '\0');
                if (p.beforeData == before && i < out.size() && out[i].id == wave64GuidOf (p.id)
                    && (p.id == "bext" || out[i].data == expected))
                {
                    EXPECT_TRUE (out[i].beforeData);
                    if (p.id == "bext")
                        expectBroadcastWithOneLineMore (p.data, out[i].data);
                    ++i;
                }
            }
        EXPECT_EQ (i, out.size()) << "chunks kept in order, byte for byte (and the zeros added)";
    }
}

TEST (RenderChunks, ChunksCrossBetweenWavAndWave64ByTheirRiffIds)
{
    Scratch s;
    constexpr size_t frames = 9600;
    const std::string xml = "<BWFXML><SCENE>4</SCENE></BWFXML>";
    const std::string info = "INFO" + chunk ("IART", std::string ("Ana") + '\0');

    // Wave64 to WAV: a chunk of a GUID no RIFF ID names cannot go, and is named.
    {
        std::ofstream (s.path ("in.w64"), std::ios::binary)
            << wave64With ({{"iXML", xml, true}, {ownGuid, "sony", true}, {"LIST", info, false}}, frames);
    }
    const auto toWav = runRender ({s.path ("in.w64"), s.path ("out.wav"), "--quiet"}, s);
    ASSERT_EQ (toWav.exitCode, 0) << toWav.err;
    EXPECT_NE (toWav.err.find ("{ABF76256-392D-11D2-86C7-00C04F8EDB8A} chunk"), std::string::npos) << toWav.err;
    const std::vector<Piece> expected = {{"iXML", xml, true}, {"LIST", info, false}};
    EXPECT_TRUE (chunksOf (slurp (s.path ("out.wav"))) == expected);
    expectFramesInEveryReader (s.path ("out.wav"), frames);

    // WAV to Wave64: each chunk under its ID's GUID, the audio as a WAV output's.
    {
        std::ofstream (s.path ("in.wav"), std::ios::binary)
            << wavWith ({{"iXML", xml, true}, {"LIST", info, false}}, frames);
    }
    const auto toWave64 = runRender ({s.path ("in.wav"), s.path ("out.w64"), "--quiet"}, s);
    ASSERT_EQ (toWave64.exitCode, 0) << toWave64.err;
    EXPECT_EQ (toWave64.err, "");
    const std::vector<Piece> asWave64 = {{wave64GuidOf ("iXML"), xml, true}, {wave64GuidOf ("LIST"), info, true}};
    EXPECT_TRUE (wave64ChunksOf (slurp (s.path ("out.w64"))) == asWave64);
    expectFramesInEveryReader (s.path ("out.w64"), frames);
    const auto samples = samplesIn (s.path ("out.w64"));
    EXPECT_EQ (samples.size(), frames);
    EXPECT_TRUE (samples == samplesIn (s.path ("out.wav")));

    // From another family, the tags go into Wave64's INFO list as into a WAV's.
    ASSERT_EQ (runRender ({s.path ("in.wav"), s.path ("tagged.flac"), "--quiet"}, s).exitCode, 0);
    const auto fromFlac = runRender ({s.path ("tagged.flac"), s.path ("tagged.w64"), "--quiet"}, s);
    ASSERT_EQ (fromFlac.exitCode, 0) << fromFlac.err;
    EXPECT_EQ (fromFlac.err, "");
    const auto tagged = wave64ChunksOf (slurp (s.path ("tagged.w64")));
    ASSERT_EQ (tagged.size(), 1u);
    EXPECT_EQ (tagged[0].id, wave64GuidOf ("LIST"));
    EXPECT_EQ (tagged[0].data, info);
    expectFramesInEveryReader (s.path ("tagged.w64"), frames);
}

TEST (RenderHeaders, AChunkTheFileEndsInsideIsNeitherAudioNorALoop)
{
    // A LIST whose size runs past the end of the file, as a recorder stopped while writing
    // it leaves one; this one holds empty JUNK sub-chunks and one whose size libsndfile reads
    // as a step back into them, where it looped for ever (found by fuzzing).
    const std::string cutList = "LIST" + le (0x64000018, 4) + std::string ("t\0aa\0\0\0\0", 8)
                                + repeated (std::string ("JUNK\0\0\0\0", 8), 320) + "JUNK" + le (0xffffff00u, 4)
                                + std::string (64, '\0');
    const auto withCutList = [&] (std::string wav)
    {
        wav += cutList;
        return wav.replace (4, 4, le (wav.size() - 8, 4));
    };
    constexpr size_t frames = 4800;
    Scratch s;
    {
        std::ofstream (s.path ("cut.wav"), std::ios::binary) << withCutList (wavWith ({}, frames));
    }
    const auto r = runRender ({s.path ("cut.wav"), s.path ("out.wav"), "--quiet"}, s);
    ASSERT_EQ (r.exitCode, 0) << r.err;
    EXPECT_NE (r.err.find ("LIST chunk (the file ends inside it)"), std::string::npos) << r.err;
    EXPECT_EQ (framesIn (s.path ("out.wav")), (sf_count_t) frames) << "its bytes are not audio";

    // Without a data chunk: one error line.
    auto noAudio = wavWith ({}, 0);
    noAudio.resize (noAudio.find ("data"));
    {
        std::ofstream (s.path ("none.wav"), std::ios::binary) << withCutList (noAudio);
    }
    const auto refused = runRender ({s.path ("none.wav"), s.path ("none-out.wav"), "--quiet"}, s);
    EXPECT_EQ (refused.exitCode, 1);
    EXPECT_EQ (lines (refused.err).size(), 1u) << refused.err;
    EXPECT_FALSE (fs::exists (s.path ("none-out.wav")));
}
