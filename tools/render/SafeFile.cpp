/*
 * Writes an output in one of two ways: a regular or new file goes to a partial file that is
 * renamed over the target, and a standard stream or special file is written through. A temporary
 * file sits in between when the writer must seek. fd is always where write() puts bytes, and
 * stream holds the real destination only while fd is such a temporary. commit() copies the
 * temporary to the stream, closes fd, then renames the partial. discard() runs from the destructor
 * and from every failure; it closes both descriptors and removes a partial that was never renamed.
 */
#include "SafeFile.h"

#include "AudioFile.h"
#include "Stop.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace velmo_render
{
namespace
{
    /** The descriptor a name of an open stream stands for (as the shell reads them), or -1:
        replacing /dev/stdout by a file would replace the system's link. */
    int standardStreamOf (const std::string& target)
    {
        if (target == "-" || target == "/dev/stdout")
            return STDOUT_FILENO;
        if (target == "/dev/stderr")
            return STDERR_FILENO;
        // Only a prefix followed by one to five digits counts. "/dev/fd/3" gives 3, while
        // "/dev/fd/", "/dev/fd/3x" or a six-digit number give -1 and are handled as paths.
        for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"})
        {
            const std::string p = prefix;
            if (target.size() > p.size() && target.compare (0, p.size(), p) == 0
                && target.find_first_not_of ("0123456789", p.size()) == std::string::npos
                && target.size() < p.size() + 6)
                return std::atoi (target.c_str() + p.size());
        }
        return -1;
    }

    bool isSpecialFile (const std::string& target)
    {
        struct stat info
        {
        };
        // A missing path or a directory is not special, so it takes the partial-file way.
        return stat (target.c_str(), &info) == 0 && !S_ISREG (info.st_mode) && !S_ISDIR (info.st_mode);
    }

} // namespace

int unnamedTemporaryFile (const std::string& where)
{
    const char* env = std::getenv ("TMPDIR");
    // An explicit folder wins, then a non-empty TMPDIR, then /tmp.
    const std::string folder = !where.empty() ? where : env != nullptr && *env != '\0' ? env : "/tmp";
    const int fd = open (folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    // A file system without anonymous files: a name, removed at once.
    std::string name = folder + "/.velmo-render-XXXXXX";
    // Unlinking right after creation leaves only the open descriptor, the same end state as
    // O_TMPFILE.
    const int named = mkostemp (name.data(), O_CLOEXEC);
    if (named >= 0)
        unlink (name.c_str());
    return named;
}

bool SafeFile::isStream (const std::string& target) { return standardStreamOf (target) >= 0 || isSpecialFile (target); }

SafeFile::SafeFile (const std::string& t, const std::string& w, Access access)
    : target (t)
    , what (w)
{
    const int standard = standardStreamOf (target);
    if (standard >= 0 || isSpecialFile (target))
    {
        // A standard stream is duplicated, so closing fd or stream later never closes the
        // process's own descriptor 1 or 2.
        stream = standard >= 0 ? fcntl (standard, F_DUPFD_CLOEXEC, 0) : open (target.c_str(), O_WRONLY | O_CLOEXEC);
        if (stream < 0)
            failWith (std::strerror (errno));
        if (access == Access::sequential)
        {
            // The stream itself becomes fd and stream is left -1, so commit() has nothing to copy.
            fd = std::exchange (stream, -1);
            return;
        }
        // stream is kept for commit(), and the writer gets a file it can seek in.
        fd = unnamedTemporaryFile();
        if (fd < 0)
            failWith (std::string ("no temporary file: ") + std::strerror (errno));
        return;
    }
    const auto p = createPartial (target);
    if (p.fd < 0)
        failWith (std::strerror (errno));
    partial = p.path;
    fd = p.fd;
}

SafeFile::~SafeFile() { discard(); }

std::string SafeFile::shown() const { return target == "-" ? std::string ("standard output") : quotedPath (target); }

void SafeFile::discard() noexcept
{
    if (fd >= 0)
        close (fd);
    if (stream >= 0)
        close (stream);
    fd = stream = -1;
    // Once committed, the partial's contents carry the target's name and must not be removed.
    if (!partial.empty() && !committed)
        unlink (partial.c_str());
    partial.clear();
}

void SafeFile::failWith (const std::string& why)
{
    // Descriptors and the partial are released before fail(), which does not return here.
    discard();
    fail ("cannot write " + (what.empty() ? std::string() : what + " ") + shown() + ": " + why);
}

void SafeFile::write (const void* data, size_t size)
{
    for (size_t done = 0; done < size;)
    {
        const auto n = ::write (fd, static_cast<const char*> (data) + done, size - done);
        // On EINTR n is -1, so done grows by zero and the same bytes are tried again. A short
        // write continues where it stopped.
        if (n < 0 && errno != EINTR)
            failWith (std::strerror (errno));
        done += n > 0 ? (size_t) n : 0;
    }
}

void SafeFile::copyToStream()
{
    std::vector<char> bytes (1 << 16);
    for (off_t at = 0;;)
    {
        // pread from an explicit offset reads the whole temporary from 0, wherever the writer left
        // the file offset.
        const auto n = pread (fd, bytes.data(), bytes.size(), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            failWith (std::strerror (errno));
        if (n == 0)
            break;
        for (ssize_t sent = 0; sent < n;)
        {
            const auto w = ::write (stream, bytes.data() + sent, (size_t) (n - sent));
            if (w < 0 && errno == EINTR)
                continue;
            // A write of zero bytes also fails, so the loop cannot spin on a stream that takes
            // nothing.
            if (w <= 0)
                failWith (std::strerror (errno));
            sent += w;
        }
        at += n;
    }
}

void SafeFile::commit()
{
    if (stream >= 0)
        copyToStream();
    // Closed before the rename (a full disk or a quota may only show on closing), through a
    // second descriptor that keeps the lock until the partial file has its final name.
    const int keeper = fcntl (fd, F_DUPFD_CLOEXEC, 0);
    if (keeper < 0)
        failWith (std::strerror (errno));
    // The keeper takes fd's place, so a failure below still reaches discard(), which closes it.
    const int descriptor = std::exchange (fd, keeper);
    if (close (descriptor) != 0)
        failWith (std::strerror (errno));
    // A stop seen here comes after the data is complete but before the rename, so the target is
    // still left as it was.
    if (stopRequested())
        failWith ("interrupted");
    if (!partial.empty())
    {
        if (std::rename (partial.c_str(), target.c_str()) != 0)
            failWith (std::strerror (errno));
        committed = true;
    }
    discard();
}
} // namespace velmo_render
