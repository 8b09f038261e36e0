#pragma once

#include <chrono>
#include <cstdio>
#include <string>

// What a terminal shows while files render.
namespace velmo_render
{
/** "m:ss" or "h:mm:ss". */
std::string clockTime (double seconds);

/** "[#####.....]  50%  0:05 of 0:10, about 0:05 left": seconds of audio done, of how many,
    after elapsed seconds. */
std::string progressBarText (double done, double total, double elapsed);

/** One line redrawn in place on a terminal, at most 10 times a second, and erased before
    anything else is printed, so no stale frame stays. */
class ProgressLine
{
public:
    ProgressLine (std::FILE* s, bool show)
        : stream (s)
        , shown (show)
    {
    }
    bool due(); // whether a redraw now keeps within the rate
    void draw (const std::string& text);
    void clear();

private:
    std::FILE* stream;
    const bool shown;
    bool drawn = false;
    std::chrono::steady_clock::time_point lastDrawn{};
};
} // namespace velmo_render
