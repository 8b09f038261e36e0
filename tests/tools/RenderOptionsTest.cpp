// velmo-render's command line parser on its own: what it accepts, what it refuses, and that
// a refusal is always one line (it is printed as such), whatever the arguments hold.
#include "RenderOptions.h"
#include "ParameterIds.h"

#include <gtest/gtest.h>

using namespace velmo_render;

// Holds one command line with every single-render option and its value, then two file names. The
// first name becomes input and the second output, and each option's value lands in its own field.
TEST (RenderOptions, AcceptsEveryOptionWithItsValue)
{
    // The list holds only the arguments, with no program name in front.
    const auto r = parseArguments ({"--set",
                                    "reduction=6",
                                    "--event",
                                    "48000:freq=0.5",
                                    "--block",
                                    "256",
                                    "--precision",
                                    "double",
                                    "--bits",
                                    "24",
                                    "--raw",
                                    "-q",
                                    "--plot",
                                    "p.png",
                                    "in.wav",
                                    "out.flac"});
    // Streaming r.error puts the parser's own refusal into the failure message when no options
    // come back.
    ASSERT_TRUE (r.options) << r.error;
    const auto& o = *r.options;
    ASSERT_EQ (o.settings.size(), 1u);
    EXPECT_EQ (o.settings[0].id, "reduction");
    EXPECT_EQ (o.settings[0].value, "6");
    ASSERT_EQ (o.events.size(), 1u);
    // An event's text is split at the colon: "48000:freq=0.5" gives sample 48000 and the setting
    // freq=0.5.
    EXPECT_EQ (o.events[0].sample, 48000);
    EXPECT_EQ (o.events[0].setting.id, "freq");
    EXPECT_EQ (o.blockSize, 256);
    EXPECT_TRUE (o.doublePrecision);
    EXPECT_EQ (o.bits, 24);
    // bitsGiven is checked apart from bits, so the parser must record that --bits appeared and not
    // only its value.
    EXPECT_TRUE (o.bitsGiven && o.raw && o.quiet);
    EXPECT_EQ (o.plot, "p.png");
    EXPECT_EQ (o.input, "in.wav");
    EXPECT_EQ (o.output, "out.flac");
}

