// velmo-render's file reader on its own: integer PCM comes out exactly as libsndfile
// converts it, and a file past the 32-bit size limit is read to its end, the way a long
// recording in RF64 is.
#include "AudioFile.h"

#include <sndfile.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <string>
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

    const FileGuard file{(std::filesystem::temp_directory_path() / ("velmo-big-" + std::to_string (getpid()) + ".wav")).string()};
    const int fd = open (file.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE (fd, 0);
    ASSERT_EQ (ftruncate (fd, (off_t) (headerSize + dataBytes)), 0);
    ASSERT_EQ (pwrite (fd, header.data(), header.size(), 0), (ssize_t) header.size());
    // Marks past the 4 GB mark, at the very end.
    const float marks[] = {0.5f, -0.25f, 0.125f, -1.0f};
    ASSERT_EQ (pwrite (fd, marks, sizeof marks, (off_t) (headerSize + dataBytes - sizeof marks)), (ssize_t) sizeof marks);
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
    const FileGuard file{(std::filesystem::temp_directory_path() / ("velmo-bad-" + std::to_string (getpid()) + ".w64")).string()};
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
            const FileGuard file{(std::filesystem::temp_directory_path() / ("velmo-pcm-" + std::to_string (getpid()) + ".audio")).string()};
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
