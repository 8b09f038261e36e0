// velmo-render's file reader on its own: integer PCM comes out exactly as libsndfile
// converts it, and a file past the 32-bit size limit is read to its end, the way a long
// recording in RF64 is.
#include "AudioFile.h"
#include "RiffChunks.h"

#include <sndfile.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace velmo_render;

namespace
{
void put (std::string& s, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        s.push_back ((char) ((v >> (8 * i)) & 0xff));
}

/** Removes the file however the test ends. */
struct FileGuard
{
    std::string path;
    ~FileGuard() { std::filesystem::remove (path); }
};
} // namespace

// Opening one input looks at its layout several times and shares one walk of it. A file
// changed or replaced meanwhile, even at the same size and with the same modification time,
// is walked again, and so is one written over between two openings (as a fuzzer's scratch
// file is, many times a second, faster than file times change).
TEST (RiffLayout, AFileChangedOrReplacedSinceItWasLookedAtIsReadAgain)
{
    const auto wavWithChunk = [] (const std::string& id)
    {
        std::string body = "WAVEfmt ";
        put (body, 16, 4);
        put (body, 1, 2); // PCM
        put (body, 1, 2);
        put (body, 8000, 4);
        put (body, 16000, 4);
        put (body, 2, 2);
        put (body, 16, 2);
        body += id;
        put (body, 4, 4);
        body += "note";
        body += "data";
        put (body, 8, 4);
        body += std::string (8, '\0');
        std::string file = "RIFF";
        put (file, body.size(), 4);
        return file + body;
    };
    const auto chunkIds = [] (const std::string& path)
    {
        std::string ids;
        if (const auto layout = readRiffLayout (path, false))
            for (const auto& c : layout->chunks)
                ids += c.id;
        return ids;
    };
    const auto write = [] (const std::string& path, const std::string& bytes)
    { std::ofstream (path, std::ios::binary | std::ios::trunc) << bytes; };
    const auto modified = [] (const std::string& path)
    {
        struct stat st
        {
        };
        EXPECT_EQ (stat (path.c_str(), &st), 0);
        return st.st_mtim;
    };
    const auto setModified = [] (const std::string& path, const timespec& when)
    {
        const timespec times[2]{when, when};
        ASSERT_EQ (utimensat (AT_FDCWD, path.c_str(), times, 0), 0);
    };

    const std::string dir = std::filesystem::temp_directory_path() / ("velmo-layout-" + std::to_string (getpid()));
    std::filesystem::create_directories (dir);
    FileGuard a{dir + "/a.wav"}, b{dir + "/b.wav"};
    struct Case
    {
        const char* how;
        bool meanwhile; // while one input opens, or between two openings
        std::function<void()> change; // from a file with "abcd" to one with "wxyz", same size
    };
    const Case cases[]{
        {"written over in place",
         true,
         [&]
         {
             const timespec before = modified (a.path);
             write (a.path, wavWithChunk ("wxyz"));
             setModified (a.path, {before.tv_sec + 1, before.tv_nsec});
         }},
        {"replaced by another file, with the old modification time",
         true,
         [&]
         {
             const timespec before = modified (a.path);
             write (b.path, wavWithChunk ("wxyz"));
             setModified (b.path, before);
             ASSERT_EQ (rename (b.path.c_str(), a.path.c_str()), 0);
         }},
        {"written over in place between two openings, its times put back",
         false,
         [&]
         {
             const timespec before = modified (a.path);
             write (a.path, wavWithChunk ("wxyz"));
             setModified (a.path, before);
         }},
    };
    for (const auto& c : cases)
    {
        write (a.path, wavWithChunk ("abcd"));
        {
            const SharedLayoutWalks opening;
            ASSERT_EQ (chunkIds (a.path), "abcd") << c.how;
            ASSERT_EQ (chunkIds (a.path), "abcd") << c.how << ": a second look";
            if (c.meanwhile)
            {
                c.change();
                EXPECT_EQ (chunkIds (a.path), "wxyz") << c.how;
            }
        }
        if (!c.meanwhile)
        {
            c.change();
            const SharedLayoutWalks next;
            EXPECT_EQ (chunkIds (a.path), "wxyz") << c.how;
        }
    }
    std::filesystem::remove_all (dir);
}

