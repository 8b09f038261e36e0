#pragma once

#include "HeaderRepair.h"
#include "Metadata.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sf_private_tag;
struct SF_INFO;

// Reading and writing audio files through libsndfile: every encoding of WAV (with RF64 and
// W64 for files over 4 GB), AIFF/AIFC, FLAC, CAF, Ogg Vorbis, Opus and MP3; reading what it
// does not (AAC, ALAC, the audio of video files, chained Ogg) through FFmpeg. A file that
// ends before its header says it should, or stops decoding, is an error, never silence.
namespace velmo_render
{
class FfmpegInput;
class Resampler;
class SafeFile;

/** One line saying what went wrong, for the user. */
struct Failure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail (const std::string& message);

/** True once velmo-render has been asked to stop (a signal): long reads check it so the
    answer comes within a fraction of a second. Always false where the file layer runs
    without the renderer (unit tests, fuzzing). */
bool stopAsked() noexcept;

/** The path in single quotes, as error messages show it. */
std::string quotedPath (const std::string& path);

/** A format velmo-render can write. */
struct OutputFormat
{
    const char* name; // "WAV", "FLAC", ... as messages show it
    const char* extension; // the usual one, with its dot
    int sndfileFormat; // major format, and the subtype for the formats that fix one
    bool lossy; // no sample size to choose
};

/** The writable format an extension (".wav", ".MP3", ...) names, or null. */
const OutputFormat* outputFormatForExtension (const std::string& extension);

/** The writable format with this short name (wav, flac, aiff, ...), or null. */
const OutputFormat* outputFormatNamed (const std::string& name);

/** Extensions of the files a folder scan picks up, lower case with the dot. */
bool hasAudioExtension (const std::string& path);

/** Sample formats an input may bring that --bits does not name (it takes 16, 24 and 32,
    float): kept where the output holds them. */
constexpr int sampleBitsInt32 = 33; // 32-bit integer
constexpr int sampleBitsDouble = 64; // 64-bit float

/** The sample size (as --bits takes it, or one of the two above) to write audio of
    inputBits (AudioInput::sampleBits) in this format with, keeping what the format can
    hold. */
int outputBitsFor (const OutputFormat& format, int inputBits);

/** The short names outputFormatNamed accepts, for messages: "wav, flac, ...". */
std::string outputFormatNames();

/** An audio file opened for reading from start to end. */
class AudioInput
{
public:
    /** Opens path, or standard input for "-" (kept until closed in a temporary file with
        no name in spoolFolder, TMPDIR when empty); fails with a one-line message. */
    explicit AudioInput (const std::string& path, const std::string& spoolFolder = {});
    ~AudioInput();
    AudioInput (const AudioInput&) = delete;
    AudioInput& operator= (const AudioInput&) = delete;

    int channels() const { return channelCount; }
    double sampleRate() const { return rate; }
    int64_t length() const { return frames; }

    /** The writable format this file is in, or null when velmo-render cannot write it. */
    const OutputFormat* ownFormat() const { return own; }

    /** The sample size to write this file's audio back with, as --bits takes it: 16 for
        integer samples of 16 bits or fewer, 24 for 24-bit, sampleBitsInt32 and
        sampleBitsDouble for those, 32 (float) for the rest. */
    int sampleBits() const { return bits; }

    /** Where each channel sounds (libsndfile's SF_CHANNEL_MAP_* values, from a WAV's
        channel mask), or empty when the file does not say. */
    const std::vector<int>& channelMap() const { return channelPositions; }

    /** Tags, broadcast extension, markers and chunks the file carries. */
    const Metadata& metadata() const { return meta; }

    /** Lines for the user about how the file was read (a header that was wrong). */
    const std::vector<std::string>& warnings() const { return notes; }

    /** Reads the next count frames, one array per channel; fails naming the file and where
        its audio stops if it ends early or does not decode. */
    void read (float* const* channelData, int count);

private:
    std::string path;
    std::string spooled; // standard input's copy, as a name that opens it
    int spoolFd = -1; // the copy itself: it has no name of its own, and goes on closing
    struct View;
    std::unique_ptr<View> view; // the file with its header corrected, when it needed that
    sf_private_tag* file = nullptr;
    std::unique_ptr<FfmpegInput> decoder; // for what libsndfile does not read
    Metadata meta;
    std::vector<std::string> notes;
    int bits = 32;
    std::vector<int> channelPositions;
    int channelCount = 0;
    double rate = 0;
    int64_t frames = 0;
    int64_t position = 0; // frames handed out by read()
    int64_t filePosition = 0; // frames taken from the file into `buffered`
    const OutputFormat* own = nullptr;
    std::vector<float> buffered; // interleaved frames read ahead, from position on
    size_t bufferedAt = 0, bufferedEnd = 0;
    // Little-endian 16- or 24-bit PCM is read as bytes and converted here (0 otherwise):
    // libsndfile's own conversion costs several times more.
    int rawPcmBytes = 0;
    std::vector<unsigned char> rawBytes;

