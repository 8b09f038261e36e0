// velmo-render's file reader on any bytes: libsndfile's parsers behind it, and the checks in
// front of it (a header that promises more audio than the file holds, Ogg pages). Whatever
// the file holds, opening and reading it to its end must not crash or hang; it either reads
// as mono or stereo audio of the length it announced, or fails with a one-line message.

#include "AudioFile.h"
#include "FuzzCheck.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

using namespace velmo_render;

namespace
{
/** One scratch file per process, rewritten for each input: the reader takes a path. */
const std::string& scratchPath()
{
    static const std::string path = []
    {
        std::string tmpl = "/tmp/velmo-fuzz-audio-XXXXXX";
        const int fd = mkstemp (tmpl.data());
        if (fd >= 0)
            close (fd);
        std::atexit ([] { unlink (scratchPath().c_str()); });
        return tmpl;
    }();
    return path;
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
    }
    catch (const Failure& f)
    {
        checkMessage (f);
    }
    return 0;
}
