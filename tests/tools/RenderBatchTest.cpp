// velmo-render INPUT... --out-dir DIR: many files at once, each as a render of it alone.
#include "RenderHarness.h"

#include <gtest/gtest.h>
#include <sstream>

using namespace velmo_test;

TEST (RenderBatch, AMixedFolderRendersTheSameWithOneOrThreeJobsAndAsFilesAlone)
{
    Scratch s;
    fs::create_directories (s.dir / "in/sub/deeper");
    ASSERT_TRUE (writeWav (s.path ("in/a.wav"), speechLike (1, 48000, 0.7, 1)));
    ASSERT_TRUE (writeSound (s.path ("in/b.flac"), speechLike (2, 44100, 0.6, 2)));
    ASSERT_TRUE (writeWav (s.path ("in/sub/c.wav"), speechLike (2, 48000, 0.5, 3), true));
    ASSERT_TRUE (writeWav (s.path ("in/sub/deeper/d.wav"), speechLike (1, 96000, 0.4, 4)));
    // A format velmo-render reads but does not write: rendered to WAV.
    ASSERT_TRUE (writeSound (s.path ("in/e.au"), speechLike (1, 44100, 0.3, 5), SF_FORMAT_AU | SF_FORMAT_PCM_16));
    // The bad ones: cut short, not audio, three channels. Not audio by name: skipped.
    std::ofstream (s.path ("in/bad-short.wav"), std::ios::binary) << slurp (s.path ("in/a.wav")).substr (0, 5000);
    std::ofstream (s.path ("in/bad-text.wav")) << "not a wave file";
    ASSERT_TRUE (writeWav (s.path ("in/sub/bad-three.wav"), speechLike (3, 48000, 0.1)));
    std::ofstream (s.path ("in/notes.txt")) << "takes 1-4";
    std::ofstream (s.path ("in/.hidden.wav")) << "editor's lock file";
    // Each good input and its output: its own format, or WAV where that cannot be written.
    const std::vector<std::pair<std::string, std::string>> good = {{"a.wav", "a.wav"},
                                                                   {"b.flac", "b.flac"},
                                                                   {"e.au", "e.wav"},
                                                                   {"sub/c.wav", "sub/c.wav"},
                                                                   {"sub/deeper/d.wav", "sub/deeper/d.wav"}};

    for (const std::string jobs : {"1", "3"})
    {
        const auto r = runRender ({s.path ("in"),
                                   "--out-dir",
                                   s.path ("out" + jobs),
                                   "--recursive",
                                   "-j",
                                   jobs,
                                   "--set",
                                   "reduction=10",
                                   "--quiet"},
                                  s);
        EXPECT_EQ (r.exitCode, 1) << r.err;
        const auto out = lines (r.out);
        ASSERT_EQ (out.size(), 6u) << r.out; // one per good file and the totals
        EXPECT_NE (out.back().find ("5 of 8 files rendered"), std::string::npos) << out.back();
        EXPECT_NE (out.back().find ("3 files failed"), std::string::npos) << out.back();
        const auto errors = lines (r.err);
        ASSERT_EQ (errors.size(), 3u) << r.err;
        for (const std::string bad : {"bad-short.wav", "bad-text.wav", "bad-three.wav"})
            EXPECT_EQ (std::count_if (errors.begin(),
                                      errors.end(),
                                      [&] (const auto& e) { return e.find (bad) != std::string::npos; }),
                       1)
                << bad << "\n"
                << r.err;
        EXPECT_EQ (namesIn (s.dir / ("out" + jobs)),
                   (std::vector<std::string>{
                       "a.wav", "b.flac", "e.wav", "sub", "sub/c.wav", "sub/deeper", "sub/deeper/d.wav"}));
    }
    for (const auto& [input, output] : good)
    {
        const auto single = s.path ("single" + fs::path (output).extension().string());
        ASSERT_EQ (runRender ({s.path ("in/" + input), single, "--set", "reduction=10", "--quiet"}, s).exitCode, 0)
            << input;
        const auto expected = slurp (single);
        EXPECT_GT (expected.size(), 1000u);
        EXPECT_EQ (slurp (s.path ("out1/" + output)), expected) << input;
        EXPECT_EQ (slurp (s.path ("out3/" + output)), expected) << input;
    }

    // Without --recursive only the folder's own files; --format picks one format for all.
    const auto flat = runRender ({s.path ("in"), "--out-dir", s.path ("flat"), "--format", "aiff", "--quiet"}, s);
    EXPECT_EQ (flat.exitCode, 1);
    EXPECT_NE (flat.out.find ("3 of 5 files rendered"), std::string::npos) << flat.out;
    EXPECT_EQ (namesIn (s.dir / "flat"), (std::vector<std::string>{"a.aiff", "b.aiff", "e.aiff"}));
    EXPECT_EQ (slurp (s.path ("flat/a.aiff")).substr (8, 4), "AIFF"); // 16-bit, as the input was
    EXPECT_EQ (slurp (s.path ("flat/b.aiff")).substr (8, 4), "AIFF"); // 16-bit FLAC in

    // An output folder inside the input folder: run twice, the outputs are not inputs.
    for (int run = 0; run < 2; ++run)
    {
        const auto inside = runRender (
            {s.path ("in/sub/deeper"), "--out-dir", s.path ("in/sub/deeper/deessed"), "--recursive", "--quiet"}, s);
        EXPECT_EQ (inside.exitCode, 0) << inside.err;
        EXPECT_EQ (namesIn (s.dir / "in/sub/deeper"), (std::vector<std::string>{"d.wav", "deessed", "deessed/d.wav"}));
    }
}

