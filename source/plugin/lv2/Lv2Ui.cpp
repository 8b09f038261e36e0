// The LV2 panel: the plug-in's own editor embedded in the host's X11 window. It reaches the
// processor through the host's instance access and runs the framework's message loop from
// the host's idle calls, on the host's UI thread.
#include "Lv2Features.h"
#include "Lv2Instance.h"
#include "Lv2X11.h"

#include <lv2/instance-access/instance-access.h>
#include <lv2/ui/ui.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <limits>

namespace juce
{
// The framework's Linux message loop: handles one pending message or X11 event and answers
// whether there was one (juce_linux_Messaging.cpp).
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace velmo_lv2
{
namespace
{
    // Bounds one idle call, so a flood of messages cannot keep the host's UI thread.
    constexpr int maxMessagesPerIdle = 256;

    /**
        Makes the atoms a window manager makes, on the X server the framework will open.

        The framework's X11 code (7.0.5) looks these up "only if exists" when it opens its
        display and later uses some of them unconditionally: every window it creates gets a
        WM_PROTOCOLS property. On a desktop the window manager made them long ago; on a server
        without one (a headless or kiosk session, a CI runner) the atom is None, the property
        change fails with BadAtom and, in a plug-in, no X error handler is installed, so
        Xlib's default handler ends the host. Atoms belong to the server, so making them
        through a connection of our own is enough; the host's own connection (it made the
        parent window) keeps the server from resetting and forgetting them. libX11 is loaded
        as the framework loads it, so the plug-in needs no X11 to run without a panel.
        Called before the framework's first window in this process: its display, once open,
        keeps what it looked up.
    */
    void makeWindowManagerAtoms()
    {
        void* x11 = dlopen ("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (x11 == nullptr)
            return;
        using OpenDisplay = void* (*) (const char*);
        using InternAtom = unsigned long (*) (void*, const char*, int);
        using CloseDisplay = int (*) (void*);
        const auto openDisplay = reinterpret_cast<OpenDisplay> (dlsym (x11, "XOpenDisplay"));
        const auto internAtom = reinterpret_cast<InternAtom> (dlsym (x11, "XInternAtom"));
        const auto closeDisplay = reinterpret_cast<CloseDisplay> (dlsym (x11, "XCloseDisplay"));
        // The display the framework opens: $DISPLAY, or ":0.0" when that is empty.
        const char* name = std::getenv ("DISPLAY");
        void* display = openDisplay != nullptr && internAtom != nullptr && closeDisplay != nullptr
                            ? openDisplay (name != nullptr && *name != 0 ? name : ":0.0")
                            : nullptr;
        if (display != nullptr)
        {
            // Every atom the framework looks up only if it exists when it opens its display.
            for (const char* atom : {"WM_PROTOCOLS",
                                     "WM_TAKE_FOCUS",
                                     "WM_DELETE_WINDOW",
                                     "_NET_WM_PING",
                                     "WM_CHANGE_STATE",
                                     "WM_STATE",
                                     "_NET_WM_WINDOW_TYPE",
                                     "_NET_WM_STATE",
                                     "_NET_WM_STATE_HIDDEN"})
                internAtom (display, atom, 0 /* False: make it; waits for the server's reply */);
            closeDisplay (display);
        }
        // libX11 stays loaded: the framework loads it next anyway.
    }

    /**
        The limits of the panel's own size, and how a drag of its corner grip reaches the
        host. The panel takes the new size and tells the host, as LV2 asks; but a host that
        embeds X11 panels through suil's GTK 2 wrapper (Ardour's, among others) fixes its
        request at the panel's minimum once its window is shown, so it neither grows nor
        shrinks its window for the panel and puts the panel back to the old size. So each
        step of the drag also asks for the host's top-level window at the size that fits the
        panel's new size, with the room the host's own controls took when the drag began,
        as the window's own corner would; the host then gives the panel its new size. A
        host that does follow the panel comes to the same size.
    */
    class GripConstrainer : public juce::ComponentBoundsConstrainer
    {
    public:
        GripConstrainer (const juce::ComponentBoundsConstrainer& limits, const X11Connection& connection)
            : x11 (connection)
        {
            setSizeLimits (limits.getMinimumWidth(),
                           limits.getMinimumHeight(),
                           limits.getMaximumWidth(),
                           limits.getMaximumHeight());
            setFixedAspectRatio (limits.getFixedAspectRatio());
        }

        void watch (juce::Component& panel) { component = &panel; }

        // The host's UI thread, on the press of the grip.
        void resizeStart() override
        {
            topLevel = 0;
            if (component == nullptr || component->getPeer() == nullptr)
                return;
            const auto window = (unsigned long) (uintptr_t) component->getWindowHandle();
            const unsigned long host = x11.topLevelOf (window);
            const auto [hostWidth, hostHeight] = x11.sizeOf (host);
            const auto [panelWidth, panelHeight] = x11.sizeOf (window);
            if (host == 0 || panelWidth <= 0 || hostWidth < panelWidth || hostHeight < panelHeight)
                return;
            topLevel = host;
            roomWidth = hostWidth - panelWidth;
            roomHeight = hostHeight - panelHeight;
        }

        void resizeEnd() override { topLevel = 0; }

        // Each step of a drag of the grip (and the framework's own constrained sizes).
        void applyBoundsToComponent (juce::Component& panel, juce::Rectangle<int> bounds) override
        {
            juce::ComponentBoundsConstrainer::applyBoundsToComponent (panel, bounds);
            if (topLevel == 0 || panel.getPeer() == nullptr)
                return;
            const double scale = panel.getPeer()->getPlatformScaleFactor();
            x11.resize (topLevel,
                        roomWidth + juce::roundToInt (bounds.getWidth() * scale),
                        roomHeight + juce::roundToInt (bounds.getHeight() * scale));
        }

    private:
        const X11Connection& x11;
        juce::Component* component = nullptr;
        unsigned long topLevel = 0; // while the grip is held
        int roomWidth = 0, roomHeight = 0;
    };

    /**
        The editor in the host's window. Panel changes reach the host as port writes, so the
        host shows them, records them as automation and saves them with the session. A panel
        change is one the parameter announces to its listeners (the panel sets parameters
        with the host-notifying call); the host's port values (taken by run(), a save or this
        UI's port_event) set parameters without announcing them, so a host change is never
        written back, however late the host's port_event reaches this UI. At the next idle
        call each announced parameter is written to its port, unless the port value the host
        last showed (or was last sent) already stands for it (0.79 on a toggle is on). A
        port that lags behind a restored state (see Lv2Instance) is written the same way, so
        the host learns what the state restored.
    */
    class Lv2Ui : private juce::ComponentListener, private juce::AudioProcessorParameter::Listener
    {
    public:
        Lv2Ui (Lv2Instance& instanceToShow,
               LV2UI_Write_Function writeFunction,
               LV2UI_Controller hostController,
               void* parentWindow,
               const LV2UI_Resize* hostResize)
            : instance (instanceToShow)
            , write (writeFunction)
            , controller (hostController)
            , resize (hostResize)
        {
            known.fill (std::numeric_limits<float>::quiet_NaN());
            juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
            editor.reset (instance.processor.createEditorIfNeeded());
            if (editor == nullptr)
                throw std::runtime_error ("no editor");
            for (int k = 0; k < numControls; ++k)
                instance.parameter (k).addListener (this);
            if (auto* limits = editor->getConstrainer())
            {
                grip = std::make_unique<GripConstrainer> (*limits, x11);
                grip->watch (*editor);
                editor->setConstrainer (grip.get());
            }
            editor->setOpaque (true);
            editor->addToDesktop (0, parentWindow);
            editor->setVisible (true);
            editor->addComponentListener (this);
            reportSize();
        }

        ~Lv2Ui() override
        {
            for (int k = 0; k < numControls; ++k)
                instance.parameter (k).removeListener (this);
            editor->removeComponentListener (this);
            editor.reset();
        }

        LV2UI_Widget widget() const { return (LV2UI_Widget) editor->getWindowHandle(); }

        /** The host shows its value of a port: the panel shows it at once (its parameter
            takes it, whether or not the host runs the plug-in). */
        void portEvent (uint32_t port, uint32_t size, uint32_t format, const void* buffer)
        {
            if (format != 0 || size != sizeof (float) || port < firstControl || port >= numPorts)
                return;
            const auto k = (int) (port - firstControl);
            known[(size_t) k] = *static_cast<const float*> (buffer);
            instance.takePortValue (k, known[(size_t) k]);
        }

        int idle()
        {
            for (int i = 0; i < maxMessagesPerIdle && juce::dispatchNextMessageOnSystemQueue (true); ++i)
            {
            }
            sendPanelChanges();
            return 0;
        }

    private:
        // Any thread that changes a parameter with notification: the panel's, or a state
        // restore's.
        void parameterValueChanged (int parameterIndex, float) override
        {
            for (int k = 0; k < numControls; ++k)
                if (instance.parameter (k).getParameterIndex() == parameterIndex)
                    announced[(size_t) k].store (true);
        }

        void parameterGestureChanged (int, bool) override {}

        void sendPanelChanges()
        {
            for (int k = 0; k < numControls; ++k)
            {
                // A port behind a restored state is written as a panel change would be.
                if (!announced[(size_t) k].exchange (false) && !instance.portBehind (k))
                    continue;
                const auto& param = *velmo_params::all[k];
                const float plain = instance.plain (k);
                if (std::isfinite (known[(size_t) k]) && plainValue (param, known[(size_t) k]) == plain)
                    continue; // the host's port already stands for it
                float value = portValue (param, plain);
                known[(size_t) k] = value;
                write (controller, controlPort (k), sizeof (float), 0, &value);
            }
        }

        /** Tells the host the panel's size, and the sizes it may take: the framework gives an
            embedded window no size range, and hosts that embed X11 panels through suil
            (Ardour's, among others) let their window shrink only to the minimum a panel
            gives, holding it at the opening size otherwise. */
        void reportSize()
        {
            if (auto* peer = editor->getPeer(); peer != nullptr && editor->getConstrainer() != nullptr)
            {
                const auto& limits = *editor->getConstrainer();
                const double scale = peer->getPlatformScaleFactor();
                const auto pixels = [scale] (int size) { return juce::roundToInt (size * scale); };
                x11.setSizeRange ((unsigned long) (uintptr_t) editor->getWindowHandle(),
                                  pixels (editor->getWidth()),
                                  pixels (editor->getHeight()),
                                  pixels (limits.getMinimumWidth()),
                                  pixels (limits.getMinimumHeight()),
                                  pixels (limits.getMaximumWidth()),
                                  pixels (limits.getMaximumHeight()));
            }
            if (resize != nullptr)
                resize->ui_resize (resize->handle, editor->getWidth(), editor->getHeight());
        }

        void componentMovedOrResized (juce::Component&, bool, bool wasResized) override
        {
            if (wasResized)
                reportSize();
        }

        juce::ScopedJuceInitialiser_GUI juceInitialiser;
        X11Connection x11;
        Lv2Instance& instance;
        LV2UI_Write_Function write;
        LV2UI_Controller controller;
        const LV2UI_Resize* resize;
        std::unique_ptr<GripConstrainer> grip; // outlives the editor, which uses it
        std::unique_ptr<juce::AudioProcessorEditor> editor;
        std::array<float, numControls> known{};
        std::array<std::atomic<bool>, numControls> announced{}; // changed with notification since the last idle call
    };

    LV2UI_Handle instantiate (const LV2UI_Descriptor*,
                              const char*,
                              const char*,
                              LV2UI_Write_Function write,
                              LV2UI_Controller controller,
                              LV2UI_Widget* widget,
                              const LV2_Feature* const* features)
    {
        auto* instance = static_cast<Lv2Instance*> (findFeature (features, LV2_INSTANCE_ACCESS_URI));
        void* parent = findFeature (features, LV2_UI__parent);
        if (instance == nullptr || parent == nullptr || write == nullptr || widget == nullptr)
            return nullptr;
        try
        {
            makeWindowManagerAtoms();
            auto* ui = new Lv2Ui (*instance,
                                  write,
                                  controller,
                                  parent,
                                  static_cast<const LV2UI_Resize*> (findFeature (features, LV2_UI__resize)));
            *widget = ui->widget();
            return ui;
        }
        catch (...)
        {
            return nullptr;
        }
    }

    Lv2Ui& self (LV2UI_Handle h) { return *static_cast<Lv2Ui*> (h); }

    const void* extensionData (const char* uri)
    {
        static const LV2UI_Idle_Interface idle{[] (LV2UI_Handle h) { return self (h).idle(); }};
        return std::strcmp (uri, LV2_UI__idleInterface) == 0 ? &idle : nullptr;
    }

    const LV2UI_Descriptor descriptor{
        VELMO_LV2_URI "#ui",
        instantiate,
        [] (LV2UI_Handle h) { delete &self (h); },
        [] (LV2UI_Handle h, uint32_t port, uint32_t size, uint32_t format, const void* buffer)
        { self (h).portEvent (port, size, format, buffer); },
        extensionData};
} // namespace
} // namespace velmo_lv2

LV2_SYMBOL_EXPORT const LV2UI_Descriptor* lv2ui_descriptor (uint32_t index)
{
    return index == 0 ? &velmo_lv2::descriptor : nullptr;
}
