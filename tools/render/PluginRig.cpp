#include "PluginRig.h"

#include "AudioFile.h"
#include "ParameterIds.h"
#include "PluginProcessor.h"
#include "lv2/Lv2Ports.h"

#include <algorithm>
#include <mutex>

namespace velmo_render
{
ResolvedValue resolveSetting (const juce::AudioProcessor& reference, ParameterSetting s)
{
    if (s.index < 0)
        if (const auto error = resolveParameter (s); !error.empty())
            fail (error);
    const auto* param = dynamic_cast<const juce::RangedAudioParameter*> (reference.getParameters()[s.index]);
    if (param == nullptr || param->paramID != juce::String (s.id))
        fail ("parameter " + s.id + " is not where the parameter table puts it");
    return {s.index, param->getNormalisableRange().convertTo0to1 (s.plain)};
}

void setParameter (juce::AudioProcessor& p, const ResolvedValue& v)
{
    auto* param = p.getParameters()[v.index];
    param->beginChangeGesture();
    param->setValueNotifyingHost (v.normalised);
    param->endChangeGesture();
}

namespace
{
    std::string quoted (const juce::File& f) { return quotedPath (f.getFullPathName().toStdString()); }

    std::unique_ptr<juce::AudioPluginInstance> loadPlugin (const juce::File& path, double sampleRate, int blockSize)
    {
        juce::AudioPluginFormatManager formats;
        formats.addDefaultFormats();
        if (!path.exists())
            fail ("cannot load plug-in " + quoted (path) + ": no such file or bundle");

        const auto ext = path.getFileExtension().toLowerCase();
        juce::OwnedArray<juce::PluginDescription> found;
        for (auto* format : formats.getFormats())
        {
            if (ext == ".vst3" && format->getName() == "VST3")
            {
                format->findAllTypesForFile (found, path.getFullPathName());
            }
            else if (ext == ".lv2" && format->getName() == "LV2")
            {
                // LV2 plug-ins are known by URI: scan the bundle's folder, then ask for each
                // URI found there that lives in this bundle.
                const juce::FileSearchPath where (path.getParentDirectory().getFullPathName());
                for (const auto& id : format->searchPathsForPlugins (where, false, false))
                    format->findAllTypesForFile (found, id);
            }
        }
        if (found.isEmpty())
            fail ("cannot load plug-in " + quoted (path) + ": not a VST3 or LV2 plug-in this build can host");

        // A folder of LV2 bundles may hold others too: prefer ours.
        const juce::PluginDescription* chosen = found[0];
        for (auto* d : found)
            if (d->name == "velmo")
                chosen = d;

        juce::String error;
        auto instance = formats.createPluginInstance (*chosen, sampleRate, blockSize, error);
        if (instance == nullptr)
            fail ("cannot load plug-in " + quoted (path) + ": " + error.toStdString());
        return instance;
    }

    // ---------------------------------------------------------------------------------
    // The processor that renders, set up as a host sets it up.

    juce::AudioProcessor::BusesLayout layoutFor (int channels)
    {
        const auto set = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (set);
        layout.outputBuses.add (set);
        return layout;
    }

    /** Held while a processor is made or destroyed. Hosts make processors on one thread;
        files rendering side by side must not make theirs at the same moment either (the
        framework's constructors share process-wide state). */
    std::mutex processorLifetime;

    /** Formats may list the parameters in their own order (LV2 moves the bypass to its own
        port): match them by name, and hand the hosted plug-in our settings. */
    void matchHostedParameters (Rig& rig, const juce::File& pluginPath)
    {
        const auto& mine = rig.reference->getParameters();
        const auto& theirs = rig.hosted->getParameters();
        for (int i = 0; i < mine.size(); ++i)
        {
            int match = -1;
            for (int j = 0; j < theirs.size() && match < 0; ++j)
                if (theirs[j]->getName (100) == mine[i]->getName (100))
                    match = j;
            rig.hostedIndex.push_back (match);
            if (match < 0 && mine[i] != rig.reference->getBypassParameter())
                fail ("plug-in " + quoted (pluginPath) + " is not velmo: it has no parameter '"
                      + mine[i]->getName (100).toStdString() + "'");
        }
        rig.sendSettingsToHosted();
    }

