#include "Render.h"

#include "AudioFile.h"
#include "Plot.h"
#include "PluginProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <optional>
#include <unistd.h>

namespace velmo_render
{
namespace
{
    std::atomic<bool> stopFlag{false};

    std::string quoted (const juce::File& f) { return quotedPath (f.getFullPathName().toStdString()); }

    juce::File resolve (const std::string& path)
    {
        return juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (path));
    }

    bool parseDouble (const std::string& text, double& value)
    {
        if (text.empty())
            return false;
        const char* end = text.data() + text.size();
        const auto [ptr, ec] = std::from_chars (text.data(), end, value);
        return ec == std::errc() && ptr == end && std::isfinite (value);
    }

    // ---------------------------------------------------------------------------------
    // Parameters: IDs, ranges and choice texts come from the processor itself.

    struct ResolvedValue
    {
        int index = 0; // position in the processor's parameter list
        float normalised = 0.f; // 0..1, what a host would send
    };

    juce::String idList (const juce::AudioProcessor& p)
    {
        juce::StringArray ids;
        for (auto* param : p.getParameters())
            if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (param))
                ids.add (withId->paramID);
        return ids.joinIntoString (", ");
    }

    ResolvedValue resolveSetting (const juce::AudioProcessor& reference, const ParameterSetting& s)
    {
        const auto& params = reference.getParameters();
        for (int i = 0; i < params.size(); ++i)
        {
            auto* withId = dynamic_cast<juce::RangedAudioParameter*> (params[i]);
            if (withId == nullptr || withId->paramID != juce::String (s.id))
                continue;

            const auto& range = withId->getNormalisableRange();
            if (auto* choice = dynamic_cast<juce::AudioParameterChoice*> (withId))
            {
                const int byText = choice->choices.indexOf (juce::String (s.value), true);
                double index = byText;
                if (byText < 0 && (!parseDouble (s.value, index) || index != std::floor (index) || index < 0 || index >= choice->choices.size()))
                    fail ("'" + s.value + "' is not a choice of " + s.id + " (" + choice->choices.joinIntoString (", ").toStdString() + ", or an index 0 to " + std::to_string (choice->choices.size() - 1) + ")");
                return {i, range.convertTo0to1 ((float) index)};
            }
            if (dynamic_cast<juce::AudioParameterBool*> (withId) != nullptr)
            {
                const auto v = juce::String (s.value).toLowerCase();
                if (v == "1" || v == "on" || v == "true" || v == "yes")
                    return {i, 1.0f};
                if (v == "0" || v == "off" || v == "false" || v == "no")
                    return {i, 0.0f};
                fail ("'" + s.value + "' is not a value of " + s.id + " (on or off)");
            }
            double value = 0;
            if (!parseDouble (s.value, value))
                fail ("'" + s.value + "' is not a number (parameter " + s.id + ")");
            if (value < range.start || value > range.end)
                fail ("value " + s.value + " is out of range for " + s.id + " (" + juce::String (range.start).toStdString() + " to " + juce::String (range.end).toStdString() + ")");
            return {i, range.convertTo0to1 ((float) value)};
        }
        fail ("unknown parameter '" + s.id + "' (known: " + idList (reference).toStdString() + ")");
    }

    void setParameter (juce::AudioProcessor& p, const ResolvedValue& v)
    {
        auto* param = p.getParameters()[v.index];
        param->beginChangeGesture();
        param->setValueNotifyingHost (v.normalised);
        param->endChangeGesture();
    }

    // ---------------------------------------------------------------------------------
    // Files

    juce::MemoryBlock readPreset (const juce::File& f)
    {
        juce::MemoryBlock data;
        if (!f.existsAsFile())
            fail ("cannot read preset " + quoted (f) + ": no such file");
        if (!f.loadFileAsData (data))
            fail ("cannot read preset " + quoted (f));
        return data;
    }

    /** Writes bytes through a temporary file beside the target, renamed at the end. */
    void writeFileSafely (const juce::File& target, const void* data, size_t size, const char* what)
    {
        juce::TemporaryFile temp (target);
        {
            juce::FileOutputStream out (temp.getFile());
            if (out.failedToOpen() || !out.write (data, size))
                fail (std::string ("cannot write ") + what + " " + quoted (target));
            out.flush();
            if (out.getStatus().failed())
                fail (std::string ("cannot write ") + what + " " + quoted (target));
        }
        if (!temp.overwriteTargetFileWithTemporary())
            fail (std::string ("cannot write ") + what + " " + quoted (target));
    }

    void checkWritableTarget (const juce::File& target, const char* what)
    {
        const auto folder = target.getParentDirectory();
        if (!folder.isDirectory())
            fail (std::string (what) + " folder " + quoted (folder) + " does not exist");
        if (!folder.hasWriteAccess() || access (folder.getFullPathName().toRawUTF8(), W_OK) != 0)
            fail (std::string (what) + " folder " + quoted (folder) + " is not writable");
        if (target.isDirectory())
            fail (std::string (what) + " " + quoted (target) + " is a folder");
    }

    bool sameFile (const juce::File& a, const juce::File& b)
    {
        std::error_code ec;
        return a == b || std::filesystem::equivalent (a.getFullPathName().toStdString(), b.getFullPathName().toStdString(), ec);
    }

    /** The format OUTPUT's extension names, and the sample size to write it with. */
    std::pair<const OutputFormat*, int> outputFormatFor (const juce::File& f, const RenderOptions& o)
    {
        const auto ext = f.getFileExtension().toStdString();
        const auto* format = outputFormatForExtension (ext);
        if (format == nullptr)
            fail ("unsupported output format '" + juce::String (ext).toLowerCase().toStdString() + "' for " + quoted (f) + ": use ." + juce::String (outputFormatNames()).replace (", ", ", .").toStdString());
        int bits = o.bits;
        if (std::string (format->extension) == ".flac")
        {
            if (o.bitsGiven && bits == 32)
                fail ("FLAC output takes --bits 16 or 24");
            if (!o.bitsGiven)
                bits = 24;
        }
        return {format, bits};
    }

    // ---------------------------------------------------------------------------------
    // Plug-in hosting for --plugin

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

    struct TimedValue
    {
        int64_t sample;
        ResolvedValue value;
    };

    juce::AudioProcessor::BusesLayout layoutFor (int channels)
    {
        const auto set = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (set);
        layout.outputBuses.add (set);
        return layout;
    }

    /** velmo itself, or a hosted build of it, prepared for one file. */
    /** Held while a processor is made or destroyed. Hosts make processors on one thread;
        files rendering side by side must not make theirs at the same moment either (the
        framework's constructors share process-wide state). */
    std::mutex processorLifetime;

    struct Rig
    {
        ~Rig()
        {
            const std::scoped_lock lock (processorLifetime);
            hosted.reset();
            reference.reset();
        }

        std::unique_ptr<VelmoProcessor> reference; // holds the settings; renders unless hosted
        std::unique_ptr<juce::AudioPluginInstance> hosted;
        std::vector<int> hostedIndex; // our parameter index -> the hosted plug-in's, or -1
        juce::AudioProcessor* processor = nullptr;
        VelmoProcessor* velmo = nullptr; // null when rendering through a hosted plug-in
        int channels = 1; // what the processor runs; the file may have fewer
        bool useDouble = false;
        int latency = 0;
        juce::AudioBuffer<double> doubles;
        juce::MidiBuffer midi;

        void set (ResolvedValue value)
        {
            if (hosted != nullptr)
            {
                value.index = hostedIndex[(size_t) value.index];
                if (value.index < 0) // the bypass, where a format keeps it apart
                {
                    if (auto* bypass = processor->getBypassParameter())
                        bypass->setValueNotifyingHost (value.normalised);
                    return;
                }
            }
            setParameter (*processor, value);
        }

        void process (juce::AudioBuffer<float>& io)
        {
            if (!useDouble)
            {
                processor->processBlock (io, midi);
                return;
            }
            doubles.setSize (io.getNumChannels(), io.getNumSamples(), false, false, true);
            for (int c = 0; c < io.getNumChannels(); ++c)
                for (int i = 0; i < io.getNumSamples(); ++i)
                    doubles.setSample (c, i, io.getSample (c, i));
            processor->processBlock (doubles, midi);
            for (int c = 0; c < io.getNumChannels(); ++c)
                for (int i = 0; i < io.getNumSamples(); ++i)
                    io.setSample (c, i, (float) doubles.getSample (c, i));
        }
    };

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
            if (match >= 0)
                theirs[match]->setValueNotifyingHost (mine[i]->getValue());
            else if (mine[i] != rig.reference->getBypassParameter())
                fail ("plug-in " + quoted (pluginPath) + " is not velmo: it has no parameter '" + mine[i]->getName (100).toStdString() + "'");
        }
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
        for (int round = 0; round < 400 && rig.processor->getLatencySamples() != expectedLatency; ++round)
        {
            silence.clear();
            rig.processor->processBlock (silence, rig.midi);
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        }
        rig.processor->releaseResources();
    }

    // ---------------------------------------------------------------------------------
    // What a render leaves besides the audio: the gain reduction per block and, for the
    // plot, the waveforms' envelopes.

    struct RenderLog
    {
        std::vector<float> reductionPerBlock;
        std::vector<int64_t> blockStarts;
        std::optional<Envelope> envelope; // only when a plot asks for it
        double elapsed = 0;
        int64_t skip = 0; // latency samples dropped from the start
    };

    struct ReductionStats
    {
        double deepest = 0, average = 0, reducingShare = 0;
    };

    /** Gain-reduction statistics over the blocks that carried the input. */
    ReductionStats reductionStats (const RenderLog& log, int64_t length)
    {
        double deepest = 0.0, sum = 0.0;
        size_t reducing = 0, counted = 0;
        for (size_t b = 0; b < log.reductionPerBlock.size(); ++b)
        {
            if (log.blockStarts[b] - log.skip >= length)
                break;
            const double g = log.reductionPerBlock[b];
            deepest = std::min (deepest, g);
            sum += g;
            reducing += g < -0.5 ? 1 : 0;
            ++counted;
        }
        if (counted == 0)
            return {};
        return {deepest, sum / (double) counted, (double) reducing / (double) counted};
    }

    void drawProgressBar (std::FILE* err, double fraction)
    {
        const int width = 40;
        const int filled = (int) std::lround (fraction * width);
        std::fprintf (err, "\r[%s%s] %3d%%", std::string ((size_t) filled, '#').c_str(), std::string ((size_t) (width - filled), '.').c_str(), (int) std::lround (fraction * 100));
        std::fflush (err);
    }
} // namespace

