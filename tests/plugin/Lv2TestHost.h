/*
 * A test host for one LV2 plug-in, built on lilv. Lv2World loads the bundle once per process and
 * finds the plug-in by URI. Each Lv2Plugin instantiates it with URID map and unmap features,
 * adding options and bounded-block features when a maximum block is asked for. It connects every
 * port to its own values vector and activates the instance. run() reconnects the four audio ports
 * to buffers of that call, while saveState and restoreState pass bytes through the plug-in's state
 * interface under one key. All instances share one UridMap, so their IDs agree.
 */
#pragma once

// A small LV2 host on lilv for the tests: loads the built velmo.lv2 by its bundle, offers
// only the features a test asks for, and keeps every port's buffer. The LV2 tests define
// VELMO_LV2_BUNDLE and VELMO_LV2_URI.

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmo_test
{
class UridMap
{
public:
    LV2_URID map (const std::string& uri)
    {
        // IDs count up from 1 in first-seen order, since LV2 reserves 0; emplace leaves an
        // existing entry alone, so mapping "a", "b", then "a" gives 1, 2, 1.
        const auto [it, added] = ids.emplace (uri, (LV2_URID) ids.size() + 1);
        if (added)
            uris[it->second] = uri;
        return it->second;
    }

    std::string unmap (LV2_URID id) const
    {
        const auto found = uris.find (id);
        // An ID never handed out unmaps to an empty string.
        return found != uris.end() ? found->second : std::string();
    }

    // The handle is this object, so the feature only works while this UridMap lives; sharedUrids
    // keeps one static instance for that reason.
    LV2_URID_Map mapFeature{this, [] (LV2_URID_Map_Handle self, const char* uri) {
                                return static_cast<UridMap*> (self)->map (uri);
                            }};
    LV2_URID_Unmap unmapFeature{this, [] (LV2_URID_Unmap_Handle self, LV2_URID id) {
                                    // Unlike unmap(), operator[] inserts an empty entry for an
                                    // unknown ID; the returned pointer stays valid because
                                    // std::map nodes do not move.
                                    return static_cast<UridMap*> (self)->uris[id].c_str();
                                }};

private:
    std::map<std::string, LV2_URID> ids;
    std::map<LV2_URID, std::string> uris;
};

/** One map for every instance of a test, so a state saved by one restores into another. */
inline UridMap& sharedUrids()
{
    static UridMap urids;
    return urids;
}

/** lilv's world with velmo's bundle loaded; one per process is enough. */
class Lv2World
{
public:
    static Lv2World& get()
    {
        static Lv2World world;
        return world;
    }

    LilvWorld* world = lilv_world_new();
    const LilvPlugin* plugin = nullptr;

private:
    Lv2World()
    {
        std::string dir = VELMO_LV2_BUNDLE;
        // lilv takes a bundle as a directory URI, which must end in a slash.
        if (dir.back() != '/')
            dir += '/';
        LilvNode* bundle = lilv_new_file_uri (world, nullptr, dir.c_str());
        lilv_world_load_bundle (world, bundle);
        lilv_node_free (bundle);
        LilvNode* uri = lilv_new_uri (world, VELMO_LV2_URI);
        plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), uri);
        lilv_node_free (uri);
        if (plugin == nullptr)
            throw std::runtime_error ("velmo.lv2 not found in " + dir);
    }
};

struct Lv2Options
{
    double sampleRate = 48000.0;
    int maxBlock = 0; // 0: no options feature at all, only urid:map
};

/** One instance of velmo.lv2, stereo, with its ports connected to buffers of this object. */
class Lv2Plugin
{
public:
    using Options = Lv2Options;

    explicit Lv2Plugin (Options o = {})
        : options (o)
        , plugin (Lv2World::get().plugin)
    {
        // Every port starts at its declared default; lilv reports NaN where a port has none, and
        // such ports stay at 0.
        const uint32_t n = lilv_plugin_get_num_ports (plugin);
        values.assign (n, 0.0f);
        std::vector<float> defaults (n);
        lilv_plugin_get_port_ranges_float (plugin, nullptr, nullptr, defaults.data());
        for (uint32_t i = 0; i < n; ++i)
            if (!std::isnan (defaults[i]))
                values[i] = defaults[i];

        // Feature structs are members so the pointers in features outlive the constructor.
        mapFeature = {LV2_URID__map, &urids.mapFeature};
        unmapFeature = {LV2_URID__unmap, &urids.unmapFeature};
        features = {&mapFeature, &unmapFeature};
        // maxBlock 512, for example, gives the plug-in an instance option buf-size:maxBlockLength
        // holding the atom Int 512, plus boundedBlockLength.
        if (o.maxBlock > 0)
        {
            // The value points at options.maxBlock, a member, so it stays readable for the
            // instance's life.
            optionList[0] = {LV2_OPTIONS_INSTANCE,
                             0,
                             urids.map (LV2_BUF_SIZE__maxBlockLength),
                             sizeof (int32_t),
                             urids.map (LV2_ATOM__Int),
                             &options.maxBlock};
            // An all-zero option ends the list.
            optionList[1] = {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr};
            optionsFeature = {LV2_OPTIONS__options, optionList};
            boundedFeature = {LV2_BUF_SIZE__boundedBlockLength, nullptr};
            features.push_back (&optionsFeature);
            features.push_back (&boundedFeature);
        }
        // LV2 feature arrays end with a null pointer.
        features.push_back (nullptr);

        instance = lilv_plugin_instantiate (plugin, o.sampleRate, features.data());
        if (instance == nullptr)
            throw std::runtime_error ("velmo.lv2 did not instantiate");
        // values is never resized after this, so these connections stay valid; writing values[i]
        // or port() takes effect at the next run.
        for (uint32_t i = 0; i < n; ++i)
            lilv_instance_connect_port (instance, i, &values[i]);
        lilv_instance_activate (instance);
    }

