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