TEST (AudioFile, AnRf64FileOverFourGigabytesIsReadToItsEnd)
{
    // 32-bit float mono (read without conversion, so the test is quick): 1.08 billion
    // samples, 4.32 GB of data, made sparse (only the header and a few marked samples take
    // disk space).
    const uint64_t frames = 1'080'000'000;
    const uint64_t dataBytes = frames * 4;
    std::string header = "RF64";
    put (header, 0xffffffff, 4);
    header += "WAVEds64";
    put (header, 28, 4);
    const uint64_t headerSize = 80;
    put (header, headerSize + dataBytes - 8, 8); // RIFF size
    put (header, dataBytes, 8);
    put (header, frames, 8);
    put (header, 0, 4); // no table
    header += "fmt ";
    put (header, 16, 4);
    put (header, 3, 2); // IEEE float
    put (header, 1, 2);
    put (header, 8000, 4);
    put (header, 8000 * 4, 4);
    put (header, 4, 2);
    put (header, 32, 2);
    header += "data";
    put (header, 0xffffffff, 4);
    ASSERT_EQ (header.size(), headerSize);

    const FileGuard file{
        (std::filesystem::temp_directory_path() / ("velmo-big-" + std::to_string (getpid()) + ".wav")).string()};
    const int fd = open (file.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE (fd, 0);
    ASSERT_EQ (ftruncate (fd, (off_t) (headerSize + dataBytes)), 0);
    ASSERT_EQ (pwrite (fd, header.data(), header.size(), 0), (ssize_t) header.size());
    // Marks past the 4 GB mark, at the very end.
    const float marks[] = {0.5f, -0.25f, 0.125f, -1.0f};
    ASSERT_EQ (pwrite (fd, marks, sizeof marks, (off_t) (headerSize + dataBytes - sizeof marks)),
               (ssize_t) sizeof marks);
    const float early = 0.75f;
    ASSERT_EQ (pwrite (fd, &early, sizeof early, (off_t) headerSize), (ssize_t) sizeof early);
    ASSERT_EQ (close (fd), 0);

    AudioInput in (file.path);
    ASSERT_EQ (in.length(), (int64_t) frames);
    EXPECT_EQ (in.channels(), 1);
    EXPECT_EQ (in.sampleRate(), 8000);
    std::vector<float> block (1 << 18);
    float* channels[] = {block.data()};
    int64_t read = 0;
    size_t nonZero = 0;
    float first = 0;
    while (read < in.length())
    {
        const int n = (int) std::min<int64_t> ((int64_t) block.size(), in.length() - read);
        in.read (channels, n);
        if (read == 0)
            first = block[0];
        for (int i = 0; i < n; ++i)
            nonZero += block[(size_t) i] != 0.0f ? 1 : 0;
        read += n;
        if (read == in.length())
        {
            ASSERT_GE (n, 4);
            for (int k = 0; k < 4; ++k)
                EXPECT_EQ (block[(size_t) (n - 4 + k)], marks[k]);
        }
    }
    EXPECT_EQ (first, 0.75f);
    EXPECT_EQ (nonZero, 5u);
    // And nothing past the end.
    EXPECT_THROW (in.read (channels, 1), Failure);
}

TEST (AudioFile, AWave64HeaderWithAnImpossibleChunkSizeIsNotFollowed)
{
    // A chunk whose 64-bit size, added to its position, wraps around to the chunk before:
    // followed, it led the header scan round in a circle for ever.
    std::string w64 = "riff";
    w64.append (12, '\x01');
    put (w64, 200, 8);
    w64 += "wave";
    w64.append (12, '\x02');
    w64 += "junk"; // at 40, the chunk header alone
    w64.append (12, '\x03');
    put (w64, 24, 8);
    w64 += "junk"; // at 64, "24 bytes back"
    w64.append (12, '\x03');
    put (w64, ~uint64_t (23), 8);
    w64.append (100, '\0');
    const FileGuard file{
        (std::filesystem::temp_directory_path() / ("velmo-bad-" + std::to_string (getpid()) + ".w64")).string()};
    {
        std::ofstream out (file.path, std::ios::binary);
        out << w64;
    }
    EXPECT_EQ (brokenDataPromise (file.path), nullptr);
    EXPECT_THROW (AudioInput{file.path}, Failure);
}

TEST (AudioFile, IntegerPcmReadsAsLibsndfileConvertsIt)
{
    // Every container and byte order of 16- and 24-bit PCM, mono and stereo, longer than one
    // read-ahead chunk: read in odd-sized blocks, each sample must equal libsndfile's own
    // float conversion of the file, from full-scale negative to full-scale positive.
    struct Case
    {
        int format;
        int bits;
    };
    const Case cases[] = {
        {SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_24, 24},
        {SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, 24},
        {SF_FORMAT_W64 | SF_FORMAT_PCM_16, 16},
        {SF_FORMAT_RF64 | SF_FORMAT_PCM_24, 24},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_24 | SF_ENDIAN_BIG, 24}, // RIFX
        {SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 24},
    };
    const int frames = 40'001; // the last chunk's samples not a multiple of four
    for (const auto& c : cases)
        for (int channels : {1, 2})
        {
            SCOPED_TRACE (std::to_string (c.format) + ", " + std::to_string (channels) + " channels");
            const FileGuard file{
                (std::filesystem::temp_directory_path() / ("velmo-pcm-" + std::to_string (getpid()) + ".audio"))
                    .string()};
            const int full = 1 << (c.bits - 1);
            std::vector<int> samples ((size_t) (frames * channels));
            std::mt19937 random (7);
            std::uniform_int_distribution<int> any (-full, full - 1);
            for (auto& v : samples)
                v = any (random);
            samples[0] = -full;
            samples[1] = full - 1;
            samples[2] = -1;
            for (auto& v : samples)
                v *= 1 << (32 - c.bits); // libsndfile takes integers in the top bits
            {
                SF_INFO info{};
                info.samplerate = 48000;
                info.channels = channels;
                info.format = c.format;
                SNDFILE* out = sf_open (file.path.c_str(), SFM_WRITE, &info);
                ASSERT_NE (out, nullptr) << sf_strerror (nullptr);
                ASSERT_EQ (sf_writef_int (out, samples.data(), frames), frames);
                sf_close (out);
            }
            std::vector<float> expected ((size_t) (frames * channels));
            {
                SF_INFO info{};
                SNDFILE* ref = sf_open (file.path.c_str(), SFM_READ, &info);
                ASSERT_NE (ref, nullptr);
                ASSERT_EQ (sf_readf_float (ref, expected.data(), frames), frames);
                sf_close (ref);
            }
            EXPECT_EQ (expected[0], -1.0f);

            AudioInput in (file.path);
            ASSERT_EQ (in.length(), frames);
            std::vector<float> left (1000), right (1000);
            float* data[2] = {left.data(), right.data()};
            size_t mismatches = 0;
            for (int at = 0; at < frames;)
            {
                const int n = std::min (frames - at, at % 3 == 0 ? 997 : 1000);
                in.read (data, n);
                for (int i = 0; i < n; ++i)
                    for (int ch = 0; ch < channels; ++ch)
                        mismatches += data[ch][i] != expected[(size_t) ((at + i) * channels + ch)];
                at += n;
            }
            EXPECT_EQ (mismatches, 0u);
            EXPECT_THROW (in.read (data, 1), Failure);
        }
}