// -------------------------------------------------------------------------------------

struct FileRenderer::Settings
{
    juce::MemoryBlock preset;
    std::vector<ResolvedValue> values; // --set, in order
    std::vector<TimedValue> events; // --event, by time
    juce::MemoryBlock state; // what --save-preset writes
};

FileRenderer::FileRenderer (const RenderOptions& o)
    : options (o)
    , settings (std::make_unique<Settings>())
{
    // The settings, resolved against the processor's own parameters before any file.
    VelmoProcessor reference;
    if (!o.preset.empty())
    {
        settings->preset = readPreset (resolve (o.preset));
        reference.setStateInformation (settings->preset.getData(), (int) settings->preset.getSize());
    }
    for (const auto& s : o.settings)
    {
        settings->values.push_back (resolveSetting (reference, s));
        setParameter (reference, settings->values.back());
    }
    for (const auto& e : o.events)
        settings->events.push_back ({e.sample, resolveSetting (reference, e.setting)});
    std::stable_sort (settings->events.begin(), settings->events.end(), [] (const auto& a, const auto& b)
                      { return a.sample < b.sample; });

    reference.getStateInformation (settings->state);
}

void FileRenderer::savePresetIfAsked() const
{
    if (!options.savePreset.empty())
        writeFileSafely (resolve (options.savePreset), settings->state.getData(), settings->state.getSize(), "preset");
}

