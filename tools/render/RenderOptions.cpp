#include "RenderOptions.h"

#include "ParameterIds.h"
#include "QuotedText.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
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
    std::string numberText (float v)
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
                range = numberText (p->minimum) + " to " + numberText (p->maximum)
                        + (p->unit == velmo_params::Unit::knobHertz ? " (the knob's position, not hertz)" : unit);
                fallback = numberText (p->defaultValue) + unit;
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

    /** A finite number written with an optional leading '+': "+3", "3", "-0", "3.0". */
    std::optional<double> signedNumber (const std::string& text)
    {
        const size_t from = text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+' ? 1 : 0;
        double value = 0;
        const char* end = text.data() + text.size();
        const auto [ptr, ec] = std::from_chars (text.data() + from, end, value);
        if (text.size() == from || ec != std::errc() || ptr != end || !std::isfinite (value))
            return std::nullopt;
        return value;
    }

    std::string lowerCase (std::string text)
    {
        for (auto& c : text)
            c = (char) std::tolower ((unsigned char) c);
        return text;
    }

    const velmo_params::Definition* definitionOf (const std::string& id)
    {
        for (const auto* p : velmo_params::all)
            if (id == p->id)
                return p;
        return nullptr;
    }

    std::string choiceList (const velmo_params::Definition& p)
    {
        std::string list;
        for (int k = 0; k < p.numChoices; ++k)
            list += std::string (k == 0 ? "" : ", ") + p.choiceNames[k];
        return list;
    }

    /** Choices that are all numbers (SPEED's +6 ... -6 dB) take a number as the value it
        names, never as an index: "3" is "+3", not the fourth choice. */
    bool numericChoices (const velmo_params::Definition& p)
    {
        for (int k = 0; k < p.numChoices; ++k)
            if (!signedNumber (p.choiceNames[k]))
                return false;
        return p.numChoices > 0;
    }

    /** The plain value (a choice's index, a toggle's 0 or 1) text gives parameter p, or why
        it gives none. */
    std::string parameterValue (const velmo_params::Definition& p, const std::string& text, float& plain)
    {
        using velmo_params::Kind;
        const std::string id = p.id;
        const auto number = signedNumber (text);
        if (p.kind == Kind::number)
        {
            if (!number)
                return quotedText (text) + " is not a number (parameter " + id + ")";
            if (*number < p.minimum || *number > p.maximum)
                return "value " + quotedText (text) + " is out of range for " + id + " (" + numberText (p.minimum)
                       + " to " + numberText (p.maximum) + ")";
            plain = (float) *number;
            return {};
        }
        if (p.kind == Kind::toggle)
        {
            const auto v = lowerCase (text);
            if (v == "1" || v == "on" || v == "true" || v == "yes" || v == "0" || v == "off" || v == "false"
                || v == "no")
            {
                plain = v == "1" || v == "on" || v == "true" || v == "yes" ? 1.0f : 0.0f;
                return {};
            }
            return quotedText (text) + " is not a value of " + id + " (on or off)";
        }
        if (numericChoices (p))
        {
            for (int k = 0; k < p.numChoices && number; ++k)
                if (*signedNumber (p.choiceNames[k]) == *number)
                {
                    plain = (float) k;
                    return {};
                }
            return quotedText (text) + " is not a value of " + id + " (" + choiceList (p) + ")";
        }
        for (int k = 0; k < p.numChoices; ++k)
            if (lowerCase (text) == lowerCase (p.choiceNames[k])
                || (number && *number == k && text.find_first_not_of ("0123456789") == std::string::npos))
            {
                plain = (float) k;
                return {};
            }
        return quotedText (text) + " is not a choice of " + id + " (" + choiceList (p) + ", or an index 0 to "
               + std::to_string (p.numChoices - 1) + ")";
    }
} // namespace

std::string resolveParameter (ParameterSetting& s)
{
    const auto* p = definitionOf (s.id);
    if (p == nullptr)
    {
        std::string known;
        for (const auto* q : velmo_params::all)
            known += std::string (known.empty() ? "" : ", ") + q->id;
        return "unknown parameter " + quotedText (s.id) + " (known: " + known + ")";
    }
    for (int k = 0; k < velmo_params::count; ++k)
        if (velmo_params::all[k] == p)
            s.index = k;
    return parameterValue (*p, s.value, s.plain);
}

