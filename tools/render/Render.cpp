/*
 * Renders one INPUT to one OUTPUT, or hands a batch to renderBatch. Everything that can be checked
 * is checked before any audio is read. FileRenderer resolves the settings once, and renderFile
 * handles one file: validate builds a Job, the input and output are opened, and renderAudio drives
 * the processor block by block while filling a RenderLog. The output is committed before the
 * report and plot are written from that log. render adds the single-file checks, removes stale
 * partial files beside the targets, shows progress, and prints the warnings and then the summary
 * line.
 */
#include "Render.h"

#include "AudioFile.h"
#include "FileClaims.h"
#include "PartialFiles.h"
#include "Plot.h"
#include "PluginProcessor.h"
#include "PluginRig.h"
#include "Progress.h"
#include "QuotedText.h"
#include "RenderReport.h"
#include "RenderSettings.h"
#include "SafeFile.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace velmo_render
{
namespace
{
    std::string quoted (const juce::File& f) { return quotedPath (f.getFullPathName().toStdString()); }

    // A relative path is taken from the current working directory.
    juce::File resolve (const std::string& path)
    {
        return juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (path));
    }

    void writeFileSafely (const std::string& target, const void* data, size_t size, const char* what)
    {
        // commit is called only after write has been handed all size bytes.
        SafeFile file (target, what);
        file.write (data, size);
        file.commit();
    }

    void checkWritableTarget (const std::string& path, const char* what)
    {
        // Standard output and similar streams are not checked here; failing to open them reports
        // the problem instead.
        if (SafeFile::isStream (path))
            return; // written through: opening it tells
        const auto target = resolve (path);
        const auto folder = target.getParentDirectory();
        if (!folder.isDirectory())
            fail (std::string (what) + " folder " + quoted (folder) + " does not exist");
        // Both JUCE's check and access() with W_OK must allow writing, or the folder counts as not
        // writable.
        if (!folder.hasWriteAccess() || access (folder.getFullPathName().toRawUTF8(), W_OK) != 0)
            fail (std::string (what) + " folder " + quoted (folder) + " is not writable");
        if (target.isDirectory())
            fail (std::string (what) + " " + quoted (target) + " is a folder");
    }

    /** The format OUTPUT's extension names, and the sample size to write it with. */
    std::pair<const OutputFormat*, int> outputFormatFor (const juce::File& f, const RenderOptions& o)
    {
        // An unknown extension fails with a list of the format names, each with a dot, such as
        // ".wav, .flac".
        const auto ext = f.getFileExtension().toStdString();
        const auto* format = outputFormatForExtension (ext);
        if (format == nullptr)
            fail ("unsupported output format " + quotedPath (juce::String (ext).toLowerCase().toStdString()) + " for "
                  + quoted (f) + ": use ." + juce::String (outputFormatNames()).replace (", ", ", .").toStdString());
        int bits = o.bits;
        // FLAC refuses a given --bits 32. When --bits is not given, FLAC defaults to 24; other
        // formats keep o.bits.
        if (std::string (format->extension) == ".flac")
        {
            if (o.bitsGiven && bits == 32)
                fail ("FLAC output takes --bits 16 or 24");
            if (!o.bitsGiven)
                bits = 24;
        }
        return {format, bits};
    }

} // namespace

// -------------------------------------------------------------------------------------

FileRenderer::FileRenderer (const RenderOptions& o)
    : options (o)
    , settings (std::make_unique<RenderSettings> (resolveSettings (o)))
{
}

void FileRenderer::savePresetIfAsked() const
{
    // Writes the resolved state, not the audio. render calls this only after the file has
    // rendered.
    if (!options.savePreset.empty())
        writeFileSafely (options.savePreset, settings->state.getData(), settings->state.getSize(), "preset");
}

FileRenderer::~FileRenderer() = default;

// Only a hosted --plugin build needs the message thread.
bool FileRenderer::needsMessageThread() const { return !options.plugin.empty(); }

namespace
{
    // Holds a reference to the options, so a Job must not outlive the RenderOptions it was built
    // from.
    struct Job
    {
        const RenderOptions& options;
        std::string inputPath, outputPath; // as given: messages name them so
        juce::File input, output;
        const OutputFormat* format = nullptr;
        int bits = 32; // as --bits gave it
        bool fromStdin = false, toStdout = false; // "-"
    };

