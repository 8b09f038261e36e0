// velmo.lv2's panel as an LV2 host opens it: the UI descriptor instantiated with instance
// access inside a window of ours on an X server (the test runs under xvfb-run), the
// framework's messages run from the host's idle calls, a mouse click made with xdotool.
#include "HangTimeout.h"
#include "Lv2TestHost.h"
#include "SpriteTables.h"
#include "lv2/Lv2Ports.h"

#include <lv2/instance-access/instance-access.h>
#include <lv2/ui/ui.h>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <functional>
#include <thread>

using namespace velmo_test;

namespace
{
/** What the panel sent to its host. */
struct HostSide
{
    std::vector<std::pair<uint32_t, float>> writes;
    std::vector<std::pair<int, int>> sizes;
};

/** A parameter's plain value in a saved state block (the block's XML text). */
float stateValue (const std::vector<char>& block, const std::string& id)
{
    const std::string xml (block.begin(), block.end()), key = "id=\"" + id + "\" value=\"";
    const auto at = xml.find (key);
    return at == std::string::npos ? -1.0f : std::stof (xml.substr (at + key.size()));
}

class Lv2Panel : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The plug-in reads the user's zoom under $HOME; a fresh home gives zoom 1.
        home = std::filesystem::temp_directory_path() / ("velmo-lv2-ui-" + std::to_string (getpid()));
        std::filesystem::create_directories (home);
        setenv ("HOME", home.c_str(), 1);
        setenv ("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);

        display = XOpenDisplay (nullptr);
        ASSERT_NE (display, nullptr) << "no X server (run under xvfb-run)";
        // The atoms a window manager makes, which the framework's X11 code (7.0.5) expects to
        // exist; a bare Xvfb has none (see TestMain.cpp). This connection keeps them.
        for (const char* name : {"WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "WM_STATE", "WM_CHANGE_STATE"})
            XInternAtom (display, name, False);
        parent = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, 1000, 700, 0, 0, 0);
        XMapWindow (display, parent);
        XSync (display, False);

        library = dlopen (VELMO_LV2_BINARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE (library, nullptr) << dlerror();
        const auto entry = reinterpret_cast<LV2UI_DescriptorFunction> (dlsym (library, "lv2ui_descriptor"));
        ASSERT_NE (entry, nullptr);
        descriptor = entry (0);
        ASSERT_NE (descriptor, nullptr);
        EXPECT_EQ (entry (1), nullptr);
    }

    void TearDown() override
    {
        if (library != nullptr)
            dlclose (library);
        if (display != nullptr)
        {
            XDestroyWindow (display, parent);
            XCloseDisplay (display);
        }
        std::filesystem::remove_all (home);
    }

    /** Opens the panel on the plug-in instance, tells it every port value as hosts do. */
    LV2UI_Handle open (Lv2Plugin& plugin, LV2UI_Widget& widget)
    {
        instanceAccess = {LV2_INSTANCE_ACCESS_URI, lilv_instance_get_handle (plugin.instance)};
        parentFeature = {LV2_UI__parent, (void*) parent};
        resize = {&host,
                  [] (LV2UI_Feature_Handle h, int w, int hgt)
                  {
                      static_cast<HostSide*> (h)->sizes.emplace_back (w, hgt);
                      return 0;
                  }};
        resizeFeature = {LV2_UI__resize, &resize};
        mapFeature = {LV2_URID__map, &plugin.urids.mapFeature};
        const LV2_Feature* features[]{&instanceAccess, &parentFeature, &resizeFeature, &mapFeature, nullptr};
        auto write = [] (LV2UI_Controller c, uint32_t port, uint32_t size, uint32_t format, const void* buffer)
        {
            if (format == 0 && size == sizeof (float))
                static_cast<HostSide*> (c)->writes.emplace_back (port, *static_cast<const float*> (buffer));
        };
        auto* ui =
            descriptor->instantiate (descriptor, VELMO_LV2_URI, VELMO_LV2_BUNDLE, write, &host, &widget, features);
        if (ui != nullptr)
            for (int k = 0; k < velmo_lv2::numControls; ++k)
                descriptor->port_event (
                    ui, velmo_lv2::controlPort (k), sizeof (float), 0, &plugin.values[velmo_lv2::controlPort (k)]);
        return ui;
    }

    /** The host's idle calls, as a host's UI thread makes them, until `holds` is true or
        the timeout passes; returns whether it held. A fixed time (a `holds` that stays false)
        only where something must NOT happen. */
    bool idleUntil (LV2UI_Handle ui, const std::function<bool()>& holds, int timeoutMs = velmo_test::hangTimeoutMs)
    {
        const auto* idle =
            static_cast<const LV2UI_Idle_Interface*> (descriptor->extension_data (LV2_UI__idleInterface));
        EXPECT_NE (idle, nullptr);
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
        while (!holds())
        {
            if (idle == nullptr || std::chrono::steady_clock::now() >= end)
                return false;
            if (hostStep)
                hostStep();
            EXPECT_EQ (idle->idle (ui), 0);
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
        return true;
    }

    void idleFor (LV2UI_Handle ui, int ms)
    {
        idleUntil (
            ui, [] { return false; }, ms);
    }

    /** The widget's size on the X server. */
    std::pair<int, int> widgetSize (LV2UI_Widget widget)
    {
        XWindowAttributes attributes{};
        XGetWindowAttributes (display, (Window) (uintptr_t) widget, &attributes);
        return {attributes.width, attributes.height};
    }

    /** The panel's pixels in a rectangle of panel units, at the panel's scale. */
    std::vector<unsigned long> pixels (LV2UI_Widget widget, const velmo_ui::HitRect& r)
    {
        const float scale = (float) widgetSize (widget).first / 832.0f;
        const int x = (int) (r.x * scale), y = (int) (r.y * scale);
        const int w = std::max (1, (int) (r.width * scale)), h = std::max (1, (int) (r.height * scale));
        // A window not yet on screen has no pixels to read (X answers BadMatch).
        std::vector<unsigned long> result;
        XWindowAttributes attributes{};
        if (XGetWindowAttributes (display, (Window) (uintptr_t) widget, &attributes) == 0
            || attributes.map_state != IsViewable)
            return result;
        XImage* image =
            XGetImage (display, (Window) (uintptr_t) widget, x, y, (unsigned) w, (unsigned) h, AllPlanes, ZPixmap);
        if (image == nullptr)
            return result;
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i)
                result.push_back (XGetPixel (image, i, j));
        XDestroyImage (image);
        return result;
    }

    /** A window's size on the X server. */
    std::pair<int, int> windowSize (Window window)
    {
        XWindowAttributes attributes{};
        XGetWindowAttributes (display, window, &attributes);
        return {attributes.width, attributes.height};
    }

    void xdotool (const std::string& arguments)
    {
        const auto command = "xdotool " + arguments;
        ASSERT_EQ (std::system (command.c_str()), 0) << command;
    }

    void click (LV2UI_Widget widget, float x, float y)
    {
        const auto command = "xdotool mousemove --window " + std::to_string ((unsigned long) (uintptr_t) widget) + " "
                             + std::to_string ((int) x) + " " + std::to_string ((int) y) + " click 1";
        ASSERT_EQ (std::system (command.c_str()), 0) << command;
    }

    std::filesystem::path home;
    Display* display = nullptr;
    Window parent = 0;
    void* library = nullptr;
    const LV2UI_Descriptor* descriptor = nullptr;
    HostSide host;
    std::function<void()> hostStep; // the host's own work between idle calls, if any
    LV2UI_Resize resize{};
    LV2_Feature instanceAccess{}, parentFeature{}, resizeFeature{}, mapFeature{};
};
} // namespace

// The panel sits in the host's window at the size it tells the host, with the range of
// sizes it takes on its window; a click on a key reaches the host as that port's new value,
// and until the host applies it an unchanged port does not undo it.
TEST_F (Lv2Panel, EmbedsReportsItsSizeAndSendsPanelChangesAsPortWrites)
{
    Lv2Plugin plugin;
    const std::vector<float> block (256, 0.0f);
    plugin.run (block, block);

    LV2UI_Widget widget = nullptr;
    LV2UI_Handle ui = open (plugin, widget);
    ASSERT_NE (ui, nullptr);
    ASSERT_NE (widget, nullptr);
    ASSERT_TRUE (idleUntil (ui, [&] { return !host.sizes.empty() && widgetSize (widget) == host.sizes.back(); }))
        << "the panel's window never took the size the host was told";

    // A child of the host's window, as large as the size the host was told.
    Window root = 0, parentOfWidget = 0, *children = nullptr;
    unsigned int numChildren = 0;
    ASSERT_TRUE (XQueryTree (display, (Window) (uintptr_t) widget, &root, &parentOfWidget, &children, &numChildren));
    if (children != nullptr)
        XFree (children);
    EXPECT_EQ (parentOfWidget, parent);
    EXPECT_EQ (host.sizes.back().first * 536, host.sizes.back().second * 832) << "the panel's aspect ratio";
    // The sizes it may take (zoom 0.7 to 2 of the 832 x 536 panel) are on its window, where
    // hosts that embed it through suil read how far their window may shrink.
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_TRUE (XGetWMNormalHints (display, (Window) (uintptr_t) widget, &hints, &supplied));
    ASSERT_EQ (hints.flags & (PMinSize | PMaxSize), PMinSize | PMaxSize);
    EXPECT_EQ (std::make_pair (hints.min_width, hints.min_height), std::make_pair (582, 375));
    EXPECT_EQ (std::make_pair (hints.max_width, hints.max_height), std::make_pair (1664, 1072));

    // Nothing changed on the panel: the host was sent nothing.
    idleFor (ui, 200);
    EXPECT_TRUE (host.writes.empty()) << host.writes.size() << " writes, first to port " << host.writes[0].first;

    const float scale = (float) host.sizes.back().first / 832.0f;
    const auto& key = velmo_ui::hit_split[0];
    click (widget, (key.x + key.width / 2) * scale, (key.y + key.height / 2) * scale);
    idleUntil (ui, [&] { return !host.writes.empty(); });
    const uint32_t splitPort = velmo_lv2::controlPort (3);
    ASSERT_EQ (velmo_params::all[3], &velmo_params::split);
    ASSERT_EQ (host.writes.size(), 1u);
    EXPECT_EQ (host.writes[0], std::make_pair (splitPort, 1.0f));

    // The port still holds 0 until the host applies the write: the panel's change stands.
    plugin.run (block, block);
    EXPECT_EQ (stateValue (plugin.saveState(), "split"), 1.0f);
    plugin.values[splitPort] = host.writes[0].second;
    descriptor->port_event (ui, splitPort, sizeof (float), 0, &plugin.values[splitPort]);
    plugin.run (block, block);
    EXPECT_EQ (stateValue (plugin.saveState(), "split"), 1.0f);
    idleFor (ui, 100);
    EXPECT_EQ (host.writes.size(), 1u) << "the host's own value is not sent back";

    // A change the host makes reaches the panel's parameter and is not echoed either.
    plugin.values[splitPort] = 0.0f;
    plugin.run (block, block);
    descriptor->port_event (ui, splitPort, sizeof (float), 0, &plugin.values[splitPort]);
    idleFor (ui, 100);
    EXPECT_EQ (stateValue (plugin.saveState(), "split"), 0.0f);
    EXPECT_EQ (host.writes.size(), 1u);

    descriptor->cleanup (ui);
}

// A host may change a control while it does not run the plug-in (its engine stopped or not
// started, the plug-in deactivated, an offline session): the open panel shows the change at
// once, without writing it back, and a save holds it.
TEST_F (Lv2Panel, AHostChangeShowsOnThePanelWithoutRun)
{
    Lv2Plugin plugin; // activated, never run
    LV2UI_Widget widget = nullptr;
    LV2UI_Handle ui = open (plugin, widget);
    ASSERT_NE (ui, nullptr);
    ASSERT_TRUE (idleUntil (ui, [&] { return !host.sizes.empty() && widgetSize (widget) == host.sizes.back(); }));
    // The key as first painted: an unpainted window is one flat colour.
    const auto& key = velmo_ui::hit_split[0];
    std::vector<unsigned long> unlit;
    ASSERT_TRUE (idleUntil (ui,
                            [&]
                            {
                                unlit = pixels (widget, key);
                                return !unlit.empty()
                                       && std::any_of (
                                           unlit.begin(), unlit.end(), [&] (auto p) { return p != unlit.front(); });
                            }))
        << "the panel was never painted";

    const uint32_t splitPort = plugin.index ("split"), wetPort = plugin.index ("wet");
    plugin.values[splitPort] = 1.0f;
    plugin.values[wetPort] = 5.0f;
    descriptor->port_event (ui, splitPort, sizeof (float), 0, &plugin.values[splitPort]);
    descriptor->port_event (ui, wetPort, sizeof (float), 0, &plugin.values[wetPort]);
    EXPECT_TRUE (idleUntil (ui, [&] { return pixels (widget, key) != unlit; })) << "the BAND-SPLIT key did not light";
    idleFor (ui, 100);
    EXPECT_TRUE (host.writes.empty()) << host.writes.size() << " writes, first to port " << host.writes[0].first;
    const auto saved = plugin.saveState();
    EXPECT_EQ (stateValue (saved, "split"), 1.0f);
    EXPECT_EQ (stateValue (saved, "wet"), 5.0f);
    descriptor->cleanup (ui);
}

// A host may hold any value on a toggled or stepped port (JUCE's hosting sends 0.79 for a
// toggle it automates): the processor reads it as on, and opening the panel must not write
// the port back as 1 (a host would mark the session changed, and its state would differ).
TEST_F (Lv2Panel, OpeningThePanelWritesNothingBackForValuesTheProcessorReadsAsTheSame)
{
    Lv2Plugin plugin;
    plugin.port ("hq") = 0.79f;
    plugin.port ("speed") = 2.4f;
    const std::vector<float> block (256, 0.0f);
    plugin.run (block, block);
    ASSERT_EQ (stateValue (plugin.saveState(), "hq"), 1.0f);

    LV2UI_Widget widget = nullptr;
    LV2UI_Handle ui = open (plugin, widget);
    ASSERT_NE (ui, nullptr);
    idleFor (ui, 300);
    EXPECT_TRUE (host.writes.empty()) << host.writes.size() << " writes, first to port " << host.writes[0].first;
    descriptor->cleanup (ui);
}

// A host's port_event can reach the panel after run() has taken the change into the
// parameter: the panel must not take the new value for a change of its own and write it
// back (a host would record it as the panel's automation, and a later host change could be
// undone by the stale echo).
TEST_F (Lv2Panel, AHostChangeIsNotWrittenBackBeforeItsPortEventArrives)
{
    Lv2Plugin plugin;
    const std::vector<float> block (256, 0.0f);
    plugin.run (block, block);
    LV2UI_Widget widget = nullptr;
    LV2UI_Handle ui = open (plugin, widget);
    ASSERT_NE (ui, nullptr);

    plugin.port ("hq") = 1.0f;
    plugin.port ("reduction") = 12.0f;
    plugin.run (block, block);
    ASSERT_EQ (stateValue (plugin.saveState(), "hq"), 1.0f);
    idleFor (ui, 300);
    EXPECT_TRUE (host.writes.empty()) << host.writes.size() << " writes, first to port " << host.writes[0].first;
    descriptor->cleanup (ui);
}

// After a restore whose state wins over the host's ports (a session of the JUCE-wrapper
// builds, which saved no port values), the panel opened later writes the restored settings
// to the ports that lag behind, once each, and leaves the others alone: also when the host
// has not run the plug-in since the restore, so the port values it shows the panel are the
// lagging ones.
TEST_F (Lv2Panel, OpeningThePanelWritesTheSettingsOfAStateTheHostsPortsLagBehind)
{
    const std::vector<float> block (256, 0.0f);
    Lv2Plugin saved;
    saved.port ("reduction") = 17.0f;
    saved.port ("split") = 1.0f;
    saved.run (block, block);

    for (const bool runBeforeOpening : {true, false})
    {
        SCOPED_TRACE (runBeforeOpening ? "run before opening" : "not run");
        host.writes.clear();
        Lv2Plugin plugin;
        ASSERT_EQ (plugin.restoreState (saved.saveState(), true), LV2_STATE_SUCCESS);
        if (runBeforeOpening)
        {
            plugin.run (block, block);
            ASSERT_EQ (stateValue (plugin.saveState(), "reduction"), 17.0f);
        }
        LV2UI_Widget widget = nullptr;
        LV2UI_Handle ui = open (plugin, widget);
        ASSERT_NE (ui, nullptr);
        idleUntil (ui, [&] { return host.writes.size() >= 2; });
        idleFor (ui, 300); // and no more
        const std::vector<std::pair<uint32_t, float>> expected{{plugin.index ("split"), 1.0f},
                                                               {plugin.index ("reduction"), 17.0f}};
        auto writes = host.writes;
        std::sort (writes.begin(), writes.end(), [] (const auto& a, const auto& b) { return a.second < b.second; });
        EXPECT_EQ (writes, expected);
        EXPECT_EQ (stateValue (plugin.saveState(), "reduction"), 17.0f);
        descriptor->cleanup (ui);
    }
}

// A host may size the panel itself and take no notice of the sizes the panel asks for, as
// suil's GTK 2 wrapper does once its window is shown (Ardour's plug-in windows): the panel's
// window always takes the host window's size less the room of the host's own controls.
// Dragging the grip in the panel's corner still zooms the panel both ways, within its
// limits: the host's window follows the drag and the panel takes its new size from it.
TEST_F (Lv2Panel, TheCornerGripZoomsThePanelInAHostThatSizesItItself)
{
    Lv2Plugin plugin;
    LV2UI_Widget widget = nullptr;
    LV2UI_Handle ui = open (plugin, widget);
    ASSERT_NE (ui, nullptr);
    ASSERT_TRUE (idleUntil (ui, [&] { return !host.sizes.empty() && widgetSize (widget) == host.sizes.back(); }));
    const auto opened = widgetSize (widget);
    const auto panel = (Window) (uintptr_t) widget;

    constexpr int roomWidth = 40, roomHeight = 34;
    XResizeWindow (display, parent, (unsigned) (opened.first + roomWidth), (unsigned) (opened.second + roomHeight));
    XSync (display, False);
    hostStep = [&]
    {
        const auto [w, h] = windowSize (parent);
        if (windowSize (panel) != std::make_pair (w - roomWidth, h - roomHeight))
            XResizeWindow (display, panel, (unsigned) (w - roomWidth), (unsigned) (h - roomHeight));
        XSync (display, False);
    };
    const auto followsHost = [&]
    {
        const auto [w, h] = windowSize (parent);
        return widgetSize (widget) == std::make_pair (w - roomWidth, h - roomHeight);
    };

    // The button is held while the panel answers: the framework checks it is still down.
    const auto drag = [&] (int dx, int dy, const std::function<bool (std::pair<int, int>)>& reached)
    {
        const auto [w, h] = widgetSize (widget);
        xdotool ("mousemove --window " + std::to_string (panel) + " " + std::to_string (w - 5) + " "
                 + std::to_string (h - 5) + " mousedown 1");
        idleFor (ui, 150);
        xdotool ("mousemove_relative -- " + std::to_string (dx / 2) + " " + std::to_string (dy / 2));
        idleFor (ui, 150);
        xdotool ("mousemove_relative -- " + std::to_string (dx - dx / 2) + " " + std::to_string (dy - dy / 2));
        const bool held = idleUntil (ui, [&] { return reached (widgetSize (widget)) && followsHost(); });
        xdotool ("mouseup 1");
        idleFor (ui, 100);
        return held;
    };

    // The panel is on screen (drawn) before the mouse comes.
    const auto& key = velmo_ui::hit_split[0];
    ASSERT_TRUE (idleUntil (ui,
                            [&]
                            {
                                auto p = pixels (widget, key);
                                return !p.empty()
                                       && std::any_of (p.begin(), p.end(), [&] (auto v) { return v != p[0]; });
                            }));
    ASSERT_TRUE (drag (200, 130, [&] (auto size) { return size.first >= opened.first + 150; }))
        << "the panel did not grow: " << widgetSize (widget).first << " x " << widgetSize (widget).second
        << ", host window " << windowSize (parent).first << " x " << windowSize (parent).second;
    const auto grown = widgetSize (widget);
    EXPECT_NEAR (grown.first * 536.0 / 832.0, grown.second, 2.0) << "the panel's aspect ratio";
    EXPECT_EQ (host.sizes.back(), grown) << "the host is told the size the panel took";

    // Far past the smallest zoom: the panel stops at 0.7 (582 x 375).
    ASSERT_TRUE (drag (-600, -390, [&] (auto size) { return size.first <= 600; }))
        << "the panel did not shrink: " << widgetSize (widget).first << " x " << widgetSize (widget).second;
    EXPECT_EQ (widgetSize (widget), std::make_pair (582, 375));
    EXPECT_EQ (windowSize (parent), std::make_pair (582 + roomWidth, 375 + roomHeight));

    hostStep = nullptr;
    descriptor->cleanup (ui);
}

// Hosts open and close the panel many times over an instance's life, and may open it again
// on a new instance after the last one went.
TEST_F (Lv2Panel, OpensAndClosesRepeatedly)
{
    for (int round = 0; round < 3; ++round)
    {
        Lv2Plugin plugin;
        for (int again = 0; again < 2; ++again)
        {
            LV2UI_Widget widget = nullptr;
            LV2UI_Handle ui = open (plugin, widget);
            ASSERT_NE (ui, nullptr) << "round " << round;
            idleFor (ui, 100);
            descriptor->cleanup (ui);
        }
        XSync (display, False);
    }
}

TEST_F (Lv2Panel, RefusesAHostWithoutInstanceAccessOrParent)
{
    LV2UI_Widget widget = nullptr;
    const LV2_Feature* none[]{nullptr};
    auto write = [] (LV2UI_Controller, uint32_t, uint32_t, uint32_t, const void*) {};
    EXPECT_EQ (descriptor->instantiate (descriptor, VELMO_LV2_URI, VELMO_LV2_BUNDLE, write, &host, &widget, none),
               nullptr);
}