namespace
{
std::string bytesOf (const std::string& path)
{
    std::ifstream f (path, std::ios::binary);
    return std::string ((std::istreambuf_iterator<char> (f)), std::istreambuf_iterator<char>());
}

void setLittleEndian (std::string& s, size_t at, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        s[at + (size_t) i] = (char) ((v >> (8 * i)) & 0xff);
}

/** 16-bit stereo of a known pattern, written by libsndfile as format; the samples. */
std::vector<float> writePattern (const std::string& path, int format, int frames)
{
    std::vector<short> pcm ((size_t) frames * 2);
    std::mt19937 random (3);
    std::uniform_int_distribution<int> any (-20000, 20000);
    for (auto& v : pcm)
        v = (short) any (random);
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = format;
    SNDFILE* f = sf_open (path.c_str(), SFM_WRITE, &info);
    EXPECT_NE (f, nullptr) << sf_strerror (nullptr);
    if (f == nullptr)
        return {};
    sf_writef_short (f, pcm.data(), frames);
    sf_close (f);
    std::vector<float> samples;
    for (auto v : pcm)
        samples.push_back ((float) v / 32768.0f);
    return samples;
}

/** Every frame the reader gives, interleaved. */
std::vector<float> readAll (AudioInput& in)
{
    std::vector<float> left (4096), right (4096), all;
    float* data[2] = {left.data(), right.data()};
    for (int64_t at = 0; at < in.length();)
    {
        const int n = (int) std::min<int64_t> (4096, in.length() - at);
        in.read (data, n);
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < in.channels(); ++c)
                all.push_back (data[c][i]);
        at += n;
    }
    return all;
}
} // namespace

