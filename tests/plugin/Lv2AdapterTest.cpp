// The built velmo.lv2 driven through the bare LV2 interface (lilv), against the processor
// compiled here: port changes, the host's enabled port, the state and long run() calls must
// give exactly what the processor gives when a host sets its parameters directly.
#include "Lv2TestHost.h"
#include "PluginTestHelpers.h"
#include "lv2/Lv2Ports.h"

#include <gtest/gtest.h>

#include <lilv/lilv.h>

#include <map>

using namespace velmo_test;

namespace
{
constexpr double rate = 48000.0;

/** A parameter setting as a test states it: the parameter's plain value. */
using Settings = std::map<std::string, float>;

const velmo_params::Definition& definition (const std::string& id)
{
    for (const auto* param : velmo_params::all)
        if (id == param->id)
            return *param;
    throw std::runtime_error ("no parameter " + id);
}

void setPorts (Lv2Plugin& plugin, const Settings& settings)
{
    for (const auto& [id, value] : settings)
    {
        const auto& param = definition (id);
        plugin.port (velmo_lv2::symbolOf (param)) = velmo_lv2::portValue (param, value);
    }
}

/** The reference: the processor prepared as the adapter prepares it, stereo, one
    processBlock per block. */
struct Reference
{
    explicit Reference (int maxBlock = 4096)
    {
        processor.setRateAndBufferSizeDetails (rate, maxBlock);
        processor.prepareToPlay (rate, maxBlock);
    }

    void set (const Settings& settings)
    {
        for (const auto& [id, value] : settings)
            setPlain (processor, id.c_str(), value);
    }

    std::pair<std::vector<float>, std::vector<float>> run (const std::vector<float>& left,
                                                           const std::vector<float>& right)
    {
        juce::AudioBuffer<float> buffer (2, (int) left.size());
        buffer.copyFrom (0, 0, left.data(), (int) left.size());
        buffer.copyFrom (1, 0, right.data(), (int) right.size());
        juce::MidiBuffer midi;
        processor.processBlock (buffer, midi);
        return {{buffer.getReadPointer (0), buffer.getReadPointer (0) + left.size()},
                {buffer.getReadPointer (1), buffer.getReadPointer (1) + right.size()}};
    }

    VelmoProcessor processor;
};

/** The parameter values a saved state block holds, read by a processor of our own. */
Settings decodeState (const std::vector<char>& block, VelmoProcessor& reader)
{
    reader.setStateInformation (block.data(), (int) block.size());
    Settings values;
    for (const auto* param : velmo_params::all)
        values[param->id] = plain (reader, param->id);
    return values;
}

Settings decodeState (const std::vector<char>& block)
{
    VelmoProcessor reader;
    return decodeState (block, reader);
}

// A host's port callbacks for lilv's state functions; self is the Lv2Plugin.
const void* portValueOf (const char* symbol, void* self, uint32_t* size, uint32_t* type)
{
    auto* p = static_cast<Lv2Plugin*> (self);
    *size = sizeof (float);
    *type = p->urids.map (LV2_ATOM__Float);
    return &p->port (symbol);
}

void setPortValue (const char* symbol, void* self, const void* value, uint32_t size, uint32_t)
{
    if (size == sizeof (float))
        static_cast<Lv2Plugin*> (self)->port (symbol) = *static_cast<const float*> (value);
}

/** The plug-in's state with its port values, as a host saves it with a session. */
LilvState* saveSession (Lv2Plugin& plugin)
{
    return lilv_state_new_from_instance (plugin.plugin,
                                         plugin.instance,
                                         &plugin.urids.mapFeature,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         portValueOf,
                                         &plugin,
                                         LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE,
                                         nullptr);
}

std::vector<float> slice (const std::vector<float>& x, size_t start, size_t n)
{
    return {x.begin() + (long) start, x.begin() + (long) (start + n)};
}

/** A stereo programme: voice with esses on the left, a steady hiss on the right. */
struct Programme
{
    explicit Programme (int n)
        : left (harmonicVoiceWithEsses (rate, n, 7))
        , right (steadyHiss (n, 11))
    {
    }
    std::vector<float> left, right;
};

/** Runs both, block by block, applying each block's settings first to both; returns the
    number of blocks whose output differed from the reference (expected 0) and checks
    them sample by sample. */
void expectSameBlocks (Lv2Plugin& plugin,
                       Reference& reference,
                       const Programme& in,
                       int blockSize,
                       const std::map<int, Settings>& changesAtBlock)
{
    const int blocks = (int) in.left.size() / blockSize;
    for (int b = 0; b < blocks; ++b)
    {
        if (const auto change = changesAtBlock.find (b); change != changesAtBlock.end())
        {
            setPorts (plugin, change->second);
            reference.set (change->second);
        }
        const auto start = (size_t) b * (size_t) blockSize;
        const auto l = slice (in.left, start, (size_t) blockSize), r = slice (in.right, start, (size_t) blockSize);
        const auto got = plugin.run (l, r);
        const auto want = reference.run (l, r);
        ASSERT_EQ (got.first, want.first) << "left, block " << b;
        ASSERT_EQ (got.second, want.second) << "right, block " << b;
    }
}
} // namespace

