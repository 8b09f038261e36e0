#pragma once

// The X11 side of hosting editors in the stress test.

/** Lets this process's JUCE handle the X events its Xlib connection has already read.

    JUCE 7.0.5's event loop hands X events to its windows only when poll() finds the X
    connection readable. Events that Xlib read into its queue while waiting for a reply (JUCE
    makes many round trips while it builds an editor and puts it on the desktop) do not make
    the socket readable again, so they wait until something else arrives from the server. On a
    desktop the window manager and the pointer send something soon; on Xvfb nothing does. For
    a hosted LV2 editor one of the waiting events is the CreateNotify for the plug-in's window
    inside the editor's inner XEmbed window: until it is handled that window stays 1x1 and
    the editor shows black. A host driving the loop itself calls this after each turn. */
void dispatchQueuedXEvents();

/** The number of distinct colours the X server shows inside a rectangle of the screen
    (clipped to the screen), read back from the root window; 0 without a display. A host's
    empty editor frame is filled with one colour; a plug-in's panel shows thousands. */
int distinctColoursOnScreen (int x, int y, int width, int height);