FileRenderer::~FileRenderer() = default;

bool FileRenderer::needsMessageThread() const { return !options.plugin.empty(); }

namespace
{
    struct Job
    {
        const RenderOptions& options;
        juce::File input, output;
        const OutputFormat* format = nullptr;
        int bits = 32; // as --bits gave it
        bool fromStdin = false, toStdout = false; // "-"
    };

    /** Everything that can be checked before any audio is touched. */
    Job validate (const RenderOptions& o, const std::string& inputPath, const std::string& outputPath)
    {
        Job job{o, resolve (inputPath), resolve (outputPath)};
        job.fromStdin = inputPath == "-";
        job.toStdout = outputPath == "-";
        if (!job.fromStdin && !job.input.existsAsFile())
            fail ("cannot read " + quoted (job.input) + (job.input.isDirectory() ? ": a folder (folders go with --out-dir)" : ": no such file"));
        if (!job.fromStdin && !job.toStdout && sameFile (job.input, job.output))
            fail ("OUTPUT is the same file as INPUT: " + quoted (job.input));
        if (job.toStdout)
        {
            job.format = outputFormatNamed (o.format.empty() ? "wav" : o.format);
            if (std::string (job.format->extension) == ".flac" && o.bitsGiven && o.bits == 32)
                fail ("FLAC output takes --bits 16 or 24");
            job.bits = o.bits;
        }
        else
        {
            checkWritableTarget (job.output, "output");
            std::tie (job.format, job.bits) = outputFormatFor (job.output, o);
        }
        for (const auto* extra : {&o.report, &o.plot, &o.savePreset})
            if (!extra->empty())
                checkWritableTarget (resolve (*extra), "output");
        return job;
    }

