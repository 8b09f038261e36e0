/*
 * Text for the terminal while a file renders. clockTime formats a duration, progressBarText builds
 * the bar and time estimate from it, and ProgressLine prints that text in place on one line.
 * Callers ask due() before each draw so redraws stay 100 ms apart, and call clear() before
 * printing anything else.
 */
#include "Progress.h"

#include <algorithm>
#include <cmath>

namespace velmo_render
{
std::string clockTime (double seconds)
{
    // Negative time shows as zero, and seconds are rounded to the nearest whole one: 59.6 becomes
    // 60, which prints "1:00". 3725 has an hour, so it prints "1:02:05".
    const auto s = (long long) std::llround (std::max (0.0, seconds));
    char text[32];
    if (s >= 3600)
        std::snprintf (text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf (text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}

bool ProgressLine::due()
{
    const auto now = std::chrono::steady_clock::now();
    // lastDrawn starts at the clock's epoch, so the first call on a shown line is always due. When
    // the line is not shown, nothing is ever due.
    if (!shown || now - lastDrawn < std::chrono::milliseconds (100))
        return false;
    lastDrawn = now;
    return true;
}

void ProgressLine::draw (const std::string& text)
{
    if (!shown)
        return;
    // \r goes back to the line's start and \033[K erases to its end, so a shorter text leaves none
    // of the longer one behind. The flush makes the frame appear now even on a buffered stream.
    std::fprintf (stream, "\r\033[K%s", text.c_str());
    std::fflush (stream);
    drawn = true;
}

void ProgressLine::clear()
{
    // Erasing only what was drawn keeps a line that was never shown from printing escape codes.
    if (!drawn)
        return;
    std::fputs ("\r\033[K", stream);
    std::fflush (stream);
    drawn = false;
}

std::string progressBarText (double done, double total, double elapsed)
{
    // When total is zero the bar shows as complete. For example, 5 of 10 s gives fraction 0.5, 15
    // of 30 marks, and 50%.
    const double fraction = total > 0 ? std::clamp (done / total, 0.0, 1.0) : 1.0;
    const int width = 30;
    const int filled = (int) std::lround (fraction * width);
    char text[160];
    std::snprintf (text,
                   sizeof text,
                   "[%s%s] %3d%%  %s of %s",
                   std::string ((size_t) filled, '#').c_str(),
                   std::string ((size_t) (width - filled), '.').c_str(),
                   (int) std::lround (fraction * 100),
                   clockTime (done).c_str(),
                   clockTime (total).c_str());
    std::string line = text;
    // Time left scales elapsed time by the remaining share: 5 s of 10 done after 2 s leaves about
    // 2 s. It waits for half a second of elapsed time, so early guesses are not shown.
    if (done > 0 && elapsed > 0.5)
        line += ", about " + clockTime (elapsed * (total - done) / done) + " left";
    return line;
}
} // namespace velmo_render