// Each entry is a whole command line that must come back with no options and a non-empty error.
// That error must hold neither a line feed nor a carriage return, since it is printed as one line.
TEST (RenderOptions, RefusesMalformedCommandLinesWithOneLineOfError)
{
    // Among the bounds shown: a block size of 0 or 65537 is refused, and so are one file name
    // alone, three file names, or an empty name in either place.
    const std::vector<std::vector<std::string>> refused = {
        {"in.wav"},
        {"a", "b", "c"},
        {"", "out.wav"}, // empty file names were once taken as INPUT and OUTPUT
        {"in.wav", ""},
        {"--block", "0", "a", "b"},
        {"--block", "65537", "a", "b"},
        {"--block", "12x", "a", "b"},
        {"--bits", "8", "a", "b"},
        {"--precision", "half", "a", "b"},
        {"--set", "=1", "a", "b"},
        {"--set", "reduction=", "a", "b"},
        {"--event", "-1:freq=0.2", "a", "b"},
        {"--event", "freq=0.2", "a", "b"},
        {"--plot", "", "a", "b"},
        {"a", "b", "--set"},
        // Control characters in a quoted argument once broke the message over lines.
        {"--bogus\nline", "a", "b"},
        {"--set", "reduction\n6", "a", "b"},
        {"--event", "1:\rx", "a", "b"},
        // Many files: --out-dir needs inputs; the batch options need --out-dir; a report or
        // plot describes one render.
        {"--out-dir", "out"},
        {"a", "--out-dir"},
        {"a", "--out-dir", ""},
        {"a", "--out-dir", "o", "--plot", "p.png"},
        {"a", "--out-dir", "o", "--report", "r.csv"},
        {"a", "b", "-j", "2"},
        {"a", "b", "--recursive"},
        {"a", "b", "--format", "flac"},
        {"a", "--out-dir", "o", "-j", "0"},
        {"a", "--out-dir", "o", "-j", "257"},
        {"a", "--out-dir", "o", "--jobs", "two"},
        {"a", "--out-dir", "o", "--format", ""},
        {"", "--out-dir", "o"},
        // Options given with '=' or attached: the value is checked all the same, and an
        // option that takes none refuses one.
        {"--block=", "a", "b"},
        {"--block=0", "a", "b"},
        {"--raw=1", "a", "b"},
        {"--quiet=yes", "a", "b"},
        {"a", "--out-dir", "o", "-jx"},
        {"a", "--out-dir", "o", "-j0"},
        {"a", "--out-dir", "o", "--jobs=", "2"},
        {"a", "b", "--skip-existing"},
        // Parameter IDs and values are part of the command line.
        {"--set", "bogus=1", "a", "b"},
        {"--set", "reduction=20.5", "a", "b"},
        {"--set", "reduction=-1", "a", "b"},
        {"--set", "reduction=inf", "a", "b"},
        {"--set", "reduction=++8", "a", "b"},
        {"--set", "freq=0.5x", "a", "b"},
        {"--set", "speed=1", "a", "b"},
        {"--set", "response=3", "a", "b"},
        {"--set", "response=+1", "a", "b"},
        {"--event", "0:hq=2", "a", "b"},
        // Switches together: each letter must be one, and a value only at the end.
        {"-rx", "a", "--out-dir", "o"},
        {"-jr", "a", "--out-dir", "o"},
        {"-", "--out-dir", "o"},
        {"--report", "-", "a", "-"},
    };
    // Every refused line goes through the same three checks, so adding a case means adding one
    // entry.
    for (const auto& args : refused)
    {
        // Brackets make empty and control-character arguments visible in a failure. For example
        // {"", "out.wav"} is reported as "[][out.wav]".
        std::string shown;
        for (const auto& a : args)
            shown += "[" + a + "]";
        const auto r = parseArguments (args);
        EXPECT_FALSE (r.options) << shown;
        EXPECT_FALSE (r.error.empty()) << shown;
        // find_first_of looks for either character anywhere in the message; npos means neither is
        // present.
        EXPECT_EQ (r.error.find_first_of ("\n\r"), std::string::npos) << shown << " -> " << r.error;
    }
}

// The parser looks each setting up in the parameter table and stores the entry's position and the
// value converted to a plain number. For example "speed=-6" gives index 7 and plain 4.0, the fifth
// choice counting from 0. "hq=ON" gives 1, so choice text is matched without regard to case.
TEST (RenderOptions, SettingsAreCheckedAgainstTheParameterTable)
{
    // One setting as typed, paired with the table index and plain value it must produce.
    struct Case
    {
        std::string setting;
        int index;
        // Compared exactly with EXPECT_EQ, so the expected values are ones a float holds exactly,
        // such as 0.25.
        float plain;
    };
    // A leading '+' is a sign for every number, not only SPEED's choices.
    const std::vector<Case> cases = {
        {"reduction=+8", 0, 8.0f},
        {"reduction=20", 0, 20.0f},
        {"freq=0.25", 1, 0.25f},
        {"speed=+3", 7, 1.0f},
        {"speed=-6", 7, 4.0f},
        {"response=d", 6, 2.0f},
        {"response=1", 6, 1.0f},
        {"hq=ON", 8, 1.0f},
        {"split=no", 3, 0.0f},
    };
    for (const auto& c : cases)
    {
        // "a" and "b" fill the two file positions so that only the setting can cause a refusal.
        const auto r = parseArguments ({"--set", c.setting, "a", "b"});
        ASSERT_TRUE (r.options) << c.setting << ": " << r.error;
        ASSERT_EQ (r.options->settings.size(), 1u);
        EXPECT_EQ (r.options->settings[0].index, c.index) << c.setting;
        EXPECT_EQ (r.options->settings[0].plain, c.plain) << c.setting;
    }
    // The message quotes the value as typed and the range from the table.
    EXPECT_EQ (parseArguments ({"--set", "reduction=21", "a", "b"}).error,
               "value '21' is out of range for reduction (0 to 20)");
}