    /** Builds and prepares the processor for a file of this rate and channel count. */
    std::unique_ptr<Rig> buildRig (const Job& job, const juce::MemoryBlock& preset, const std::vector<ResolvedValue>& values, double sampleRate, int fileChannels)
    {
        const auto& o = job.options;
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
            rig->hosted = loadPlugin (resolve (o.plugin), sampleRate, o.blockSize);
            matchHostedParameters (*rig, resolve (o.plugin));
            rig->processor = rig->hosted.get();
            rig->velmo = nullptr;
        }
        chooseLayout (*rig, fileChannels);

        rig->useDouble = o.doublePrecision && rig->processor->supportsDoublePrecisionProcessing();
        if (o.doublePrecision && !rig->useDouble)
            fail ("this processor does not support double precision");
        rig->processor->setProcessingPrecision (rig->useDouble ? juce::AudioProcessor::doublePrecision : juce::AudioProcessor::singlePrecision);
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

    /** Drives the processor over the whole input block by block, as a host does, and writes
        what comes out with the latency dropped (unless --raw) up to the input's length. */
    RenderLog renderAudio (const Job& job, const std::vector<TimedValue>& events, Rig& rig, AudioInput& in, AudioOutput& out, const ProgressFunction& progress)
    {
        const auto& o = job.options;
        const int fileChannels = in.channels();
        const int64_t length = in.length();
        RenderLog log;
        log.skip = o.raw ? 0 : rig.latency;
        if (!o.plot.empty())
            log.envelope.emplace (length, fileChannels);
        const int64_t total = length + log.skip;

        juce::AudioBuffer<float> io (rig.channels, o.blockSize);
        size_t nextEvent = 0;
        int64_t written = 0;
        const auto started = std::chrono::steady_clock::now();
        for (int64_t pos = 0; pos < total; pos += o.blockSize)
        {
            if (stopRequested())
                fail ("interrupted; " + quoted (job.output) + " was not written");
            const int n = (int) std::min<int64_t> (o.blockSize, total - pos);
            while (nextEvent < events.size() && events[nextEvent].sample < pos + n)
                rig.set (events[nextEvent++].value);

            io.setSize (rig.channels, n, false, false, true);
            const int fromFile = (int) std::clamp<int64_t> (length - pos, 0, n);
            if (fromFile < n)
                io.clear (fromFile, n - fromFile);
            if (fromFile > 0)
            {
                in.read (io.getArrayOfWritePointers(), fromFile);
                if (log.envelope)
                    log.envelope->addInput (io, pos, fromFile);
                if (rig.channels > fileChannels)
                    io.copyFrom (1, 0, io, 0, 0, fromFile);
            }

            rig.process (io);
            log.blockStarts.push_back (pos);
            log.reductionPerBlock.push_back (rig.velmo != nullptr ? rig.velmo->grPeakDb.exchange (0.0f) : 0.0f);

            const int64_t from = std::max<int64_t> (0, log.skip - pos);
            const int64_t count = std::min<int64_t> (n - from, length - written);
            if (count > 0)
            {
                const float* chans[2] = {io.getReadPointer (0, (int) from), io.getReadPointer (fileChannels - 1, (int) from)};
                out.write (chans, (int) count);
                if (log.envelope)
                    log.envelope->addOutput (chans, fileChannels, written, (int) count);
                written += count;
            }
            if (progress && log.blockStarts.size() % 64 == 0)
                progress ((double) std::min (pos + n, length) / in.sampleRate(), (double) length / in.sampleRate());
        }
        log.elapsed = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
        rig.processor->releaseResources();
        return log;
    }

    void writeReport (const juce::File& target, const RenderLog& log, double sampleRate, bool haveReduction)
    {
        juce::String csv = "block_start_sample,time_s,gain_reduction_db\n";
        for (size_t b = 0; b < log.reductionPerBlock.size(); ++b)
            csv << juce::String (log.blockStarts[b]) << "," << juce::String ((double) log.blockStarts[b] / sampleRate, 6) << ","
                << (haveReduction ? juce::String (log.reductionPerBlock[b], 2) : juce::String ("")) << "\n";
        writeFileSafely (target, csv.toRawUTF8(), csv.getNumBytesAsUTF8(), "report");
    }

