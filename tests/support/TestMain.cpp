// Every plug-in test binary runs with a private, empty home folder, so the per-user settings
// file the processor reads and writes is the test's own and never the user's.
//
// Under an X server the binary also makes the window manager's atoms first (see below), so
// that plug-in editors can be put on the desktop of a bare Xvfb.
#include <juce_events/juce_events.h>

#include <cstdlib>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string>

namespace
{
// JUCE's X11 code (7.0.5) looks WM_PROTOCOLS and WM_STATE up with "only if exists" when it
// opens its display and then uses them unconditionally: every window it puts on the desktop
// gets a WM_PROTOCOLS property. On a desktop the window manager has made those atoms long
// before; on a bare Xvfb nobody has, the atom is None, ChangeProperty fails with BadAtom and,
// outside a JUCEApplication, Xlib's default error handler ends the process. That hits the
// first top-level window a host makes for a plug-in's editor, and the plug-in's own JUCE as
// well (each plug-in binary carries its own copy and opens its own display).
//
// So before any JUCE opens a display, make the atoms an ICCCM window manager would have made,
// through a connection held open until the tests end (an X server with no clients left may
// reset and forget them). libX11 is loaded the way JUCE loads it, so binaries that never
// touch X need not link it. Without DISPLAY this does nothing.
class WindowManagerAtoms
{
public:
    WindowManagerAtoms()
    {
        if (std::getenv ("DISPLAY") == nullptr || (x11 = dlopen ("libX11.so.6", RTLD_NOW | RTLD_LOCAL)) == nullptr)
            return;
        using OpenDisplay = void* (*) (const char*);
        using InternAtom = unsigned long (*) (void*, const char*, int);
        using Sync = int (*) (void*, int);
        auto openDisplay = reinterpret_cast<OpenDisplay> (dlsym (x11, "XOpenDisplay"));
        auto internAtom = reinterpret_cast<InternAtom> (dlsym (x11, "XInternAtom"));
        auto sync = reinterpret_cast<Sync> (dlsym (x11, "XSync"));
        closeDisplay = reinterpret_cast<CloseDisplay> (dlsym (x11, "XCloseDisplay"));
        if (openDisplay == nullptr || internAtom == nullptr || sync == nullptr || closeDisplay == nullptr
            || (display = openDisplay (nullptr)) == nullptr)
            return;
        for (const char* name : {"WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "WM_STATE", "WM_CHANGE_STATE"})
            internAtom (display, name, 0 /* False: create it */);
        sync (display, 0);
    }

    ~WindowManagerAtoms()
    {
        if (display != nullptr)
            closeDisplay (display);
        if (x11 != nullptr)
            dlclose (x11);
    }

private:
    using CloseDisplay = int (*) (void*);
    void* x11 = nullptr;
    void* display = nullptr;
    CloseDisplay closeDisplay = nullptr;
};
} // namespace

int main (int argc, char** argv)
{
    char home[] = "/tmp/velmo-test-home-XXXXXX";
    if (mkdtemp (home) == nullptr)
        return 2;
    // Set before JUCE resolves any special folder.
    setenv ("HOME", home, 1);
    setenv ("XDG_CONFIG_HOME", (std::string (home) + "/.config").c_str(), 1);

    ::testing::InitGoogleTest (&argc, argv);
    int result = 0;
    {
        WindowManagerAtoms atoms;
        juce::ScopedJuceInitialiser_GUI juceRuntime;
        result = RUN_ALL_TESTS();
    }
    juce::File (home).deleteRecursively();
    return result;
}
