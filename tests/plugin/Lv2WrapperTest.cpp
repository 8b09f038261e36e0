// The built LV2 binary driven through the bare LV2 C interface, as an LV2 host drives it:
// audio ports, atom messages (patch:Set, patch:Get) both ways and the host's lv2:enabled port.
// JUCE's own LV2 hosting sends no patch:Get and hides the ports, so this speaks LV2 itself.
#include "PluginTestHelpers.h"

#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/patch/patch.h>
#include <lv2/urid/urid.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <map>
#include <string>
#include <vector>

using namespace velmo_test;

namespace
{
constexpr int blockSize = 512;

class UridMap
{
public:
    LV2_URID map (const std::string& uri)
    {
        const auto [it, added] = ids.emplace (uri, (LV2_URID) ids.size() + 1);
        return it->second;
    }

    LV2_URID_Map feature{this, [] (LV2_URID_Map_Handle self, const char* uri)
                         { return static_cast<UridMap*> (self)->map (uri); }};

private:
    std::map<std::string, LV2_URID> ids;
};

/** A patch:Set the plug-in sent: the value's atom type and its number. */
struct Announced
{
    LV2_URID type;
    double value;
};

/** One instance of the built binary, stereo, at 48 kHz, with its ports connected. The port
    indices are the wrapper's: two audio inputs, two outputs, then the atom input and output,
    latency, free-wheeling and enabled. */
class RawLv2Plugin
{
public:
    RawLv2Plugin()
    {
        library = dlopen (VELMO_LV2_BINARY, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            throw std::runtime_error (dlerror());
        const auto entry = reinterpret_cast<LV2_Descriptor_Function> (dlsym (library, "lv2_descriptor"));
        descriptor = entry != nullptr ? entry (0) : nullptr;
        if (descriptor == nullptr)
            throw std::runtime_error ("no lv2_descriptor");

        options[0] = {LV2_OPTIONS_INSTANCE, 0, id (LV2_BUF_SIZE__maxBlockLength), sizeof (maxBlock), id (LV2_ATOM__Int), &maxBlock};
        const LV2_Feature mapFeature{LV2_URID__map, &urids.feature};
        const LV2_Feature optionsFeature{LV2_OPTIONS__options, options};
        const LV2_Feature bounded{LV2_BUF_SIZE__boundedBlockLength, nullptr};
        const LV2_Feature* features[]{&mapFeature, &optionsFeature, &bounded, nullptr};
        handle = descriptor->instantiate (descriptor, 48000.0, VELMO_LV2_BUNDLE, features);
        if (handle == nullptr)
            throw std::runtime_error ("instantiate failed");

        for (uint32_t port = 0; port < 4; ++port)
            descriptor->connect_port (handle, port, audio[port].data());
        descriptor->connect_port (handle, 4, atomIn.data());
        descriptor->connect_port (handle, 5, atomOut.data());
        descriptor->connect_port (handle, 6, &latency);
        descriptor->connect_port (handle, 7, &freeWheeling);
        descriptor->connect_port (handle, 8, &enabled);
        descriptor->activate (handle);
        lv2_atom_forge_init (&forge, &urids.feature);
    }

    ~RawLv2Plugin()
    {
        descriptor->deactivate (handle);
        descriptor->cleanup (handle);
        dlclose (library);
    }

    LV2_URID id (const std::string& uri) { return urids.map (uri); }
    LV2_URID property (const std::string& parameterId) { return id (VELMO_LV2_URI ":" + parameterId); }

    /** Queues a patch:Set of a parameter for the next block, in the given atom type. */
    void set (const std::string& parameterId, const char* type, double value)
    {
        messages.push_back ({id (LV2_PATCH__Set), parameterId, id (type), value});
    }

    /** Queues a patch:Get for the next block: of one parameter, or of all with an empty ID. */
    void get (const std::string& parameterId = {})
    {
        messages.push_back ({id (LV2_PATCH__Get), parameterId, 0, 0.0});
    }

    /** Runs one block of the same input on both channels; returns the patch:Set messages the
        plug-in sent, by parameter ID, in the order sent (an ID may come more than once). */
    std::vector<std::pair<std::string, Announced>> run (const float* input, std::vector<float>* left = nullptr)
    {
        for (int c = 0; c < 2; ++c)
            std::copy (input, input + blockSize, audio[(size_t) c].begin());
        writeMessages();
        auto* out = reinterpret_cast<LV2_Atom_Sequence*> (atomOut.data());
        out->atom.type = id (LV2_ATOM__Chunk);
        out->atom.size = (uint32_t) (atomOut.size() * sizeof (uint64_t) - sizeof (LV2_Atom));

        descriptor->run (handle, blockSize);

        if (left != nullptr)
            left->insert (left->end(), audio[2].begin(), audio[2].end());
        return readMessages();
    }

    float latency = -1.0f, freeWheeling = 0.0f, enabled = 1.0f;

private:
    struct Message
    {
        LV2_URID kind;
        std::string parameterId;
        LV2_URID type;
        double value;
    };

    void writeMessages()
    {
        lv2_atom_forge_set_buffer (&forge, reinterpret_cast<uint8_t*> (atomIn.data()), atomIn.size() * sizeof (uint64_t));
        LV2_Atom_Forge_Frame sequence;
        lv2_atom_forge_sequence_head (&forge, &sequence, 0);
        for (const auto& m : messages)
        {
            lv2_atom_forge_frame_time (&forge, 0);
            LV2_Atom_Forge_Frame object;
            lv2_atom_forge_object (&forge, &object, 0, m.kind);
            if (!m.parameterId.empty())
            {
                lv2_atom_forge_key (&forge, id (LV2_PATCH__property));
                lv2_atom_forge_urid (&forge, property (m.parameterId));
            }
            if (m.kind == id (LV2_PATCH__Set))
            {
                lv2_atom_forge_key (&forge, id (LV2_PATCH__value));
                if (m.type == id (LV2_ATOM__Float))
                    lv2_atom_forge_float (&forge, (float) m.value);
                else if (m.type == id (LV2_ATOM__Int))
                    lv2_atom_forge_int (&forge, (int32_t) m.value);
                else
                    lv2_atom_forge_bool (&forge, m.value > 0.5);
            }
            lv2_atom_forge_pop (&forge, &object);
        }
        lv2_atom_forge_pop (&forge, &sequence);
        messages.clear();
    }

    std::vector<std::pair<std::string, Announced>> readMessages()
    {
        std::vector<std::pair<std::string, Announced>> result;
        const auto* out = reinterpret_cast<const LV2_Atom_Sequence*> (atomOut.data());
        const std::string prefix = VELMO_LV2_URI ":";
        LV2_ATOM_SEQUENCE_FOREACH (out, event)
        {
            if (event->body.type != id (LV2_ATOM__Object))
                continue;
            const auto* object = reinterpret_cast<const LV2_Atom_Object*> (&event->body);
            if (object->body.otype != id (LV2_PATCH__Set))
                continue;
            const LV2_Atom* key = nullptr;
            const LV2_Atom* value = nullptr;
            lv2_atom_object_get (object, id (LV2_PATCH__property), &key, id (LV2_PATCH__value), &value, 0);
            if (key == nullptr || value == nullptr || key->type != id (LV2_ATOM__URID))
                continue;
            std::string name = "?";
            for (const auto& candidate : {"reduction", "freq", "wet", "split", "listenMode", "listenType", "response", "speed", "hq", "bypass"})
                if (reinterpret_cast<const LV2_Atom_URID*> (key)->body == property (candidate))
                    name = candidate;
            double number = 0.0;
            if (value->type == id (LV2_ATOM__Float))
                number = reinterpret_cast<const LV2_Atom_Float*> (value)->body;
            else if (value->type == id (LV2_ATOM__Int))
                number = reinterpret_cast<const LV2_Atom_Int*> (value)->body;
            else if (value->type == id (LV2_ATOM__Bool))
                number = reinterpret_cast<const LV2_Atom_Bool*> (value)->body;
            result.push_back ({name, {value->type, number}});
        }
        return result;
    }

    void* library = nullptr;
    const LV2_Descriptor* descriptor = nullptr;
    LV2_Handle handle = nullptr;
    UridMap urids;
    int32_t maxBlock = blockSize;
    LV2_Options_Option options[2]{};
    std::vector<float> audio[4]{std::vector<float> (blockSize), std::vector<float> (blockSize), std::vector<float> (blockSize), std::vector<float> (blockSize)};
    std::vector<uint64_t> atomIn = std::vector<uint64_t> (2048), atomOut = std::vector<uint64_t> (4096);
    LV2_Atom_Forge forge{};
    std::vector<Message> messages;
};

const std::vector<float> silence (blockSize, 0.0f);

/** Every parameter with the atom type its patch:Set carries and its default plain value. */
struct Expected
{
    const char* id;
    const char* type;
    double value;
};

const Expected defaults[] = {
    {"reduction", LV2_ATOM__Float, 0.0},
    {"freq", LV2_ATOM__Float, 0.4672},
    {"wet", LV2_ATOM__Float, 10.0},
    {"split", LV2_ATOM__Bool, 0.0},
    {"listenMode", LV2_ATOM__Int, 2.0},
    {"listenType", LV2_ATOM__Int, 0.0},
    {"response", LV2_ATOM__Int, 1.0},
    {"speed", LV2_ATOM__Int, 2.0},
    {"hq", LV2_ATOM__Bool, 0.0},
    {"bypass", LV2_ATOM__Bool, 0.0},
};

void expectEveryParameterOnce (RawLv2Plugin& plugin,
                               const std::vector<std::pair<std::string, Announced>>& sent,
                               const std::map<std::string, double>& changed = {})
{
    EXPECT_EQ (sent.size(), std::size (defaults));
    for (const auto& e : defaults)
    {
        const auto n = std::count_if (sent.begin(), sent.end(), [&] (const auto& s)
                                      { return s.first == e.id; });
        EXPECT_EQ (n, 1) << e.id;
        for (const auto& [name, announced] : sent)
            if (name == e.id)
            {
                EXPECT_EQ (announced.type, plugin.id (e.type)) << e.id;
                const auto it = changed.find (e.id);
                EXPECT_NEAR (announced.value, it != changed.end() ? it->second : e.value, 1e-6) << e.id;
            }
    }
}
} // namespace

TEST (Lv2Wrapper, SendsEveryValueOnceOnTheFirstBlockInItsDeclaredType)
{
    RawLv2Plugin plugin;
    expectEveryParameterOnce (plugin, plugin.run (silence.data()));
    EXPECT_TRUE (plugin.run (silence.data()).empty()) << "nothing changed, nothing to send";
    EXPECT_EQ (plugin.latency, 35.0f);
}

TEST (Lv2Wrapper, AnswersPatchGetForEveryParameterOrOne)
{
    RawLv2Plugin plugin;
    plugin.run (silence.data());

    // Values as hosts send them: choices as indices (also as floats, as some hosts do),
    // toggles as booleans.
    plugin.set ("speed", LV2_ATOM__Int, 3);
    plugin.set ("listenMode", LV2_ATOM__Float, 1.0);
    plugin.set ("split", LV2_ATOM__Bool, 1);
    plugin.set ("wet", LV2_ATOM__Float, 2.5);
    plugin.run (silence.data());

    plugin.get();
    expectEveryParameterOnce (plugin, plugin.run (silence.data()), {{"speed", 3.0}, {"listenMode", 1.0}, {"split", 1.0}, {"wet", 2.5}});

    plugin.get ("wet");
    const auto one = plugin.run (silence.data());
    ASSERT_EQ (one.size(), 1u);
    EXPECT_EQ (one[0].first, "wet");
    EXPECT_EQ (one[0].second.type, plugin.id (LV2_ATOM__Float));
    EXPECT_EQ (one[0].second.value, 2.5);
}

// The plug-in's bypass parameter, set by the host through patch:Set, and the host's own
// lv2:enabled port both crossfade to the dry input delayed by the latency. A second instance
// that is never bypassed gives the processed signal the crossfade starts from.
TEST (Lv2Wrapper, BypassParameterAndHostEnabledPortBothBypassWithTheCrossfade)
{
    RawLv2Plugin plugin, reference;
    for (auto* p : {&plugin, &reference})
        p->set ("reduction", LV2_ATOM__Float, 20.0);

    const int blocks = 40;
    const auto x = velmo_test::steadyHiss (blockSize * blocks, 1);
    std::vector<float> out, processed;
    std::vector<std::vector<std::pair<std::string, Announced>>> sent;

    // Events at the start of the given block.
    const auto at = [] (int block)
    { return block * blockSize; };
    for (int b = 0; b < blocks; ++b)
    {
        if (b == 6)
            plugin.set ("bypass", LV2_ATOM__Bool, 1); // the plug-in's own control: on ...
        if (b == 12)
            plugin.set ("bypass", LV2_ATOM__Bool, 0); // ... and off
        if (b == 18)
            plugin.enabled = 0.0f; // the host bypasses the plug-in
        if (b == 24)
            plugin.set ("bypass", LV2_ATOM__Bool, 0); // the plug-in's control cannot undo that
        if (b == 30)
            plugin.enabled = 1.0f; // the host releases it
        sent.push_back (plugin.run (x.data() + at (b), &out));
        reference.run (x.data() + at (b), &processed);
    }
    ASSERT_EQ (plugin.latency, 35.0f);
    const int latency = 35, ramp = 960;

    // Bypassing at `start` mixes towards the delayed dry input sample by sample; releasing
    // mixes back. Outside the ramps the output is one or the other.
    const auto dry = [&] (int i)
    { return i >= latency ? x[(size_t) (i - latency)] : 0.0f; };
    const auto expectMix = [&] (int start, int end, double mixBefore, double mixAfter)
    {
        double worst = 0.0, apart = 0.0;
        for (int i = start; i < end; ++i)
        {
            const double r = std::min (1.0, (i - start + 1) / (double) ramp);
            const double mix = mixBefore + (mixAfter - mixBefore) * r;
            const double expected = processed[(size_t) i] + (dry (i) - processed[(size_t) i]) * mix;
            worst = std::max (worst, std::abs (out[(size_t) i] - expected));
            apart = std::max (apart, (double) std::abs (processed[(size_t) i] - dry (i)));
        }
        EXPECT_LT (worst, 1e-5) << "samples " << start << " to " << end;
        EXPECT_GT (apart, 1e-2) << "processed and dry signals must differ for the test to mean anything";
    };
    expectMix (0, at (6), 0.0, 0.0);
    expectMix (at (6), at (12), 0.0, 1.0);
    expectMix (at (12), at (18), 1.0, 0.0);
    expectMix (at (18), at (30), 0.0, 1.0);
    expectMix (at (30), at (blocks), 1.0, 0.0);

    // The host's bypass is reported as the plug-in's bypass, on and off.
    const auto bypassSent = [&] (int block)
    {
        for (const auto& [name, announced] : sent[(size_t) block])
            if (name == "bypass")
                return announced.value;
        return -1.0;
    };
    EXPECT_EQ (bypassSent (18), 1.0);
    EXPECT_EQ (bypassSent (30), 0.0);
    EXPECT_EQ (bypassSent (19), -1.0) << "sent once, not every block";
}
