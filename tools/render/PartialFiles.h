#pragma once

#include <string>

// Every file velmo-render writes goes first to a hidden file beside it, renamed over the
// target only when complete. The writer holds an advisory lock (flock) on its partial file
// for as long as it writes, so a later run tells a file left by a run that was killed
// (SIGKILL, a power cut) from one another run is still writing, whichever host or PID
// namespace that run lives in: a partial file nobody holds a lock on is stale.
namespace velmo_render
{
/** A partial file, open for reading and writing and locked while fd is open. */
struct PartialFile
{
    std::string path;
    int fd = -1;
};

/** Creates ".NAME.partial-XXXXXX" in target's folder (X: letters and digits), NAME cut short
    where needed so the name stays within the folder's NAME_MAX; path is empty and errno
    set when it cannot be made. */
PartialFile createPartial (const std::string& target);

/** Whether a file name is one createPartial makes. */
bool isPartialName (const std::string& name);

/** Removes, from folder, the partial files no running velmo-render holds a lock on, and
    those an earlier velmo-render (which named them after its host and PID, and took no lock)
    left on this host with no process of that PID running; leaves everything else. Returns
    how many were removed. */
int removeStalePartials (const std::string& folder) noexcept;
} // namespace velmo_render
