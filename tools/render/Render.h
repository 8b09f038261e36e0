#pragma once

#include "RenderOptions.h"

#include <cstdio>

namespace velmo_render
{
/** Exit codes of velmo-render. */
enum ExitCode
{
    exitOk = 0,
    exitFailed = 1, // bad input, unreadable or unwritable files, a plug-in that will not load
    exitUsage = 2   // malformed command line
};

/** Runs a whole render as the command line asks: reads INPUT, drives the processor block by
    block as a host does, writes OUTPUT (through a temporary file, renamed at the end) and
    the optional report, plot and preset. Errors go to err as one line; the summary to out. */
int render (const RenderOptions& options, std::FILE* out, std::FILE* err);

/** Set by a signal handler to stop a render cleanly: nothing partial is left behind. */
void requestStop() noexcept;
} // namespace velmo_render
