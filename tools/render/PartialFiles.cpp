#include "PartialFiles.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <signal.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmo_render
{
namespace
{
    const std::string marker = ".partial-";
    constexpr size_t suffixLength = 6;
    const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";

    /** Six letters or digits, different on every call and in every process: a random
        start per process, stepped by a counter. Case does not matter to any of them, so two
        names never meet on a case-insensitive folder. */
    std::string uniqueSuffix()
    {
        static const uint64_t start = std::random_device{}() ^ ((uint64_t) getpid() << 20)
                                      ^ (uint64_t) std::chrono::steady_clock::now().time_since_epoch().count();
        static std::atomic<uint64_t> serial{0};
        uint64_t n = start + 0x9e3779b97f4a7c15ULL * ++serial;
        std::string s;
        for (size_t k = 0; k < suffixLength; ++k, n /= 36)
            s += letters[n % 36];
        return s;
    }

    /** The longest start of name of at most limit bytes that does not cut a UTF-8
        character in two. */
    std::string cutTo (const std::string& name, size_t limit)
    {
        if (name.size() <= limit)
            return name;
        size_t end = limit;
        while (end > 0 && ((unsigned char) name[end] & 0xc0) == 0x80)
            --end;
        return name.substr (0, end);
    }

    size_t nameMax (const std::string& folder)
    {
        const long limit = pathconf (folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
        return limit > 0 ? (size_t) limit : 255;
    }

    /** Whether path still names the file open as fd: a cleaner may have removed it before
        the lock was taken. */
    bool stillNamed (const std::string& path, int fd)
    {
        struct stat byPath
        {
        }, open{};
        return stat (path.c_str(), &byPath) == 0 && fstat (fd, &open) == 0 && byPath.st_dev == open.st_dev
               && byPath.st_ino == open.st_ino;
    }

    /** Whether name is a partial file of an earlier velmo-render that named them
        ".NAME.partial-HOST-PID-N" or ".NAME.partial-PID-N" and took no lock, left by a run of
        this host that is gone: those are recognised by the only rule they allow. */
    bool isLeftByAGoneEarlierRun (const std::string& name)
    {
        const auto at = name.rfind (marker);
        if (name.size() < 2 || name[0] != '.' || at == std::string::npos || at < 1)
            return false;
        const std::string_view tail = std::string_view (name).substr (at + marker.size());
        const auto digitsBefore = [&] (size_t end)
        {
            size_t start = end;
            while (start > 0 && tail[start - 1] >= '0' && tail[start - 1] <= '9')
                --start;
            return start;
        };
        const size_t serial = digitsBefore (tail.size());
        if (serial == tail.size() || serial < 2 || tail[serial - 1] != '-')
            return false;
        const size_t pidStart = digitsBefore (serial - 1);
        if (pidStart == serial - 1 || serial - 1 - pidStart > 9)
            return false;
        if (pidStart > 0)
        {
            char host[256] = {};
            if (tail[pidStart - 1] != '-' || gethostname (host, sizeof host - 1) != 0
                || tail.substr (0, pidStart - 1) != std::string_view (host))
                return false;
        }
        const auto pid = (pid_t) std::stol (std::string (tail.substr (pidStart, serial - 1 - pidStart)));
        return pid > 0 && kill (pid, 0) != 0 && errno == ESRCH;
    }
} // namespace

bool isPartialName (const std::string& name)
{
    const auto at = name.rfind (marker);
    if (name.size() < 2 || name[0] != '.' || at == std::string::npos || at < 1
        || name.size() != at + marker.size() + suffixLength)
        return false;
    for (size_t k = at + marker.size(); k < name.size(); ++k)
        if (std::string_view (letters).find (name[k]) == std::string_view::npos)
            return false;
    return true;
}

PartialFile createPartial (const std::string& target)
{
    const auto slash = target.find_last_of ('/');
    const auto folder = slash == std::string::npos ? std::string() : target.substr (0, slash + 1);
    const auto name = slash == std::string::npos ? target : target.substr (slash + 1);
    const size_t room = nameMax (folder);
    const size_t extra = 1 + marker.size() + suffixLength;
    const auto kept = cutTo (name, room > extra ? room - extra : 1);
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        PartialFile p{folder + "." + kept + marker + uniqueSuffix(), -1};
        p.fd = open (p.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (p.fd < 0 && errno == EEXIST)
            continue;
        if (p.fd < 0)
            return {};
        // Locked before anything is written. A run cleaning the folder in the moment between
        // creating and locking may remove the file: then another is made. On a file system
        // without locks nobody can lock it, so no cleaner removes it either.
        int locked = 0;
        while ((locked = flock (p.fd, LOCK_EX)) != 0 && errno == EINTR)
        {
        }
        if (locked != 0 || stillNamed (p.path, p.fd))
            return p;
        close (p.fd);
    }
    errno = EEXIST;
    return {};
}

int removeStalePartials (const std::string& folder) noexcept
{
    namespace fs = std::filesystem;
    int removed = 0;
    try
    {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator (folder.empty() ? fs::path (".") : fs::path (folder), ec))
        {
            const auto name = e.path().filename().string();
            if (isLeftByAGoneEarlierRun (name) && e.is_regular_file (ec) && !e.is_symlink (ec))
            {
                removed += unlink (e.path().c_str()) == 0 ? 1 : 0;
                continue;
            }
            if (!isPartialName (name))
                continue;
            const int fd = open (e.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            struct stat info
            {
            };
            // Removed while the lock is ours: no writer can be holding it meanwhile.
            if (fd >= 0 && fstat (fd, &info) == 0 && S_ISREG (info.st_mode) && flock (fd, LOCK_EX | LOCK_NB) == 0
                && stillNamed (e.path().string(), fd) && unlink (e.path().c_str()) == 0)
                ++removed;
            if (fd >= 0)
                close (fd);
        }
    }
    catch (const std::exception&) // out of memory: the stale files stay, harmlessly
    {
    }
    return removed;
}
} // namespace velmo_render