std::string storedValueProblem (const std::string& id, const std::string& text)
{
    const auto* p = definitionOf (id);
    if (p == nullptr)
        return {}; // not a parameter of this version: the processor ignores it
    const auto v = signedNumber (text);
    if (!v)
        return id + " has the value " + quotedText (text) + ", which is not a number";
    const bool whole = p->kind != velmo_params::Kind::number;
    if (*v < p->minimum || *v > p->maximum || (whole && *v != std::floor (*v)))
        return id + " has the value " + quotedText (text) + ", out of its range (" + numberText (p->minimum) + " to "
               + numberText (p->maximum) + (whole ? ", whole numbers" : "") + ")";
    return {};
}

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
    using Take = std::string (*) (RenderOptions&, const std::string&);

    /** One row an option: its names, what its value is (null for a switch) and what taking
        it does, returning an error message (empty when the value is good). */
    struct Option
    {
        const char* longName;
        char shortName; // 0: none
        const char* needs; // "a file name", ...; null for an option that takes no value
        Take take;
    };

    std::string wholeNumber (const std::string& v, int64_t lo, int64_t hi, int& into, const char* option)
    {
        int64_t n = 0;
        if (!parseInt64 (v, n) || n < lo || n > hi)
            return std::string (option) + " needs a whole number from " + std::to_string (lo) + " to "
                   + std::to_string (hi);
        into = (int) n;
        return {};
    }

    std::string name (std::string& into, const std::string& v, const char* option, const char* what)
    {
        if (v.empty())
            return std::string (option) + " needs " + what;
        into = v;
        return {};
    }

    // clang-format off
    const Option options[] = {
        {"set", 0, "ID=VALUE", [] (RenderOptions& o, const std::string& v) -> std::string {
             auto s = parseSetting (v);
             if (!s)
                 return "malformed --set " + quotedText (v) + ": expected ID=VALUE";
             if (auto error = resolveParameter (*s); !error.empty())
                 return error;
             o.settings.push_back (*s);
             return {}; }},
        {"event", 0, "SAMPLE:ID=VALUE", [] (RenderOptions& o, const std::string& v) -> std::string {
             auto e = parseEvent (v);
             if (!e)
                 return "malformed --event " + quotedText (v) + ": expected SAMPLE:ID=VALUE with SAMPLE a whole number >= 0";
             if (auto error = resolveParameter (e->setting); !error.empty())
                 return error;
             o.events.push_back (*e);
             return {}; }},
        {"preset", 0, "a file name", [] (RenderOptions& o, const std::string& v) { return name (o.preset, v, "--preset", "a file name"); }},
        {"save-preset", 0, "a file name", [] (RenderOptions& o, const std::string& v) { return name (o.savePreset, v, "--save-preset", "a file name"); }},
        {"plugin", 0, "a file name", [] (RenderOptions& o, const std::string& v) { return name (o.plugin, v, "--plugin", "a file name"); }},
        {"report", 0, "a file name", [] (RenderOptions& o, const std::string& v) { return name (o.report, v, "--report", "a file name"); }},
        {"plot", 0, "a file name", [] (RenderOptions& o, const std::string& v) { return name (o.plot, v, "--plot", "a file name"); }},
        {"out-dir", 0, "a folder name", [] (RenderOptions& o, const std::string& v) { return name (o.outDir, v, "--out-dir", "a folder name"); }},
        {"format", 0, "a format name", [] (RenderOptions& o, const std::string& v) { return name (o.format, v, "--format", "a format name"); }},
        {"block", 0, "N", [] (RenderOptions& o, const std::string& v) { return wholeNumber (v, 1, 65536, o.blockSize, "--block"); }},
        {"jobs", 'j', "N", [] (RenderOptions& o, const std::string& v) { return wholeNumber (v, 1, 256, o.jobs, "--jobs"); }},
        {"quality", 0, "N", [] (RenderOptions& o, const std::string& v) -> std::string {
             if (!wholeNumber (v, 0, 10, o.quality, "--quality").empty())
                 return "--quality needs a whole number from 0 (smallest file) to 10 (best)";
             return {}; }},
        {"precision", 0, "float or double", [] (RenderOptions& o, const std::string& v) -> std::string {
             if (v != "float" && v != "double")
                 return "--precision needs 'float' or 'double'";
             o.doublePrecision = v == "double";
             return {}; }},
        {"bits", 0, "16, 24 or 32", [] (RenderOptions& o, const std::string& v) -> std::string {
             int n = 0;
             if (!wholeNumber (v, 16, 32, n, "--bits").empty() || (n != 16 && n != 24 && n != 32))
                 return "--bits needs 16, 24 or 32";
             o.bits = n;
             o.bitsGiven = true;
             return {}; }},
        {"recursive", 'r', nullptr, [] (RenderOptions& o, const std::string&) { o.recursive = true; return std::string(); }},
        {"raw", 0, nullptr, [] (RenderOptions& o, const std::string&) { o.raw = true; return std::string(); }},
        {"skip-existing", 0, nullptr, [] (RenderOptions& o, const std::string&) { o.skipExisting = true; return std::string(); }},
        {"quiet", 'q', nullptr, [] (RenderOptions& o, const std::string&) { o.quiet = true; return std::string(); }},
        {"help", 'h', nullptr, [] (RenderOptions& o, const std::string&) { o.help = true; return std::string(); }},
        {"version", 0, nullptr, [] (RenderOptions& o, const std::string&) { o.version = true; return std::string(); }},
    };
    // clang-format on

    const Option* optionNamed (const std::string& longName)
    {
        for (const auto& option : options)
            if (longName == option.longName)
                return &option;
        return nullptr;
    }

    const Option* optionLetter (char letter)
    {
        for (const auto& option : options)
            if (letter != 0 && option.shortName == letter)
                return &option;
        return nullptr;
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
            if (std::find (positional.begin(), positional.end(), "-") != positional.end())
                return fail ("standard input ('-') has no name to be written under in --out-dir: render it "
                             "alone, velmo-render - OUTPUT");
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
        if (o.report == "-" && o.output == "-")
            return fail ("--report '-' and OUTPUT '-' cannot both be standard output");
        return ParseResult{o, {}};
    }

    /** Takes option with its value: the attached one, else the next argument (at index i,
        which then moves past it). */
    std::string takeOption (const Option& option,
                            const std::string& shown,
                            const std::optional<std::string>& attached,
                            const std::vector<std::string>& args,
                            size_t& i,
                            RenderOptions& o)
    {
        if (option.needs == nullptr)
            return attached ? "option " + quotedText (shown) + " takes no value" : option.take (o, {});
        if (!attached && i + 1 >= args.size())
            return shown + " needs " + option.needs;
        return option.take (o, attached ? *attached : args[++i]);
    }
} // namespace