// Short switches may be bundled, and only the last letter may take a value. In "-rqj2", r and q
// are switches and j takes the attached 2.
TEST (RenderOptions, ShortSwitchesGoTogether)
{
    // One input with --out-dir is batch mode, which -r and -j need; without --out-dir they are
    // refused.
    const auto r = parseArguments ({"-rqj2", "takes", "--out-dir", "o"});
    ASSERT_TRUE (r.options) << r.error;
    EXPECT_TRUE (r.options->recursive && r.options->quiet);
    EXPECT_EQ (r.options->jobs, 2);
    // The same switches given separately must give the same options.
    const auto apart = parseArguments ({"-qr", "-j", "3", "takes", "--out-dir", "o"});
    ASSERT_TRUE (apart.options) << apart.error;
    EXPECT_TRUE (apart.options->recursive && apart.options->quiet);
    EXPECT_EQ (apart.options->jobs, 3);
    // The error names both the unknown letter and the bundle it came in.
    EXPECT_EQ (parseArguments ({"-rx", "a", "--out-dir", "o"}).error, "unknown option '-x' in '-rx'");
}

TEST (RenderOptions, QuotesControlCharactersVisibly)
{
    const auto r = parseArguments ({"--bogus\nline", "a", "b"});
    // The newline is shown as a backslash, an x and two lowercase hex digits. The doubled
    // backslash in the literal is C++ escaping.
    EXPECT_EQ (r.error, "unknown option '--bogus\\x0aline'");
}

TEST (RenderOptions, ManyInputsGoToTheOutputFolder)
{
    // With --out-dir, every positional name goes into inputs, in order, and input/output stay
    // unused. Options and names may be interleaved.
    const auto r =
        parseArguments ({"a.wav", "takes", "--out-dir", "out", "-r", "--format", "flac", "-j", "3", "--set", "hq=on"});
    ASSERT_TRUE (r.options) << r.error;
    const auto& o = *r.options;
    EXPECT_TRUE (o.batch());
    EXPECT_EQ (o.inputs, (std::vector<std::string>{"a.wav", "takes"}));
    EXPECT_EQ (o.outDir, "out");
    EXPECT_TRUE (o.recursive);
    EXPECT_EQ (o.format, "flac");
    EXPECT_EQ (o.jobs, 3);
    EXPECT_EQ (o.settings.size(), 1u);
    // One input is enough, and jobs default to 0 (one per core).
    const auto one = parseArguments ({"--out-dir", "out", "take.wav"});
    ASSERT_TRUE (one.options) << one.error;
    EXPECT_EQ (one.options->inputs, (std::vector<std::string>{"take.wav"}));
    EXPECT_EQ (one.options->jobs, 0);
    // Without --out-dir, two names are INPUT and OUTPUT, so batch() reports false.
    EXPECT_FALSE (parseArguments ({"a.wav", "b.wav"}).options->batch());
}

TEST (RenderOptions, HelpAndVersionNeedNoFilesAndDashDashEndsOptions)
{
    // Help and version are the only requests shown that succeed with no file names at all.
    EXPECT_TRUE (parseArguments ({"-h"}).options);
    ASSERT_TRUE (parseArguments ({"--version"}).options);
    EXPECT_TRUE (parseArguments ({"--version"}).options->version);
    // After "--", names that start with one or two dashes are files, not options.
    const auto r = parseArguments ({"--", "-in.wav", "--out.wav"});
    ASSERT_TRUE (r.options) << r.error;
    EXPECT_EQ (r.options->input, "-in.wav");
    EXPECT_EQ (r.options->output, "--out.wav");
}

