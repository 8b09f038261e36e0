// velmo-render end to end: the built binary run on files in a scratch folder.
#include "RenderHarness.h"

#include <gtest/gtest.h>

using namespace velmo_test;

// The table sets the exit code: 2 for a bad command line (unknown option or parameter, a malformed
// or out-of-range value) and 1 for a problem found in the files themselves or in what they can
// hold. For every case the error must contain the expected phrase and be exactly one line,
// standard output must stay empty, and the earlier contents of out.wav must survive unchanged.
TEST (RenderErrors, EachBadInputGivesAClearErrorAndLeavesOutputAlone)
{
    Scratch s;
    const auto input = s.path ("in.wav");
    ASSERT_TRUE (writeWav (input, speechLike (1, 48000, 0.3)));
    // The name ends in .wav but the bytes are plain text, so the reader has to reject the file by
    // its content and not by its extension.
    std::ofstream (s.path ("notaudio.wav")) << "this is not a wave file";
    // A valid WAV file with three channels, so only the channel count can trigger its error.
    ASSERT_TRUE (writeWav (s.path ("three.wav"), speechLike (3, 48000, 0.1)));
    // These bytes are written over out.wav before every case and compared afterwards, so any
    // render that opened, truncated or replaced the output would show up as a mismatch.
    const std::string existing = "precious earlier render";
    const auto output = s.path ("out.wav");

    struct Case
    {
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
    // The message fragments are matched as substrings, so "--block needs" accepts any wording that
    // follows it. For the /proc case the test only requires the message to name the path it was
    // given.
    const std::vector<Case> cases = {
        {{s.path ("missing.wav"), output}, 1, "no such file"},
        {{s.path ("notaudio.wav"), output}, 1, "not an audio file this reader understands"},
        {{s.path ("three.wav"), output}, 1, "unsupported channel count 3"},
        {{input, s.path ("out.xyz")}, 1, "unsupported output format '.xyz'"},
        {{input, output, "--set", "sparkle=3"}, 2, "unknown parameter 'sparkle'"},
        {{input, output, "--set", "reduction=25"}, 2, "out of range for reduction"},
        {{input, output, "--set", "freq=-0.1"}, 2, "out of range for freq"},
        {{input, output, "--set", "wet=loud"}, 2, "not a number"},
        {{input, output, "--set", "response=W"}, 2, "not a choice of response"},
        {{input, output, "--set", "speed=5"}, 2, "not a value of speed"},
        {{input, output, "--set", "hq=maybe"}, 2, "not a value of hq"},
        {{input, output, "--set", "reduction"}, 2, "malformed --set"},
        {{input, output, "--event", "abc"}, 2, "malformed --event"},
        {{input, output, "--event", "-5:hq=on"}, 2, "malformed --event"},
        {{input, output, "--event", "100:sparkle=on"}, 2, "unknown parameter 'sparkle'"},
        {{input, output, "--bits", "12"}, 2, "--bits needs 16, 24 or 32"},
        {{input, s.path ("out.flac"), "--bits", "32"}, 1, "FLAC output takes --bits 16 or 24"},
        {{input, output, "--preset", s.path ("nopreset.bin")}, 1, "cannot read preset"},
        {{input, output, "--block", "0"}, 2, "--block needs"},
        {{input}, 2, "needs INPUT and OUTPUT"},
        {{input, output, "--frobnicate"}, 2, "unknown option '--frobnicate'"},
        {{input, input}, 1, "same file as INPUT"},
        {{input, s.path ("nowhere/out.wav")}, 1, "does not exist"},
        {{input, "/proc/velmo-render-test.wav"}, 1, "/proc"},
    };
    // The cases run one after another in the same scratch folder, so the folder check after the
    // loop covers leftovers from every one of them.
    for (const auto& c : cases)
    {
        // Rewriting the file for each case means one case's failure cannot hide or cause
        // another's. Binary mode keeps the bytes exact for the comparison below.
        std::ofstream (output, std::ios::binary) << existing;
        const auto r = runRender (c.args, s);
        // With more than three arguments the label is the option and its value, for example "--set
        // sparkle=3". Otherwise it is the last argument, so {input, output, "--frobnicate"} shows
        // as "--frobnicate" and {input} shows as the input path.
        const std::string label = c.args.size() > 3 ? c.args[2] + " " + c.args[3] : c.args.back();
        EXPECT_EQ (r.exitCode, c.exitCode) << label << "\n" << r.err;
        EXPECT_NE (r.err.find (c.message), std::string::npos) << label << ": " << r.err;
        // Exactly one newline: an empty error or a multi-line dump both fail.
        EXPECT_EQ (std::count (r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
        EXPECT_EQ (slurp (output), existing) << label;
        EXPECT_EQ (r.out, "") << label;
    }
    // The expected size is a 44-byte header plus two bytes per mono 16-bit sample. That gives
    // 48000 * 0.3 = 14400 samples, so 44 + 28800 = 28844 bytes.
    EXPECT_EQ (slurp (input).size(), (size_t) (44 + 2 * (size_t) (48000 * 0.3))); // input untouched
    // Nothing else was left in the folder: no temporary files, no partial outputs.
    std::vector<std::string> names;
    // out.wav is listed only because the loop itself wrote it. missing.wav, out.xyz, out.flac,
    // nopreset.bin and any temporary file must not exist.
    for (const auto& e : fs::directory_iterator (s.dir))
        names.push_back (e.path().filename().string());
    std::sort (names.begin(), names.end());
    EXPECT_EQ (names, (std::vector<std::string>{"in.wav", "notaudio.wav", "out.wav", "three.wav"}));
}

// The renderer must catch each signal, remove what it was writing and exit normally with 128 plus
// the signal number. SIGINT (2) must therefore give exit status 130.
TEST (RenderErrors, EveryStopSignalLeavesNoOutputAndExitsWith128PlusIt)
{
    // Ctrl-C, kill, a dropped ssh session or closed terminal, `| head` closing the pipe.
    Scratch s;
    const auto input = s.path ("long.wav");
    // Two minutes of stereo, so the render is still writing when the signal arrives.
    ASSERT_TRUE (writeWav (input, speechLike (2, 48000, 120.0)));
    const auto output = s.path ("out.wav");
    // --report is passed as well, so the folder check also requires that no report file is left
    // behind when a render is interrupted.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
    {
        // Sample by sample in double precision: slow enough to be running at any speed.
        const int status = renderInterruptedWhileWriting (
            s.dir,
            {input, output, "--block", "1", "--precision", "double", "--report", s.path ("r.csv")},
            "/dev/null",
            signal);
        // If WIFEXITED is false, the signal's default action ended the process before any cleanup
        // code could run.
        ASSERT_TRUE (WIFEXITED (status)) << strsignal (signal) << ": ended by the signal itself, without cleaning up";
        EXPECT_EQ (WEXITSTATUS (status), 128 + signal) << strsignal (signal);
        // Only the input may remain: no output file, no r.csv and no partial or temporary file.
        EXPECT_EQ (namesIn (s.dir), std::vector<std::string>{"long.wav"})
            << strsignal (signal) << ": output or partial file left behind";
    }
}

// --raw writes the processed signal with its latency still in it. The default output is shifted
// earlier by that latency. Both must have the input's length and agree sample for sample once the
// shift is applied.
TEST (Render, AlignedOutputIsTheRawOutputMovedByTheReportedLatency)
{
    Scratch s;
    const auto input = s.path ("in.wav");
    const Wav in = speechLike (2, 48000, 1.0);
    ASSERT_TRUE (writeWav (input, in));
    for (const std::string& hq : {std::string ("off"), std::string ("on")})
    {
        // Float output, so that no rounding to the input's 16 bits hides a difference.
        const auto aligned = runRender (
            {input, s.path ("aligned.wav"), "--set", "hq=" + hq, "--set", "reduction=9", "--bits", "32", "--quiet"}, s);
        const auto raw = runRender ({input,
                                     s.path ("raw.wav"),
                                     "--set",
                                     "hq=" + hq,
                                     "--set",
                                     "reduction=9",
                                     "--bits",
                                     "32",
                                     "--raw",
                                     "--quiet"},
                                    s);
        ASSERT_EQ (aligned.exitCode, 0) << aligned.err;
        ASSERT_EQ (raw.exitCode, 0) << raw.err;
        // The latency is read from the summary on standard output, which --quiet still prints.
        const int latency = latencyFromSummary (aligned.out);
        // The expected latency is 35 samples with hq off and 179 with hq on, about 0.73 ms and 3.7
        // ms at 48 kHz.
        EXPECT_EQ (latency, hq == "on" ? 179 : 35);
        EXPECT_EQ (latencyFromSummary (raw.out), latency);

        const auto a = readWav (s.path ("aligned.wav"));
        const auto r = readWav (s.path ("raw.wav"));
        ASSERT_TRUE (a && r);
        EXPECT_TRUE (a->isFloat);
        ASSERT_EQ (a->length(), in.length());
        ASSERT_EQ (r->length(), in.length());
        for (int c = 0; c < 2; ++c)
        {
            // Aligned sample i must equal raw sample i + latency. With latency 35 and 48000
            // samples, i runs from 0 to 47964. The aligned file's last 35 samples have no raw
            // counterpart, because both files keep the input's length.
            for (size_t i = 0; i + (size_t) latency < in.length(); ++i)
                ASSERT_EQ (a->samples[(size_t) c][i], r->samples[(size_t) c][i + (size_t) latency])
                    << "hq " << hq << " sample " << i;
            // Raw output starts with exactly latency zero samples, before any processed signal
            // appears.
            for (int i = 0; i < latency; ++i)
                ASSERT_EQ (r->samples[(size_t) c][(size_t) i], 0.0);
        }
    }
}

TEST (Render, EventsTakeEffectAtTheBlockThatContainsThem)
{
    // Bypass switched on at sample 24000 (block 46 of 512): after the 20 ms crossfade the
    // aligned output is the input itself, before it the sibilants are reduced.
    Scratch s;
    const auto input = s.path ("in.wav");
    ASSERT_TRUE (writeWav (input, speechLike (1, 48000, 1.0)));
    const auto in = *readWav (input); // as the renderer reads it, 16-bit
    // Only one event is given: bypass is switched on at input sample 24000, with reduction=15
    // active before it.
    const auto r =
        runRender ({input, s.path ("out.wav"), "--set", "reduction=15", "--event", "24000:bypass=on", "--quiet"}, s);
    ASSERT_EQ (r.exitCode, 0) << r.err;
    const auto out = readWav (s.path ("out.wav"));
    ASSERT_TRUE (out);
    // No --block is passed, so this assumes 512-sample blocks. 24000 / 512 = 46.875, so the event
    // falls inside block 46, which starts at 23552, not at the event's own sample.
    const size_t blockStart = 23552; // 46 * 512
    double before = 0;
    // The measurement stops 100 samples short of that block, so only audio well before the switch
    // counts.
    for (size_t i = 0; i < blockStart - 100; ++i)
        before = std::max (before, std::abs (out->samples[0][i] - in.samples[0][i]));
    // A difference above 0.01 proves that the reduction was really changing the sound before
    // bypass took over.
    EXPECT_GT (before, 0.01);
    // 960 samples is the 20 ms crossfade at 48 kHz. From block start + 961 onward, the output must
    // match the 16-bit input to within 1e-7.
    for (size_t i = blockStart + 960 + 1; i < in.length(); ++i)
        ASSERT_NEAR (out->samples[0][i], in.samples[0][i], 1e-7) << i;
}

TEST (Render, PresetRestoresWhatSavePresetWrote)
{
    Scratch s;
    const auto input = s.path ("in.wav");
    ASSERT_TRUE (writeWav (input, speechLike (2, 44100, 0.6)));
    // Each setting is away from its default, and together they cover every kind of value the error
    // cases name: plain numbers, a choice (response), a signed value (speed) and a switch (split).
    const auto first = runRender ({input,
                                   s.path ("a.wav"),
                                   "--set",
                                   "reduction=13.5",
                                   "--set",
                                   "freq=0.3",
                                   "--set",
                                   "response=X",
                                   "--set",
                                   "speed=+3",
                                   "--set",
                                   "split=on",
                                   "--set",
                                   "wet=7",
                                   "--save-preset",
                                   s.path ("p.velmo"),
                                   "--quiet"},
                                  s);
    ASSERT_EQ (first.exitCode, 0) << first.err;
    const auto second = runRender (
        {input, s.path ("b.wav"), "--preset", s.path ("p.velmo"), "--save-preset", s.path ("q.velmo"), "--quiet"}, s);
    ASSERT_EQ (second.exitCode, 0) << second.err;
    // Rendering from the saved preset must give a byte-identical file.
    EXPECT_EQ (slurp (s.path ("a.wav")), slurp (s.path ("b.wav")));
    // Saving again from the restored state must reproduce the preset file byte for byte, so a
    // save-and-load round trip loses nothing.
    EXPECT_EQ (slurp (s.path ("p.velmo")), slurp (s.path ("q.velmo")));
    // And the settings really changed the sound.
    const auto plain = runRender ({input, s.path ("c.wav"), "--quiet"}, s);
    ASSERT_EQ (plain.exitCode, 0);
    // Without this check, a preset that stored nothing would still pass the two equality tests
    // above.
    EXPECT_NE (slurp (s.path ("a.wav")), slurp (s.path ("c.wav")));
    // A --set after --preset wins.
    const auto third =
        runRender ({input, s.path ("d.wav"), "--preset", s.path ("p.velmo"), "--set", "wet=0", "--quiet"}, s);
    ASSERT_EQ (third.exitCode, 0);
    // The later --set wet=0 overrides the preset's wet=7, so the output must no longer match
    // a.wav.
    EXPECT_NE (slurp (s.path ("a.wav")), slurp (s.path ("d.wav")));
}

TEST (Render, DoublePrecisionMatchesSinglePrecisionWithinFloatRounding)
{
    Scratch s;
    const auto input = s.path ("in.wav");
    ASSERT_TRUE (writeWav (input, speechLike (2, 48000, 0.5)));
    ASSERT_EQ (runRender ({input, s.path ("f.wav"), "--set", "reduction=10", "--quiet"}, s).exitCode, 0);
    ASSERT_EQ (
        runRender ({input, s.path ("d.wav"), "--set", "reduction=10", "--precision", "double", "--quiet"}, s).exitCode,
        0);
    const auto f = readWav (s.path ("f.wav"));
    const auto d = readWav (s.path ("d.wav"));
    ASSERT_TRUE (f && d);
    // Every sample of both channels must agree within 1e-6 between single and double precision.
    for (int c = 0; c < 2; ++c)
        for (size_t i = 0; i < f->length(); ++i)
            ASSERT_NEAR (f->samples[(size_t) c][i], d->samples[(size_t) c][i], 1e-6);
}

TEST (Render, ThroughTheBuiltPlugInsMatchesTheProcessorInProcess)
{
    Scratch s;
    const auto input = s.path ("in.wav");
    ASSERT_TRUE (writeWav (input, speechLike (2, 48000, 0.5)));
    const std::vector<std::string> settings = {
        "--set", "reduction=11", "--set", "hq=on", "--set", "response=D", "--event", "12000:freq=0.7", "--quiet"};
    // The lambda takes args by value and appends the shared settings, so each run lists its own
    // input, output and --plugin first and then the identical parameters and event.
    auto with = [&] (std::vector<std::string> args)
    {
        args.insert (args.end(), settings.begin(), settings.end());
        return args;
    };
    const auto reference = runRender (with ({input, s.path ("ref.wav")}), s);
    ASSERT_EQ (reference.exitCode, 0) << reference.err;
    const auto expected = readWav (s.path ("ref.wav"));
    ASSERT_TRUE (expected);
    // This checks that the in-process reference run really reported a gain reduction.
    EXPECT_NE (reference.out.find ("gain reduction deepest"), std::string::npos);

    // Both bundle paths come from build-time macros, so the test runs the plug-ins as built.
    for (const std::string& plugin : {std::string (VELMO_VST3_BUNDLE), std::string (VELMO_LV2_BUNDLE)})
    {
        const auto r = runRender (with ({input, s.path ("hosted.wav"), "--plugin", plugin}), s);
        ASSERT_EQ (r.exitCode, 0) << plugin << ": " << r.err;
        // hq=on must report the same 179 samples of latency through either plug-in format as in
        // process.
        EXPECT_EQ (latencyFromSummary (r.out), 179) << plugin;
        const auto got = readWav (s.path ("hosted.wav"));
        ASSERT_TRUE (got);
        ASSERT_EQ (got->length(), expected->length());
        double worst = 0;
        for (int c = 0; c < 2; ++c)
            for (size_t i = 0; i < got->length(); ++i)
                worst = std::max (worst, std::abs (got->samples[(size_t) c][i] - expected->samples[(size_t) c][i]));
        // The worst difference over both channels must stay below 1e-6.
        EXPECT_LT (worst, 1e-6) << plugin;
    }
}

TEST (Render, MonoThroughAStereoOnlyPlugInMatchesMonoInProcess)
{
    // The LV2 build offers stereo only; a mono file goes through it on both channels.
    Scratch s;
    const auto input = s.path ("mono.wav");
    ASSERT_TRUE (writeWav (input, speechLike (1, 44100, 0.5)));
    ASSERT_EQ (runRender ({input, s.path ("ref.wav"), "--set", "reduction=8", "--quiet"}, s).exitCode, 0);
    const auto r =
        runRender ({input, s.path ("lv2.wav"), "--set", "reduction=8", "--plugin", VELMO_LV2_BUNDLE, "--quiet"}, s);
    ASSERT_EQ (r.exitCode, 0) << r.err;
    const auto expected = readWav (s.path ("ref.wav"));
    const auto got = readWav (s.path ("lv2.wav"));
    ASSERT_TRUE (expected && got);
    // The output must stay mono even though the plug-in processed two channels.
    ASSERT_EQ (got->channels, 1);
    ASSERT_EQ (got->length(), expected->length());
    // Each mono sample must match the in-process render within 1e-6.
    for (size_t i = 0; i < got->length(); ++i)
        ASSERT_NEAR (got->samples[0][i], expected->samples[0][i], 1e-6) << i;
}

TEST (Render, WritesTheFormatsTheExtensionsName)
{
    Scratch s;
    const auto input = s.path ("in.wav");
    ASSERT_TRUE (writeWav (input, speechLike (1, 44100, 0.2)));
    // The output format is chosen by the extension. --bits picks the sample width where the format
    // allows it.
    ASSERT_EQ (runRender ({input, s.path ("o16.wav"), "--bits", "16", "--quiet"}, s).exitCode, 0);
    ASSERT_EQ (runRender ({input, s.path ("o.flac"), "--quiet"}, s).exitCode, 0);
    ASSERT_EQ (runRender ({input, s.path ("o.aiff"), "--bits", "24", "--quiet"}, s).exitCode, 0);
    const auto w = readWav (s.path ("o16.wav"));
    ASSERT_TRUE (w);
    EXPECT_EQ (w->bits, 16);
    EXPECT_FALSE (w->isFloat);
    // 44100 * 0.2 = 8820 samples. The aligned output keeps the input's length.
    EXPECT_EQ (w->length(), (size_t) (44100 * 0.2));
    // A FLAC stream begins with the four bytes "fLaC".
    EXPECT_EQ (slurp (s.path ("o.flac")).substr (0, 4), "fLaC");
    // An AIFF file starts with "FORM" and a 4-byte size, so the form type "AIFF" sits at offset 8.
    EXPECT_EQ (slurp (s.path ("o.aiff")).substr (8, 4), "AIFF");
    // And a FLAC input renders as well as a WAV one.
    ASSERT_EQ (runRender ({s.path ("o.flac"), s.path ("back.wav"), "--quiet"}, s).exitCode, 0);
}

TEST (Render, ReportAndPlotDescribeTheRender)
{
    Scratch s;
    const auto input = s.path ("in.wav");
    ASSERT_TRUE (writeWav (input, speechLike (1, 48000, 1.0)));
    const auto r = runRender ({input,
                               s.path ("o.wav"),
                               "--set",
                               "reduction=12",
                               "--report",
                               s.path ("gr.csv"),
                               "--plot",
                               s.path ("gr.png"),
                               "--block",
                               "480",
                               "--quiet"},
                              s);
    ASSERT_EQ (r.exitCode, 0) << r.err;

    std::istringstream csv (slurp (s.path ("gr.csv")));
    std::string line;
    std::getline (csv, line);
    // The CSV header names three columns: block start sample, time in seconds and gain reduction
    // in dB.
    EXPECT_EQ (line, "block_start_sample,time_s,gain_reduction_db");
    int rows = 0;
    double deepest = 0;
    while (std::getline (csv, line))
    {
        // Row n must start at sample 480 * n, so no block is missing, repeated or uneven.
        EXPECT_EQ (std::stol (line.substr (0, line.find (','))), 480L * rows);
        // The gain reduction is the text after the last comma. Its minimum is the deepest
        // reduction.
        deepest = std::min (deepest, std::stod (line.substr (line.rfind (',') + 1)));
        ++rows;
    }
    // hq is off here, so the latency is 35: (48000 + 35) / 480 = 100.07, which rounds up to 101
    // blocks.
    EXPECT_EQ (rows, 101); // 48000 input samples plus the 35 of latency, in blocks of 480
    EXPECT_LT (deepest, -3.0);
    EXPECT_GE (deepest, -19.95);
    // numbersIn pulls the three numbers that stand in the places of # in this pattern from the
    // summary.
    const auto summary = numbersIn (r.out, "deepest # dB, average # dB, reducing #%");
    ASSERT_EQ (summary.size(), 3u) << r.out;
    // The summary's deepest figure must agree with the CSV minimum to within 0.06 dB.
    EXPECT_NEAR (summary[0], deepest, 0.06);

    const auto png = slurp (s.path ("gr.png"));
    ASSERT_GT (png.size(), 24u);
    // The PNG signature begins with byte 0x89 followed by "PNG".
    EXPECT_EQ (png.substr (1, 3), "PNG");
    // Each byte is cast to uint8_t before shifting, so a char with its high bit set does not
    // sign-extend into the upper bits.
    const auto be32 = [&] (size_t at)
    {
        return (uint32_t) (uint8_t) png[at] << 24 | (uint32_t) (uint8_t) png[at + 1] << 16
               | (uint32_t) (uint8_t) png[at + 2] << 8 | (uint8_t) png[at + 3];
    };
    // In a PNG, the IHDR chunk's width sits at byte 16 and its height at byte 20, both big-endian.
    // The plot must be 1400 by 640 pixels.
    EXPECT_EQ (be32 (16), 1400u);
    EXPECT_EQ (be32 (20), 640u);
}

TEST (Render, SummaryFiguresDoNotDependOnTheBlockSize)
{
    // The audio is the same at any --block; so must be the figures a user compares between
    // runs. Block sizes that cut the 10 ms grid every way: smaller than a cell, not dividing
    // it, many cells long; and --raw, which keeps the latency in the file.
    Scratch s;
    const auto input = s.path ("in.wav");
    ASSERT_TRUE (writeWav (input, speechLike (1, 48000, 2.0)));
    std::vector<double> first;
    std::string firstAudio;
    // The first run (block 480, aligned) is the reference. Every later run must report exactly the
    // same three figures.
    for (const auto& [block, raw] : std::vector<std::pair<std::string, bool>>{
             {"480", false}, {"64", false}, {"1000", false}, {"4096", false}, {"4096", true}, {"7", true}})
    {
        SCOPED_TRACE ("--block " + block + (raw ? " --raw" : ""));
        const auto output = s.path ("o" + block + (raw ? "raw" : "") + ".wav");
        std::vector<std::string> args{input, output, "--set", "reduction=12", "--block", block};
        if (raw)
            args.push_back ("--raw");
        const auto r = runRender (args, s);
        ASSERT_EQ (r.exitCode, 0) << r.err;
        const auto summary = numbersIn (r.out, "deepest # dB, average # dB, reducing #%");
        ASSERT_EQ (summary.size(), 3u) << r.out;
        // An average of -0.5 dB or lower proves real reduction, so identical figures cannot come
        // from doing nothing.
        EXPECT_LT (summary[1], -0.5) << r.out; // it does reduce, so the comparison means something
        if (first.empty())
        {
            first = summary;
            firstAudio = slurp (output);
            continue;
        }
        // Exact equality, with no tolerance: the figures must not drift with the block size.
        EXPECT_EQ (summary, first) << r.out;
        // Raw files still contain the latency and so differ from the aligned reference. Only
        // aligned outputs are compared byte for byte.
        if (!raw)
        {
            EXPECT_TRUE (slurp (output) == firstAudio);
        }
    }
}

TEST (Render, ProgressOnATerminalIsRateLimitedShowsTheTimeLeftAndIsErasedAtTheEnd)
{
    Scratch s;
    const auto input = s.path ("in.wav");
    ASSERT_TRUE (writeWav (input, speechLike (2, 48000, 60.0)));
    // script(1) gives the render a terminal; everything it shows lands in the log.
    const auto log = s.path ("terminal.log");
    // script with -q, -f, -e and -c runs the command under a pseudo-terminal, flushes what it
    // prints into the log, and returns the command's exit status.
    std::string command = "script -qfec ";
    // The whole render command is quoted once more below, so that -c receives it as a single
    // argument.
    std::string render = shellQuote (VELMO_RENDER_BINARY);
    render.append (" ")
        .append (shellQuote (input))
        .append (" ")
        .append (shellQuote (s.path ("out.wav")))
        .append (" --block 1 --precision double");
    command.append (shellQuote (render)).append (" ").append (shellQuote (log)).append (" > /dev/null 2>&1");
    const auto started = std::chrono::steady_clock::now();
    // Because of -e, a zero status here means the render itself succeeded.
    ASSERT_EQ (std::system (command.c_str()), 0);
    const double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();

    const auto text = slurp (log);
    // Carriage return followed by the ANSI erase-to-end-of-line sequence: the renderer sends this
    // before each redraw of the progress line.
    const std::string erase = "\r\033[K";
    std::vector<std::string> frames;
    // Each frame is the text between one erase and the next, or to the end of the log.
    // "\r\033[Kabc\r\033[Kdef" therefore gives the frames "abc" and "def". Anything before the
    // first erase is dropped.
    for (auto at = text.find (erase); at != std::string::npos;)
    {
        const auto next = text.find (erase, at + erase.size());
        frames.push_back (
            text.substr (at + erase.size(), next == std::string::npos ? std::string::npos : next - at - erase.size()));
        at = next;
    }
    ASSERT_GE (frames.size(), 3u) << text;
    // At most ten redraws per second of wall time, plus three to spare. A 6-second run may show 63
    // frames.
    EXPECT_LE ((double) frames.size(), 10.0 * seconds + 3) << frames.size() << " redraws in " << seconds << " s";
    EXPECT_TRUE (std::any_of (frames.begin(),
                              frames.end(),
                              [] (const auto& f) {
                                  // The input is 60 s long, so some frame must show the total as
                                  // 1:00 together with a remaining-time estimate.
                                  return f.find (" of 1:00") != std::string::npos
                                         && f.find (" left") != std::string::npos;
                              }))
        << frames[frames.size() / 2];
    // The last erase clears the bar: only the summary follows.
    EXPECT_EQ (frames.back().rfind ("velmo-render: ", 0), 0u) << frames.back();
}

TEST (RenderFormatsKept, SampleFormatAndChannelPositionsComeOutAsTheyWentIn)
{
    Scratch s;
    const auto wav = speechLike (2, 48000, 0.2);
    struct Case
    {
        std::string input, output;
        int inputFormat, expectedSubtype;
    };
    // Each case writes the same stereo audio in the given container and sample type, renders it to
    // the named output, and expects that output's sample subtype.
    const std::vector<Case> cases = {
        {"double.wav", "double-out.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, SF_FORMAT_DOUBLE},
        {"int32.wav", "int32-out.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, SF_FORMAT_PCM_32},
        {"double.w64", "double-out.w64", SF_FORMAT_W64 | SF_FORMAT_DOUBLE, SF_FORMAT_DOUBLE},
        {"int32.caf", "int32-out.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_32, SF_FORMAT_PCM_32},
        {"int32.aiff", "int32-out.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_32, SF_FORMAT_PCM_32},
        // FLAC holds integers of up to 24 bits.
        {"double2.wav", "double-out.flac", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, SF_FORMAT_PCM_24},
        {"float.wav", "float-out.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, SF_FORMAT_FLOAT},
    };
    for (const auto& c : cases)
    {
        ASSERT_TRUE (writeSound (s.path (c.input), wav, c.inputFormat)) << c.input;
        const auto r = runRender ({s.path (c.input), s.path (c.output), "--quiet"}, s);
        ASSERT_EQ (r.exitCode, 0) << c.input << ": " << r.err;
        // sf_open fills info from the file's header. The file is closed at once because only the
        // format is needed.
        SF_INFO info{};
        SNDFILE* f = sf_open (s.path (c.output).c_str(), SFM_READ, &info);
        ASSERT_NE (f, nullptr) << c.output;
        sf_close (f);
        // SF_FORMAT_SUBMASK keeps the sample-type bits and drops the container bits.
        EXPECT_EQ (info.format & SF_FORMAT_SUBMASK, c.expectedSubtype) << c.input << " -> " << c.output;
    }

    // A stereo pair placed at the rear (WAV channel mask 0x30) stays there.
    SNDFILE* rear = openForWriting (s.path ("rear.wav"), wav, SF_FORMAT_WAVEX | SF_FORMAT_PCM_24);
    ASSERT_NE (rear, nullptr);
    // In WAVE_FORMAT_EXTENSIBLE, rear left and rear right are mask bits 0x10 and 0x20, which
    // together give 0x30.
    int positions[] = {SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT};
    ASSERT_EQ (sf_command (rear, SFC_SET_CHANNEL_MAP_INFO, positions, sizeof positions), SF_TRUE);
    ASSERT_TRUE (writeFramesAndClose (rear, wav));
    const auto r = runRender ({s.path ("rear.wav"), s.path ("rear-out.wav"), "--quiet"}, s);
    ASSERT_EQ (r.exitCode, 0) << r.err;
    const auto bytes = slurp (s.path ("rear-out.wav"));
    // The chunk data starts 8 bytes after the "fmt " id, past the id and its 4-byte size.
    const auto fmt = bytes.find ("fmt ");
    ASSERT_NE (fmt, std::string::npos);
    // WAVE_FORMAT_EXTENSIBLE: the mask follows the 16 bytes of the plain format, the
    // extension size and the valid bits.
    ASSERT_GE (bytes.size(), fmt + 8 + 24);
    uint32_t mask = 0;
    // The mask is copied byte by byte because its offset in the buffer need not be aligned for a
    // uint32_t.
    std::memcpy (&mask, bytes.data() + fmt + 8 + 20, 4);
    EXPECT_EQ (mask, 0x30u);
}
