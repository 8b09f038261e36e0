// Kept in a file of its own: with the X headers in, Xlib's macros (None, Status, Bool...)
// would clash with names in the tests.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "HostX11.h"

#include <juce_gui_basics/juce_gui_basics.h>
// JUCE's own entry to its event loop's callbacks, after the module (it needs <vector>).
#include <juce_events/native/juce_linux_EventLoopInternal.h>

#include <algorithm>
#include <unordered_set>

void dispatchQueuedXEvents()
{
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    if (windowSystem == nullptr || windowSystem->getDisplay() == nullptr)
        return;
    auto* display = windowSystem->getDisplay();
    auto* x11 = juce::X11Symbols::getInstance();
    int queued = 0;
    {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        queued = x11->xEventsQueued (display, QueuedAlready);
    }
    // JUCE's own callback for the connection: it handles every queued event.
    if (queued > 0)
        juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd (x11->xConnectionNumber (display));
}

int distinctColoursOnScreen (int x, int y, int width, int height)
{
    // A connection of its own: what the server shows, not what this process's JUCE thinks.
    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return 0;
    const int screen = DefaultScreen (display);
    const int x0 = std::max (x, 0), y0 = std::max (y, 0);
    const int x1 = std::min (x + width, DisplayWidth (display, screen));
    const int y1 = std::min (y + height, DisplayHeight (display, screen));
    std::unordered_set<unsigned long> colours;
    if (x1 > x0 && y1 > y0)
        if (XImage* image = XGetImage (display,
                                       RootWindow (display, screen),
                                       x0,
                                       y0,
                                       (unsigned) (x1 - x0),
                                       (unsigned) (y1 - y0),
                                       AllPlanes,
                                       ZPixmap))
        {
            for (int j = 0; j < y1 - y0; ++j)
                for (int i = 0; i < x1 - x0; ++i)
                    colours.insert (XGetPixel (image, i, j));
            XDestroyImage (image);
        }
    XCloseDisplay (display);
    return (int) colours.size();
}
