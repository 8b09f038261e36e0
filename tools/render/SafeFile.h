#pragma once

#include "PartialFiles.h"

#include <string>

// The one way velmo-render writes a file: the audio, a report, a plot, a preset.
namespace velmo_render
{
/** A regular file (or a new one) is written to a locked partial file beside it and renamed
    over it by commit(): an error or a stop leaves the target as it was and nothing beside
    it. A stream is written through and never replaced: "-" (where the command line allows
    it) and /dev/stdout are standard output, and an existing file that is not a regular one
    (a FIFO, a terminal, a device) is opened and written. A writer that seeks back (most
    audio formats complete their header last) gets an unnamed temporary file for a stream,
    copied to it by commit(). */
class SafeFile
{
public:
    enum class Access
    {
        sequential,
        seekable
    };

    /** what names the file in messages ("report", "plot"; empty for the audio). */
    SafeFile (const std::string& target, const std::string& what, Access access = Access::sequential);
    ~SafeFile();
    SafeFile (const SafeFile&) = delete;
    SafeFile& operator= (const SafeFile&) = delete;

    /** Where the bytes go: for reading back too with Access::seekable. */
    int descriptor() const { return fd; }
    void write (const void* data, size_t size);
    void commit();
    /** Gives up: the partial or temporary file is removed, the target left as it was. */
    void discard() noexcept;

    /** The target as messages show it: "standard output", or the path quoted. */
    std::string shown() const;

    /** Whether target is written through rather than replaced (see above). */
    static bool isStream (const std::string& target);

private:
    std::string target, what, partial;
    int fd = -1;
    int stream = -1; // the stream's own descriptor when fd is a temporary copy of it
    bool committed = false;

    [[noreturn]] void failWith (const std::string& why);
    void copyToStream();
};
/** A file open for reading and writing that has no name, so the system removes it however
    the process ends: in folder (TMPDIR, else /tmp, when empty). -1 with errno set when none
    can be made. */
int unnamedTemporaryFile (const std::string& folder = {});
} // namespace velmo_render
