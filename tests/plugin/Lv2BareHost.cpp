// A plain X11 LV2 host on lilv, as small as the checkers' (lv2lint's) own: it loads velmo.lv2,
// runs one block, opens the panel in a window of its own and drives it with idle calls until
// the panel's window is on screen. It makes no window-manager atom and installs no X error
// handler, so on an X server without a window manager any X error the panel's code causes
// ends this process through Xlib's default handler, as it ends such a host.
//
// usage: velmo_lv2_bare_host BUNDLE_DIR PLUGIN_URI
// Exits 0 once the panel is shown, 1 on an X error (Xlib), 2 on any other failure.
#include <lilv/lilv.h>
#include <lv2/instance-access/instance-access.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>

#include <X11/Xlib.h>
#include <chrono>
#include <cstdio>
#include <dlfcn.h>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace
{
std::map<std::string, LV2_URID> urids;

LV2_URID mapUri (LV2_URID_Map_Handle, const char* uri) { return urids.emplace (uri, urids.size() + 1).first->second; }

int fail (const char* what)
{
    std::fprintf (stderr, "velmo_lv2_bare_host: %s\n", what);
    return 2;
}

bool viewable (Display* display, Window window)
{
    XWindowAttributes attributes{};
    return XGetWindowAttributes (display, window, &attributes) != 0 && attributes.map_state == IsViewable;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc != 3)
        return fail ("usage: velmo_lv2_bare_host BUNDLE_DIR PLUGIN_URI");
    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return fail ("no X server");
    // The point of this host: nothing on this server has made the window manager's atoms.
    if (XInternAtom (display, "WM_PROTOCOLS", True) != None)
        return fail ("WM_PROTOCOLS exists already: run on a fresh X server without a window manager");

    LilvWorld* world = lilv_world_new();
    std::string dir = argv[1];
    if (dir.back() != '/')
        dir += '/';
    LilvNode* bundle = lilv_new_file_uri (world, nullptr, dir.c_str());
    lilv_world_load_bundle (world, bundle);
    LilvNode* uri = lilv_new_uri (world, argv[2]);
    const LilvPlugin* plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), uri);
    if (plugin == nullptr)
        return fail ("plug-in not found");

    LV2_URID_Map map{nullptr, mapUri};
    const LV2_Feature mapFeature{LV2_URID__map, &map};
    const LV2_Feature* features[]{&mapFeature, nullptr};
    LilvInstance* instance = lilv_plugin_instantiate (plugin, 48000.0, features);
    if (instance == nullptr)
        return fail ("the plug-in did not instantiate");
    const uint32_t numPorts = lilv_plugin_get_num_ports (plugin);
    std::vector<float> values (numPorts);
    lilv_plugin_get_port_ranges_float (plugin, nullptr, nullptr, values.data());
    constexpr uint32_t block = 256;
    std::vector<std::vector<float>> audio;
    LilvNode* audioClass = lilv_new_uri (world, LV2_CORE__AudioPort);
    for (uint32_t i = 0; i < numPorts; ++i)
    {
        if (lilv_port_is_a (plugin, lilv_plugin_get_port_by_index (plugin, i), audioClass))
            lilv_instance_connect_port (instance, i, audio.emplace_back (block, 0.0f).data());
        else
            lilv_instance_connect_port (instance, i, &values[i]);
    }
    lilv_instance_activate (instance);
    lilv_instance_run (instance, block);

    LilvUIs* uis = lilv_plugin_get_uis (plugin);
    const LilvUI* ui = lilv_uis_get (uis, lilv_uis_begin (uis));
    if (ui == nullptr)
        return fail ("the plug-in has no UI");
    char* binary = lilv_file_uri_parse (lilv_node_as_uri (lilv_ui_get_binary_uri (ui)), nullptr);
    void* library = dlopen (binary, RTLD_NOW | RTLD_LOCAL);
    lilv_free (binary);
    const auto entry = library != nullptr ? (LV2UI_DescriptorFunction) dlsym (library, "lv2ui_descriptor") : nullptr;
    const LV2UI_Descriptor* descriptor = entry != nullptr ? entry (0) : nullptr;
    if (descriptor == nullptr)
        return fail ("no UI descriptor");

    const Window parent = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, 900, 600, 0, 0, 0);
    XMapWindow (display, parent);
    XSync (display, False);
    const LV2_Feature instanceAccess{LV2_INSTANCE_ACCESS_URI, lilv_instance_get_handle (instance)};
    const LV2_Feature parentFeature{LV2_UI__parent, (void*) parent};
    const LV2_Feature* uiFeatures[]{&instanceAccess, &parentFeature, &mapFeature, nullptr};
    LV2UI_Widget widget = nullptr;
    LV2UI_Handle handle = descriptor->instantiate (
        descriptor,
        argv[2],
        dir.c_str(),
        [] (LV2UI_Controller, uint32_t, uint32_t, uint32_t, const void*) {},
        nullptr,
        &widget,
        uiFeatures);
    if (handle == nullptr || widget == nullptr)
        return fail ("the panel did not open");
    const auto* idle = static_cast<const LV2UI_Idle_Interface*> (descriptor->extension_data (LV2_UI__idleInterface));
    if (idle == nullptr)
        return fail ("the panel has no idle interface");

    // Until the panel is on screen; the timeout only bounds a panel that never shows.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (60);
    bool shown = false;
    while (!(shown = viewable (display, (Window) (uintptr_t) widget)) && std::chrono::steady_clock::now() < end)
    {
        idle->idle (handle);
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    for (int i = 0; i < 20; ++i) // a few more rounds of the panel's own messages (painting)
        idle->idle (handle);
    descriptor->cleanup (handle);
    lilv_instance_deactivate (instance);
    lilv_instance_free (instance);
    lilv_uis_free (uis);
    lilv_node_free (audioClass);
    lilv_node_free (uri);
    lilv_node_free (bundle);
    lilv_world_free (world);
    XDestroyWindow (display, parent);
    XCloseDisplay (display);
    if (!shown)
        return fail ("the panel's window never became viewable");
    std::puts ("the panel opened");
    return 0;
}
