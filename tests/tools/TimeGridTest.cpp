// The plot's time labels: never so many that they run into each other.
#include "TimeGrid.h"

#include <gtest/gtest.h>

using namespace velmo_render;

TEST (PlotTimeGrid, LabelsStayFewAndRoundFromAClipToADay)
{
    // A 10-minute take and a 2-hour interview once got a label every 10 s: 60 and 720.
    for (const double seconds : {0.02, 0.3, 4.0, 45.0, 600.0, 7200.0, 86400.0})
    {
        const double step = timeGridStep (seconds);
        EXPECT_LE (seconds / step, 12.0) << seconds << " s: a label every " << step << " s";
        EXPECT_GE (seconds / step, 2.0) << seconds << " s: a label every " << step << " s";
    }
    EXPECT_EQ (timeGridStep (600.0), 60.0);
    EXPECT_EQ (timeGridStep (7200.0), 600.0);
}