// Every parameter moved by its port, at block boundaries, as host automation moves them:
// each change is heard from the first sample of the next block, exactly as when a host sets
// the processor's parameter before that block.
TEST (Lv2Adapter, PortChangesTakeEffectAtTheNextBlock)
{
    Lv2Plugin plugin;
    Reference reference;
    const std::map<int, Settings> changes{
        {0, {{"reduction", 12.0f}}},
        {3, {{"reduction", 20.0f}, {"freq", 0.3f}, {"response", 2.0f}, {"speed", 0.0f}}},
        {5, {{"split", 1.0f}, {"wet", 5.5f}, {"listenType", 1.0f}}},
        {7, {{"hq", 1.0f}, {"speed", 4.0f}, {"freq", 0.9f}}},
        {9, {{"listenMode", 1.0f}}},
    };
    expectSameBlocks (plugin, reference, Programme (11 * 480), 480, changes);

    // The changes are heard (the comparison above would pass for a plug-in that ignores its
    // ports only if the reference ignored them too).
    Lv2Plugin unchanged;
    setPorts (unchanged, changes.at (0));
    Programme in (480);
    EXPECT_NE (plugin.run (in.left, in.right).first, unchanged.run (in.left, in.right).first);
}

TEST (Lv2Adapter, LatencyPortFollowsHq)
{
    Lv2Plugin plugin;
    Programme in (256);
    for (const auto& [hq, expected] :
         std::vector<std::pair<float, float>>{{0.0f, 35.0f}, {1.0f, 179.0f}, {0.0f, 35.0f}})
    {
        plugin.port ("hq") = hq;
        plugin.run (in.left, in.right);
        EXPECT_EQ (plugin.port ("latency"), expected) << "hq " << hq;
    }
}

