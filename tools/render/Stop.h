#pragma once

// A stop asked for by a signal (Ctrl-C, a kill, a hang-up, a closed pipe): every loop that
// may run for long (a render, reading standard input) looks at it and ends cleanly, leaving
// no partial file behind.
namespace velmo_render
{
/** Safe in a signal handler. The first signal is kept: the process exits with 128 + its
    number, as shells expect. */
void requestStop (int signal) noexcept;
bool stopRequested() noexcept;
int stopSignalNumber() noexcept; // 0 when no stop was asked for
} // namespace velmo_render
