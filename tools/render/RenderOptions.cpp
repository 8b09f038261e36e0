#include "RenderOptions.h"

#include "ParameterIds.h"

#include <charconv>
#include <cstdio>

namespace velmo_render
{
#ifndef VELMO_VERSION
#define VELMO_VERSION "unknown"
#endif

const char* const versionText = "velmo-render " VELMO_VERSION "\n";

const char* const usageTemplate =
    "Usage: velmo-render [options] INPUT OUTPUT\n"
    "  or:  velmo-render [options] INPUT... --out-dir DIR\n"
    "De-esses INPUT into OUTPUT through the velmo processor, driven block by block as a\n"
    "host drives it. INPUT is any mono or stereo file libsndfile reads: WAV in every\n"
    "encoding, RF64, W64, AIFF/AIFC, FLAC, CAF, Ogg Vorbis, Opus, MP3. OUTPUT's extension\n"
    "names its format: .wav, .aiff, .flac, .caf, .w64, .rf64, .ogg, .opus or .mp3.\n"
    "INPUT - reads standard input; OUTPUT - writes standard output (WAV, or --format).\n"
    "Tags, bext, markers and unknown chunks are carried over where OUTPUT can hold them.\n"
    "With --out-dir, each INPUT (a file, or a folder of audio files) is de-essed into DIR\n"
    "under its own name, with the same settings.\n"
    "\n"
    "Nothing velmo-render writes (OUTPUT, the files in DIR, --report, --plot,\n"
    "--save-preset) may be an INPUT or another of its outputs: such a command line is\n"
    "refused before anything is read or written. A report, plot or preset replaces only\n"
    "an existing file of its own kind. Every file is written under a hidden name and\n"
    "renamed when complete.\n"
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
    "  --report FILE.csv       gain reduction per block (one file only) [none]\n"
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
    "ones also attached (-j2). '--' ends the options.\n"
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
    std::string number (float v)
    {
        char text[32];
        std::snprintf (text, sizeof text, "%g", (double) v);
        return text;
    }

    /** Two lines per parameter (its range and default, then its description), from the
        table the processor builds its parameters from. */
    std::string parameterLines()
    {
        using velmo_params::Kind;
        std::string lines;
        for (const auto* p : velmo_params::all)
        {
            const std::string id = p->id;
            const std::string unit = p->unit == velmo_params::Unit::decibels ? " dB" : "";
            std::string range, fallback;
            if (p->kind == Kind::number)
            {
                range = number (p->minimum) + " to " + number (p->maximum)
                        + (p->unit == velmo_params::Unit::knobHertz ? " (the knob's position, not hertz)" : unit);
                fallback = number (p->defaultValue) + unit;
            }
            else if (p->kind == Kind::toggle)
            {
                range = "on or off";
                fallback = p->defaultValue > 0.5f ? "on" : "off";
            }
            else
            {
                for (int k = 0; k < p->numChoices; ++k)
                    range += std::string (k == 0 ? "" : k + 1 == p->numChoices ? " or " : ", ") + p->choiceNames[k];
                // Choices that are numbers are given as numbers; others by text or index.
                range += unit.empty() ? " (or 0 to " + std::to_string (p->numChoices - 1) + ")" : unit;
                fallback = std::string (p->choiceNames[(int) p->defaultValue]) + unit;
            }
            if (id == "reduction")
                fallback += ":\n" + std::string (14, ' ') + "a render at the defaults barely changes the audio";
            lines += "  " + id + std::string (id.size() < 12 ? 12 - id.size() : 1, ' ') + range + " [" + fallback
                     + "]\n" + std::string (14, ' ') + p->description + "\n";
        }
        return lines;
    }
} // namespace

std::string usageText()
{
    std::string text = usageTemplate;
    const std::string mark = "@PARAMETERS@";
    text.replace (text.find (mark), mark.size(), parameterLines());
    return text;
}

