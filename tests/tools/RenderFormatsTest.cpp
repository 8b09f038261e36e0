// velmo-render with the files people have: every format libsndfile reads, round-tripped
// through a transparent setting, and damaged files refused without leaving output.
#include "RenderHarness.h"

#include <gtest/gtest.h>
#include <sndfile.h>

using namespace velmo_test;

namespace
{
/** The file as libsndfile decodes it, or nothing if it cannot. */
std::optional<Wav> readSound (const std::string& path)
{
    // Zero-initialized because libsndfile fills this in when it opens a file for reading.
    SF_INFO info{};
    SNDFILE* f = sf_open (path.c_str(), SFM_READ, &info);
    if (f == nullptr)
        return std::nullopt;
    // One interleaved buffer for the whole file: frames times channels doubles.
    std::vector<double> frames ((size_t) info.frames * (size_t) info.channels);
    const auto got = sf_readf_double (f, frames.data(), info.frames);
    sf_close (f);
    // A short read counts as failure, so a file whose header promises more frames than it holds
    // reads as undecodable.
    if (got != info.frames)
        return std::nullopt;
    Wav w;
    w.channels = info.channels;
    w.sampleRate = info.samplerate;
    w.samples.assign ((size_t) w.channels, std::vector<double> ((size_t) got));
    // De-interleaves: frame i of channel c sits at i * channels + c, so in stereo the right sample
    // of frame 3 is at index 7.
    for (size_t i = 0; i < (size_t) got; ++i)
        for (int c = 0; c < w.channels; ++c)
            w.samples[(size_t) c][i] = frames[i * (size_t) w.channels + (size_t) c];
    return w;
}

/** Largest difference, and the error's level relative to the signal in dB. */
std::pair<double, double> difference (const Wav& a, const Wav& b)
{
    // Loops over a's channels and length, so b must have at least as many of each; callers assert
    // equal lengths first.
    double worst = 0, error = 0, signal = 0;
    for (int c = 0; c < a.channels; ++c)
        for (size_t i = 0; i < a.length(); ++i)
        {
            const double d = a.samples[(size_t) c][i] - b.samples[(size_t) c][i];
            worst = std::max (worst, std::abs (d));
            error += d * d;
            signal += a.samples[(size_t) c][i] * a.samples[(size_t) c][i];
        }
    // Error energy over signal energy in dB: an error with a hundredth of the signal's energy
    // gives -20; the 1e-30 keeps the logarithm finite when the two match exactly.
    return {worst, 10 * std::log10 ((error + 1e-30) / signal)};
}

struct Format
{
    const char* name;
    const char* extension;
    // A libsndfile container or'ed with a sample encoding, passed straight to writeSound.
    int sndfileFormat;
    double tolerance; // largest difference allowed after the round trip, or
    double errorDb; // for lossy formats: the error's level below the signal
};

// Kept apart so the mono MP3 test reuses its libsndfile code; a tolerance of 0 selects the dB
// check, here an error at least 20 dB below the signal.
const Format mp3{"MP3", ".mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 0, -20};

// Outputs keep the input's format: 32-bit float where the format has it (the default),
// 24-bit FLAC, and the lossy formats encoded once more.
const std::vector<Format> formats = {
    {"16-bit WAV", ".wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1e-7, 0},
    {"24-bit WAV", ".wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1e-7, 0},
    {"32-bit float WAV", ".wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1e-7, 0},
    {"64-bit float WAV", ".wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 1e-7, 0},
    {"A-law WAV", ".wav", SF_FORMAT_WAV | SF_FORMAT_ALAW, 1e-7, 0},
    {"mu-law WAV", ".wav", SF_FORMAT_WAV | SF_FORMAT_ULAW, 1e-7, 0},
    {"IMA ADPCM WAV", ".wav", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 1e-7, 0},
    {"extensible WAV", ".wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, 1e-7, 0},
    {"RF64", ".rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_24, 1e-7, 0},
    {"W64", ".w64", SF_FORMAT_W64 | SF_FORMAT_DOUBLE, 1e-7, 0},
    {"AIFF", ".aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1e-7, 0},
    {"AIFC float", ".aifc", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, 1e-7, 0},
    {"CAF", ".caf", SF_FORMAT_CAF | SF_FORMAT_PCM_24, 1e-7, 0},
    {"16-bit FLAC", ".flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1.0 / (1 << 23), 0},
    {"24-bit FLAC", ".flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 1.0 / (1 << 23), 0},
    {"Ogg Vorbis", ".ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 0, -20},
    {"Opus", ".opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 0, -20},
    mp3,
};
} // namespace

TEST (RenderFormats, EachFormatComesBackWithinItsPrecisionAtReductionZeroAndBypassed)
{
    Scratch s;
    // One second of stereo at 48 kHz, written in each format in turn.
    const auto signal = speechLike (2, 48000, 1.0);
    for (const auto& f : formats)
    {
        const auto input = s.path (std::string ("in") + f.extension);
        ASSERT_TRUE (writeSound (input, signal, f.sndfileFormat)) << f.name;
        // Compared with the decoded input, not the generated signal, so the quantization or coding
        // loss of the input's own format is not counted against the render.
        const auto original = readSound (input); // as the renderer reads it
        ASSERT_TRUE (original) << f.name;
        for (const std::string setting : {"reduction=0", "bypass=on"})
        {
            // The output keeps the input's extension, so the render writes the same format back.
            const auto output = s.path (std::string ("out") + f.extension);
            // Lossy formats at their best, so the encoder's own loss stays below the bound.
            const auto r = runRender ({input, output, "--set", setting, "--quality", "10", "--quiet"}, s);
            ASSERT_EQ (r.exitCode, 0) << f.name << " " << setting << ": " << r.err;
            const auto back = readSound (output);
            ASSERT_TRUE (back) << f.name;
            ASSERT_EQ (back->channels, 2) << f.name;
            ASSERT_EQ (back->sampleRate, 48000) << f.name;
            // Lengths must match exactly, lossy formats included, because the comparison indexes
            // both files sample by sample.
            ASSERT_EQ (back->length(), original->length()) << f.name << " " << setting;
            const auto [worst, errorDb] = difference (*original, *back);
            // FLAC's tolerance of 1 / (1 << 23) is about 1.19e-7, one step of 24-bit audio scaled
            // to ±1.
            if (f.tolerance > 0)
                EXPECT_LE (worst, f.tolerance) << f.name << " " << setting;
            else
                EXPECT_LT (errorDb, f.errorDb) << f.name << " " << setting;
            // Removed on each pass so the empty-folder check at the end sees only what the
            // renderer itself left.
            fs::remove (output);
        }
        fs::remove (input);
    }
    EXPECT_EQ (namesIn (s.dir), std::vector<std::string>{});
}

TEST (RenderFormats, MonoMp3ComesBackAsMp3)
{
    Scratch s;
    const auto input = s.path ("take.mp3");
    // Mono at 44.1 kHz, so the checks below cover channel count and rate, not only the container.
    ASSERT_TRUE (writeSound (input, speechLike (1, 44100, 1.0), mp3.sndfileFormat));
    const auto r = runRender ({input, s.path ("take.deessed.mp3"), "--set", "reduction=12", "--quiet"}, s);
    ASSERT_EQ (r.exitCode, 0) << r.err;
    SF_INFO info{};
    SNDFILE* f = sf_open (s.path ("take.deessed.mp3").c_str(), SFM_READ, &info);
    ASSERT_NE (f, nullptr);
    sf_close (f);
    // SF_FORMAT_TYPEMASK keeps only the container type, whatever encoding subtype libsndfile
    // reports.
    EXPECT_EQ (info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_MPEG);
    EXPECT_EQ (info.channels, 1);
    EXPECT_EQ (info.samplerate, 44100);
}

TEST (RenderFormats, TruncatedAndCorruptFilesAreRefusedWithNoOutput)
{
    // Cut at 60 % of the bytes (a recorder that crashed, a download that stopped), and
    // damaged: the middle overwritten for compressed formats, whose decoder must notice, and
    // the format header for uncompressed ones (damaged samples are still samples).
    struct Damage
    {
        const char* name;
        bool truncate;
    };
    Scratch s;
    const auto signal = speechLike (2, 48000, 1.0);
    for (const auto& f : formats)
    {
        const auto good = s.path (std::string ("good") + f.extension);
        ASSERT_TRUE (writeSound (good, signal, f.sndfileFormat)) << f.name;
        const auto bytes = slurp (good);
        // Lossy formats (tolerance 0) and FLAC count as compressed; every other format stores
        // plain samples.
        const bool compressed = f.tolerance == 0 || std::string (f.extension) == ".flac";
        for (const auto& damage : {Damage{"truncated", true}, Damage{"corrupt", false}})
        {
            const std::string label = std::string (damage.name) + " " + f.name;
            auto broken = bytes;
            if (damage.truncate)
                broken.resize (bytes.size() * 6 / 10);
            else if (compressed)
                for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 1200; ++i)
                    broken[i] = (char) ("GARBAGE!"[i % 8] ^ (i * 37));
            else
                for (size_t i = 12; i < 36; ++i)
                    broken[i] = (char) 0xa5;
            const auto input = s.path (std::string ("broken") + f.extension);
            std::ofstream (input, std::ios::binary) << broken;

            // The output is out.wav whatever the input format.
            const auto r = runRender ({input, s.path ("out.wav"), "--quiet"}, s);
            EXPECT_EQ (r.exitCode, 1) << label << ": " << r.out;
            // Exactly one line on stderr, and it must name the damaged file's path.
            EXPECT_EQ (std::count (r.err.begin(), r.err.end(), '\n'), 1) << label << ": " << r.err;
            EXPECT_NE (r.err.find (input), std::string::npos) << label << ": " << r.err;
            if (damage.truncate && !compressed) // the header says how much audio there should be
            {
                EXPECT_NE (r.err.find ("header promises"), std::string::npos) << label << ": " << r.err;
            }
            EXPECT_EQ (r.out, "") << label;
            // Only the two fixtures may remain, so an output or a temporary file left behind fails
            // here.
            EXPECT_EQ (
                namesIn (s.dir),
                (std::vector<std::string>{std::string ("broken") + f.extension, std::string ("good") + f.extension}))
                << label;
        }
        // Removed before the next format so the listing above only ever holds that format's pair.
        fs::remove (good);
        fs::remove (s.path (std::string ("broken") + f.extension));
    }
}

TEST (RenderFormats, AShortFileSaysWhereItsAudioStops)
{
    // A WAV whose header promises 1 s and holds 0.25 s; a FLAC cut in half.
    Scratch s;
    const auto signal = speechLike (1, 48000, 1.0);
    ASSERT_TRUE (writeSound (s.path ("full.wav"), signal, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    // 44 header bytes plus 24000 bytes, 12000 mono 16-bit samples of 48000, so the audio ends at
    // 12000 / 48000 = 0.25 s while the header still promises 96000 bytes.
    std::ofstream (s.path ("short.wav"), std::ios::binary) << slurp (s.path ("full.wav")).substr (0, 44 + 2 * 12000);
    // Run without --quiet, so the message is checked as a user would see it.
    const auto wav = runRender ({s.path ("short.wav"), s.path ("out.wav")}, s);
    EXPECT_EQ (wav.exitCode, 1);
    EXPECT_NE (wav.err.find ("the audio stops at 0.25 s (sample 12000)"), std::string::npos) << wav.err;
    EXPECT_NE (wav.err.find ("promises 96000 bytes of audio, the file holds 24000"), std::string::npos) << wav.err;

    ASSERT_TRUE (writeSound (s.path ("full.flac"), signal, SF_FORMAT_FLAC | SF_FORMAT_PCM_16));
    const auto flacBytes = slurp (s.path ("full.flac"));
    std::ofstream (s.path ("short.flac"), std::ios::binary) << flacBytes.substr (0, flacBytes.size() / 2);
    const auto flac = runRender ({s.path ("short.flac"), s.path ("out.wav")}, s);
    EXPECT_EQ (flac.exitCode, 1);
    // The two numbers are the time in seconds and the sample index; only the index is bounded
    // below.
    const auto where = numbersIn (flac.err, "the audio stops at # s (sample # of 48000)");
    ASSERT_EQ (where.size(), 2u) << flac.err;
    // The bounds accept anything from about a fifth to five sixths of the 48000 samples, since a
    // cut at half the bytes need not fall at half the audio.
    EXPECT_GT (where[1], 10000);
    EXPECT_LT (where[1], 40000);
    // A refused input leaves no output file.
    EXPECT_FALSE (fs::exists (s.path ("out.wav")));
}

TEST (RenderFormats, IntegerSamplesComeBackUnchangedWhenBypassed)
{
    // Written with the reader's own scale (1 / 32768 for 16-bit), clipped, never wrapped:
    // a bypassed 16- or 24-bit file comes back sample for sample, full scale included.
    Scratch s;
    auto signal = speechLike (2, 48000, 0.5);
    signal.samples[0][100] = -1.0; // the most negative sample
    // At 24 bits this value is 8388352 / 8388608, so it too is exact.
    signal.samples[1][100] = 32767 / 32768.0; // the most positive 16-bit sample
    // Six cases: 16- and 24-bit, each in WAV, FLAC and AIFF.
    for (const auto& [bits, format] : {std::pair{16, SF_FORMAT_PCM_16}, std::pair{24, SF_FORMAT_PCM_24}})
    {
        for (const std::string extension : {".wav", ".flac", ".aiff"})
        {
            const auto input = s.path ("in" + extension);
            const int major = extension == ".wav"    ? SF_FORMAT_WAV
                              : extension == ".flac" ? SF_FORMAT_FLAC
                                                     : SF_FORMAT_AIFF;
            ASSERT_TRUE (writeSound (input, signal, major | format));
            const auto output = s.path ("out" + extension);
            // --bits matches the input's depth, so the output keeps the same integer grid.
            const auto r =
                runRender ({input, output, "--set", "bypass=on", "--bits", std::to_string (bits), "--quiet"}, s);
            ASSERT_EQ (r.exitCode, 0) << r.err;
            // Both files are read back through libsndfile, so equal doubles mean equal integers at
            // the same scale.
            const auto original = readSound (input);
            const auto back = readSound (output);
            ASSERT_TRUE (original && back);
            ASSERT_EQ (back->length(), original->length());
            // ASSERT stops at the first sample that differs, so one bad file yields one message
            // naming its channel and index.
            for (int c = 0; c < 2; ++c)
                for (size_t i = 0; i < back->length(); ++i)
                    ASSERT_EQ (back->samples[(size_t) c][i], original->samples[(size_t) c][i])
                        << bits << "-bit " << extension << " channel " << c << " sample " << i;
        }
    }
}