TEST (AudioFile, AHeaderThatDeclaresTooLittleAudioIsReadToTheEndOfTheAudio)
{
    // What crashed recorders and pipe writers leave, and what a header that is right looks
    // like beside them: each file holds 30000 frames (120000 bytes) of audio.
    const int frames = 30000;
    const uint64_t dataBytes = frames * 4;
    struct Case
    {
        const char* name;
        int format;
        std::function<void (std::string&)> damage;
        int64_t expectedLength; // -1: refused
        int64_t declared; // the length the warning names as the header's; -1: no warning
    };
    const size_t wavSize = 40; // where a plain WAV's data size sits
    const Case cases[] = {
        {"WAV data size 0",
         SF_FORMAT_WAV | SF_FORMAT_PCM_16,
         [&] (std::string& s) { setLittleEndian (s, wavSize, 0, 4); },
         frames,
         0},
        {"WAV data size halved",
         SF_FORMAT_WAV | SF_FORMAT_PCM_16,
         [&] (std::string& s) { setLittleEndian (s, wavSize, dataBytes / 2, 4); },
         frames,
         15000},
        {"WAV RIFF and data sizes 0",
         SF_FORMAT_WAV | SF_FORMAT_PCM_16,
         [&] (std::string& s)
         {
             setLittleEndian (s, 4, 0, 4);
             setLittleEndian (s, wavSize, 0, 4);
         },
         frames,
         0},
        {"WAV streamed (sizes 0xffffffff)",
         SF_FORMAT_WAV | SF_FORMAT_PCM_16,
         [&] (std::string& s)
         {
             setLittleEndian (s, 4, 0xffffffff, 4);
             setLittleEndian (s, wavSize, 0xffffffff, 4);
         },
         frames,
         -1},
        {"WAV with a chunk after its audio",
         SF_FORMAT_WAV | SF_FORMAT_PCM_16,
         [&] (std::string& s)
         {
             s += "LIST";
             std::string n (4, '\0');
             setLittleEndian (n, 0, 12, 4);
             s += n + "INFOICMT" + std::string (4, '\0');
         },
         frames,
         -1},
        {"WAV padded with zeros after its audio",
         SF_FORMAT_WAV | SF_FORMAT_PCM_16,
         [&] (std::string& s) { s.append (100, '\0'); },
         frames,
         -1},
        {"WAV with an ID3v1 tag appended",
         SF_FORMAT_WAV | SF_FORMAT_PCM_16,
         [&] (std::string& s) { s += "TAG" + std::string (125, 'x'); },
         frames,
         -1},
        {"WAV halved, then something chunk-like",
         SF_FORMAT_WAV | SF_FORMAT_PCM_16,
         [&] (std::string& s)
         {
             setLittleEndian (s, wavSize, dataBytes / 2, 4);
             s.replace (44 + dataBytes / 2, 8, std::string ("iXML\x10\0\0\0", 8));
         },
         -1,
         -1},
        {"FLAC total halved",
         SF_FORMAT_FLAC | SF_FORMAT_PCM_16,
         [&] (std::string& s)
         {
             setLittleEndian (s, 22, 0, 4);
             s[25] = (char) ((frames / 2) & 0xff);
             s[24] = (char) ((frames / 2) >> 8);
         },
         frames,
         15000},
        {"FLAC total unknown (0)",
         SF_FORMAT_FLAC | SF_FORMAT_PCM_16,
         [&] (std::string& s)
         {
             s[21] = (char) (s[21] & 0xf0);
             setLittleEndian (s, 22, 0, 4);
         },
         frames,
         0},
    };
    const auto path = (std::filesystem::temp_directory_path() / ("velmo-header-" + std::to_string (getpid()))).string();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const FileGuard file{path + ((c.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC ? ".flac" : ".wav")};
        const auto expected = writePattern (file.path, c.format, frames);
        auto bytes = bytesOf (file.path);
        ASSERT_TRUE ((c.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_WAV || bytes.substr (36, 4) == "data");
        c.damage (bytes);
        std::ofstream (file.path, std::ios::binary | std::ios::trunc) << bytes;

        if (c.expectedLength < 0)
        {
            try
            {
                AudioInput in (file.path);
                ADD_FAILURE() << "read as " << in.length() << " frames";
            }
            catch (const Failure& f)
            {
                EXPECT_NE (std::string (f.what()).find ("neither audio nor well-formed chunks"), std::string::npos)
                    << f.what();
            }
            continue;
        }
        AudioInput in (file.path);
        ASSERT_EQ (in.length(), c.expectedLength);
        EXPECT_EQ (readAll (in), expected);
        ASSERT_EQ (in.warnings().size(), c.declared >= 0 ? 1u : 0u);
        if (c.declared >= 0)
        {
            const auto& w = in.warnings()[0];
            EXPECT_NE (w.find ("header says " + std::string (c.declared == 0 ? "0.00" : "0.31") + " s ("
                               + std::to_string (c.declared) + " samples)"),
                       std::string::npos)
                << w;
            EXPECT_NE (w.find ("holds 0.62 s (30000 samples)"), std::string::npos) << w;
        }
    }
}

TEST (AudioFile, APlainWavOverFourGigabytesWithAWrappedSizeIsReadWhole)
{
    // A plain RIFF WAV (no RF64) whose 32-bit sizes wrapped past 4 GiB, as some recorders
    // write them: 32-bit float mono, 1.08 billion samples, the data size field holding the
    // true size modulo 2^32. Made sparse, as above.
    const uint64_t frames = 1'080'000'000;
    const uint64_t dataBytes = frames * 4;
    std::string header = "RIFF";
    put (header, (36 + dataBytes) & 0xffffffff, 4);
    header += "WAVEfmt ";
    put (header, 16, 4);
    put (header, 3, 2);
    put (header, 1, 2);
    put (header, 8000, 4);
    put (header, 8000 * 4, 4);
    put (header, 4, 2);
    put (header, 32, 2);
    header += "data";
    put (header, dataBytes & 0xffffffff, 4);
    ASSERT_EQ (header.size(), 44u);

    const FileGuard file{
        (std::filesystem::temp_directory_path() / ("velmo-wrapped-" + std::to_string (getpid()) + ".wav")).string()};
    const int fd = open (file.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE (fd, 0);
    ASSERT_EQ (ftruncate (fd, (off_t) (44 + dataBytes)), 0);
    ASSERT_EQ (pwrite (fd, header.data(), header.size(), 0), (ssize_t) header.size());
    const float marks[] = {0.5f, -0.25f};
    ASSERT_EQ (pwrite (fd, marks, sizeof marks, (off_t) (44 + dataBytes - sizeof marks)), (ssize_t) sizeof marks);
    ASSERT_EQ (close (fd), 0);

    AudioInput in (file.path);
    ASSERT_EQ (in.length(), (int64_t) frames);
    ASSERT_EQ (in.warnings().size(), 1u);
    EXPECT_NE (in.warnings()[0].find ("(" + std::to_string (frames) + " samples)"), std::string::npos)
        << in.warnings()[0];
    std::vector<float> block (1 << 18);
    float* channels[] = {block.data()};
    for (int64_t read = 0; read < in.length();)
    {
        const int n = (int) std::min<int64_t> ((int64_t) block.size(), in.length() - read);
        in.read (channels, n);
        read += n;
        if (read == in.length())
        {
            EXPECT_EQ (block[(size_t) n - 2], 0.5f);
            EXPECT_EQ (block[(size_t) n - 1], -0.25f);
        }
    }
}

TEST (AudioFile, ADamagedFlacFrameIsAnErrorWhereverItIs)
{
    // Bytes overwritten in a frame early, in the middle and in the last one: the decoder
    // loses its place; the reader must fail rather than hand out silence.
    const auto path =
        (std::filesystem::temp_directory_path() / ("velmo-damaged-" + std::to_string (getpid()) + ".flac")).string();
    const FileGuard file{path};
    writePattern (path, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 100000);
    const auto good = bytesOf (path);
    for (const double where : {0.1, 0.5, 0.97})
    {
        SCOPED_TRACE (where);
        auto bytes = good;
        std::mt19937 random (11);
        const auto at = (size_t) ((double) bytes.size() * where);
        for (size_t i = at; i < std::min (bytes.size() - 2, at + 2000); ++i)
            bytes[i] = (char) random();
        std::ofstream (path, std::ios::binary | std::ios::trunc) << bytes;
        EXPECT_THROW (
            {
                AudioInput in (path);
                readAll (in);
            },
            Failure);
    }
}