namespace
{
    bool parseInt64 (const std::string& text, int64_t& value)
    {
        if (text.empty())
            return false;
        const char* end = text.data() + text.size();
        const auto [ptr, ec] = std::from_chars (text.data(), end, value);
        return ec == std::errc() && ptr == end;
    }

    // An argument quoted in an error message, its control characters (a newline, say)
    // written as \xNN so the message stays one line.
    std::string quoted (const std::string& text)
    {
        static const char hex[] = "0123456789abcdef";
        std::string q = "'";
        for (const char ch : text)
        {
            const auto u = (unsigned char) ch;
            if (u < 0x20 || u == 0x7f)
            {
                q += "\\x";
                q += hex[u >> 4];
                q += hex[u & 15];
            }
            else
            {
                q += ch;
            }
        }
        return q + "'";
    }
} // namespace

std::optional<ParameterSetting> parseSetting (const std::string& text)
{
    const auto eq = text.find ('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == text.size())
        return std::nullopt;
    return ParameterSetting{text.substr (0, eq), text.substr (eq + 1)};
}

std::optional<ParameterEvent> parseEvent (const std::string& text)
{
    const auto colon = text.find (':');
    if (colon == std::string::npos)
        return std::nullopt;
    int64_t sample = 0;
    if (!parseInt64 (text.substr (0, colon), sample) || sample < 0)
        return std::nullopt;
    auto setting = parseSetting (text.substr (colon + 1));
    if (!setting)
        return std::nullopt;
    return ParameterEvent{sample, *setting};
}

namespace
{
    bool takesValue (const std::string& a)
    {
        for (const char* name : {"--set",
                                 "--event",
                                 "--preset",
                                 "--save-preset",
                                 "--plugin",
                                 "--report",
                                 "--plot",
                                 "--block",
                                 "--precision",
                                 "--bits",
                                 "--quality",
                                 "--out-dir",
                                 "--format",
                                 "-j",
                                 "--jobs"})
            if (a == name)
                return true;
        return false;
    }

    /** Takes option a with its value (null when the command line ends first); returns an
        error message, empty when the value is good. */
    std::string takeValue (const std::string& a, const std::string* value, RenderOptions& o)
    {
        int64_t n = 0;
        const std::string v = value != nullptr ? *value : std::string();
        if (a == "--set")
        {
            const auto s = parseSetting (v);
            if (!s)
                return value == nullptr ? "--set needs ID=VALUE"
                                        : "malformed --set " + quoted (v) + ": expected ID=VALUE";
            o.settings.push_back (*s);
        }
        else if (a == "--event")
        {
            const auto e = parseEvent (v);
            if (!e)
                return value == nullptr ? "--event needs SAMPLE:ID=VALUE"
                                        : "malformed --event " + quoted (v)
                                              + ": expected SAMPLE:ID=VALUE with SAMPLE a whole number >= 0";
            o.events.push_back (*e);
        }
        else if (a == "--block")
        {
            if (!parseInt64 (v, n) || n < 1 || n > 65536)
                return "--block needs a whole number from 1 to 65536";
            o.blockSize = (int) n;
        }
        else if (a == "--precision")
        {
            if (v != "float" && v != "double")
                return "--precision needs 'float' or 'double'";
            o.doublePrecision = v == "double";
        }
        else if (a == "--bits")
        {
            if (!parseInt64 (v, n) || (n != 16 && n != 24 && n != 32))
                return "--bits needs 16, 24 or 32";
            o.bits = (int) n;
            o.bitsGiven = true;
        }
        else if (a == "--quality")
        {
            if (!parseInt64 (v, n) || n < 0 || n > 10)
                return "--quality needs a whole number from 0 (smallest file) to 10 (best)";
            o.quality = (int) n;
        }
        else if (a == "-j" || a == "--jobs")
        {
            if (!parseInt64 (v, n) || n < 1 || n > 256)
                return a + " needs a whole number from 1 to 256";
            o.jobs = (int) n;
        }
        else if (v.empty())
        {
            return a
                   + (a == "--out-dir"  ? " needs a folder name"
                      : a == "--format" ? " needs a format name"
                                        : " needs a file name");
        }
        else
        {
            (a == "--preset"        ? o.preset
             : a == "--save-preset" ? o.savePreset
             : a == "--plugin"      ? o.plugin
             : a == "--report"      ? o.report
             : a == "--plot"        ? o.plot
             : a == "--out-dir"     ? o.outDir
                                    : o.format) = v;
        }
        return {};
    }

    /** The file names: INPUT OUTPUT, or INPUT... with --out-dir. */
    ParseResult takeFiles (RenderOptions o, const std::vector<std::string>& positional)
    {
        auto fail = [] (std::string message) { return ParseResult{std::nullopt, std::move (message)}; };
        for (const auto& p : positional)
            if (p.empty())
                return fail (o.batch() ? "INPUT must be a file or folder name, not empty"
                                       : "INPUT and OUTPUT must be file names, not empty");
        if (o.batch())
        {
            if (positional.empty())
                return fail ("--out-dir needs at least one INPUT file or folder");
            if (!o.report.empty() || !o.plot.empty())
                return fail ("--report and --plot describe one render: leave them out with --out-dir");
            o.inputs = positional;
            return ParseResult{o, {}};
        }
        const bool toStdout = positional.size() == 2 && positional[1] == "-";
        if (o.recursive || (!o.format.empty() && !toStdout) || o.jobs != 0 || o.skipExisting)
            return fail (
                "--recursive, --format, -j and --skip-existing go with --out-dir (--format also with OUTPUT '-')");
        if (positional.size() != 2)
            return fail (positional.size() < 2
                             ? "needs INPUT and OUTPUT files (or INPUT... --out-dir DIR)"
                             : "too many file names: expected INPUT OUTPUT, or INPUT... --out-dir DIR");
        o.input = positional[0];
        o.output = positional[1];
        return ParseResult{o, {}};
    }
} // namespace

ParseResult parseArguments (const std::vector<std::string>& args)
{
    RenderOptions o;
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); ++i)
    {
        // "--block=256" and "-j2": the option and its value in one argument.
        std::string a = args[i];
        std::optional<std::string> attached;
        if (a.rfind ("--", 0) == 0 && a.find ('=') != std::string::npos)
        {
            attached = a.substr (a.find ('=') + 1);
            a.resize (a.find ('='));
        }
        else if (a.rfind ("-j", 0) == 0 && a.size() > 2)
        {
            attached = a.substr (2);
            a = "-j";
        }
        if (takesValue (a))
        {
            const std::string* value = attached ? &*attached : i + 1 < args.size() ? &args[++i] : nullptr;
            if (auto error = takeValue (a, value, o); !error.empty())
                return ParseResult{std::nullopt, error};
        }
        else if (attached && a.size() > 2)
            return ParseResult{std::nullopt, "option " + quoted (a) + " takes no value"};
        else if (a == "-h" || a == "--help")
            o.help = true;
        else if (a == "--version")
            o.version = true;
        else if (a == "--recursive" || a == "-r")
            o.recursive = true;
        else if (a == "--raw")
            o.raw = true;
        else if (a == "--skip-existing")
            o.skipExisting = true;
        else if (a == "--quiet" || a == "-q")
            o.quiet = true;
        else if (a == "--")
        {
            positional.insert (positional.end(), args.begin() + (long) i + 1, args.end());
            break;
        }
        else if (a.size() > 1 && a[0] == '-')
            return ParseResult{std::nullopt, "unknown option " + quoted (a)};
        else
            positional.push_back (a);
    }
    if (o.help || o.version)
        return ParseResult{o, {}};
    return takeFiles (o, positional);
}
} // namespace velmo_render