ParseResult parseArguments (const std::vector<std::string>& args)
{
    RenderOptions o;
    std::vector<std::string> positional;
    auto refuse = [] (std::string message) { return ParseResult{std::nullopt, std::move (message)}; };
    for (size_t i = 0; i < args.size(); ++i)
    {
        const std::string& a = args[i];
        if (a == "--")
        {
            positional.insert (positional.end(), args.begin() + (long) i + 1, args.end());
            break;
        }
        if (a.rfind ("--", 0) == 0)
        {
            // "--block=256": the option and its value in one argument.
            const auto eq = a.find ('=');
            const std::string longName = a.substr (2, eq == std::string::npos ? std::string::npos : eq - 2);
            const auto* option = optionNamed (longName);
            if (option == nullptr)
                return refuse ("unknown option " + quotedText (a.substr (0, eq)));
            const auto attached = eq == std::string::npos ? std::nullopt : std::optional (a.substr (eq + 1));
            if (auto error = takeOption (*option, "--" + longName, attached, args, i, o); !error.empty())
                return refuse (error);
            continue;
        }
        if (a.size() < 2 || a[0] != '-')
        {
            positional.push_back (a);
            continue;
        }
        // "-rq", "-j2", "-rj 2": switches together, the last letter may take a value.
        for (size_t k = 1; k < a.size(); ++k)
        {
            const auto* option = optionLetter (a[k]);
            if (option == nullptr)
                return refuse ("unknown option " + quotedText (std::string ("-") + a[k])
                               + (a.size() > 2 ? " in " + quotedText (a) : std::string()));
            const bool rest = option->needs != nullptr && k + 1 < a.size();
            const auto attached = rest ? std::optional (a.substr (k + 1)) : std::nullopt;
            if (auto error = takeOption (*option, std::string ("-") + a[k], attached, args, i, o); !error.empty())
                return refuse (error);
            if (option->needs != nullptr)
                break;
        }
    }
    if (o.help || o.version)
        return ParseResult{o, {}};
    return takeFiles (o, positional);
}
} // namespace velmo_render
