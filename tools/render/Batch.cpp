// velmo-render INPUT... --out-dir DIR: many files, several at once, each rendered exactly as
// a render of it alone would be.
#include "AudioFile.h"
#include "Render.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace velmo_render
{
namespace
{
    namespace fs = std::filesystem;

    struct BatchFile
    {
        fs::path input, output;
    };

    bool isHidden (const fs::path& p) { return p.filename().string().rfind ('.', 0) == 0; }

    /** Each INPUT as given when it is not a folder (a missing file fails when its turn
        comes); the audio files in a folder, its sub-folders too with --recursive, each with
        its path relative to the folder it was found in. */
    std::vector<std::pair<fs::path, fs::path>> collectInputs (const RenderOptions& o)
    {
        std::vector<std::pair<fs::path, fs::path>> found;
        for (const auto& given : o.inputs)
        {
            const fs::path input (given);
            std::error_code ec;
            if (!fs::is_directory (input, ec))
            {
                found.emplace_back (input, input.filename());
                continue;
            }
            std::vector<std::pair<fs::path, fs::path>> inFolder;
            auto take = [&] (const fs::directory_entry& e)
            {
                if (e.is_regular_file (ec) && !isHidden (e.path()) && hasAudioExtension (e.path().string()))
                    inFolder.emplace_back (e.path(), e.path().lexically_relative (input));
            };
            if (o.recursive)
            {
                for (auto it = fs::recursive_directory_iterator (input, fs::directory_options::skip_permission_denied, ec); it != fs::recursive_directory_iterator(); it.increment (ec))
                {
                    // Hidden folders, and DIR itself when it lies inside a folder INPUT: a
                    // second run must not take the first run's outputs for inputs.
                    if (it->is_directory (ec) && (isHidden (it->path()) || fs::equivalent (it->path(), o.outDir, ec)))
                        it.disable_recursion_pending();
                    else
                        take (*it);
                }
            }
            else
            {
                for (const auto& e : fs::directory_iterator (input, fs::directory_options::skip_permission_denied, ec))
                    take (e);
            }
            std::sort (inFolder.begin(), inFolder.end());
            found.insert (found.end(), inFolder.begin(), inFolder.end());
        }
        return found;
    }

    /** --format, or the input's own format where velmo-render writes it, else WAV. */
    std::string outputExtension (const fs::path& input, const RenderOptions& o)
    {
        if (!o.format.empty())
            return outputFormatNamed (o.format)->extension;
        const auto ext = input.extension().string();
        return outputFormatForExtension (ext) != nullptr ? ext : std::string (".wav");
    }

    fs::path comparable (const fs::path& p)
    {
        std::error_code ec;
        auto canonical = fs::weakly_canonical (p, ec);
        return ec ? fs::absolute (p).lexically_normal() : canonical;
    }

    /** Where each input goes; refuses, before anything is rendered, two inputs that would
        land on the same output and an output that would be written over an input. */
    std::vector<BatchFile> planOutputs (const RenderOptions& o)
    {
        std::vector<BatchFile> files;
        std::map<fs::path, fs::path> inputs, outputs; // comparable path -> input as given
        for (const auto& [input, relative] : collectInputs (o))
        {
            fs::path output = fs::path (o.outDir) / relative;
            output.replace_extension (outputExtension (input, o));
            files.push_back ({input, output});
            inputs.emplace (comparable (input), input);
        }
        for (const auto& f : files)
        {
            const auto key = comparable (f.output);
            if (auto hit = inputs.find (key); hit != inputs.end())
                fail (quotedPath (f.input.string()) + " would be written to " + quotedPath (f.output.string()) + ", over the input " + quotedPath (hit->second.string()) + ": choose another --out-dir");
            if (auto [at, fresh] = outputs.emplace (key, f.input); !fresh)
                fail (quotedPath (at->second.string()) + " and " + quotedPath (f.input.string()) + " would both be written to " + quotedPath (f.output.string()) + ": rename one, or render them apart");
        }
        if (files.empty())
            fail ("no audio files found in " + quotedPath (o.inputs.front()) + (o.inputs.size() > 1 ? " and the other inputs" : "") + (o.recursive ? "" : " (--recursive descends into sub-folders)"));
        return files;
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
        Batch (const RenderOptions& o, const FileRenderer& r, std::vector<BatchFile> f, int workers, std::FILE* outStream, std::FILE* errStream)
            : renderer (r)
            , files (std::move (f))
            , out (outStream)
            , err (errStream)
            , showProgress (!o.quiet && isatty (fileno (errStream)))
            , inFlight ((size_t) workers, 0.0)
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
            clearProgress();
            const size_t total = files.size();
            std::string line = "velmo-render: ";
            if (stopRequested())
                line += "interrupted; ";
            line += std::to_string (rendered) + " of " + std::to_string (total) + " files rendered, " + duration (audioDone) + " of audio in " + duration (wallSeconds);
            line += " (" + std::to_string ((int) std::lround (wallSeconds > 0 ? audioDone / wallSeconds : 0)) + "x real time)";
            if (failed > 0)
                line += "; " + std::to_string (failed) + (failed == 1 ? " file" : " files") + " failed";
            if (rendered + failed < total)
                line += "; " + std::to_string (total - rendered - failed) + " not finished";
            std::fprintf (out, "%s\n", line.c_str());
            std::fflush (out);
            return rendered == total ? exitOk : exitFailed;
        }

    private:
        const FileRenderer& renderer;
        const std::vector<BatchFile> files;
        std::FILE *out, *err;
        const bool showProgress;
        std::atomic<size_t> next{0};

        std::mutex printing; // guards everything below and the output streams
        size_t rendered = 0, failed = 0;
        double audioDone = 0;
        std::vector<double> inFlight; // seconds done of the file each worker renders
        const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point lastDrawn{};

        void renderOne (const BatchFile& f, size_t slot)
        {
            std::string line;
            std::vector<std::string> warnings;
            double seconds = 0;
            bool ok = true;
            try
            {
                std::error_code ec;
                fs::create_directories (f.output.parent_path(), ec);
                const auto progress = [this, slot] (double done, double)
                {
                    const std::scoped_lock lock (printing);
                    inFlight[slot] = done;
                    drawProgress (false);
                };
                const auto result = renderer.renderFile (f.input.string(), f.output.string(), progress);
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
                if (line.find (fs::absolute (f.input).string()) == std::string::npos && line.find (f.input.string()) == std::string::npos)
                    line = f.input.string() + ": " + line;
                line = "velmo-render: error: " + line;
            }
            const std::scoped_lock lock (printing);
            audioDone += seconds;
            inFlight[slot] = 0;
            (ok ? rendered : failed) += 1;
            clearProgress();
            for (const auto& w : warnings)
                std::fprintf (err, "velmo-render: warning: %s\n", w.c_str());
            std::fprintf (ok ? out : err, "%s\n", line.c_str());
            std::fflush (ok ? out : err);
            drawProgress (true);
        }

        void clearProgress()
        {
            if (showProgress)
                std::fputs ("\r\033[K", err);
        }

        /** "files done/total, audio done, real-time factor" on one line, redrawn in place. */
        void drawProgress (bool now)
        {
            const auto t = std::chrono::steady_clock::now();
            if (!showProgress || (!now && t - lastDrawn < std::chrono::milliseconds (200)))
                return;
            lastDrawn = t;
            double audio = audioDone;
            for (double d : inFlight)
                audio += d;
            const double wall = std::chrono::duration<double> (t - started).count();
            std::fprintf (err, "\r\033[K%zu/%zu files, %s of audio done, %dx real time", rendered + failed, files.size(), duration (audio).c_str(), (int) std::lround (wall > 0 ? audio / wall : 0));
            std::fflush (err);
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
        renderer = std::make_unique<FileRenderer> (options);
        // Hosted plug-ins only run on the message thread: one file at a time, on this one.
        const int cores = (int) std::max (1u, std::thread::hardware_concurrency());
        jobs = renderer->needsMessageThread() ? 1 : std::min (options.jobs > 0 ? options.jobs : cores, 256);
        auto files = planOutputs (options);
        std::error_code ec;
        fs::create_directories (options.outDir, ec);
        if (!fs::is_directory (options.outDir))
            fail ("cannot make the output folder " + quotedPath (options.outDir) + (ec ? ": " + ec.message() : std::string()));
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
            workers.emplace_back ([&batch, w]
                                  { batch->work ((size_t) w); });
        for (auto& t : workers)
            t.join();
    }
    return batch->finish (std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count());
}
} // namespace velmo_render