    void writePlot (const juce::File& target, const RenderLog& log, double sampleRate, bool haveReduction, const juce::File& input)
    {
        std::vector<double> times;
        for (auto s : log.blockStarts)
            times.push_back ((double) (s - log.skip) / sampleRate);
        const auto png = drawPlot (*log.envelope, sampleRate, times, log.reductionPerBlock, haveReduction, input.getFileName());
        writeFileSafely (target, png.getData(), png.getSize(), "plot");
    }

    std::string summaryLine (const Job& job, const RenderLog& log, const Rig& rig, int64_t length, double sampleRate)
    {
        const double seconds = (double) length / sampleRate;
        juce::String line;
        line << "velmo-render: " << job.output.getFileName() << ": " << juce::String (seconds, 2) << " s of audio in "
             << juce::String (log.elapsed, 2) << " s (" << juce::String (juce::roundToInt (log.elapsed > 0 ? seconds / log.elapsed : 0.0)) << "x real time); ";
        if (rig.velmo != nullptr)
        {
            const auto stats = reductionStats (log, length);
            line << "gain reduction deepest " << juce::String (stats.deepest, 1) << " dB, average " << juce::String (stats.average, 1)
                 << " dB, reducing " << juce::String (juce::roundToInt (stats.reducingShare * 100.0)) << "% of the time";
        }
        else
        {
            line << "gain reduction not reported through --plugin";
        }
        line << "; latency " << rig.latency << " samples" << (job.options.raw ? " (not removed)" : " (removed)");
        return line.toStdString();
    }
} // namespace

FileRenderer::Rendered FileRenderer::renderFile (const std::string& inputPath, const std::string& outputPath, const ProgressFunction& progress) const
{
    const auto job = validate (options, inputPath, outputPath);
    AudioInput in (job.fromStdin ? std::string ("-") : job.input.getFullPathName().toStdString());
    auto rig = buildRig (job, settings->preset, settings->values, in.sampleRate(), in.channels());
    // The input's own sample format unless --bits says otherwise; markers and timecode move
    // with the audio, which lags by the latency under --raw.
    const int bits = options.bitsGiven ? job.bits : outputBitsFor (*job.format, in.sampleBits());
    AudioOutput out (job.toStdout ? std::string ("-") : job.output.getFullPathName().toStdString(), *job.format, in.sampleRate(), in.channels(), bits, &in.metadata(), options.raw ? rig->latency : 0, options.quality);
    const auto log = renderAudio (job, settings->events, *rig, in, out, progress);

    out.commit();
    auto warnings = in.warnings();
    for (auto& w : out.warnings())
        warnings.push_back (std::move (w));
    if (!options.report.empty())
        writeReport (resolve (options.report), log, in.sampleRate(), rig->velmo != nullptr);
    if (!options.plot.empty())
        writePlot (resolve (options.plot), log, in.sampleRate(), rig->velmo != nullptr, job.input);
    return {summaryLine (job, log, *rig, in.length(), in.sampleRate()), (double) in.length() / in.sampleRate(), std::move (warnings)};
}

void requestStop() noexcept { stopFlag.store (true); }
bool stopRequested() noexcept { return stopFlag.load (std::memory_order_relaxed); }

int render (const RenderOptions& options, std::FILE* out, std::FILE* err)
{
    if (!options.format.empty() && outputFormatNamed (options.format) == nullptr)
    {
        std::fprintf (err, "velmo-render: error: unknown --format '%s' (use %s) (see velmo-render --help)\n", options.format.c_str(), outputFormatNames().c_str());
        return exitUsage;
    }
    if (options.batch())
        return renderBatch (options, out, err);
    try
    {
        const FileRenderer renderer (options);
        const bool showProgress = !options.quiet && isatty (fileno (err));
        const auto line = renderer.renderFile (options.input, options.output, [&] (double done, double total)
                                               {
            if (showProgress)
                drawProgressBar (err, total > 0 ? done / total : 1.0); });
        renderer.savePresetIfAsked();
        if (showProgress)
        {
            drawProgressBar (err, 1.0);
            std::fputc ('\n', err);
        }
        for (const auto& w : line.warnings)
            std::fprintf (err, "velmo-render: warning: %s\n", w.c_str());
        // With the audio on standard output, the summary goes with the messages.
        std::fprintf (options.output == "-" ? err : out, "%s\n", line.line.c_str());
        return exitOk;
    }
    catch (const std::exception& f) // a Failure, or out of memory
    {
        std::fprintf (err, "velmo-render: error: %s\n", f.what());
        return exitFailed;
    }
}
} // namespace velmo_render
