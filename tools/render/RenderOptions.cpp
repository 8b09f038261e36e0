#include "RenderOptions.h"

#include <charconv>

namespace velmo_render
{
#ifndef VELMO_VERSION
#define VELMO_VERSION "unknown"
#endif

const char* const versionText = "velmo-render " VELMO_VERSION "\n";

const char* const usageText =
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
    "Options:\n"
    "  --set ID=VALUE          set a parameter: reduction, freq, wet, split, listenMode,\n"
    "                          listenType, response, speed, hq, bypass; plain values in their\n"
    "                          own units, choices by index or text (\"V\", \"+3\", \"filter\")\n"
    "  --preset FILE           load a saved state block before the --set values\n"
    "  --save-preset FILE      write the state block used for the render\n"
    "  --event SAMPLE:ID=VALUE change a parameter at the block containing SAMPLE\n"
    "  --block N               host block size (default 512)\n"
    "  --precision float|double  which processBlock drives the processor (default float)\n"
    "  --plugin PATH           render through a built .vst3 or .lv2 instead\n"
    "  --raw                   plain processBlock output, not latency-aligned\n"
    "  --bits 16|24|32         output sample format (32 = float); by default the input's\n"
    "                          own where the output holds it (FLAC: 16|24; Ogg, Opus and\n"
    "                          MP3 have none)\n"
    "  --quality 0-10          Ogg, Opus and MP3 quality, 10 the best (default 8)\n"
    "  --report FILE.csv       gain reduction per block (one file only)\n"
    "  --plot FILE.png         waveform before and after, with the gain reduction (one file\n"
    "                          only)\n"
    "  --out-dir DIR           render every INPUT into DIR (created if missing)\n"
    "  --recursive             with --out-dir: descend into sub-folders of a folder INPUT,\n"
    "                          mirroring them under DIR\n"
    "  --format FORMAT         with --out-dir or OUTPUT -: the output format, wav, flac or\n"
    "                          aiff (also caf, w64, rf64, ogg, opus, mp3); default: each\n"
    "                          input's own format, or WAV when it cannot be written\n"
    "  -j, --jobs N            with --out-dir: files rendered at once (default: one per core)\n"
    "  --quiet                 no progress display\n"
    "  -h, --help              display this help and exit\n"
    "  --version               output version information and exit\n"
    "\n"
    "Exit status: 0 on success, 1 when a file failed (bad input, unreadable or unwritable\n"
    "files, a plug-in that will not load), 2 for a malformed command line.\n";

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
        for (const char* name : {"--set", "--event", "--preset", "--save-preset", "--plugin", "--report", "--plot", "--block", "--precision", "--bits", "--quality", "--out-dir", "--format", "-j", "--jobs"})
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
                return value == nullptr ? "--set needs ID=VALUE" : "malformed --set " + quoted (v) + ": expected ID=VALUE";
            o.settings.push_back (*s);
        }
        else if (a == "--event")
        {
            const auto e = parseEvent (v);
            if (!e)
                return value == nullptr ? "--event needs SAMPLE:ID=VALUE" : "malformed --event " + quoted (v) + ": expected SAMPLE:ID=VALUE with SAMPLE a whole number >= 0";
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
            return a + (a == "--out-dir" ? " needs a folder name" : a == "--format" ? " needs a format name"
                                                                                    : " needs a file name");
        }
        else
        {
            (a == "--preset" ? o.preset : a == "--save-preset" ? o.savePreset
                                      : a == "--plugin"        ? o.plugin
                                      : a == "--report"        ? o.report
                                      : a == "--plot"          ? o.plot
                                      : a == "--out-dir"       ? o.outDir
                                                               : o.format) = v;
        }
        return {};
    }

    /** The file names: INPUT OUTPUT, or INPUT... with --out-dir. */
    ParseResult takeFiles (RenderOptions o, const std::vector<std::string>& positional)
    {
        auto fail = [] (std::string message)
        { return ParseResult{std::nullopt, std::move (message)}; };
        for (const auto& p : positional)
            if (p.empty())
                return fail (o.batch() ? "INPUT must be a file or folder name, not empty" : "INPUT and OUTPUT must be file names, not empty");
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
        if (o.recursive || (!o.format.empty() && !toStdout) || o.jobs != 0)
            return fail ("--recursive, --format and -j go with --out-dir (--format also with OUTPUT '-')");
        if (positional.size() != 2)
            return fail (positional.size() < 2 ? "needs INPUT and OUTPUT files (or INPUT... --out-dir DIR)" : "too many file names: expected INPUT OUTPUT, or INPUT... --out-dir DIR");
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
        const std::string& a = args[i];
        if (takesValue (a))
        {
            const std::string* value = i + 1 < args.size() ? &args[++i] : nullptr;
            if (auto error = takeValue (a, value, o); !error.empty())
                return ParseResult{std::nullopt, error};
        }
        else if (a == "-h" || a == "--help")
            o.help = true;
        else if (a == "--version")
            o.version = true;
        else if (a == "--recursive" || a == "-r")
            o.recursive = true;
        else if (a == "--raw")
            o.raw = true;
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