    /** Mono runs as mono; a hosted format that only offers stereo gets the mono signal on
        both channels (velmo treats channels alike and apart) and the left one is kept. */
    void chooseLayout (Rig& rig, int fileChannels)
    {
        rig.channels = fileChannels;
        if (rig.processor->setBusesLayout (layoutFor (fileChannels)))
            return;
        if (fileChannels == 1 && rig.hosted != nullptr && rig.processor->setBusesLayout (layoutFor (2)))
            rig.channels = 2;
        else
            fail ("the processor refused a " + std::string (fileChannels == 1 ? "mono" : "stereo") + " layout");
    }

    /** A hosted plug-in takes parameter changes in with its next audio call, and its latency
        reaches the host a little later: through the message thread (VST3) or with a later
        audio call (LV2's latency port). Silent blocks run until the host is told the latency
        this build of velmo has for these settings, then the plug-in starts afresh, as a host
        does after loading a project. */
    void settleHostedLatency (Rig& rig, double sampleRate, int blockSize)
    {
        rig.reference->setRateAndBufferSizeDetails (sampleRate, blockSize);
        rig.reference->prepareToPlay (sampleRate, blockSize);
        const int expectedLatency = rig.reference->getLatencySamples();
        rig.reference->releaseResources();

        juce::AudioBuffer<float> silence (rig.channels, blockSize);
        rig.processor->prepareToPlay (sampleRate, blockSize);
        rig.sendSettingsToHosted();
        for (int round = 0; round < 400 && rig.processor->getLatencySamples() != expectedLatency; ++round)
        {
            silence.clear();
            rig.processor->processBlock (silence, rig.midi);
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        }
        rig.processor->releaseResources();
    }

} // namespace

Rig::~Rig()
{
    const std::scoped_lock lock (processorLifetime);
    hosted.reset();
    reference.reset();
}

std::unique_ptr<Rig> buildRig (const RenderOptions& o,
                               const juce::MemoryBlock& preset,
                               const std::vector<ResolvedValue>& values,
                               double sampleRate,
                               int fileChannels)
{
    auto rig = std::make_unique<Rig>();
    {
        const std::scoped_lock lock (processorLifetime);
        rig->reference = std::make_unique<VelmoProcessor>();
    }
    if (preset.getSize() > 0)
        rig->reference->setStateInformation (preset.getData(), (int) preset.getSize());
    for (const auto& v : values)
        setParameter (*rig->reference, v);
    rig->processor = rig->velmo = rig->reference.get();
    if (!o.plugin.empty())
    {
        rig->hosted = loadPlugin (
            juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (o.plugin)), sampleRate, o.blockSize);
        matchHostedParameters (*rig, juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (o.plugin)));
        rig->processor = rig->hosted.get();
        rig->velmo = nullptr;
    }
    chooseLayout (*rig, fileChannels);

    rig->useDouble = o.doublePrecision && rig->processor->supportsDoublePrecisionProcessing();
    if (o.doublePrecision && !rig->useDouble)
        fail ("this processor does not support double precision");
    rig->processor->setProcessingPrecision (rig->useDouble ? juce::AudioProcessor::doublePrecision
                                                           : juce::AudioProcessor::singlePrecision);
    rig->processor->setRateAndBufferSizeDetails (sampleRate, o.blockSize);
    if (rig->hosted != nullptr)
        settleHostedLatency (*rig, sampleRate, o.blockSize);
    rig->processor->prepareToPlay (sampleRate, o.blockSize);
    if (rig->hosted != nullptr)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    rig->latency = rig->processor->getLatencySamples();
    rig->doubles.setSize (rig->channels, o.blockSize);
    return rig;
}

} // namespace velmo_render
