#pragma once

#include "Progress.h"
#include "RenderOptions.h"
#include "Stop.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmo_render
{
/** Exit codes of velmo-render. */
enum ExitCode
{
    exitOk = 0,
    exitFailed = 1, // bad input, unreadable or unwritable files, a plug-in that will not load
    exitUsage = 2 // malformed command line
};

/** Runs what the command line asks: one INPUT into OUTPUT, or many into --out-dir. Every
    output goes through a temporary file, renamed at the end; report, plot and preset too.
    Errors go to err, one line each; summaries to out. */
int render (const RenderOptions& options, std::FILE* out, std::FILE* err);

class FileClaims;
struct RenderSettings;

/** Claims --preset as read and --report, --plot and --save-preset as written, and refuses
    any of those written over a file already claimed or over an existing file that is not
    of its own kind (a preset only over a preset, ...). */
void claimExtraFiles (const RenderOptions& options, FileClaims& claims);

/** Called now and then while a file renders: seconds of its audio done so far, of how many. */
using ProgressFunction = std::function<void (double done, double total)>;

/** Renders files with one set of options: the settings, preset and events are resolved
    against the processor once, then each file gets a processor of its own, so files can
    render on several threads at once and each comes out as a render of it alone would. */
class FileRenderer
{
public:
    explicit FileRenderer (const RenderOptions& options); // fails on bad settings
    ~FileRenderer();

    struct Rendered
    {
        std::string line; // the summary
        double seconds; // of audio
        std::vector<std::string> warnings; // about the input's header, or what the output could not hold
    };

    /** De-esses input into output, or fails with a Failure. */
    Rendered renderFile (const std::string& input, const std::string& output, const ProgressFunction& progress) const;

    /** Writes --save-preset, if given: the state block the files render with. */
    void savePresetIfAsked() const;

    /** Renders through a hosted plug-in, which only the message thread may drive. */
    bool needsMessageThread() const;

private:
    const RenderOptions& options;
    std::unique_ptr<RenderSettings> settings;
};

/** Many files into --out-dir (Batch.cpp). */
int renderBatch (const RenderOptions& options, std::FILE* out, std::FILE* err);
} // namespace velmo_render
