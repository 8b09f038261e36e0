#include "Lv2X11.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cstdlib>
#include <dlfcn.h>

namespace velmo_lv2
{
struct X11Connection::Library
{
    void* handle = dlopen ("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    decltype (&XOpenDisplay) openDisplay = symbol<decltype (&XOpenDisplay)> ("XOpenDisplay");
    decltype (&XCloseDisplay) closeDisplay = symbol<decltype (&XCloseDisplay)> ("XCloseDisplay");
    decltype (&XSetWMNormalHints) setNormalHints = symbol<decltype (&XSetWMNormalHints)> ("XSetWMNormalHints");
    decltype (&XFree) free = symbol<decltype (&XFree)> ("XFree");
    decltype (&XQueryTree) queryTree = symbol<decltype (&XQueryTree)> ("XQueryTree");
    decltype (&XGetGeometry) getGeometry = symbol<decltype (&XGetGeometry)> ("XGetGeometry");
    decltype (&XResizeWindow) resizeWindow = symbol<decltype (&XResizeWindow)> ("XResizeWindow");
    decltype (&XInternAtom) internAtom = symbol<decltype (&XInternAtom)> ("XInternAtom");
    decltype (&XGetWindowProperty) getProperty = symbol<decltype (&XGetWindowProperty)> ("XGetWindowProperty");
    decltype (&XSetErrorHandler) setErrorHandler = symbol<decltype (&XSetErrorHandler)> ("XSetErrorHandler");
    decltype (&XSync) sync = symbol<decltype (&XSync)> ("XSync");

    bool complete() const
    {
        return openDisplay && closeDisplay && setNormalHints && free && queryTree && getGeometry && resizeWindow
               && internAtom && getProperty && setErrorHandler && sync;
    }

    template <typename Fn>
    Fn symbol (const char* name) const
    {
        return handle != nullptr ? reinterpret_cast<Fn> (dlsym (handle, name)) : nullptr;
    }
};

namespace
{
    /*  Xlib has one error handler for the whole process, and its default one ends the process.
        The host can destroy a window the panel asks about at any moment (closing it during a
        drag of the grip), and the error would then end the host. So around each of the panel's
        calls a handler is set that drops the errors of the panel's own connection and hands any
        other connection's to the handler it replaced; the call's errors are collected (XSync)
        before that handler is put back. The panel calls from the host's UI thread only. */
    Display* trappedDisplay = nullptr;
    XErrorHandler replacedHandler = nullptr;

    int dropPanelErrors (Display* display, XErrorEvent* error)
    {
        if (display == trappedDisplay || replacedHandler == nullptr)
            return 0;
        return replacedHandler (display, error);
    }
} // namespace

class X11Connection::ErrorTrap
{
public:
    ErrorTrap (const Library& libraryToUse, void* displayToTrap)
        : library (libraryToUse)
        , display (static_cast<Display*> (displayToTrap))
        , outermost (trappedDisplay == nullptr)
    {
        if (!outermost)
            return;
        trappedDisplay = display;
        replacedHandler = library.setErrorHandler (dropPanelErrors);
    }

    ~ErrorTrap()
    {
        library.sync (display, False);
        if (!outermost)
            return;
        library.setErrorHandler (replacedHandler);
        trappedDisplay = nullptr;
        replacedHandler = nullptr;
    }

    ErrorTrap (const ErrorTrap&) = delete;
    ErrorTrap& operator= (const ErrorTrap&) = delete;

private:
    const Library& library;
    Display* display;
    const bool outermost;
};

X11Connection::X11Connection()
    : library (new Library())
{
    // The display the framework opens: $DISPLAY, or ":0.0" when that is empty.
    const char* name = std::getenv ("DISPLAY");
    if (library->complete())
        display = library->openDisplay (name != nullptr && *name != 0 ? name : ":0.0");
}

X11Connection::~X11Connection()
{
    if (display != nullptr)
        library->closeDisplay (static_cast<Display*> (display));
    // libX11 stays loaded: the framework has it loaded anyway.
    delete library;
}

void X11Connection::setSizeRange (unsigned long window,
                                  int width,
                                  int height,
                                  int minWidth,
                                  int minHeight,
                                  int maxWidth,
                                  int maxHeight) const
{
    if (display == nullptr || window == 0)
        return;
    XSizeHints hints{};
    // The size as the framework gives it (a user-specified size), with the range.
    hints.flags = USSize | PMinSize | PMaxSize;
    hints.width = width;
    hints.height = height;
    hints.min_width = minWidth;
    hints.min_height = minHeight;
    hints.max_width = maxWidth;
    hints.max_height = maxHeight;
    const ErrorTrap trap (*library, display);
    library->setNormalHints (static_cast<Display*> (display), window, &hints);
}
} // namespace velmo_lv2

namespace velmo_lv2
{
unsigned long X11Connection::topLevelOf (unsigned long window) const
{
    if (display == nullptr || window == 0)
        return 0;
    auto* d = static_cast<Display*> (display);
    const ErrorTrap trap (*library, display);
    // Only if it exists: no window manager has run when there is none.
    const Atom wmState = library->internAtom (d, "WM_STATE", True);
    const auto managed = [&] (Window w)
    {
        if (wmState == None)
            return false;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const bool has =
            library->getProperty (d, w, wmState, 0, 0, False, AnyPropertyType, &type, &format, &count, &after, &data)
                == Success
            && type != None;
        if (data != nullptr)
            library->free (data);
        return has;
    };

    // Up the tree to the root, a bounded number of steps (hosts nest a few windows deep).
    unsigned long found = 0, childOfRoot = 0;
    Window current = window;
    for (int depth = 0; depth < 64; ++depth)
    {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (library->queryTree (d, current, &root, &parent, &children, &count) == 0)
            return 0;
        if (children != nullptr)
            library->free (children);
        if (parent == 0 || parent == root)
        {
            childOfRoot = current;
            break;
        }
        current = parent;
        if (managed (current))
            found = current;
    }
    if (found != 0)
        return found;
    return childOfRoot != window ? childOfRoot : 0;
}

std::pair<int, int> X11Connection::sizeOf (unsigned long window) const
{
    if (display == nullptr || window == 0)
        return {0, 0};
    Window root = 0;
    int x = 0, y = 0;
    unsigned int width = 0, height = 0, border = 0, depth = 0;
    const ErrorTrap trap (*library, display);
    if (library->getGeometry (static_cast<Display*> (display), window, &root, &x, &y, &width, &height, &border, &depth)
        == 0)
        return {0, 0};
    return {(int) width, (int) height};
}

void X11Connection::resize (unsigned long window, int width, int height) const
{
    if (display == nullptr || window == 0 || width <= 0 || height <= 0)
        return;
    const ErrorTrap trap (*library, display);
    library->resizeWindow (static_cast<Display*> (display), window, (unsigned) width, (unsigned) height);
}
} // namespace velmo_lv2
