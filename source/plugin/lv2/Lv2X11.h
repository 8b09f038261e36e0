#pragma once

// The panel's own calls to libX11, which the plug-in loads as the framework does (so it
// needs no X11 to run without a panel). Kept apart from the framework's headers: X11's
// macros clash with its names.

#include <utility>

namespace velmo_lv2
{
/**
    A connection of the panel's own to the X server the framework uses, for what the
    framework does not do for an embedded window. Any method does nothing when there is no
    X server or no libX11, and an X error it meets (a window the host has destroyed) is
    dropped rather than passed to the process's error handler. Call from the UI thread.
*/
class X11Connection
{
public:
    X11Connection();
    ~X11Connection();
    X11Connection (const X11Connection&) = delete;
    X11Connection& operator= (const X11Connection&) = delete;

    /** Gives the window the sizes it may take (WM_NORMAL_HINTS: minimum, maximum and the
        current size), for hosts that size their own window from them. */
    void setSizeRange (unsigned long window,
                       int width,
                       int height,
                       int minWidth,
                       int minHeight,
                       int maxWidth,
                       int maxHeight) const;

    /** The window the host's window manager manages around this one (the highest ancestor
        it has marked with WM_STATE), or with no window manager the ancestor that is a child
        of the root; 0 when the window is itself a top-level one or there is no server. */
    unsigned long topLevelOf (unsigned long window) const;

    /** The window's size on the server, or {0, 0} when it cannot be had. */
    std::pair<int, int> sizeOf (unsigned long window) const;

    /** Asks for a new size of a window; a window manager may adjust it within the window's
        own size hints. */
    void resize (unsigned long window, int width, int height) const;

private:
    struct Library;
    class ErrorTrap;
    Library* library = nullptr;
    void* display = nullptr;
};
} // namespace velmo_lv2
