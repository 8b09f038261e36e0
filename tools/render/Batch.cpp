// velmo-render INPUT... --out-dir DIR: many files, several at once, each rendered exactly as
// a render of it alone would be.
#include "AudioFile.h"
#include "FileClaims.h"
#include "FolderWalk.h"
#include "PartialFiles.h"
#include "Render.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace velmo_render
{
namespace
{
    namespace fs = std::filesystem;

    /** --format, or the input's own format where velmo-render writes it, else WAV. */
    std::string outputExtension (const fs::path& input, const RenderOptions& o)
    {
        if (!o.format.empty())
            return outputFormatNamed (o.format)->extension;
        const auto ext = input.extension().string();
        return outputFormatForExtension (ext) != nullptr ? ext : std::string (".wav");
    }

    /** Where each input goes; refuses, before anything is read or written, two inputs that
        would land on the same output, an output that would be written over an input, and
        a preset written over either. */
    std::vector<BatchFile> planOutputs (const RenderOptions& o)
    {
        auto files = collectInputs (o);
        FileClaims claims;
        std::map<std::string, std::string> inputOf; // output -> its input, for messages
        for (const auto& f : files)
            if (f.error.empty())
                claims.claim (f.input.string(), "INPUT", false);
        for (auto& f : files)
        {
            if (!f.error.empty())
                continue;
            f.output = fs::path (o.outDir) / f.output;
            f.output.replace_extension (outputExtension (f.input, o));
            if (const auto* c = claims.claim (f.output.string(), "OUTPUT", true))
            {
                if (!c->written)
                    fail (quotedPath (f.input.string()) + " would be written to " + quotedPath (f.output.string())
                          + ", over the input " + quotedPath (c->given) + ": choose another --out-dir");
                fail (quotedPath (inputOf[c->given]) + " and " + quotedPath (f.input.string())
                      + " would both be written to " + quotedPath (f.output.string())
                      + ": rename one, or render them apart");
            }
            inputOf[f.output.string()] = f.input.string();
        }
        claimExtraFiles (o, claims);
        if (files.empty())
            fail ("no audio files found in " + quotedPath (o.inputs.front())
                  + (o.inputs.size() > 1 ? " and the other inputs" : "")
                  + (o.recursive ? "" : " (--recursive descends into sub-folders)"));
        return files;
    }

    /** Whether output is already a whole render of input: an audio file of the input's
        length and channels. Partial files have other names and never count; an output cut
        short or damaged is rendered again. */
    bool alreadyRendered (const fs::path& input, const fs::path& output)
    {
        std::error_code ec;
        if (!fs::is_regular_file (output, ec))
            return false;
        try
        {
            const AudioInput in (input.string()), done (output.string());
            if (in.channels() != done.channels())
                return false;
            if (in.sampleRate() == done.sampleRate())
                return in.length() == done.length();
            // Opus and MP3 take a few rates only: the render was resampled to its own rate,
            // and its length rounded there.
            const bool resampled = done.ownFormat() != nullptr && done.ownFormat()->lossy;
            const double expected = (double) in.length() * done.sampleRate() / in.sampleRate();
            return resampled && std::abs ((double) done.length() - expected) <= 1.0;
        }
        catch (const std::exception&)
        {
            return false;
        }
    }

    std::string duration (double seconds)
    {
        char text[48];
        if (seconds >= 3600)
            std::snprintf (text, sizeof text, "%.2f h", seconds / 3600);
        else if (seconds >= 60)
            std::snprintf (text, sizeof text, "%.1f min", seconds / 60);
        else
            std::snprintf (text, sizeof text, "%.2f s", seconds);
        return text;
    }

    /** The batch as it runs: which file is next, what is done, and the one shared display. */
    class Batch
    {
    public:
        Batch (const RenderOptions& o,
               const FileRenderer& r,
               std::vector<BatchFile> f,
               int workers,
               std::FILE* outStream,
               std::FILE* errStream)
            : renderer (r)
            , files (std::move (f))
            , out (outStream)
            , err (errStream)
            , skipExisting (o.skipExisting)
            , progress (errStream, !o.quiet && isatty (fileno (errStream)))
            , inFlight ((size_t) workers, 0.0)
            , inFlightSeconds ((size_t) workers, 0.0)
        {
        }

        /** Renders on this thread until no file is left or a stop is asked for. */
        void work (size_t slot)
        {
            for (size_t i = next++; i < files.size() && !stopRequested(); i = next++)
                renderOne (files[i], slot);
        }

        int finish (double wallSeconds)
        {
            const std::scoped_lock lock (printing);
            progress.clear();
            const size_t total = files.size();
            std::string line = "velmo-render: ";
            if (stopRequested())
                line += "interrupted; ";
            line += std::to_string (rendered) + " of " + std::to_string (total) + " files rendered, "
                    + duration (audioDone) + " of audio in " + duration (wallSeconds);
            line += " (" + std::to_string ((int) std::lround (wallSeconds > 0 ? audioDone / wallSeconds : 0))
                    + "x real time)";
            if (skipped > 0)
                line += "; " + std::to_string (skipped) + " already rendered, skipped";
            if (failed > 0)
                line += "; " + std::to_string (failed) + (failed == 1 ? " file" : " files") + " failed";
            if (rendered + skipped + failed < total)
                line += "; " + std::to_string (total - rendered - skipped - failed) + " not finished";
            std::fprintf (out, "%s\n", line.c_str());
            std::fflush (out);
            return rendered + skipped == total ? exitOk : exitFailed;
        }

    private:
        const FileRenderer& renderer;
        const std::vector<BatchFile> files;
        std::FILE *out, *err;
        const bool skipExisting;
        std::atomic<size_t> next{0};

        std::mutex printing; // guards everything below and the output streams
        ProgressLine progress;
        size_t rendered = 0, failed = 0, skipped = 0;
        double audioDone = 0;
        std::vector<double> inFlight; // share done of the file each worker renders, 0 to 1
        std::vector<double> inFlightSeconds; // and its seconds of audio done
        const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

        void renderOne (const BatchFile& f, size_t slot)
        {
            std::string line;
            std::vector<std::string> warnings;
            double seconds = 0;
            bool ok = true;
            try
            {
                if (!f.error.empty())
                    fail (f.error);
                if (skipExisting && alreadyRendered (f.input, f.output))
                {
                    const std::scoped_lock lock (printing);
                    ++skipped;
                    drawProgress (true);
                    return;
                }
                std::error_code ec;
                fs::create_directories (f.output.parent_path(), ec);
                const auto onProgress = [this, slot] (double done, double total)
                {
                    const std::scoped_lock lock (printing);
                    inFlight[slot] = total > 0 ? done / total : 0.0;
                    inFlightSeconds[slot] = done;
                    drawProgress (false);
                };
                const auto result = renderer.renderFile (f.input.string(), f.output.string(), onProgress);
                line = result.line;
                warnings = result.warnings;
                seconds = result.seconds;
            }
            catch (const std::exception& failure) // a Failure, or out of memory
            {
                if (stopRequested())
                    return; // counted as not finished; the totals say it was interrupted
                ok = false;
                line = failure.what();
                // Most messages name the file; those about settings or formats do not.
                if (line.find (quotedPath (fs::absolute (f.input).string())) == std::string::npos
                    && line.find (quotedPath (f.input.string())) == std::string::npos)
                    line = quotedPath (f.input.string()) + ": " + line;
                line = "velmo-render: error: " + line;
            }
            const std::scoped_lock lock (printing);
            audioDone += seconds;
            inFlight[slot] = inFlightSeconds[slot] = 0;
            (ok ? rendered : failed) += 1;
            progress.clear();
            for (const auto& w : warnings)
                std::fprintf (err, "velmo-render: warning: %s\n", w.c_str());
            std::fprintf (ok ? out : err, "%s\n", line.c_str());
            std::fflush (ok ? out : err);
            drawProgress (true);
        }

        /** "files done/total, audio done, real-time factor, time left" on one line, redrawn
            in place. The time left counts files: the lengths of those not yet opened are
            unknown. */
        void drawProgress (bool fileEnded)
        {
            if (!progress.due() && !fileEnded)
                return;
            double audio = audioDone, filesDone = (double) (rendered + failed + skipped);
            for (size_t k = 0; k < inFlight.size(); ++k)
            {
                audio += inFlightSeconds[k];
                filesDone += inFlight[k];
            }
            const double wall = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
            std::string text = std::to_string (rendered + failed + skipped) + "/" + std::to_string (files.size())
                               + " files, " + duration (audio) + " of audio done, "
                               + std::to_string ((int) std::lround (wall > 0 ? audio / wall : 0)) + "x real time";
            if (filesDone > 0 && wall > 0.5)
                text += ", about " + clockTime (wall * ((double) files.size() - filesDone) / filesDone) + " left";
            progress.draw (text);
        }
    };
} // namespace

int renderBatch (const RenderOptions& options, std::FILE* out, std::FILE* err)
{
    std::unique_ptr<Batch> batch;
    std::unique_ptr<FileRenderer> renderer;
    int jobs = 1;
    try
    {
        auto files = planOutputs (options); // before anything is read or written
        renderer = std::make_unique<FileRenderer> (options);
        // Hosted plug-ins only run on the message thread: one file at a time, on this one.
        const int cores = (int) std::max (1u, std::thread::hardware_concurrency());
        jobs = renderer->needsMessageThread() ? 1 : std::min (options.jobs > 0 ? options.jobs : cores, 256);
        std::error_code ec;
        fs::create_directories (options.outDir, ec);
        if (!fs::is_directory (options.outDir))
            fail ("cannot make the output folder " + quotedPath (options.outDir)
                  + (ec ? ": " + ec.message() : std::string()));
        // What a killed run left in the folders this one writes to.
        std::set<fs::path> folders;
        for (const auto& f : files)
            if (f.error.empty())
                folders.insert (f.output.parent_path());
        for (const auto& folder : folders)
            removeStalePartials (folder.string());
        renderer->savePresetIfAsked();
        batch = std::make_unique<Batch> (options, *renderer, std::move (files), jobs, out, err);
    }
    catch (const std::exception& f) // a Failure, or a folder that cannot be listed
    {
        std::fprintf (err, "velmo-render: error: %s\n", f.what());
        return exitFailed;
    }

    const auto started = std::chrono::steady_clock::now();
    if (jobs == 1)
    {
        batch->work (0);
    }
    else
    {
        std::vector<std::thread> workers;
        for (int w = 0; w < jobs; ++w)
            workers.emplace_back ([&batch, w] { batch->work ((size_t) w); });
        for (auto& t : workers)
            t.join();
    }
    return batch->finish (std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count());
}
} // namespace velmo_render
