// velmo-render's audio writer on its own: what it converts itself comes out as libsndfile
// would have written it, bit for bit.
#include "AudioFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sndfile.h>
#include <unistd.h>
#include <vector>

using namespace velmo_render;
namespace fs = std::filesystem;

namespace
{
std::vector<int> samplesOf (const std::string& path, int& format)
{
    SF_INFO info{};
    SNDFILE* f = sf_open (path.c_str(), SFM_READ, &info);
    if (f == nullptr)
        return {};
    format = info.format;
    std::vector<int> samples ((size_t) (info.frames * info.channels));
    sf_readf_int (f, samples.data(), info.frames);
    sf_close (f);
    return samples;
}
} // namespace

TEST (AudioOutput, SixteenAndTwentyFourBitSamplesAreThoseLibsndfileWrites)
{
    std::string folder = (fs::temp_directory_path() / "velmo-writer-test-XXXXXX").string();
    ASSERT_NE (mkdtemp (folder.data()), nullptr);
    // Every 16-bit step and its midpoints, a band of 24-bit steps and midpoints, quiet
    // samples, the edges of full scale and beyond, and noise over all of it; as stereo.
    std::vector<float> values;
    for (int k = -33000; k < 33000; ++k)
        for (const float v : {k / 32768.0f, (k + 0.5f) / 32768.0f, k / 32767.0f})
            values.push_back (v);
    for (int k = -20000; k < 20000; ++k)
        for (const float v : {k / 8388608.0f, (k + 0.5f) / 8388608.0f, 1.0f - (float) k * 1e-7f})
            values.push_back (v);
    // Quiet samples, whose scaled values have fractions: where rounding shows.
    for (int k = -30000; k < 30000; ++k)
        values.push_back ((float) k * 3.3e-10f);
    for (const float v : {1.0f, -1.0f, 0.0f, -0.0f, 1.5f, -1.5f, 1e30f, -1e30f})
        values.push_back (v);
    std::mt19937 rng (3);
    std::uniform_real_distribution<float> noise (-1.1f, 1.1f);
    for (int k = 0; k < 200000; ++k)
        values.push_back (noise (rng));
    if (values.size() % 2 != 0)
        values.push_back (0.0f);
    const size_t frames = values.size() / 2;
    std::vector<float> left (frames), right (frames);
    for (size_t i = 0; i < frames; ++i)
    {
        left[i] = values[2 * i];
        right[i] = values[2 * i + 1];
    }

    for (const char* extension : {".wav", ".w64", ".rf64"})
        for (const int bits : {16, 24})
        {
            const auto* format = outputFormatForExtension (extension);
            ASSERT_NE (format, nullptr);
            const auto ours = folder + "/ours" + extension;
            {
                AudioOutput out (ours, *format, 48000, 2, bits);
                const float* channels[] = {left.data(), right.data()};
                // In uneven pieces, as blocks come.
                for (size_t done = 0, piece = 1; done < frames; done += piece, piece = piece * 3 % 5000 + 1)
                {
                    const float* at[] = {channels[0] + done, channels[1] + done};
                    out.write (at, (int) std::min (piece, frames - done));
                }
                out.commit();
            }
            const auto theirs = folder + "/theirs" + extension;
            SF_INFO info{};
            info.samplerate = 48000;
            info.channels = 2;
            info.format = format->sndfileFormat | (bits == 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24);
            SNDFILE* f = sf_open (theirs.c_str(), SFM_WRITE, &info);
            ASSERT_NE (f, nullptr);
            sf_command (f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
            ASSERT_EQ (sf_writef_float (f, values.data(), (sf_count_t) frames), (sf_count_t) frames);
            sf_close (f);

            int ourFormat = 0, theirFormat = 0;
            const auto a = samplesOf (ours, ourFormat), b = samplesOf (theirs, theirFormat);
            ASSERT_EQ (a.size(), values.size()) << extension << " " << bits;
            EXPECT_EQ (ourFormat & SF_FORMAT_SUBMASK, info.format & SF_FORMAT_SUBMASK);
            size_t differ = 0, first = a.size();
            for (size_t i = 0; i < a.size(); ++i)
                if (a[i] != b[i] && differ++ == 0)
                    first = i;
            EXPECT_EQ (differ, 0u) << extension << " " << bits << "-bit: first at " << first << " ("
                                   << (first < values.size() ? values[first] : 0.0f) << ")";
        }
    fs::remove_all (folder);
}
