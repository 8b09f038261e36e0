#pragma once

#include "PluginRig.h"
#include "RenderOptions.h"

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

// The settings a render runs with: the preset, the --set values and the --event changes,
// resolved against the processor's own parameters once, before any file.
namespace velmo_render
{
struct RenderSettings
{
    juce::MemoryBlock preset;
    std::vector<ResolvedValue> values; // --set, in order
    std::vector<TimedValue> events; // --event, by time
    juce::MemoryBlock state; // what --save-preset writes
};

/** Reads --preset (refusing a file that is not a velmo state, or one holding a value out of
    its range) and resolves the --set and --event values on top of it. */
RenderSettings resolveSettings (const RenderOptions& options);

/** Whether the file at path is a velmo preset (a state block velmo restores), which a later
    --save-preset may replace. Fails naming the file when it cannot be read. */
bool isVelmoPresetFile (const std::string& path);
} // namespace velmo_render