// An option's value may come after '=' or, for a short switch, attached to it. Each such form must
// fill the same fields as the value given as the next argument.
TEST (RenderOptions, ValuesAfterEqualsOrAttachedReadAsSeparateArguments)
{
    // Each spelling beside the separate-argument form it must parse the same as.
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> spellings = {
        {{"--block=256"}, {"--block", "256"}},
        {{"--jobs=2"}, {"--jobs", "2"}},
        {{"-j2"}, {"-j", "2"}},
        {{"--set=reduction=6"}, {"--set", "reduction=6"}},
        {{"--event=480:hq=on"}, {"--event", "480:hq=on"}},
        {{"--format=flac"}, {"--format", "flac"}},
        {{"--precision=double"}, {"--precision", "double"}},
        {{"--bits=24"}, {"--bits", "24"}},
        {{"--preset=a=b.velmo"}, {"--preset", "a=b.velmo"}},
        {{"--save-preset=p.velmo"}, {"--save-preset", "p.velmo"}},
    };
    // The options are taken by value because parse appends to its own copy.
    auto parse = [] (std::vector<std::string> options)
    {
        // These three additions put every spelling in batch mode, where --jobs and --format are
        // accepted. They also exercise "--out-dir=" itself, checked below.
        options.insert (options.end(), {"in.wav", "--out-dir=out", "--skip-existing"});
        return parseArguments (options);
    };
    for (const auto& [joined, apart] : spellings)
    {
        // Both forms are parsed with the same appended tail, so any difference comes from the
        // spelling.
        const auto a = parse (joined), b = parse (apart);
        ASSERT_TRUE (a.options) << joined[0] << ": " << a.error;
        ASSERT_TRUE (b.options) << apart[0] << ": " << b.error;
        const auto& x = *a.options;
        const auto& y = *b.options;
        // Fields are compared one by one, so a failure names which field differs and for which
        // spelling.
        EXPECT_EQ (x.blockSize, y.blockSize) << joined[0];
        EXPECT_EQ (x.jobs, y.jobs) << joined[0];
        EXPECT_EQ (x.format, y.format) << joined[0];
        EXPECT_EQ (x.preset, y.preset) << joined[0];
        EXPECT_EQ (x.savePreset, y.savePreset) << joined[0];
        EXPECT_EQ (x.doublePrecision, y.doublePrecision) << joined[0];
        EXPECT_EQ (x.bits, y.bits) << joined[0];
        ASSERT_EQ (x.settings.size(), y.settings.size()) << joined[0];
        ASSERT_EQ (x.events.size(), y.events.size()) << joined[0];
        // Settings are compared by their value text and events only by sample position.
        for (size_t k = 0; k < x.settings.size(); ++k)
            EXPECT_EQ (x.settings[k].value, y.settings[k].value);
        for (size_t k = 0; k < x.events.size(); ++k)
            EXPECT_EQ (x.events[k].sample, y.events[k].sample);
        // Only the joined run is checked here; it shows "--out-dir=out" and "--skip-existing" were
        // read.
        EXPECT_EQ (x.outDir, "out");
        EXPECT_TRUE (x.skipExisting);
    }
    // After "--", an argument with '=' is a file name.
    const auto files = parseArguments ({"--", "--block=2.wav", "out.wav"});
    ASSERT_TRUE (files.options) << files.error;
    // The whole argument, '=' included, is the input name.
    EXPECT_EQ (files.options->input, "--block=2.wav");
}

TEST (RenderOptions, HelpGivesEveryParameterItsRangeAndDefaultAndAnExitStatusSection)
{
    // The text is searched as one string, and each fragment may match anywhere in it.
    const auto help = usageText();
    // "128+N" and the "Exit status:" heading must both appear, and each heading must end its line.
    for (const std::string expected : {"reduction   0 to 20 dB [0 dB:",
                                       "barely changes the audio",
                                       "speed       +6, +3, 0, -3 or -6 dB [0 dB]",
                                       "--block N",
                                       "[512]",
                                       "Examples:\n",
                                       "Exit status:\n",
                                       "128+N"})
        EXPECT_NE (help.find (expected), std::string::npos) << expected << "\n" << help;
    // Each parameter's line is followed by its description from the parameter table.
    for (const auto* param : velmo_params::all)
        EXPECT_NE (help.find ("]\n" + std::string (14, ' ') + param->description + "\n"), std::string::npos)
            << param->id << "\n"
            << help;
    // Every option the parser takes is in it.
    for (const std::string option : {"--set",
                                     "--preset",
                                     "--save-preset",
                                     "--event",
                                     "--block",
                                     "--precision",
                                     "--plugin",
                                     "--raw",
                                     "--bits",
                                     "--report",
                                     "--plot",
                                     "--out-dir",
                                     "--recursive",
                                     "--format",
                                     "--jobs",
                                     "--skip-existing",
                                     "--quiet",
                                     "--help",
                                     "--version"})
        EXPECT_NE (help.find (" " + option), std::string::npos) << option;
}