    /** Fails with the real reason (no such file, permission denied) when path cannot be
        opened for reading; a folder is no INPUT. */
    void checkReadable (const std::string& path)
    {
        struct stat info
        {
        };
        // A folder fails at once with a hint; folders are handled with --out-dir.
        if (stat (path.c_str(), &info) == 0 && S_ISDIR (info.st_mode))
            fail ("cannot read " + quotedPath (path) + ": a folder (folders go with --out-dir)");
        // Something that exists but is not a regular file is left for the reader to open.
        if (stat (path.c_str(), &info) == 0 && !S_ISREG (info.st_mode))
            return; // a pipe or device: opening it here could take what the reader needs
        // The file is opened only to get errno, so the message can give the real reason; it is
        // closed again at once.
        const int fd = open (path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
        {
            const int error = errno;
            struct stat link
            {
            };
            // stat follows the link and finds nothing, but lstat still sees the link itself. That
            // is how a broken link is told apart from a missing file.
            const bool dangling = error == ENOENT && lstat (path.c_str(), &link) == 0 && S_ISLNK (link.st_mode);
            fail ("cannot read " + quotedPath (path) + ": "
                  + (dangling          ? std::string ("a link to a file that does not exist")
                     : error == ENOENT ? std::string ("no such file")
                                       : std::string (std::strerror (error))));
        }
        close (fd);
    }

    /** Everything that can be checked before any audio is touched. */
    Job validate (const RenderOptions& o, const std::string& inputPath, const std::string& outputPath)
    {
        Job job{o, inputPath, outputPath, resolve (inputPath), resolve (outputPath)};
        job.fromStdin = inputPath == "-";
        job.toStdout = outputPath == "-";
        if (!job.fromStdin)
            checkReadable (inputPath);
        // Standard output has no extension, so the format comes from --format, or WAV when none is
        // given. The FLAC rule is checked here as well.
        if (job.toStdout)
        {
            job.format = outputFormatNamed (o.format.empty() ? "wav" : o.format);
            if (std::string (job.format->extension) == ".flac" && o.bitsGiven && o.bits == 32)
                fail ("FLAC output takes --bits 16 or 24");
            job.bits = o.bits;
        }
        else
        {
            checkWritableTarget (outputPath, "output");
            std::tie (job.format, job.bits) = outputFormatFor (job.output, o);
        }
        // The report, plot and preset targets are checked too, so a bad path among them fails
        // before any audio is rendered.
        for (const auto* extra : {&o.report, &o.plot, &o.savePreset})
            if (!extra->empty())
                checkWritableTarget (*extra, "output");
        return job;
    }

    // At 48000 Hz a grid cell is 480 samples, since llround(48000 × 0.01) = 480.
    constexpr double summaryCellSeconds = 0.01;

    /** One block through the processor. velmo's own runs it in pieces cut at the summary
        grid's cells, whose reductions go to the grid; its output is the same however a block
        is cut. Returns the block's deepest reduction (dB). */
    float processOnGrid (Rig& rig, juce::AudioBuffer<float>& io, int64_t pos, ReductionGrid& grid)
    {
        // A hosted plug-in gives no reduction reading, so the whole block runs at once and reports
        // 0.
        if (rig.velmo == nullptr)
        {
            rig.process (io);
            return 0.0f;
        }
        float blockDeepest = 0.0f;
        for (int done = 0; done < io.getNumSamples();)
        {
            // Each piece ends at the next cell boundary or the block's end, whichever comes first.
            // If cellEnd gives 480 for position 0, a 512-sample block runs as 480 then 32.
            const int piece =
                (int) std::min<int64_t> (io.getNumSamples() - done, grid.cellEnd (pos + done) - pos - done);
            juce::AudioBuffer<float> part (io.getArrayOfWritePointers(), io.getNumChannels(), done, piece);
            rig.process (part);
            // exchange reads the peak and resets it to 0, so each piece reports only its own
            // reduction. min keeps the most negative value seen, starting from 0.
            const float g = rig.velmo->grPeakDb.exchange (0.0f);
            grid.add (pos + done, piece, g);
            blockDeepest = std::min (blockDeepest, g);
            done += piece;
        }
        return blockDeepest;
    }

    /** Drives the processor over the whole input block by block, as a host does, and writes
        what comes out with the latency dropped (unless --raw) up to the input's length. */
    RenderLog renderAudio (const Job& job,
                           const std::vector<TimedValue>& events,
                           Rig& rig,
                           AudioInput& in,
                           AudioOutput& out,
                           const ProgressFunction& progress)
    {
        const auto& o = job.options;
        const int fileChannels = in.channels();
        const int64_t length = in.length();
        RenderLog log;
        log.keepBlocks = !o.report.empty() || !o.plot.empty();
        // Without --raw, this many leading output samples are dropped.
        log.skip = o.raw ? 0 : rig.latency;
        // The input reaches the output a latency later, with --raw as without.
        log.grid = ReductionGrid (std::llround (in.sampleRate() * summaryCellSeconds), rig.latency, length);
        if (!o.plot.empty())
            log.envelope.emplace (length, fileChannels);
        // The loop runs latency samples past the input so the delayed tail still comes out. With
        // length 1000, latency 64 and block size 512, blocks start at 0, 512 and 1024, the last
        // one 40 samples long.
        const int64_t total = length + log.skip;

        juce::AudioBuffer<float> io (rig.channels, o.blockSize);
        size_t nextEvent = 0;
        int64_t written = 0, blocks = 0;
        const auto started = std::chrono::steady_clock::now();
        for (int64_t pos = 0; pos < total; pos += o.blockSize)
        {
            if (stopRequested())
                fail ("interrupted; " + quotedPath (job.outputPath) + " was not written");
            const int n = (int) std::min<int64_t> (o.blockSize, total - pos);
            // Each event takes effect at the start of the block containing its sample, so timing
            // is only as fine as the block size.
            while (nextEvent < events.size() && events[nextEvent].sample < pos + n)
                rig.set (events[nextEvent++].value);

            // setSize with avoidReallocating keeps the allocation when the last block shrinks. It
            // does not keep the contents, which are either read in or cleared below.
            io.setSize (rig.channels, n, false, false, true);
            // Samples past the input's end are zeros. In the example above, the block at 512 reads
            // 488 samples and clears 24, and the block at 1024 is all zeros.
            const int fromFile = (int) std::clamp<int64_t> (length - pos, 0, n);
            if (fromFile < n)
                io.clear (fromFile, n - fromFile);
            if (fromFile > 0)
            {
                in.read (io.getArrayOfWritePointers(), fromFile);
                if (log.envelope)
                    log.envelope->addInput (io, pos, fromFile);
                // When the processor runs more channels than the file has, channel 0 is copied
                // into channel 1, so a mono file feeds both.
                if (rig.channels > fileChannels)
                    io.copyFrom (1, 0, io, 0, 0, fromFile);
            }

            const float reduction = processOnGrid (rig, io, pos, log.grid);
            if (log.keepBlocks)
            {
                log.blockStarts.push_back (pos);
                log.reductionPerBlock.push_back (reduction);
            }

            // from skips the latency at the start, and count stops at the input's length. In the
            // example, 448 + 512 + 40 samples are written, 1000 in all.
            const int64_t from = std::max<int64_t> (0, log.skip - pos);
            const int64_t count = std::min<int64_t> (n - from, length - written);
            if (count > 0)
            {
                // For a mono file both pointers are channel 0; for stereo they are channels 0 and
                // 1.
                const float* chans[2] = {io.getReadPointer (0, (int) from),
                                         io.getReadPointer (fileChannels - 1, (int) from)};
                out.write (chans, (int) count);
                if (log.envelope)
                    log.envelope->addOutput (chans, fileChannels, written, (int) count);
                written += count;
            }
            // Progress is reported every 64 blocks, in seconds of input, and is capped at the
            // input's length while the tail runs.
            if (progress && ++blocks % 64 == 0)
                progress ((double) std::min (pos + n, length) / in.sampleRate(), (double) length / in.sampleRate());
        }
        log.elapsed = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
        // The processor's resources are released only when the loop completes; a failure thrown
        // inside it skips this.
        rig.processor->releaseResources();
        return log;
    }

    std::string summaryLine (const Job& job, const RenderLog& log, const Rig& rig, int64_t length, double sampleRate)
    {
        const double seconds = (double) length / sampleRate;
        juce::String line;
        // Speed is audio seconds over elapsed seconds, rounded: 60 s rendered in 2 s shows as "30x
        // real time".
        line << "velmo-render: " << escapedText (job.outputPath) << ": " << juce::String (seconds, 2)
             << " s of audio in " << juce::String (log.elapsed, 2) << " s ("
             << juce::String (juce::roundToInt (log.elapsed > 0 ? seconds / log.elapsed : 0.0)) << "x real time); ";
        // Gain reduction comes from the grid, which is filled only when velmo renders itself.
        if (rig.velmo != nullptr)
        {
            const auto stats = log.grid.stats();
            line << "gain reduction deepest " << juce::String (stats.deepest, 1) << " dB, average "
                 << juce::String (stats.average, 1) << " dB, reducing "
                 << juce::String (juce::roundToInt (stats.reducingShare * 100.0)) << "% of the time";
        }
        else
        {
            line << "gain reduction not reported through --plugin";
        }
        line << "; latency " << rig.latency << " samples" << (job.options.raw ? " (not removed)" : " (removed)");
        return line.toStdString();
    }
} // namespace

FileRenderer::Rendered FileRenderer::renderFile (const std::string& inputPath,
                                                 const std::string& outputPath,
                                                 const ProgressFunction& progress) const
{
    // Validation runs before the input is opened, so a bad target fails before any reading starts.
    const auto job = validate (options, inputPath, outputPath);
    // Standard input is kept beside the output, on the file system that will hold it anyway.
    AudioInput in (job.inputPath,
                   SafeFile::isStream (outputPath) ? std::string()
                                                   : job.output.getParentDirectory().getFullPathName().toStdString());
    // The rig is built only after the input is open, because it is prepared for the file's sample
    // rate and channel count.
    auto rig = buildRig (options, settings->preset, settings->values, in.sampleRate(), in.channels());
    // The input's own sample format unless --bits says otherwise; markers and timecode move
    // with the audio, which lags by the latency under --raw.
    const int bits = options.bitsGiven ? job.bits : outputBitsFor (*job.format, in.sampleBits());
    AudioOutput out (job.outputPath,
                     *job.format,
                     in.sampleRate(),
                     in.channels(),
                     bits,
                     &in.metadata(),
                     options.raw ? rig->latency : 0,
                     options.quality,
                     in.channelMap());
    // If rendering throws, commit below is never reached.
    const auto log = renderAudio (job, settings->events, *rig, in, out, progress);

    out.commit();
    // Input warnings come first, then output warnings.
    auto warnings = in.warnings();
    for (auto& w : out.warnings())
        warnings.push_back (std::move (w));
    if (!options.report.empty())
        writeReport (options.report, log, in.sampleRate(), rig->velmo != nullptr);
    if (!options.plot.empty())
        writePlot (options.plot, log, in.sampleRate(), rig->velmo != nullptr, job.input.getFileName().toStdString());
    return {summaryLine (job, log, *rig, in.length(), in.sampleRate()),
            (double) in.length() / in.sampleRate(),
            std::move (warnings)};
}

// -------------------------------------------------------------------------------------

namespace
{
} // namespace

namespace
{
    void checkSingleTargets (const RenderOptions& o)
    {
        FileClaims claims;
        claims.claim (o.input, "INPUT", false);
        // Only OUTPUT's claim is tested for a clash, and that clash fails before anything is
        // written.
        if (const auto* c = claims.claim (o.output, "OUTPUT", true))
            fail ("OUTPUT " + quotedPath (o.output) + " is the same file as " + describe (*c)
                  + ": nothing was written");
        claimExtraFiles (o, claims);
    }

