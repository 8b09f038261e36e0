/*
 * Parses velmo-render's arguments into a RenderOptions from a table with one row per option: its
 * long name, optional letter, the kind of value it needs and a function that takes that value and
 * returns an error message. parseArguments walks the arguments, splits "--name=value", expands
 * bundled short switches and collects everything else as file names; takeOption takes the value
 * either attached or from the next argument, moving the shared index past it. After the loop,
 * --help or --version returns at once, and otherwise takeFiles checks the file names against the
 * one-file or --out-dir form. The first error found is returned as one line, with no options.
 */
#include "RenderOptions.h"

#include "QuotedText.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace velmo_render
{
namespace
{
    using Take = std::string (*) (RenderOptions&, const std::string&);

    /** One row an option: its names, what its value is (null for a switch) and what taking
        it does, returning an error message (empty when the value is good). */
    struct Option
    {
        // Matched whole after "--", so abbreviations such as "--blo" are unknown options.
        const char* longName;
        // A row with 0 here is reachable only by its long name.
        char shortName; // 0: none
        // Also completes the "needs ..." message when the value is missing, for example "--block
        // needs N".
        const char* needs; // "a file name", ...; null for an option that takes no value
        Take take;
    };

    // On failure, into is left unchanged. The int cast cannot overflow because every hi passed
    // here is at most 65536. For example, "--block 0" gives "--block needs a whole number from 1
    // to 65536".
    std::string wholeNumber (const std::string& v, int64_t lo, int64_t hi, int& into, const char* option)
    {
        int64_t n = 0;
        if (!parseInt64 (v, n) || n < lo || n > hi)
            return std::string (option) + " needs a whole number from " + std::to_string (lo) + " to "
                   + std::to_string (hi);
        into = (int) n;
        return {};
    }

    // Only an empty value is refused. No file is looked at here, so "-" and names of missing files
    // pass through to the later checks.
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
             // A setting is resolved against the parameter table while parsing, so an unknown ID
             // or bad value is a usage error, and the stored setting already carries its index and
             // plain value. Repeated --set options are all kept, in order.
             auto s = parseSetting (v);
             if (!s)
                 return "malformed --set " + quotedText (v) + ": expected ID=VALUE";
             if (auto error = resolveParameter (*s); !error.empty())
                 return error;
             o.settings.push_back (*s);
             return {}; }},
        {"event", 0, "SAMPLE:ID=VALUE", [] (RenderOptions& o, const std::string& v) -> std::string {
             // Events are resolved the same way and kept in the order given.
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
             // Replaces wholeNumber's generic message with one that says which end of the scale is
             // which.
             if (!wholeNumber (v, 0, 10, o.quality, "--quality").empty())
                 return "--quality needs a whole number from 0 (smallest file) to 10 (best)";
             return {}; }},
        {"precision", 0, "float or double", [] (RenderOptions& o, const std::string& v) -> std::string {
             // The words are compared exactly, so "Double" is refused.
             if (v != "float" && v != "double")
                 return "--precision needs 'float' or 'double'";
             o.doublePrecision = v == "double";
             return {}; }},
        {"bits", 0, "16, 24 or 32", [] (RenderOptions& o, const std::string& v) -> std::string {
             int n = 0;
             // The range check lets 17 to 31 through, so the exact set is tested as well; for
             // example, 20 passes the range but is refused.
             if (!wholeNumber (v, 16, 32, n, "--bits").empty() || (n != 16 && n != 24 && n != 32))
                 return "--bits needs 16, 24 or 32";
             o.bits = n;
             // Records that --bits was given, because the default of 32 cannot be told apart from
             // an explicit "--bits 32" otherwise.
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
        // The letter != 0 test keeps a NUL character in an argument from matching the rows with no
        // short name.
        for (const auto& option : options)
            if (letter != 0 && option.shortName == letter)
                return &option;
        return nullptr;
    }

    /** The file names: INPUT OUTPUT, or INPUT... with --out-dir. */
    ParseResult takeFiles (RenderOptions o, const std::vector<std::string>& positional)
    {
        auto fail = [] (std::string message) { return ParseResult{std::nullopt, std::move (message)}; };
        // Empty names are refused before any form-specific check, with the message chosen by the
        // form.
        for (const auto& p : positional)
            if (p.empty())
                return fail (o.batch() ? "INPUT must be a file or folder name, not empty"
                                       : "INPUT and OUTPUT must be file names, not empty");
        if (o.batch())
        {
            if (positional.empty())
                return fail ("--out-dir needs at least one INPUT file or folder");
            // A report or plot describes a single render, so neither is allowed with several
            // outputs.
            if (!o.report.empty() || !o.plot.empty())
                return fail ("--report and --plot describe one render: leave them out with --out-dir");
            // Standard input has no file name to derive an output name in DIR from.
            if (std::find (positional.begin(), positional.end(), "-") != positional.end())
                return fail ("standard input ('-') has no name to be written under in --out-dir: render it "
                             "alone, velmo-render - OUTPUT");
            o.inputs = positional;
            return ParseResult{o, {}};
        }
        // --format is allowed without --out-dir only when there are exactly two names and the
        // second is "-".
        const bool toStdout = positional.size() == 2 && positional[1] == "-";
        // jobs stays 0 unless -j was given, because its accepted range starts at 1. So any nonzero
        // value means -j appeared without --out-dir.
        if (o.recursive || (!o.format.empty() && !toStdout) || o.jobs != 0 || o.skipExisting)
            return fail (
                "--recursive, --format, -j and --skip-existing go with --out-dir (--format also with OUTPUT '-')");
        if (positional.size() != 2)
            return fail (positional.size() < 2
                             ? "needs INPUT and OUTPUT files (or INPUT... --out-dir DIR)"
                             : "too many file names: expected INPUT OUTPUT, or INPUT... --out-dir DIR");
        o.input = positional[0];
        o.output = positional[1];
        // Both would write to standard output, so this combination is refused.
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
        // A switch given "=value", such as "--quiet=1", is an error. Bundled short switches never
        // arrive with an attached value, because the caller attaches the rest of the argument only
        // for options that take one.
        if (option.needs == nullptr)
            return attached ? "option " + quotedText (shown) + " takes no value" : option.take (o, {});
        // When a valued option is the last argument, its value is missing.
        if (!attached && i + 1 >= args.size())
            return shown + " needs " + option.needs;
        // ++i consumes the next argument whatever it looks like, so "--preset --quiet" takes
        // "--quiet" as the preset's file name.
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
        // Everything after "--" is a file name, even if it starts with '-'.
        if (a == "--")
        {
            positional.insert (positional.end(), args.begin() + (long) i + 1, args.end());
            break;
        }
        // A prefix test: the argument starts with "--".
        if (a.rfind ("--", 0) == 0)
        {
            // "--block=256": the option and its value in one argument.
            const auto eq = a.find ('=');
            // For "--block=256", eq is 7, the length 7 - 2 gives "block", and the attached value
            // is "256". "--=x" yields an empty name, which is reported as an unknown option.
            const std::string longName = a.substr (2, eq == std::string::npos ? std::string::npos : eq - 2);
            const auto* option = optionNamed (longName);
            if (option == nullptr)
                return refuse ("unknown option " + quotedText (a.substr (0, eq)));
            const auto attached = eq == std::string::npos ? std::nullopt : std::optional (a.substr (eq + 1));
            if (auto error = takeOption (*option, "--" + longName, attached, args, i, o); !error.empty())
                return refuse (error);
            continue;
        }
        // A lone "-" (size 1) and any argument not starting with '-' are file names, so "-"
        // reaches takeFiles as standard input or output.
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
            // Only an option that takes a value may take the rest of the argument. In "-rj2", r is
            // a switch and j takes "2"; in "-rj 2", j is last and takes the next argument; "-jr"
            // gives j the value "r", which wholeNumber refuses.
            const bool rest = option->needs != nullptr && k + 1 < a.size();
            const auto attached = rest ? std::optional (a.substr (k + 1)) : std::nullopt;
            if (auto error = takeOption (*option, std::string ("-") + a[k], attached, args, i, o); !error.empty())
                return refuse (error);
            // Once a letter has taken a value, the rest of the argument, or the next argument, is
            // used up, so the scan of this argument stops.
            if (option->needs != nullptr)
                break;
        }
    }
    // --help and --version skip every file-name check, though errors in options before them have
    // already been returned.
    if (o.help || o.version)
        return ParseResult{o, {}};
    // The options parsed so far are copied into takeFiles, which fills the input and output names
    // or returns the first error it finds.
    return takeFiles (o, positional);
}
} // namespace velmo_render