    ~Lv2Plugin()
    {
        lilv_instance_deactivate (instance);
        lilv_instance_free (instance);
    }

    // Port indices are looked up by symbol on each call; an unknown symbol throws.
    uint32_t index (const std::string& symbol) const
    {
        LilvNode* sym = lilv_new_string (Lv2World::get().world, symbol.c_str());
        const LilvPort* port = lilv_plugin_get_port_by_symbol (plugin, sym);
        lilv_node_free (sym);
        if (port == nullptr)
            throw std::runtime_error ("no port " + symbol);
        return lilv_port_get_index (plugin, port);
    }

    float& port (const std::string& symbol) { return values[index (symbol)]; }

    /** Runs the stereo programme (left, right) through in one run() call and returns the
        output channels. */
    std::pair<std::vector<float>, std::vector<float>> run (const std::vector<float>& left,
                                                           const std::vector<float>& right)
    {
        // The call processes left.size() frames, so right must hold at least as many; outputs get
        // that length too.
        std::vector<float> inL = left, inR = right, outL (left.size()), outR (left.size());
        lilv_instance_connect_port (instance, index ("in_left"), inL.data());
        lilv_instance_connect_port (instance, index ("in_right"), inR.data());
        lilv_instance_connect_port (instance, index ("out_left"), outL.data());
        lilv_instance_connect_port (instance, index ("out_right"), outR.data());
        lilv_instance_run (instance, (uint32_t) left.size());
        return {outL, outR};
    }

    /** The plug-in's own state block, through its state interface: the bytes it stores. */
    std::vector<char> saveState()
    {
        // Only the value stored under "<plugin URI>#state" is kept; other keys are ignored, and if
        // that key is never stored the result is empty.
        struct Sink
        {
            LV2_URID key;
            std::vector<char> saved;
        } sink{urids.map (VELMO_LV2_URI "#state"), {}};
        const auto* iface = stateInterface();
        iface->save (
            lilv_instance_get_handle (instance),
            [] (LV2_State_Handle h, uint32_t key, const void* data, size_t size, uint32_t, uint32_t)
            {
                auto* out = static_cast<Sink*> (h);
                // A later store under the same key replaces an earlier one.
                if (key == out->key)
                    out->saved.assign (static_cast<const char*> (data), static_cast<const char*> (data) + size);
                return LV2_STATE_SUCCESS;
            },
            &sink,
            LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE,
            nullptr);
        return sink.saved;
    }

    /** Restores bytes through the state interface alone (the ports stay as they are);
        portsBehind marks the state as one whose ports lag behind it. */
    LV2_State_Status restoreState (const std::vector<char>& bytes, bool portsBehind = false)
    {
        // The retrieve callback answers two keys: the state bytes as an atom Chunk, and, only when
        // behind is set, "#portsBehind" as an atom Bool of 1; any other key gets nullptr, meaning
        // absent.
        struct Source
        {
            const std::vector<char>* bytes;
            LV2_URID key, chunk, behindKey, boolType;
            bool behind;
            // The body of the Bool atom returned for portsBehind.
            int32_t yes = 1;
        } source{&bytes,
                 urids.map (VELMO_LV2_URI "#state"),
                 urids.map (LV2_ATOM__Chunk),
                 urids.map (VELMO_LV2_URI "#portsBehind"),
                 urids.map (LV2_ATOM__Bool),
                 portsBehind};
        return stateInterface()->restore (
            lilv_instance_get_handle (instance),
            [] (LV2_State_Handle h, uint32_t key, size_t* size, uint32_t* type, uint32_t* flags) -> const void*
            {
                auto* s = static_cast<Source*> (h);
                if (key == s->behindKey && s->behind)
                {
                    *size = sizeof (s->yes);
                    *type = s->boolType;
                    *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
                    return &s->yes;
                }
                if (key != s->key)
                    return nullptr;
                *size = s->bytes->size();
                *type = s->chunk;
                *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
                return s->bytes->data();
            },
            &source,
            0,
            nullptr);
    }

    // Null if the plug-in exposes no state interface.
    const LV2_State_Interface* stateInterface() const
    {
        return static_cast<const LV2_State_Interface*> (
            lilv_instance_get_extension_data (instance, LV2_STATE__interface));
    }

    Options options;
    const LilvPlugin* plugin;
    // Declared before values and the feature members, so it is bound before the constructor body
    // maps URIs through it.
    UridMap& urids = sharedUrids();
    std::vector<float> values;
    LilvInstance* instance = nullptr;

private:
    LV2_Feature mapFeature{}, unmapFeature{}, optionsFeature{}, boundedFeature{};
    // Slot 0 holds the block-length option; slot 1 is the terminator.
    LV2_Options_Option optionList[2]{};
    std::vector<const LV2_Feature*> features;
};
} // namespace velmo_test