    void removeStalePartialsBeside (const RenderOptions& o)
    {
        // The set lists each folder once, even when several targets share it.
        std::set<std::string> folders;
        for (const auto* target : {&o.output, &o.report, &o.plot, &o.savePreset})
            if (!target->empty() && !SafeFile::isStream (*target))
                folders.insert (resolve (*target).getParentDirectory().getFullPathName().toStdString());
        for (const auto& folder : folders)
            removeStalePartials (folder);
    }
} // namespace

int render (const RenderOptions& options, std::FILE* out, std::FILE* err)
{
    // An unknown --format is refused as a usage error, before any file is touched.
    if (!options.format.empty() && outputFormatNamed (options.format) == nullptr)
    {
        std::fprintf (err,
                      "velmo-render: error: unknown --format %s (use %s) (see velmo-render --help)\n",
                      quotedPath (options.format).c_str(),
                      outputFormatNames().c_str());
        return exitUsage;
    }
    if (options.batch())
        return renderBatch (options, out, err);
    // The bar is drawn only when not --quiet and the error stream is a terminal.
    ProgressLine progress (err, !options.quiet && isatty (fileno (err)));
    try
    {
        checkSingleTargets (options);
        removeStalePartialsBeside (options);
        const FileRenderer renderer (options);
        const auto started = std::chrono::steady_clock::now();
        const auto line = renderer.renderFile (
            options.input,
            options.output,
            [&] (double done, double total)
            {
                if (progress.due())
                    progress.draw (progressBarText (
                        done,
                        total,
                        std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count()));
            });
        // The preset is saved only after the audio has rendered without failing.
        renderer.savePresetIfAsked();
        // The progress line is erased before warnings print, so no stale bar stays above them.
        progress.clear();
        for (const auto& w : line.warnings)
            std::fprintf (err, "velmo-render: warning: %s\n", w.c_str());
        // With the audio or the report on standard output, the summary goes with the messages.
        const bool streamTaken = options.output == "-" || options.report == "-" || options.report == "/dev/stdout";
        std::fprintf (streamTaken ? err : out, "%s\n", line.line.c_str());
        return exitOk;
    }
    catch (const std::exception& f) // a Failure, or out of memory
    {
        // The progress line is erased here as well, so the error message starts on a clean line.
        progress.clear();
        std::fprintf (err, "velmo-render: error: %s\n", f.what());
        return exitFailed;
    }
}
} // namespace velmo_render
