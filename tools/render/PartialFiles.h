#pragma once

#include <string>

// Every file velmo-render writes goes first to a hidden file beside it, renamed over the
// target only when complete. The hidden name carries the host and process that wrote it,
// so a later run can tell a file left by a run that was killed (SIGKILL, a power cut) from
// one another run, here or on another machine sharing the folder, is still writing.
namespace velmo_render
{
/** ".NAME.partial-HOST-PID-SERIAL" in target's folder. */
std::string partialNameFor (const std::string& target);

/** Removes, from folder, the partial files of velmo-render runs on this host whose process
    is gone; leaves everything else, other hosts' partial files included. Returns how many
    were removed. */
int removeStalePartials (const std::string& folder) noexcept;
} // namespace velmo_render