// The host's lv2:enabled port is the plug-in's Bypass: switching it off fades to the
// latency-matched dry signal with the processor's crossfade, and on again fades back.
TEST (Lv2Adapter, EnabledPortBypassesWithTheCrossfadeAndReleases)
{
    Lv2Plugin plugin;
    Reference reference;
    const Settings deEssing{{"reduction", 20.0f}};
    const std::map<int, Settings> changes{{0, deEssing}, {2, {{"bypass", 1.0f}}}, {6, {{"bypass", 0.0f}}}};
    const int block = 1024;
    const Programme in (9 * block);
    expectSameBlocks (plugin, reference, in, block, changes);
    EXPECT_EQ (plugin.port ("enabled"), 1.0f);

    // Independently of the reference: run from the start with the port off (a session
    // saved bypassed), the output is the input delayed by the reported latency from the
    // first sample, bit for bit, with no fade from the processed signal.
    Lv2Plugin bypassed;
    setPorts (bypassed, deEssing);
    bypassed.port ("enabled") = 0.0f;
    const auto out = bypassed.run (in.left, in.right).second;
    const auto latency = (size_t) bypassed.port ("latency");
    ASSERT_EQ (latency, 35u);
    for (size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ (out[i], i >= latency ? in.right[i - latency] : 0.0f) << "sample " << i;
}

// One run() far longer than any block size the plug-in was told of (or without being told
// any) is processed whole, as the same audio in host-sized blocks would be.
TEST (Lv2Adapter, LongRunsWithOrWithoutAnnouncedBlockSizeAreProcessedWhole)
{
    struct Case
    {
        int maxBlock; // 0: no options feature
        int runLength;
    };
    for (const auto& c : {Case{0, 3 * 4096 + 77}, Case{64, 1000}, Case{8192, 20000}})
    {
        SCOPED_TRACE ("maxBlock " + std::to_string (c.maxBlock));
        Lv2Plugin plugin ({rate, c.maxBlock});
        Reference reference (256);
        const Settings settings{{"reduction", 15.0f}, {"hq", 1.0f}};
        setPorts (plugin, settings);
        reference.set (settings);
        const Programme in (c.runLength);
        const auto got = plugin.run (in.left, in.right);
        for (size_t start = 0; start < in.left.size(); start += 256)
        {
            const auto n = std::min<size_t> (256, in.left.size() - start);
            const auto want = reference.run (slice (in.left, start, n), slice (in.right, start, n));
            ASSERT_EQ (slice (got.first, start, n), want.first) << "from sample " << start;
            ASSERT_EQ (slice (got.second, start, n), want.second) << "from sample " << start;
        }
    }
}

// FREQUENCY's port is in hertz; every knob position a parameter can hold (its grid) goes
// out as hertz and comes back through the plug-in as the same position.
TEST (Lv2Adapter, FrequencyInHertzReturnsEveryKnobPositionExactly)
{
    const auto& freq = velmo_params::freq;
    const int steps = (int) std::lround ((freq.maximum - freq.minimum) / freq.step);
    Lv2Plugin plugin;
    VelmoProcessor reader;
    const std::vector<float> one (1, 0.0f);
    float previousHz = -1.0f;
    int mismatches = 0;
    for (int k = 0; k <= steps; ++k)
    {
        const float position = velmo_lv2::snapToGrid (freq, (float) k * freq.step);
        const float hz = velmo_lv2::portValue (freq, position);
        ASSERT_GT (hz, previousHz) << "two positions share a frequency at step " << k;
        previousHz = hz;
        plugin.port ("freq") = hz;
        plugin.run (one, one);
        const float restored = decodeState (plugin.saveState(), reader)["freq"];
        if (restored != position && ++mismatches < 10)
            ADD_FAILURE() << "position " << position << " (" << hz << " Hz) came back as " << restored;
    }
    EXPECT_EQ (mismatches, 0);
    EXPECT_EQ (previousHz, (float) VelmoProcessor::knobHz (1.0));
}

// The state interface stores the processor's own state block. Restored the way hosts do it
// (lilv: the state, then the port values saved with it), every parameter comes back; restored
// without its port values, the ports win at the next block, so the ports the host shows and
// the parameters never disagree.
TEST (Lv2Adapter, StateRoundTripsEveryParameterAndAgreesWithThePorts)
{
    Settings changed{{"reduction", 7.25f},
                     {"freq", 0.8123f},
                     {"wet", 3.5f},
                     {"split", 1.0f},
                     {"listenMode", 0.0f},
                     {"listenType", 1.0f},
                     {"response", 2.0f},
                     {"speed", 3.0f},
                     {"hq", 1.0f},
                     {"bypass", 1.0f}};
    for (auto& [id, value] : changed)
        value = velmo_lv2::snapToGrid (definition (id), value); // as the parameters hold them
    ASSERT_EQ (changed.size(), std::size (velmo_params::all));
    const Programme in (512);

    Lv2Plugin saved;
    setPorts (saved, changed);
    saved.run (in.left, in.right);
    const auto block = saved.saveState();
    EXPECT_EQ (decodeState (block), changed);

    LilvState* state = saveSession (saved);
    ASSERT_NE (state, nullptr);

    Lv2Plugin restored;
    lilv_state_restore (state, restored.instance, setPortValue, &restored, 0, nullptr);
    lilv_state_free (state);
    restored.run (in.left, in.right);
    EXPECT_EQ (decodeState (restored.saveState()), changed);
    for (const auto& [id, value] : changed)
        EXPECT_EQ (restored.port (velmo_lv2::symbolOf (definition (id))), velmo_lv2::portValue (definition (id), value))
            << id;
    // Same settings, same sound (both past their first block, where the bypass starts).
    Lv2Plugin fresh;
    setPorts (fresh, changed);
    fresh.run (in.left, in.right);
    EXPECT_EQ (restored.run (in.left, in.right), fresh.run (in.left, in.right));

    Lv2Plugin stateOnly;
    ASSERT_EQ (stateOnly.restoreState (block), LV2_STATE_SUCCESS);
    stateOnly.run (in.left, in.right);
    Settings defaults;
    for (const auto* param : velmo_params::all)
        defaults[param->id] = velmo_lv2::plainValue (*param, stateOnly.port (velmo_lv2::symbolOf (*param)));
    EXPECT_EQ (decodeState (stateOnly.saveState()), defaults);
}

// A host may change the ports and save while it does not run the plug-in (its engine stopped
// or not started, the plug-in deactivated, an offline session): the save holds what the
// ports say. After a restore whose state wins over the ports, it holds the state.
TEST (Lv2Adapter, ASaveHoldsWhatThePortsSayAlsoWhenNotRun)
{
    const Settings changed{{"wet", 5.0f}, {"split", 1.0f}, {"freq", 0.25f}, {"bypass", 1.0f}};
    const Programme in (256);
    enum class Before
    {
        nothing,
        aRun,
        aRunThenDeactivation
    };
    for (const auto before : {Before::nothing, Before::aRun, Before::aRunThenDeactivation})
    {
        SCOPED_TRACE ((int) before);
        Lv2Plugin plugin;
        if (before != Before::nothing)
            plugin.run (in.left, in.right);
        if (before == Before::aRunThenDeactivation)
            lilv_instance_deactivate (plugin.instance);
        setPorts (plugin, changed);
        auto saved = decodeState (plugin.saveState());
        for (const auto& [id, value] : changed)
            EXPECT_EQ (saved[id], velmo_lv2::snapToGrid (definition (id), value)) << id;
        if (before == Before::aRunThenDeactivation)
            lilv_instance_activate (plugin.instance);
    }

    Lv2Plugin source;
    setPorts (source, {{"reduction", 11.0f}});
    source.run (in.left, in.right);
    Lv2Plugin restored;
    ASSERT_EQ (restored.restoreState (source.saveState(), true), LV2_STATE_SUCCESS);
    EXPECT_EQ (decodeState (restored.saveState())["reduction"], 11.0f);
}

TEST (Lv2Adapter, ForeignStateIsRefusedAndChangesNothing)
{
    Lv2Plugin plugin;
    setPorts (plugin, {{"reduction", 9.0f}});
    const std::vector<float> one (1, 0.0f);
    plugin.run (one, one);
    const auto before = plugin.saveState();
    for (const std::string& text : {std::string(), std::string ("not a state"), std::string (8, '\0')})
    {
        plugin.restoreState ({text.begin(), text.end()});
        plugin.run (one, one);
        EXPECT_EQ (plugin.saveState(), before);
    }
}

// The JUCE-wrapper builds stored the state block as the framework's base-64 text under
// "<URI>:StateString" and had no control ports, so their sessions hold no port values and the
// host's ports stand at their defaults. Such a session restores its settings, and they
// survive being saved again before the ports catch up; once the ports hold the settings (as
// an open panel writes them), a save no longer marks the state to win over them.
TEST (Lv2Adapter, SessionsOfTheJuceWrapperBuildsRestoreTheirSettings)
{
    Settings legacy{{"reduction", 14.5f},
                    {"freq", 0.62f},
                    {"wet", 4.0f},
                    {"listenType", 1.0f},
                    {"response", 0.0f},
                    {"speed", 2.0f},
                    {"hq", 1.0f}};
    Settings expected;
    {
        VelmoProcessor defaults;
        for (const auto* param : velmo_params::all)
            expected[param->id] = plain (defaults, param->id);
    }
    for (auto& [id, value] : legacy)
        expected[id] = value = velmo_lv2::snapToGrid (definition (id), value);

    juce::MemoryBlock block;
    {
        Reference writer;
        writer.set (legacy);
        writer.processor.getStateInformation (block);
    }
    auto sessionWith = [] (const juce::String& text)
    {
        const auto ttl = "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                         "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
                         "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
                         "<urn:velmo:old-session> a pset:Preset ;\n"
                         "    lv2:appliesTo <" VELMO_LV2_URI "> ;\n"
                         "    state:state [ <" VELMO_LV2_URI ":StateString> \""
                         + text.toStdString() + "\" ] .\n";
        return lilv_state_new_from_string (Lv2World::get().world, &sharedUrids().mapFeature, ttl.c_str());
    };
    const Programme in (512);

    LilvState* old = sessionWith (block.toBase64Encoding());
    ASSERT_NE (old, nullptr);
    Lv2Plugin restored;
    lilv_state_restore (old, restored.instance, setPortValue, &restored, 0, nullptr);
    lilv_state_free (old);
    restored.run (in.left, in.right);
    EXPECT_EQ (decodeState (restored.saveState()), expected);
    Lv2Plugin fresh;
    setPorts (fresh, legacy);
    fresh.run (in.left, in.right);
    EXPECT_EQ (restored.run (in.left, in.right), fresh.run (in.left, in.right));

    // Saved by the host with its ports still at their defaults, and opened again.
    LilvState* resaved = saveSession (restored);
    ASSERT_NE (resaved, nullptr);
    Lv2Plugin reopened;
    lilv_state_restore (resaved, reopened.instance, setPortValue, &reopened, 0, nullptr);
    lilv_state_free (resaved);
    reopened.run (in.left, in.right);
    EXPECT_EQ (decodeState (reopened.saveState()), expected);

    // A port the host changes afterwards applies as usual.
    setPorts (reopened, {{"reduction", 3.0f}});
    reopened.run (in.left, in.right);
    expected["reduction"] = 3.0f;
    EXPECT_EQ (decodeState (reopened.saveState()), expected);

    // With every port holding its setting, the ports rule again: restored over ports the
    // host changed, the ports win.
    setPorts (reopened, expected);
    reopened.run (in.left, in.right);
    LilvState* current = saveSession (reopened);
    ASSERT_NE (current, nullptr);
    Lv2Plugin overridden;
    lilv_state_restore (current, overridden.instance, nullptr, nullptr, 0, nullptr);
    lilv_state_free (current);
    setPorts (overridden, {{"wet", 9.0f}});
    overridden.run (in.left, in.right);
    EXPECT_EQ (decodeState (overridden.saveState())["wet"], 9.0f);

    // Text that is not a state block changes nothing.
    for (const juce::String& text : {juce::String ("12.garbage"), juce::String ("not base 64 at all")})
    {
        LilvState* bad = sessionWith (text);
        ASSERT_NE (bad, nullptr);
        Lv2Plugin plugin;
        setPorts (plugin, {{"reduction", 9.0f}});
        plugin.run (in.left, in.right);
        const auto before = plugin.saveState();
        lilv_state_restore (bad, plugin.instance, setPortValue, &plugin, 0, nullptr);
        lilv_state_free (bad);
        plugin.run (in.left, in.right);
        EXPECT_EQ (plugin.saveState(), before) << text;
    }
}
