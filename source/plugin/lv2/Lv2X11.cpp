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
    decltype (&XFlush) flush = symbol<decltype (&XFlush)> ("XFlush");

    bool complete() const { return openDisplay && closeDisplay && setNormalHints && flush; }

    template <typename Fn>
    Fn symbol (const char* name) const
    {
        return handle != nullptr ? reinterpret_cast<Fn> (dlsym (handle, name)) : nullptr;
    }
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
    library->setNormalHints (static_cast<Display*> (display), window, &hints);
    library->flush (static_cast<Display*> (display));
}
} // namespace velmo_lv2