    void open();
    sf_private_tag* openView (RepairedFile&& contents, SF_INFO& info);
    std::optional<RepairedFile> bareRiffView() const; // the audio with no chunk besides its own
    std::string shown() const; // the path as messages show it
    const std::string& source() const; // the file libsndfile reads
    void checkOpened (const SF_INFO& info);
    void openWithFfmpeg (const std::string& refusal);
    void checkShape() const; // mono or stereo at a rate velmo takes
    void refill();
    int64_t readFrames (int64_t count);

    [[noreturn]] void failAt (int64_t frame, const std::string& why) const;
};

/** An audio file written through a SafeFile: renamed over the target only by commit();
    destroyed without commit (an error, an interruption), it leaves nothing. The target "-"
    is standard output, written when the file is complete, as are other streams. */
class AudioOutput
{
public:
    /** metadata, when given, goes into the file as far as its format holds it, its positions
        moved by delay. quality (0 to 10, best) is for the lossy encoders; -1 keeps the
        default. Audio at a rate the Opus or MP3 encoder does not take is resampled.
        channelMap (AudioInput::channelMap) keeps where each channel sounds, in a WAV's
        channel mask. */
    AudioOutput (const std::string& target,
                 const OutputFormat& format,
                 double sampleRate,
                 int channels,
                 int bits,
                 const Metadata* metadata = nullptr,
                 int64_t delay = 0,
                 int quality = -1,
                 std::vector<int> channelMap = {});
    ~AudioOutput();
    AudioOutput (const AudioOutput&) = delete;
    AudioOutput& operator= (const AudioOutput&) = delete;

    void write (const float* const* channelData, int count);
    void commit();

    /** Lines for the user: what the format could not hold, how many samples clipped (both
        complete after commit()). */
    std::vector<std::string> warnings() const;

private:
    std::string target;
    std::unique_ptr<SafeFile> out; // where the bytes go until commit()
    sf_private_tag* file = nullptr;
    int channelCount = 0;
    std::string formatName;
    std::vector<std::string> dropped, notes;
    std::vector<std::string> zeroed; // chunks put in with zeros added to their end
    std::vector<RiffChunk> riffChunks; // put into a WAV or RF64 file once libsndfile has written it
    std::string tagSource; // the input whose tags TagLib copies whole, once libsndfile is done
    int tagSourceFormat = 0, ownFormat = 0;
    std::unique_ptr<Resampler> resampler; // for an encoder that does not take the rate
    // Integer and FLAC samples clip outside this range (libsndfile scales floats by
    // 2^(bits-1) - 1 going out); a float output never clips, and counts nothing.
    bool countClipping = false;
    float clipAbove = 1.0f, clipBelow = -1.0f;
    uint64_t clipped = 0;
    std::vector<float> buffered; // interleaved frames not yet handed to libsndfile
    size_t bufferedEnd = 0;
    // Little-endian 16- or 24-bit PCM is converted here and written as bytes (0 otherwise).
    int rawPcmBytes = 0;
    std::vector<int32_t> rawWords;
    std::vector<unsigned char> rawOut;

    /** The file's format, rate and sample format: bits falls back to float where the
        format holds no sample format --bits does not name; fails when it holds neither. */
    SF_INFO chooseFormat (const OutputFormat& format, double sampleRate, int& bits);
    /** libsndfile's settings for the open file, and what clipping is counted. */
    void configure (const OutputFormat& format, int bits, int quality);
    void flush();
    void writeFrames (const float* frames, size_t count);
    void discard() noexcept;
    std::string shownTarget() const; // the target as messages show it
};

/** Where the audio data a header promises would end, past the file's end; the declared
    and the actual byte counts of the audio. Only formats whose header gives the length of
    their data (WAV, RF64, W64, AIFF, CAF) can promise anything. */
struct DataPromise
{
    uint64_t declaredBytes = 0, presentBytes = 0;
};
std::unique_ptr<DataPromise> brokenDataPromise (const std::string& path);
} // namespace velmo_render