TEST (RenderBatch, CollisionsAndUnknownFormatsAreRefusedBeforeAnythingIsWritten)
{
    Scratch s;
    fs::create_directories (s.dir / "one");
    fs::create_directories (s.dir / "two");
    const auto take = speechLike (1, 48000, 0.2);
    ASSERT_TRUE (writeWav (s.path ("one/take.wav"), take));
    ASSERT_TRUE (writeWav (s.path ("two/take.wav"), take));
    ASSERT_TRUE (writeSound (s.path ("one/take.flac"), take));
    struct Case
    {
        std::vector<std::string> args;
        std::string message;
        int exitCode = 1;
    };
    const std::vector<Case> cases = {
        {{s.path ("one/take.wav"), s.path ("one/take.flac"), "--format", "wav", "--out-dir", s.path ("out")},
         "would both be written to"},
        {{s.path ("one/take.wav"), s.path ("two/take.wav"), "--out-dir", s.path ("out")}, "would both be written to"},
        {{s.path ("one"), s.path ("two"), "--out-dir", s.path ("out")}, "would both be written to"},
        {{s.path ("one"), "--out-dir", s.path ("one")}, "over the input"},
        {{s.path ("one/take.wav"), "--out-dir", s.path ("one/../one")}, "over the input"},
        {{s.path ("one"), "--format", "wma", "--out-dir", s.path ("out")}, "unknown --format 'wma'", 2},
    };
    for (const auto& c : cases)
    {
        const auto r = runRender (c.args, s);
        EXPECT_EQ (r.exitCode, c.exitCode) << c.args.back();
        EXPECT_NE (r.err.find (c.message), std::string::npos) << r.err;
        EXPECT_EQ (std::count (r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ (r.out, "");
        EXPECT_FALSE (fs::exists (s.dir / "out"));
        EXPECT_EQ (namesIn (s.dir),
                   (std::vector<std::string>{"one", "one/take.flac", "one/take.wav", "two", "two/take.wav"}));
    }
}

TEST (RenderBatch, CtrlCStopsEveryWorkerAndLeavesNoPartialFile)
{
    Scratch s;
    fs::create_directories (s.dir / "in");
    const size_t length = 48000 * 120;
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE (
            writeWav (s.path ("in/long" + std::to_string (i) + ".wav"), speechLike (2, 48000, 120.0, (unsigned) i)));
    const auto outDir = s.path ("out");
    const auto stdoutPath = s.path ("stdout.txt");

    const int status = renderInterruptedWhileWriting (
        outDir, {s.path ("in"), "--out-dir", outDir, "-j", "2", "--block", "1", "--precision", "double"}, stdoutPath);
    ASSERT_TRUE (WIFEXITED (status));
    EXPECT_EQ (WEXITSTATUS (status), 130);
    const auto out = slurp (stdoutPath);
    const auto finished = numbersIn (out, "interrupted; # of 4 files rendered");
    ASSERT_EQ (finished.size(), 1u) << out;
    EXPECT_LT (finished[0], 4);
    // What is there is whole: the files that finished before Ctrl-C, nothing else.
    size_t whole = 0;
    for (const auto& e : fs::recursive_directory_iterator (outDir))
    {
        if (!e.is_regular_file())
            continue;
        const auto w = readWav (e.path().string());
        ASSERT_TRUE (w) << e.path();
        EXPECT_EQ (w->length(), length) << e.path();
        ++whole;
    }
    EXPECT_EQ ((double) whole, finished[0]);
}

TEST (RenderBatch, FollowsLinkedFoldersOnceAndReportsEverythingItCannotRead)
{
    // Run as a plain user: as root, permission bits would not stop a read.
    Scratch s;
    fs::permissions (s.dir, fs::perms::all);
    fs::create_directories (s.dir / "in/real");
    fs::create_directories (s.dir / "in/locked");
    fs::create_directories (s.dir / "elsewhere");
    ASSERT_TRUE (writeWav (s.path ("in/a.wav"), speechLike (1, 48000, 0.1, 1)));
    ASSERT_TRUE (writeWav (s.path ("in/real/b.wav"), speechLike (1, 48000, 0.1, 2)));
    ASSERT_TRUE (writeWav (s.path ("elsewhere/c.wav"), speechLike (1, 48000, 0.1, 3)));
    ASSERT_TRUE (writeWav (s.path ("in/locked/d.wav"), speechLike (1, 48000, 0.1, 4)));
    ASSERT_TRUE (writeWav (s.path ("in/secret.wav"), speechLike (1, 48000, 0.1, 5)));
    fs::create_directory_symlink ("../elsewhere", s.dir / "in/ext"); // a linked folder: followed
    fs::create_directory_symlink ("real", s.dir / "in/alias"); // a second way to real: once
    fs::create_directory_symlink ("..", s.dir / "in/real/up"); // a loop
    fs::create_symlink ("nothing.wav", s.dir / "in/gone.wav");
    fs::permissions (s.dir / "in/locked", fs::perms::none);
    fs::permissions (s.dir / "in/secret.wav", fs::perms::none);

    const auto r = runRender ({"in", "--recursive", "--out-dir", "out", "-j", "1", "--quiet"}, s, s.dir, true);
    EXPECT_EQ (r.exitCode, 1) << r.err;
    EXPECT_NE (r.out.find ("3 of 6 files rendered"), std::string::npos) << r.out;
    EXPECT_NE (r.out.find ("3 files failed"), std::string::npos) << r.out;
    EXPECT_EQ (namesIn (s.dir / "out"), (std::vector<std::string>{"a.wav", "ext", "ext/c.wav", "real", "real/b.wav"}));
    // Paths as given, with the real reason.
    for (const std::string expected : {"'in/gone.wav': a link to something that does not exist",
                                       "'in/locked': Permission denied",
                                       "'in/secret.wav': Permission denied"})
        EXPECT_NE (r.err.find (expected), std::string::npos) << expected << "\n" << r.err;
    EXPECT_EQ (lines (r.err).size(), 3u) << r.err;
    for (const std::string summary :
         {"velmo-render: out/a.wav: ", "velmo-render: out/real/b.wav: ", "velmo-render: out/ext/c.wav: "})
        EXPECT_NE (r.out.find (summary), std::string::npos) << summary << "\n" << r.out;
}

TEST (RenderBatch, SkipExistingLeavesFinishedOutputsAndRedoesTheRest)
{
    Scratch s;
    fs::create_directories (s.dir / "in");
    for (const std::string name : {"x", "y", "z"})
        ASSERT_TRUE (writeWav (s.path ("in/" + name + ".wav"), speechLike (2, 48000, 0.3, (unsigned) name[0])));
    ASSERT_EQ (runRender ({s.path ("in"), "--out-dir", s.path ("out"), "--set", "reduction=7", "--quiet"}, s).exitCode,
               0);
    const auto reference = contentsOf (s.dir / "out");

    // y cut short (a copy that died), z gone with only a partial file of a live run there.
    const auto xTime = fs::last_write_time (s.path ("out/x.wav"));
    const auto y = slurp (s.path ("out/y.wav"));
    std::ofstream (s.path ("out/y.wav"), std::ios::binary) << y.substr (0, y.size() / 2);
    std::ofstream (s.path ("out/z.wav"), std::ios::binary) << y;
    fs::rename (s.path ("out/z.wav"), s.path ("out/.z.wav.partial-elsewhere-1-0"));

    const auto r = runRender (
        {s.path ("in"), "--out-dir", s.path ("out"), "--set", "reduction=7", "--skip-existing", "--quiet"}, s);
    EXPECT_EQ (r.exitCode, 0) << r.err;
    EXPECT_NE (r.out.find ("2 of 3 files rendered"), std::string::npos) << r.out;
    EXPECT_NE (r.out.find ("1 already rendered, skipped"), std::string::npos) << r.out;
    EXPECT_EQ (fs::last_write_time (s.path ("out/x.wav")), xTime);
    fs::remove (s.path ("out/.z.wav.partial-elsewhere-1-0"));
    EXPECT_TRUE (contentsOf (s.dir / "out") == reference);
}

TEST (RenderBatch, SkipExistingKnowsARenderResampledForItsFormat)
{
    // Opus takes 48 kHz, MP3 44.1 kHz among others: a 44.1 kHz input comes out at 48 kHz in
    // Opus, a 22.05 kHz one stays at its rate in MP3.
    Scratch s;
    fs::create_directories (s.dir / "in");
    ASSERT_TRUE (writeWav (s.path ("in/cd.wav"), speechLike (2, 44100, 0.5)));
    for (const std::string format : {"opus", "mp3"})
    {
        const std::vector<std::string> args = {
            s.path ("in"), "--out-dir", s.path (format), "--format", format, "--skip-existing", "--quiet"};
        const auto first = runRender (args, s);
        ASSERT_EQ (first.exitCode, 0) << first.err;
        const auto output = s.path (format + "/cd." + format);
        const auto written = fs::last_write_time (output);
        const auto again = runRender (args, s);
        EXPECT_EQ (again.exitCode, 0) << again.err;
        EXPECT_NE (again.out.find ("1 already rendered, skipped"), std::string::npos) << format << ": " << again.out;
        EXPECT_EQ (fs::last_write_time (output), written) << format;
    }
}

namespace
{
/** The process that has the file at path open, or 0. */
pid_t processWithOpen (const fs::path& path)
{
    std::error_code ec;
    for (const auto& process : fs::directory_iterator ("/proc", ec))
    {
        const auto pid = process.path().filename().string();
        if (pid.find_first_not_of ("0123456789") != std::string::npos)
            continue;
        std::error_code gone; // processes come and go while this looks
        for (const auto& fd : fs::directory_iterator (process.path() / "fd", gone))
            if (fs::read_symlink (fd.path(), gone) == path)
                return (pid_t) std::stol (pid);
    }
    return 0;
}
} // namespace

TEST (RenderBatch, AnArchiveSplitOverGnuParallelWorkersMatchesOneBatchAndSurvivesAKilledWorker)
{
    ASSERT_EQ (std::system ("command -v parallel > /dev/null"), 0)
        << "GNU parallel is missing (scripts/install-deps.sh installs it)";
    Scratch s;
    for (const std::string folder : {"a", "b", "c"})
        fs::create_directories (s.dir / "archive" / folder / "day1");
    unsigned seed = 1;
    for (const std::string file : {"a/one.wav", "a/day1/two.wav", "b/three.wav", "b/day1/four.wav", "c/five.wav"})
        ASSERT_TRUE (writeWav (s.path ("archive/" + file), speechLike (1, 48000, 0.2, seed++)));
    // Long enough at one sample a block that its worker is still running when killed.
    ASSERT_TRUE (writeWav (s.path ("archive/c/day1/long.wav"), speechLike (2, 48000, 30.0, seed++)));
    const std::string settings = "--set reduction=9 --block 1 --precision double --quiet";

    ASSERT_EQ (runRender ({s.path ("archive"),
                           "--recursive",
                           "--out-dir",
                           s.path ("one"),
                           "--set",
                           "reduction=9",
                           "--block",
                           "1",
                           "--precision",
                           "double",
                           "--quiet"},
                          s)
                   .exitCode,
               0);
    const auto reference = contentsOf (s.dir / "one");
    ASSERT_EQ (reference.size(), 6u);

    // Each worker takes one top-level folder of the archive, mirrored under split/.
    const std::string command = "cd " + shellQuote (s.dir.string()) + " && HOME=" + shellQuote (s.dir.string())
                                + " parallel --will-cite -j 2 " + shellQuote (VELMO_RENDER_BINARY)
                                + " archive/{} --recursive --skip-existing --out-dir split/{} " + settings
                                + " ::: a b c > /dev/null 2>&1";
    const pid_t runner = fork();
    ASSERT_GE (runner, 0);
    if (runner == 0)
    {
        execl ("/bin/sh", "sh", "-c", command.c_str(), (char*) nullptr);
        _exit (127);
    }
    // Kill c's worker outright once its long file is under way: the process that holds its
    // partial file open.
    pid_t killed = 0;
    for (int wait = 0; wait < 20000 && killed == 0; ++wait)
    {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator (s.dir / "split/c/day1", ec))
        {
            if (e.path().filename().string().rfind (".long.wav.partial-", 0) != 0)
                continue;
            const pid_t pid = processWithOpen (e.path());
            if (pid > 0 && kill (pid, SIGKILL) == 0)
                killed = pid;
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    int status = 0;
    ASSERT_EQ (waitpid (runner, &status, 0), runner);
    ASSERT_NE (killed, 0) << "the long file's worker was never seen running";
    EXPECT_NE (WEXITSTATUS (status), 0) << "parallel should report the killed worker";
    EXPECT_FALSE (fs::exists (s.dir / "split/c/day1/long.wav"));
    const auto aTime = fs::last_write_time (s.dir / "split/a/one.wav");

    // The same command again: the finished files stay, the killed worker's are redone and
    // its partial file is cleared away.
    const int again = std::system (command.c_str());
    EXPECT_EQ (again, 0);
    EXPECT_EQ (fs::last_write_time (s.dir / "split/a/one.wav"), aTime);
    EXPECT_TRUE (contentsOf (s.dir / "split") == reference);
    EXPECT_EQ (namesIn (s.dir / "split/c/day1"), std::vector<std::string>{"long.wav"});
}
