#include "PartialFiles.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <unistd.h>

namespace velmo_render
{
namespace
{
    const std::string marker = ".partial-";

    std::string hostName()
    {
        char name[256] = {};
        if (gethostname (name, sizeof name - 1) != 0 || name[0] == 0)
            return "localhost";
        return name;
    }

    bool allDigits (const std::string& s, size_t from, size_t to)
    {
        if (from >= to)
            return false;
        for (size_t i = from; i < to; ++i)
            if (s[i] < '0' || s[i] > '9')
                return false;
        return true;
    }

    /** The pid in a partial file's name when this host wrote it, else 0. The host name may
        hold '-', so the name is taken apart from its end. */
    pid_t writerOnThisHost (const std::string& name, const std::string& host)
    {
        const auto at = name.rfind (marker);
        if (name.size() < 2 || name[0] != '.' || at == std::string::npos || at < 2)
            return 0;
        const auto lastDash = name.rfind ('-');
        if (lastDash == std::string::npos || lastDash <= at || !allDigits (name, lastDash + 1, name.size()))
            return 0;
        const auto pidDash = name.rfind ('-', lastDash - 1);
        if (pidDash == std::string::npos || pidDash < at + marker.size() || !allDigits (name, pidDash + 1, lastDash))
            return 0;
        if (name.compare (at + marker.size(), pidDash - at - marker.size(), host) != 0
            || pidDash - at - marker.size() != host.size())
            return 0;
        const auto pid = std::stoll (name.substr (pidDash + 1, lastDash - pidDash - 1));
        return pid > 0 && pid < (1LL << 30) ? (pid_t) pid : 0;
    }

    bool processIsGone (pid_t pid) { return kill (pid, 0) != 0 && errno == ESRCH; }
} // namespace

std::string partialNameFor (const std::string& target)
{
    static std::atomic<unsigned> serial{0};
    static const std::string host = hostName();
    const auto slash = target.find_last_of ('/');
    const auto folder = slash == std::string::npos ? std::string() : target.substr (0, slash + 1);
    const auto name = slash == std::string::npos ? target : target.substr (slash + 1);
    return folder + "." + name + marker + host + "-" + std::to_string (getpid()) + "-" + std::to_string (serial++);
}

int removeStalePartials (const std::string& folder) noexcept
{
    namespace fs = std::filesystem;
    int removed = 0;
    try
    {
        const auto host = hostName();
        std::error_code ec;
        for (const auto& e : fs::directory_iterator (folder.empty() ? fs::path (".") : fs::path (folder), ec))
        {
            const auto name = e.path().filename().string();
            const pid_t pid = writerOnThisHost (name, host);
            if (pid != 0 && pid != getpid() && e.is_regular_file (ec) && processIsGone (pid)
                && fs::remove (e.path(), ec))
                ++removed;
        }
    }
    catch (const std::exception&) // out of memory: the stale files stay, harmlessly
    {
    }
    return removed;
}
} // namespace velmo_render
