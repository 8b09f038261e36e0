#include "Render.h"

#include "Plot.h"
#include "PluginProcessor.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <unistd.h>

namespace velmo_render
{
namespace
{
    std::atomic<bool> stopRequested { false };

    struct Failure
    {
        std::string message;
    };

    [[noreturn]] void fail (std::string message) { throw Failure { std::move (message) }; }

    std::string quoted (const juce::File& f)
    {
        // Built with appends: GCC 12 at -O3 misreports "'" + str + "'" as overlapping copies.
        std::string s (1, '\'');
        s.append (f.getFullPathName().toStdString());
        s.push_back ('\'');
        return s;
    }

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
        int index = 0;          // position in the processor's parameter list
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
                if (byText < 0 && (! parseDouble (s.value, index) || index != std::floor (index) || index < 0 || index >= choice->choices.size()))
                    fail ("'" + s.value + "' is not a choice of " + s.id + " (" + choice->choices.joinIntoString (", ").toStdString() + ", or an index 0 to " + std::to_string (choice->choices.size() - 1) + ")");
                return { i, range.convertTo0to1 ((float) index) };
            }
            if (dynamic_cast<juce::AudioParameterBool*> (withId) != nullptr)
            {
                const auto v = juce::String (s.value).toLowerCase();
                if (v == "1" || v == "on" || v == "true" || v == "yes")
                    return { i, 1.0f };
                if (v == "0" || v == "off" || v == "false" || v == "no")
                    return { i, 0.0f };
                fail ("'" + s.value + "' is not a value of " + s.id + " (on or off)");
            }
            double value = 0;
            if (! parseDouble (s.value, value))
                fail ("'" + s.value + "' is not a number (parameter " + s.id + ")");
            if (value < range.start || value > range.end)
                fail ("value " + s.value + " is out of range for " + s.id + " (" + juce::String (range.start).toStdString() + " to " + juce::String (range.end).toStdString() + ")");
            return { i, range.convertTo0to1 ((float) value) };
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
        if (! f.existsAsFile())
            fail ("cannot read preset " + quoted (f) + ": no such file");
        if (! f.loadFileAsData (data))
            fail ("cannot read preset " + quoted (f));
        return data;
    }

    /** Writes bytes through a temporary file beside the target, renamed at the end. */
    void writeFileSafely (const juce::File& target, const void* data, size_t size, const char* what)
    {
        juce::TemporaryFile temp (target);
        {
            juce::FileOutputStream out (temp.getFile());
            if (out.failedToOpen() || ! out.write (data, size))
                fail (std::string ("cannot write ") + what + " " + quoted (target));
            out.flush();
            if (out.getStatus().failed())
                fail (std::string ("cannot write ") + what + " " + quoted (target));
        }
        if (! temp.overwriteTargetFileWithTemporary())
            fail (std::string ("cannot write ") + what + " " + quoted (target));
    }

    void checkWritableTarget (const juce::File& target, const char* what)
    {
        const auto folder = target.getParentDirectory();
        if (! folder.isDirectory())
            fail (std::string (what) + " folder " + quoted (folder) + " does not exist");
        if (! folder.hasWriteAccess() || access (folder.getFullPathName().toRawUTF8(), W_OK) != 0)
            fail (std::string (what) + " folder " + quoted (folder) + " is not writable");
        if (target.isDirectory())
            fail (std::string (what) + " " + quoted (target) + " is a folder");
    }

    std::unique_ptr<juce::AudioFormat> formatForOutput (const juce::File& f)
    {
        const auto ext = f.getFileExtension().toLowerCase();
        if (ext == ".wav")
            return std::make_unique<juce::WavAudioFormat>();
        if (ext == ".aif" || ext == ".aiff")
            return std::make_unique<juce::AiffAudioFormat>();
        if (ext == ".flac")
            return std::make_unique<juce::FlacAudioFormat>();
        fail ("unsupported output format '" + ext.toStdString() + "' for " + quoted (f) + ": use .wav, .aiff or .flac");
    }

    // ---------------------------------------------------------------------------------
    // Plug-in hosting for --plugin

    std::unique_ptr<juce::AudioPluginInstance> loadPlugin (const juce::File& path, double sampleRate, int blockSize)
    {
        juce::AudioPluginFormatManager formats;
        formats.addDefaultFormats();
        if (! path.exists())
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

    void drawProgress (std::FILE* err, double fraction)
    {
        const int width = 40;
        const int filled = (int) std::lround (fraction * width);
        std::fprintf (err, "\r[%s%s] %3d%%", std::string ((size_t) filled, '#').c_str(), std::string ((size_t) (width - filled), '.').c_str(), (int) std::lround (fraction * 100));
        std::fflush (err);
    }

    template <typename Sample>
    struct Runner
    {
        juce::AudioProcessor& processor;
        VelmoProcessor* velmo; // null when rendering through a hosted plug-in

        void process (juce::AudioBuffer<float>& io)
        {
            juce::MidiBuffer midi;
            if constexpr (std::is_same_v<Sample, float>)
            {
                processor.processBlock (io, midi);
            }
            else
            {
                juce::AudioBuffer<double> d (io.getNumChannels(), io.getNumSamples());
                for (int c = 0; c < io.getNumChannels(); ++c)
                    for (int i = 0; i < io.getNumSamples(); ++i)
                        d.setSample (c, i, io.getSample (c, i));
                processor.processBlock (d, midi);
                for (int c = 0; c < io.getNumChannels(); ++c)
                    for (int i = 0; i < io.getNumSamples(); ++i)
                        io.setSample (c, i, (float) d.getSample (c, i));
            }
        }
    };

    int run (const RenderOptions& o, std::FILE* out, std::FILE* err)
    {
        const auto inputFile = resolve (o.input);
        const auto outputFile = resolve (o.output);

        // Everything that can be checked before any audio is touched.
        if (! inputFile.existsAsFile())
            fail ("cannot read " + quoted (inputFile) + ": no such file");
        if (inputFile == outputFile || inputFile.getLinkedTarget() == outputFile.getLinkedTarget()
            || (outputFile.existsAsFile() && juce::File (inputFile.getLinkedTarget()).getFullPathName() == juce::File (outputFile.getLinkedTarget()).getFullPathName()))
            fail ("OUTPUT is the same file as INPUT: " + quoted (inputFile));
        checkWritableTarget (outputFile, "output");
        auto outFormat = formatForOutput (outputFile);
        int bits = o.bits;
        if (dynamic_cast<juce::FlacAudioFormat*> (outFormat.get()) != nullptr)
        {
            if (o.bitsGiven && bits == 32)
                fail ("FLAC output takes --bits 16 or 24");
            if (! o.bitsGiven)
                bits = 24;
        }
        for (const auto* extra : { &o.report, &o.plot, &o.savePreset })
            if (! extra->empty())
                checkWritableTarget (resolve (*extra), "output");

        juce::AudioFormatManager readers;
        readers.registerFormat (new juce::WavAudioFormat(), true);
        readers.registerFormat (new juce::AiffAudioFormat(), false);
        readers.registerFormat (new juce::FlacAudioFormat(), false);
        std::unique_ptr<juce::AudioFormatReader> reader (readers.createReaderFor (inputFile));
        if (reader == nullptr)
            fail ("cannot read " + quoted (inputFile) + ": not a WAV, AIFF or FLAC file this reader understands");
        const int channels = (int) reader->numChannels;
        if (channels != 1 && channels != 2)
            fail ("unsupported channel count " + std::to_string (channels) + " in " + quoted (inputFile) + ": velmo takes mono or stereo");
        const double sampleRate = reader->sampleRate;
        if (! (sampleRate >= 1000.0 && sampleRate <= 1536000.0))
            fail ("unsupported sample rate " + std::to_string (sampleRate) + " in " + quoted (inputFile));
        const int64_t length = reader->lengthInSamples;

        // The settings, resolved against the processor's own parameters before rendering.
        auto reference = std::make_unique<VelmoProcessor>();
        if (! o.preset.empty())
        {
            const auto data = readPreset (resolve (o.preset));
            reference->setStateInformation (data.getData(), (int) data.getSize());
        }
        for (const auto& s : o.settings)
            setParameter (*reference, resolveSetting (*reference, s));
        struct TimedValue
        {
            int64_t sample;
            ResolvedValue value;
        };
        std::vector<TimedValue> events;
        for (const auto& e : o.events)
            events.push_back ({ e.sample, resolveSetting (*reference, e.setting) });
        std::stable_sort (events.begin(), events.end(), [] (const auto& a, const auto& b) { return a.sample < b.sample; });

        if (! o.savePreset.empty())
        {
            juce::MemoryBlock state;
            reference->getStateInformation (state);
            writeFileSafely (resolve (o.savePreset), state.getData(), state.getSize(), "preset");
        }

        // The processor that renders: the reference itself, or a hosted build of it.
        std::unique_ptr<juce::AudioPluginInstance> hosted;
        std::vector<int> hostedIndex; // our parameter index -> the hosted plug-in's, or -1
        juce::AudioProcessor* processor = reference.get();
        VelmoProcessor* velmo = reference.get();
        if (! o.plugin.empty())
        {
            hosted = loadPlugin (resolve (o.plugin), sampleRate, o.blockSize);
            // Formats may list the parameters in their own order (LV2 moves the bypass to its
            // own port): match them by name.
            const auto& mine = reference->getParameters();
            const auto& theirs = hosted->getParameters();
            for (int i = 0; i < mine.size(); ++i)
            {
                int match = -1;
                for (int j = 0; j < theirs.size() && match < 0; ++j)
                    if (theirs[j]->getName (100) == mine[i]->getName (100))
                        match = j;
                hostedIndex.push_back (match);
                if (match >= 0)
                    theirs[match]->setValueNotifyingHost (mine[i]->getValue());
                else if (mine[i] != reference->getBypassParameter())
                    fail ("plug-in " + quoted (resolve (o.plugin)) + " is not velmo: it has no parameter '" + mine[i]->getName (100).toStdString() + "'");
            }
            processor = hosted.get();
            velmo = nullptr;
        }

        // Mono runs as mono; a hosted format that only offers stereo gets the mono signal on
        // both channels (velmo treats channels alike and apart) and the left one is kept.
        int procChannels = channels;
        auto layoutFor = [] (int count) {
            const auto set = count == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
            juce::AudioProcessor::BusesLayout layout;
            layout.inputBuses.add (set);
            layout.outputBuses.add (set);
            return layout;
        };
        if (! processor->setBusesLayout (layoutFor (channels)))
        {
            if (channels == 1 && hosted != nullptr && processor->setBusesLayout (layoutFor (2)))
                procChannels = 2;
            else
                fail ("the processor refused a " + std::string (channels == 1 ? "mono" : "stereo") + " layout");
        }
        const bool useDouble = o.doublePrecision && processor->supportsDoublePrecisionProcessing();
        if (o.doublePrecision && ! useDouble)
            fail ("this processor does not support double precision");
        processor->setProcessingPrecision (useDouble ? juce::AudioProcessor::doublePrecision : juce::AudioProcessor::singlePrecision);
        processor->setRateAndBufferSizeDetails (sampleRate, o.blockSize);
        if (hosted != nullptr)
        {
            // A hosted plug-in takes parameter changes in with its next audio call, and its
            // latency reaches the host a little later: through the message thread (VST3) or
            // with a later audio call (LV2's latency port). Silent blocks run until the host
            // is told the latency this build of velmo has for these settings, then the
            // plug-in starts afresh, as a host does after loading a project.
            reference->setRateAndBufferSizeDetails (sampleRate, o.blockSize);
            reference->prepareToPlay (sampleRate, o.blockSize);
            const int expectedLatency = reference->getLatencySamples();
            reference->releaseResources();

            juce::AudioBuffer<float> silence (procChannels, o.blockSize);
            juce::MidiBuffer midi;
            processor->prepareToPlay (sampleRate, o.blockSize);
            for (int round = 0; round < 400 && processor->getLatencySamples() != expectedLatency; ++round)
            {
                silence.clear();
                processor->processBlock (silence, midi);
                juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
            }
            processor->releaseResources();
        }
        processor->prepareToPlay (sampleRate, o.blockSize);
        if (hosted != nullptr)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
        const int latency = processor->getLatencySamples();
        const int64_t skip = o.raw ? 0 : latency;
        const int64_t total = length + skip;

        juce::TemporaryFile temp (outputFile);
        std::unique_ptr<juce::AudioFormatWriter> writer;
        {
            auto stream = std::make_unique<juce::FileOutputStream> (temp.getFile());
            if (stream->failedToOpen())
                fail ("cannot write " + quoted (outputFile));
            writer.reset (outFormat->createWriterFor (stream.get(), sampleRate, (unsigned int) channels, bits, {}, 0));
            if (writer == nullptr)
                fail ("cannot write " + std::to_string (bits) + "-bit " + outFormat->getFormatName().toStdString() + " at " + std::to_string ((int) sampleRate) + " Hz");
            stream.release(); // the writer owns it now
        }

        Envelope envelope (length, channels);
        std::vector<float> reductionPerBlock;
        std::vector<int64_t> blockStarts;
        juce::AudioBuffer<float> io (procChannels, o.blockSize);
        const bool showProgress = ! o.quiet && isatty (fileno (err));
        size_t nextEvent = 0;
        int64_t written = 0;
        Runner<float> singleRunner { *processor, velmo };
        Runner<double> doubleRunner { *processor, velmo };

        const auto started = std::chrono::steady_clock::now();
        for (int64_t pos = 0; pos < total; pos += o.blockSize)
        {
            if (stopRequested.load())
                fail ("interrupted; " + quoted (outputFile) + " was not written");
            const int n = (int) std::min<int64_t> (o.blockSize, total - pos);
            while (nextEvent < events.size() && events[nextEvent].sample < pos + n)
            {
                auto value = events[nextEvent++].value;
                if (hosted != nullptr)
                {
                    value.index = hostedIndex[(size_t) value.index];
                    if (value.index < 0) // the bypass, where a format keeps it apart
                    {
                        if (auto* bypass = processor->getBypassParameter())
                            bypass->setValueNotifyingHost (value.normalised);
                        continue;
                    }
                }
                setParameter (*processor, value);
            }

            io.setSize (procChannels, n, false, false, true);
            io.clear();
            if (pos < length)
            {
                const int fromFile = (int) std::min<int64_t> (n, length - pos);
                if (! reader->read (&io, 0, fromFile, pos, true, channels > 1))
                    fail ("cannot read " + quoted (inputFile) + " at sample " + std::to_string (pos));
                envelope.addInput (io, pos, fromFile);
                if (procChannels > channels)
                    io.copyFrom (1, 0, io, 0, 0, fromFile);
            }

            if (useDouble)
                doubleRunner.process (io);
            else
                singleRunner.process (io);

            blockStarts.push_back (pos);
            reductionPerBlock.push_back (velmo != nullptr ? velmo->grPeakDb.exchange (0.0f) : 0.0f);

            // Drop the first `skip` samples (the latency), write up to the input's length.
            const int64_t from = std::max<int64_t> (0, skip - pos);
            const int64_t count = std::min<int64_t> (n - from, length - written);
            if (count > 0)
            {
                const float* chans[2] = { io.getReadPointer (0, (int) from), io.getReadPointer (channels - 1, (int) from) };
                if (! writer->writeFromFloatArrays (chans, channels, (int) count))
                    fail ("cannot write " + quoted (outputFile));
                envelope.addOutput (chans, channels, written, (int) count);
                written += count;
            }
            if (showProgress && (blockStarts.size() % 64 == 0))
                drawProgress (err, (double) (pos + n) / (double) std::max<int64_t> (1, total));
        }
        const double elapsed = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
        if (showProgress)
        {
            drawProgress (err, 1.0);
            std::fputc ('\n', err);
        }
        processor->releaseResources();

        writer.reset(); // flushes and closes the temporary file
        if (! temp.overwriteTargetFileWithTemporary())
            fail ("cannot write " + quoted (outputFile));

        // Gain-reduction statistics over the blocks that carried the input.
        const bool haveReduction = velmo != nullptr;
        double deepest = 0.0, sum = 0.0;
        size_t reducing = 0, counted = 0;
        for (size_t b = 0; b < reductionPerBlock.size(); ++b)
        {
            if (blockStarts[b] - skip >= length)
                break;
            const double g = reductionPerBlock[b];
            deepest = std::min (deepest, g);
            sum += g;
            reducing += g < -0.5 ? 1 : 0;
            ++counted;
        }
        const double average = counted > 0 ? sum / (double) counted : 0.0;
        const double reducingShare = counted > 0 ? (double) reducing / (double) counted : 0.0;

        if (! o.report.empty())
        {
            juce::String csv = "block_start_sample,time_s,gain_reduction_db\n";
            for (size_t b = 0; b < reductionPerBlock.size(); ++b)
                csv << juce::String (blockStarts[b]) << "," << juce::String ((double) blockStarts[b] / sampleRate, 6) << ","
                    << (haveReduction ? juce::String (reductionPerBlock[b], 2) : juce::String ("")) << "\n";
            writeFileSafely (resolve (o.report), csv.toRawUTF8(), csv.getNumBytesAsUTF8(), "report");
        }
        if (! o.plot.empty())
        {
            std::vector<double> times;
            for (auto s : blockStarts)
                times.push_back ((double) (s - skip) / sampleRate);
            const auto png = drawPlot (envelope, sampleRate, times, reductionPerBlock, haveReduction, inputFile.getFileName());
            writeFileSafely (resolve (o.plot), png.getData(), png.getSize(), "plot");
        }

        const double seconds = (double) length / sampleRate;
        juce::String line;
        line << "velmo-render: " << outputFile.getFileName() << ": " << juce::String (seconds, 2) << " s of audio in "
             << juce::String (elapsed, 2) << " s (" << juce::String (juce::roundToInt (elapsed > 0 ? seconds / elapsed : 0.0)) << "x real time); ";
        if (haveReduction)
            line << "gain reduction deepest " << juce::String (deepest, 1) << " dB, average " << juce::String (average, 1)
                 << " dB, reducing " << juce::String (juce::roundToInt (reducingShare * 100.0)) << "% of the time";
        else
            line << "gain reduction not reported through --plugin";
        line << "; latency " << latency << " samples" << (o.raw ? " (not removed)" : " (removed)");
        std::fprintf (out, "%s\n", line.toRawUTF8());
        return exitOk;
    }
} // namespace

void requestStop() noexcept { stopRequested.store (true); }

int render (const RenderOptions& options, std::FILE* out, std::FILE* err)
{
    try
    {
        return run (options, out, err);
    }
    catch (const Failure& f)
    {
        std::fprintf (err, "velmo-render: error: %s\n", f.message.c_str());
        return exitFailed;
    }
}
} // namespace velmo_render
