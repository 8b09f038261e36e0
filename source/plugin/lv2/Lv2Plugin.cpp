// The LV2 plug-in entry point: velmo's processor behind LV2's plain C interface.
#include "Lv2Features.h"
#include "Lv2Instance.h"

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace velmo_lv2
{
namespace
{
    // The host's maximum block length, when it gives one as an option.
    int announcedMaxBlock (const LV2_Feature* const* features, LV2_URID_Map& map)
    {
        // Without the options feature the host announces no block length; 0 tells the constructor
        // to keep defaultMaxBlock.
        const auto* options = static_cast<const LV2_Options_Option*> (findFeature (features, LV2_OPTIONS__options));
        if (options == nullptr)
            return 0;
        const LV2_URID maxLength = map.map (map.handle, LV2_BUF_SIZE__maxBlockLength);
        const LV2_URID intType = map.map (map.handle, LV2_ATOM__Int);
        // The options array ends at an entry whose key is 0. Only an entry whose key, type and
        // size all match a 32-bit atom:Int is read, so an entry of another type is skipped rather
        // than misread; a zero or negative value is returned as it stands and dropped by the
        // constructor's check for more than zero.
        for (; options->key != 0; ++options)
            if (options->key == maxLength && options->type == intType && options->size == sizeof (int32_t)
                && options->value != nullptr)
                return *static_cast<const int32_t*> (options->value);
        return 0;
    }

    // Bit patterns rather than ==: with ==, a port holding NaN would never match the value last
    // taken, so each run would reset its parameter to the default and undo the panel's changes.
    bool sameBits (float a, float b) noexcept { return std::bit_cast<uint32_t> (a) == std::bit_cast<uint32_t> (b); }
} // namespace

Lv2Instance::Lv2Instance (double sampleRate, const LV2_Feature* const* features)
    : rate (sampleRate)
{
    // A throw here is caught by instantiate, which then gives the host no instance.
    auto* map = static_cast<LV2_URID_Map*> (findFeature (features, LV2_URID__map));
    if (map == nullptr)
        throw std::runtime_error ("the host maps no URIDs");
    // Every key and type is mapped once here, so save and restore compare them as plain integers;
    // both the own key and the legacy key are mapped so a restore can read either kind of session.
    stateKey = map->map (map->handle, VELMO_LV2_URI "#state");
    chunkType = map->map (map->handle, LV2_ATOM__Chunk);
    legacyStateKey = map->map (map->handle, VELMO_LV2_URI ":StateString");
    stringType = map->map (map->handle, LV2_ATOM__String);
    portsBehindKey = map->map (map->handle, VELMO_LV2_URI "#portsBehind");
    boolType = map->map (map->handle, LV2_ATOM__Bool);
    if (const int announced = announcedMaxBlock (features, *map); announced > 0)
        maxBlock = announced;

    // Default-constructed, applied would hold 0.0, and a port standing at 0 would then never be
    // applied; NaN matches no port value.
    forgetTakenPorts();
}

void Lv2Instance::connect (uint32_t port, void* data) noexcept
{
    // Indices follow the Port enum: two inputs, two outputs, the latency port, then one control
    // per parameter; an index at or past numPorts is ignored.
    if (port == inputLeft || port == inputRight)
        inputs[port - inputLeft] = static_cast<const float*> (data);
    else if (port == outputLeft || port == outputRight)
        outputs[port - outputLeft] = static_cast<float*> (data);
    else if (port == latency)
        latencyOut = static_cast<float*> (data);
    else if (port >= firstControl && port < numPorts)
        controls[port - firstControl].store (static_cast<const float*> (data));
}

void Lv2Instance::activate()
{
    processor.setRateAndBufferSizeDetails (rate, maxBlock);
    processor.prepareToPlay (rate, maxBlock);
}

void Lv2Instance::deactivate() { processor.releaseResources(); }

void Lv2Instance::setPlain (int k, float plainValue) noexcept
{
    // The atomic the audio path reads is filled from the parameter's own stored value, converted
    // back, so it holds the value after the parameter's snapping, not the raw plainValue result.
    auto& param = processor.binding.parameter (k);
    param.setValue (param.convertTo0to1 (plainValue));
    processor.binding.value (k).store (param.convertFrom0to1 (param.getValue()));
}

bool Lv2Instance::applyPort (int k, float portValue) noexcept
{
    // Exchanged, so that of a save and run() taking the same change, one applies it.
    if (sameBits (applied[(size_t) k].exchange (portValue), portValue))
        return false;
    // The conversion maps a hertz port to the nearest knob position, inverts the enabled port into
    // Bypass and turns a non-finite value into the default.
    setPlain (k, plainValue (*velmo_params::all[k], portValue));
    // A port just applied stands for its parameter again, so the panel stops writing it.
    behind[(size_t) k].store (false);
    return true;
}

void Lv2Instance::applyChangedPorts() noexcept
{
    bool changed = false;
    // applyPort comes first in the || so that it runs for every port; with changed first, the
    // ports after the first change would be skipped.
    for (int k = 0; k < numControls; ++k)
        if (const float* port = controls[(size_t) k].load(); port != nullptr)
            changed = applyPort (k, *port) || changed;
    if (changed)
        updatePortsBehind();
}

void Lv2Instance::updatePortsBehind() noexcept
{
    // Once clear, portsBehind stays clear until the next adoption. While it is set, each change
    // rescans: after a restore that leaves two ports lagging, the host setting one keeps it set,
    // setting the other clears it and the next save stores no flag.
    if (portsBehind.load())
        portsBehind.store (std::any_of (behind.begin(), behind.end(), [] (const auto& b) { return b.load(); }));
}

void Lv2Instance::adoptPorts() noexcept
{
    bool anyBehind = false;
    for (int k = 0; k < numControls; ++k)
    {
        const float* port = controls[(size_t) k].load();
        // Each port's value is recorded as already taken, so it does not override the restored
        // state; a disconnected port gets NaN, so its first value applies.
        applied[(size_t) k].store (port != nullptr ? *port : std::numeric_limits<float>::quiet_NaN());
        // A port whose converted value already equals the restored plain value does not lag, so
        // the panel need not write it.
        const bool lags = port != nullptr && plainValue (*velmo_params::all[k], *port) != plain (k);
        behind[(size_t) k].store (lags);
        anyBehind = anyBehind || lags;
    }
    portsBehind.store (anyBehind);
}

bool Lv2Instance::adoptPortsIfDue() noexcept
{
    // Exchanged, so of run(), a save and takePortValue, one adopts, and only once per restore.
    if (!adoptDue.exchange (false))
        return false;
    adoptPorts();
    return true;
}

void Lv2Instance::takePorts() noexcept
{
    // The taking that adopts applies nothing, so the port values standing then never override the
    // restored state.
    if (!adoptPortsIfDue())
        applyChangedPorts();
}

void Lv2Instance::takePortValue (int k, float portValue) noexcept
{
    // Adopting first means this port value is compared with the adopted one, and applied only if
    // it differs.
    adoptPortsIfDue();
    if (k >= 0 && k < numControls && applyPort (k, portValue))
        updatePortsBehind();
}

void Lv2Instance::forgetTakenPorts() noexcept
{
    for (auto& value : applied)
        value.store (std::numeric_limits<float>::quiet_NaN());
}

void Lv2Instance::run (uint32_t numSamples) noexcept
{
    // Taken before processing, so this block already follows the host's changes.
    takePorts();
    if (outputs[0] == nullptr || outputs[1] == nullptr)
        return;
    for (int c = 0; c < 2; ++c)
    {
        // A missing input gives silence; for a host that processes in place (input and output the
        // same buffer) the copy is skipped, since the processor works on the outputs.
        if (inputs[c] == nullptr)
            std::fill (outputs[c], outputs[c] + numSamples, 0.0f);
        else if (inputs[c] != outputs[c])
            std::copy (inputs[c], inputs[c] + numSamples, outputs[c]);
    }
    // The processor runs any length in steps of the block size it was prepared for.
    outputView.setDataToReferTo (outputs, 2, (int) numSamples);
    processor.processBlock (outputView, noMidi);
    // Written after processing, from the current hq setting, so switching HQ reports the new
    // latency in the same run.
    if (latencyOut != nullptr)
        *latencyOut = (float) processor.engine->latencySamples (processor.readParams().hq);
}

LV2_State_Status Lv2Instance::save (LV2_State_Store_Function store, LV2_State_Handle handle)
{
    // What the ports say now, also when the host has not run the plug-in since it changed
    // them.
    takePorts();
    juce::MemoryBlock block;
    processor.getStateInformation (block);
    const auto status =
        store (handle, stateKey, block.getData(), block.getSize(), chunkType, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
    // When the chunk fails to store, its status is returned and no flag is stored. Without the
    // flag, a restore lets the host's ports win.
    if (status != LV2_STATE_SUCCESS || !portsBehind.load())
        return status;
    const int32_t yes = 1;
    return store (handle, portsBehindKey, &yes, sizeof (yes), boolType, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
}

LV2_State_Status Lv2Instance::restore (LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle)
{
    size_t size = 0;
    uint32_t type = 0, flags = 0;
    const void* data = retrieve (handle, stateKey, &size, &type, &flags);
    if (data == nullptr)
        return restoreLegacy (retrieve, handle);
    // restoreState takes an int size, so a chunk larger than INT_MAX bytes is refused rather than
    // truncated.
    if (type != chunkType || size > (size_t) std::numeric_limits<int>::max())
        return LV2_STATE_ERR_BAD_TYPE;
    // A rejected state leaves the taken ports and adoption untouched.
    if (!processor.restoreState (data, (int) size))
        return LV2_STATE_ERR_BAD_TYPE;

    const void* behindFlag = retrieve (handle, portsBehindKey, &size, &type, &flags);
    // Any nonzero int32 counts as set; a missing or wrongly typed flag lets the ports win.
    const bool stateWins = behindFlag != nullptr && type == boolType && size == sizeof (int32_t)
                           && *static_cast<const int32_t*> (behindFlag) != 0;
    // Otherwise the ports the host sets after this are applied when next taken, whatever
    // they hold then, so ports and parameters agree even if the host left them.
    forgetTakenPorts();
    adoptDue.store (stateWins);
    return LV2_STATE_SUCCESS;
}

LV2_State_Status Lv2Instance::restoreLegacy (LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle)
{
    size_t size = 0;
    uint32_t type = 0, flags = 0;
    const auto* text = static_cast<const char*> (retrieve (handle, legacyStateKey, &size, &type, &flags));
    if (text == nullptr)
        return LV2_STATE_ERR_NO_PROPERTY;
    if (type != stringType || size > (size_t) std::numeric_limits<int>::max())
        return LV2_STATE_ERR_BAD_TYPE;
    // The stored size counts the string's terminating zero.
    juce::MemoryBlock block;
    // strnlen keeps the read within the stored size even if no zero byte comes; the processor sees
    // the block only when the base-64 text decodes.
    if (!block.fromBase64Encoding (juce::String::fromUTF8 (text, (int) ::strnlen (text, size)))
        || !processor.restoreState (block.getData(), (int) block.getSize()))
        return LV2_STATE_ERR_BAD_TYPE;
    // Those builds saved no port values: the ports hold the host's defaults, not the settings.
    adoptDue.store (true);
    return LV2_STATE_SUCCESS;
}

namespace
{
    Lv2Instance& self (LV2_Handle h) { return *static_cast<Lv2Instance*> (h); }

    LV2_Handle instantiate (const LV2_Descriptor*, double rate, const char*, const LV2_Feature* const* features)
    {
        // No exception may cross LV2's C interface; a null handle is how a plug-in refuses to
        // instantiate.
        try
        {
            // Set before the processor is constructed, so the processor built next sees itself
            // hosted as LV2.
            juce::PluginHostType::jucePlugInClientCurrentWrapperType = juce::AudioProcessor::wrapperType_LV2;
            return new Lv2Instance (rate, features);
        }
        catch (...)
        {
            return nullptr;
        }
    }

    LV2_State_Status saveState (LV2_Handle h,
                                LV2_State_Store_Function store,
                                LV2_State_Handle handle,
                                uint32_t,
                                const LV2_Feature* const*)
    {
        try
        {
            return self (h).save (store, handle);
        }
        catch (...)
        {
            return LV2_STATE_ERR_UNKNOWN;
        }
    }

    LV2_State_Status restoreState (LV2_Handle h,
                                   LV2_State_Retrieve_Function retrieve,
                                   LV2_State_Handle handle,
                                   uint32_t,
                                   const LV2_Feature* const*)
    {
        try
        {
            return self (h).restore (retrieve, handle);
        }
        catch (...)
        {
            return LV2_STATE_ERR_UNKNOWN;
        }
    }

    const void* extensionData (const char* uri)
    {
        // Static, so the pointer handed out outlives the call; every instance shares the one
        // table.
        static const LV2_State_Interface state{saveState, restoreState};
        return std::strcmp (uri, LV2_STATE__interface) == 0 ? &state : nullptr;
    }

    // Entries follow LV2_Descriptor's order: URI, instantiate, connect_port, activate, run,
    // deactivate, cleanup, extension_data; cleanup deletes what instantiate created.
    const LV2_Descriptor descriptor{VELMO_LV2_URI,
                                    instantiate,
                                    [] (LV2_Handle h, uint32_t port, void* data) { self (h).connect (port, data); },
                                    [] (LV2_Handle h) { self (h).activate(); },
                                    [] (LV2_Handle h, uint32_t n) { self (h).run (n); },
                                    [] (LV2_Handle h) { self (h).deactivate(); },
                                    [] (LV2_Handle h) { delete &self (h); },
                                    extensionData};
} // namespace
} // namespace velmo_lv2

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor (uint32_t index)
{
    // The library holds one plug-in: index 0 gives its descriptor, and null for any other index
    // ends the host's listing.
    return index == 0 ? &velmo_lv2::descriptor : nullptr;
}
