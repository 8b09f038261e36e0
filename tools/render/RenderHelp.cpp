// velmo-render --help and --version: the text, with the parameters' lines made from the
// parameter table.
#include "RenderOptions.h"

#include "ParameterIds.h"

namespace velmo_render
{
#ifndef VELMO_VERSION
// When the build does not define VELMO_VERSION, the version line reads "velmo-render unknown".
#define VELMO_VERSION "unknown"
#endif

// Joined with the version at compile time by string-literal concatenation, so versionText needs no
// code to build.
const char* const versionText = "velmo-render " VELMO_VERSION "\n";

// The @PARAMETERS@ mark must appear exactly where the parameter table goes, because usageText
// replaces it by position. The exit statuses listed here follow ExitCode in Render.h, plus 128+N
// for signals.
const char* const usageTemplate =
    "Usage: velmo-render [options] INPUT OUTPUT\n"
    "  or:  velmo-render [options] INPUT... --out-dir DIR\n"
    "De-esses INPUT into OUTPUT through the velmo processor, driven block by block as a\n"
    "host drives it. INPUT is any mono or stereo file libsndfile reads (WAV in every\n"
    "encoding, RF64, W64, AIFF/AIFC, FLAC, CAF, Ogg Vorbis, Opus, MP3, SPHERE, VOC, AU...)\n"
    "or FFmpeg's libraries read: AAC and ALAC in M4A/MP4, WMA, AC-3, the audio of MP4,\n"
    "MOV, MKV, WebM and 3GP video, chained Ogg Vorbis and Opus. OUTPUT's extension names\n"
    "its format: .wav, .aiff, .flac, .caf, .w64, .rf64, .ogg, .opus or .mp3.\n"
    "INPUT - reads standard input; OUTPUT - writes standard output (WAV, or --format).\n"
    "Tags, bext, markers and unknown chunks are carried over where OUTPUT can hold them.\n"
    "With --out-dir, each INPUT (a file, or a folder of audio files) is de-essed into DIR\n"
    "under its own name, with the same settings.\n"
    "\n"
    "Nothing velmo-render writes (OUTPUT, the files in DIR, --report, --plot,\n"
    "--save-preset) may be an INPUT or another of its outputs: such a command line is\n"
    "refused before anything is read or written (in a folder whose names ignore case,\n"
    "names in another case are the same file). A report, plot or preset replaces only a\n"
    "file velmo-render wrote of its own kind. Every file is written under a hidden name\n"
    "and renamed when complete; a stream (-, /dev/stdout, a FIFO) is written into.\n"
    "\n"
    "Options:\n"
    "  --set ID=VALUE          set a parameter (see the parameters below)\n"
    "  --preset FILE           load a saved state block before the --set values (a file\n"
    "                          that is not one, or over 1 MiB, is an error) [none: the\n"
    "                          defaults below]\n"
    "  --save-preset FILE      write the state block used for the render [none]\n"
    "  --event SAMPLE:ID=VALUE\n"
    "                          change a parameter at the block containing SAMPLE (0 or\n"
    "                          more; may be given many times)\n"
    "  --block N               host block size, 1 to 65536 [512]\n"
    "  --precision float|double  which processBlock drives the processor [float]\n"
    "  --plugin PATH           render through a built .vst3 or .lv2 instead [the processor\n"
    "                          built into velmo-render]\n"
    "  --raw                   plain processBlock output, not latency-aligned [aligned]\n"
    "  --bits 16|24|32         output sample format, 32 = float [the input's own where the\n"
    "                          output holds it, else 32; FLAC: 16 or 24; Ogg, Opus and MP3\n"
    "                          have none]\n"
    "  --quality 0-10          Ogg, Opus and MP3 quality, 10 the best [8]; Opus: 6 to 128\n"
    "                          kb/s a channel, 64 at 8\n"
    "  --report FILE.csv       gain reduction per block (one file only; - for standard\n"
    "                          output) [none]\n"
    "  --plot FILE.png         waveform before and after, with the gain reduction (one file\n"
    "                          only) [none]\n"
    "  --out-dir DIR           render every INPUT into DIR (created if missing) [none: one\n"
    "                          INPUT into OUTPUT]\n"
    "  --recursive, -r         with --out-dir: descend into sub-folders of a folder INPUT,\n"
    "                          linked ones too, mirroring them under DIR [off]\n"
    "  --format FORMAT         with --out-dir or OUTPUT -: the output format, wav, flac or\n"
    "                          aiff (also caf, w64, rf64, ogg, opus, mp3) [each input's own\n"
    "                          format, or WAV when it cannot be written; WAV for -]\n"
    "  -j, --jobs N            with --out-dir: files rendered at once, 1 to 256 [one per\n"
    "                          core]\n"
    "  --skip-existing         with --out-dir: leave an output a run already finished (of\n"
    "                          the input's length; partial files never count) [off]\n"
    "  -q, --quiet             no progress display [shown on a terminal]\n"
    "  -h, --help              display this help and exit\n"
    "  --version               output version information and exit\n"
    "Options take their value as the next argument or after '=' (--block=256); short\n"
    "ones also attached (-j2), and short switches go together (-rq). '--' ends the\n"
    "options.\n"
    "\n"
    "Parameters of --set and --event, with each one's range [and default]:\n"
    "@PARAMETERS@"
    "\n"
    "Exit status:\n"
    "  0      every file rendered (or, with --skip-existing, was already there)\n"
    "  1      a file failed: bad input, unreadable or unwritable files, a refused\n"
    "         output, a bad preset, a plug-in that will not load\n"
    "  2      malformed command line\n"
    "  128+N  stopped by signal N (130 Ctrl-C, 129 hang-up, 141 closed pipe, 143\n"
    "         kill); no partial file is left, and a later run into the same folder\n"
    "         removes any that a killed run left\n"
    "\n"
    "Examples:\n"
    "  $ velmo-render --set reduction=8 take.wav take-deessed.wav\n"
    "  $ velmo-render --set reduction=6 --set speed=-3 --save-preset v.velmo in.flac out.flac\n"
    "  $ velmo-render --preset v.velmo --recursive -j2 takes/ --out-dir deessed/\n"
    "  $ velmo-render --set reduction=10 --report gr.csv --plot gr.png in.wav out.wav\n";

namespace
{
    /** Two lines per parameter (its range and default, then its description), from the
        table the processor builds its parameters from. */
    std::string parameterLines()
    {
        using velmo_params::Kind;
        // The lines are built in the order of the parameter table, so --help lists the parameters
        // as the processor defines them.
        std::string lines;
        for (const auto* p : velmo_params::all)
        {
            const std::string id = p->id;
            // Only decibel parameters get a unit suffix; knobHertz numbers get their own note in
            // the range instead, because their value is a knob position.
            const std::string unit = p->unit == velmo_params::Unit::decibels ? " dB" : "";
            std::string range, fallback;
            if (p->kind == Kind::number)
            {
                // For example, a decibel parameter from -12 to 12 reads "-12 to 12 dB", with each
                // end written by numberText ("20", "0.5", "-3").
                range = numberText (p->minimum) + " to " + numberText (p->maximum)
                        + (p->unit == velmo_params::Unit::knobHertz ? " (the knob's position, not hertz)" : unit);
                fallback = numberText (p->defaultValue) + unit;
            }
            else if (p->kind == Kind::toggle)
            {
                range = "on or off";
                // Toggle defaults are stored as floats, and anything above 0.5 counts as on.
                fallback = p->defaultValue > 0.5f ? "on" : "off";
            }
            else
            {
                // Joins the choice names with ", " between them and " or " before the last. Three
                // choices A, B, C give "A, B or C"; a single choice gives just its name.
                for (int k = 0; k < p->numChoices; ++k)
                    range += std::string (k == 0 ? "" : k + 1 == p->numChoices ? " or " : ", ") + p->choiceNames[k];
                // Choices that are numbers are given as numbers; others by text or index.
                range += unit.empty() ? " (or 0 to " + std::to_string (p->numChoices - 1) + ")" : unit;
                // The float default is truncated to an int and used as an index into choiceNames,
                // so it is expected to hold a whole index below numChoices.
                fallback = std::string (p->choiceNames[(int) p->defaultValue]) + unit;
            }
            // Only the reduction parameter gets this extra note, continued on its own line at the
            // same 14-column indent as the descriptions.
            if (id == "reduction")
                fallback += ":\n" + std::string (14, ' ') + "a render at the defaults barely changes the audio";
            // The ID is padded to 12 columns so that, after the two leading spaces, ranges start
            // at column 14, lining up with the description below. "speed" (5 characters) gets 7
            // spaces; an ID of 12 or more characters gets a single space.
            lines += "  " + id + std::string (id.size() < 12 ? 12 - id.size() : 1, ' ') + range + " [" + fallback
                     + "]\n" + std::string (14, ' ') + p->description + "\n";
        }
        return lines;
    }
} // namespace

// Fills the template's mark with the generated parameter lines. find must locate the mark, because
// replace at npos would throw std::out_of_range.
std::string usageText()
{
    std::string text = usageTemplate;
    const std::string mark = "@PARAMETERS@";
    text.replace (text.find (mark), mark.size(), parameterLines());
    return text;
}
} // namespace velmo_render
