// velmo-render's file reader on any bytes: libsndfile's parsers behind it, and the checks in
// front of it (a header that promises more audio than the file holds, Ogg pages, the RIFF
// chunk walk). Whatever the file holds, opening and reading it to its end must not crash or
// hang; it either reads as mono or stereo audio of the length it announced, or fails with a
// one-line message. A WAV's chunks are then written into a WAV output, which must read back
// with the same audio length and the same chunks, but for any its warning names as left out.

#include "AudioFile.h"
#include "FuzzCheck.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

using namespace velmo_render;

namespace
{
/** One scratch file per process, rewritten for each input: the reader takes a path. Never
    destroyed: the exit handler that removes it runs after the destructors of statics. */
const std::string& scratchPath()
{
    static const std::string& path = *[]
    {
        auto* name = new std::string ("/tmp/velmo-fuzz-audio-XXXXXX");
        const int fd = mkstemp (name->data());
        if (fd >= 0)
            close (fd);
        std::atexit (
            []
            {
                unlink (scratchPath().c_str());
                unlink ((scratchPath() + ".wav").c_str());
            });
        return name;
    }();
    return path;
}

/** The IDs of the chunks a WAV carries, sorted: a long LIST may move after the audio. A
    Wave64 input's chunk named by a GUID of no RIFF ID has no place in a WAV. */
std::vector<std::string> chunkIds (const Metadata& m)
{
    std::vector<std::string> ids;
    for (const auto& c : m.riffChunks)
        if (!c.id.empty())
            ids.push_back (c.id);
    std::sort (ids.begin(), ids.end());
    return ids;
}

/** The chunks of a WAV input written with its first frames into a WAV output, read back. */
void roundTrip (AudioInput& in, int64_t frames, float* const* channels)
{
    const std::string output = scratchPath() + ".wav";
    unlink (output.c_str());
    std::string warned;
    {
        AudioOutput out (
            output, *outputFormatForExtension (".wav"), in.sampleRate(), in.channels(), 16, &in.metadata());
        out.write (channels, (int) frames);
        out.commit();
        for (const auto& line : out.warnings())
            warned += line + '\n';
    }
    AudioInput back (output);
    VELMO_FUZZ_CHECK (back.length() == frames);
    const auto kept = chunkIds (back.metadata()), all = chunkIds (in.metadata());
    VELMO_FUZZ_CHECK (std::includes (all.begin(), all.end(), kept.begin(), kept.end()));
    std::vector<std::string> missing;
    std::set_difference (all.begin(), all.end(), kept.begin(), kept.end(), std::back_inserter (missing));
    for (const auto& id : missing)
        VELMO_FUZZ_CHECK (warned.find ("input's " + id + " chunk") != std::string::npos
                          || warned.find ("; " + id + " chunk") != std::string::npos);
}

void checkMessage (const Failure& f)
{
    const std::string message = f.what();
    VELMO_FUZZ_CHECK (!message.empty());
    VELMO_FUZZ_CHECK (message.find ('\n') == std::string::npos);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (std::FILE* f = std::fopen (scratchPath().c_str(), "wb"))
    {
        std::fwrite (data, 1, size, f);
        std::fclose (f);
    }
    try
    {
        AudioInput in (scratchPath());
        VELMO_FUZZ_CHECK (in.channels() == 1 || in.channels() == 2);
        VELMO_FUZZ_CHECK (in.sampleRate() >= 1000 && in.sampleRate() <= 1536000);
        VELMO_FUZZ_CHECK (in.length() >= 0);
        // A crafted header can announce hours of audio: read a bounded stretch of it.
        std::vector<float> left (4096), right (4096);
        float* channels[] = {left.data(), right.data()};
        for (int64_t done = 0; done < std::min<int64_t> (in.length(), 1 << 20);)
        {
            const int n = (int) std::min<int64_t> (4096, in.length() - done);
            in.read (channels, n);
            done += n;
        }
        if (!in.metadata().riffChunks.empty())
            roundTrip (in, std::min<int64_t> (in.length(), 4096), channels);
    }
    catch (const Failure& f)
    {
        checkMessage (f);
    }
    return 0;
}
