// The LV2 panel's own X11 calls, on the test's virtual X server.
#include "lv2/Lv2X11.h"

#include <gtest/gtest.h>

// After the test framework: X11's macros clash with its names.
#include <X11/Xlib.h>

namespace
{
int hostErrors = 0;
int countHostError (Display*, XErrorEvent*)
{
    ++hostErrors;
    return 0;
}
} // namespace

// A host can destroy its window while the panel still asks about it (closing it during a drag
// of the panel's grip). The X error that costs goes to the process's one error handler, and
// Xlib's default handler ends the process: the host. The panel's calls drop their own errors
// and leave the host's handler in place for everything else.
TEST (Lv2X11, CallsOnAWindowTheHostDestroyedDropTheirErrorsAndLeaveTheHostsHandler)
{
    Display* host = XOpenDisplay (nullptr);
    ASSERT_NE (host, nullptr);
    const auto previous = XSetErrorHandler (countHostError);
    hostErrors = 0;
    const Window gone = XCreateSimpleWindow (host, DefaultRootWindow (host), 0, 0, 100, 100, 0, 0, 0);
    XDestroyWindow (host, gone);
    XSync (host, False);

    {
        velmo_lv2::X11Connection panel;
        panel.resize (gone, 200, 150);
        panel.setSizeRange (gone, 200, 150, 100, 100, 400, 300);
        EXPECT_EQ (panel.sizeOf (gone), (std::pair<int, int>{0, 0}));
        EXPECT_EQ (panel.topLevelOf (gone), 0ul);
    }
    EXPECT_EQ (hostErrors, 0) << "the panel's errors reached the host's handler";

    // The host's own errors still reach its handler.
    XResizeWindow (host, gone, 10, 10);
    XSync (host, False);
    EXPECT_EQ (hostErrors, 1);

    XSetErrorHandler (previous);
    XCloseDisplay (host);
}
