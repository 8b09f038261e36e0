#pragma once

#include <initializer_list>

namespace velmo_render
{
/** The step between the plot's time labels for a file of this many seconds: the smallest
    round step that leaves at most about a dozen labels across the picture, so they never
    run into each other, from a 20 ms clip to a day-long recording. */
inline double timeGridStep (double seconds)
{
    constexpr int mostLabels = 12;
    for (const double step : {0.01, 0.02, 0.05,  0.1,   0.25,  0.5,   1.0,    2.0,    5.0,    10.0,   15.0,
                              30.0, 60.0, 120.0, 300.0, 600.0, 900.0, 1800.0, 3600.0, 7200.0, 14400.0})
        if (seconds / step <= mostLabels)
            return step;
    return 21600.0;
}
} // namespace velmo_render
