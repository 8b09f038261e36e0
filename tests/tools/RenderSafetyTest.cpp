// velmo-render never writes over what the user owns, and never renders silently with
// settings other than those asked for.
#include "RenderHarness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

using namespace velmo_test;

namespace
{
/** takes/take1.wav, takes/take2.wav, in.wav, notes.csv (a user's own CSV), link.wav (a
    symbolic link to in.wav) and an earlier render o.wav. */
void makeSession (const Scratch& s)
{
    fs::create_directories (s.dir / "takes");
    ASSERT_TRUE (writeWav (s.path ("takes/take1.wav"), speechLike (1, 48000, 0.1, 1)));
    ASSERT_TRUE (writeWav (s.path ("takes/take2.wav"), speechLike (1, 48000, 0.1, 2)));
    ASSERT_TRUE (writeWav (s.path ("in.wav"), speechLike (1, 48000, 0.1, 3)));
    ASSERT_TRUE (writeWav (s.path ("o.wav"), speechLike (1, 48000, 0.1, 4)));
    std::ofstream (s.path ("notes.csv")) << "take,verdict\n1,keep\n";
    fs::create_symlink ("in.wav", s.dir / "link.wav");
}
} // namespace

TEST (RenderSafety, NothingIsWrittenOverAnInputAnotherOutputOrAForeignFile)
{
    Scratch s;
    makeSession (s);
    struct Case
    {
        std::vector<std::string> args;
        std::string message;
    };
    // Paths relative to the session folder: messages name them as given.
    const std::vector<Case> cases = {
        // The preset's name forgotten: the shell's expansion hands it the first take.
        {{"--set", "reduction=8", "--save-preset", "takes/take1.wav", "takes/take2.wav", "--out-dir", "out"},
         "--save-preset 'takes/take1.wav' is an existing file that is not a velmo preset"},
        {{"--save-preset", "takes/take2.wav", "takes", "--out-dir", "out"},
         "--save-preset 'takes/take2.wav' is the same file as INPUT 'takes/take2.wav'"},
        {{"--save-preset", "out/take2.wav", "takes/take2.wav", "--out-dir", "out"},
         "--save-preset 'out/take2.wav' is the same file as OUTPUT 'out/take2.wav'"},
        {{"--preset", "p.velmo", "--save-preset", "in.wav", "in.wav", "x.wav"},
         "--save-preset 'in.wav' is the same file as INPUT 'in.wav'"},
        {{"--report", "in.wav", "in.wav", "x.wav"}, "--report 'in.wav' is the same file as INPUT 'in.wav'"},
        {{"--plot", "in.wav", "in.wav", "x.wav"}, "--plot 'in.wav' is the same file as INPUT 'in.wav'"},
        {{"--report", "link.wav", "in.wav", "x.wav"}, "--report 'link.wav' is the same file as INPUT 'in.wav'"},
        {{"--report", "o.wav", "in.wav", "o.wav"}, "--report 'o.wav' is the same file as OUTPUT 'o.wav'"},
        {{"--report", "./x.wav", "in.wav", "sub/../x.wav"},
         "--report './x.wav' is the same file as OUTPUT 'sub/../x.wav'"},
        {{"--report", "r.csv", "--plot", "r.csv", "in.wav", "x.wav"},
         "--plot 'r.csv' is the same file as --report 'r.csv'"},
        {{"--preset", "p.velmo", "--plot", "p.velmo", "in.wav", "x.wav"},
         "--plot 'p.velmo' is the same file as --preset 'p.velmo'"},
        {{"in.wav", "link.wav"}, "OUTPUT 'link.wav' is the same file as INPUT 'in.wav'"},
        {{"--report", "notes.csv", "in.wav", "x.wav"},
         "--report 'notes.csv' is an existing file that is not a velmo-render report"},
        {{"--plot", "o.wav", "in.wav", "x.wav"}, "--plot 'o.wav' is an existing file that is not a plot velmo-render"},
        // A picture of the user's own: velmo-render replaces only the plots it drew.
        {{"--plot", "cover.png", "in.wav", "x.wav"},
         "--plot 'cover.png' is an existing file that is not a plot velmo-render drew"},
    };
    fs::create_directories (s.dir / "sub");
    std::ofstream (s.path ("cover.png"), std::ios::binary) << std::string ("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    ASSERT_EQ (runRender ({"in.wav", "seed.wav", "--save-preset", "p.velmo", "--quiet"}, s, s.dir).exitCode, 0);
    fs::remove (s.dir / "seed.wav");
    const auto before = contentsOf (s.dir);
    for (const auto& c : cases)
    {
        const auto r = runRender (c.args, s, s.dir);
        EXPECT_EQ (r.exitCode, 1) << c.message;
        EXPECT_NE (r.err.find (c.message), std::string::npos) << "expected: " << c.message << "\n got: " << r.err;
        EXPECT_EQ (std::count (r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ (r.out, "");
        EXPECT_TRUE (contentsOf (s.dir) == before) << c.message << ": a file was written or changed";
        EXPECT_FALSE (fs::exists (s.dir / "out")) << c.message << ": refused only after starting";
    }
}

TEST (RenderSafety, AReportPlotOrPresetReplacesItsOwnEarlierFile)
{
    Scratch s;
    makeSession (s);
    const std::vector<std::string> args = {"in.wav",
                                           "x.wav",
                                           "--set",
                                           "reduction=9",
                                           "--report",
                                           "r.csv",
                                           "--plot",
                                           "r.png",
                                           "--save-preset",
                                           "p.velmo",
                                           "--quiet"};
    ASSERT_EQ (runRender (args, s, s.dir).exitCode, 0);
    const auto first = contentsOf (s.dir);
    const auto again = runRender (args, s, s.dir);
    EXPECT_EQ (again.exitCode, 0) << again.err;
    EXPECT_TRUE (contentsOf (s.dir) == first);
    // Saving the settings back into the preset they came from updates it in place.
    const auto saved = slurp (s.path ("p.velmo"));
    const auto update = runRender (
        {"in.wav", "x.wav", "--preset", "p.velmo", "--set", "reduction=3", "--save-preset", "p.velmo", "--quiet"},
        s,
        s.dir);
    EXPECT_EQ (update.exitCode, 0) << update.err;
    EXPECT_NE (slurp (s.path ("p.velmo")), saved);
    EXPECT_NE (slurp (s.path ("p.velmo")).find ("\"reduction\" value=\"3"), std::string::npos)
        << slurp (s.path ("p.velmo")).substr (8);
}

TEST (RenderSafety, APresetThatIsNotAVelmoStateIsAnErrorNamingIt)
{
    Scratch s;
    ASSERT_TRUE (writeWav (s.path ("in.wav"), speechLike (1, 48000, 0.1)));
    ASSERT_EQ (runRender ({s.path ("in.wav"),
                           s.path ("seed.wav"),
                           "--set",
                           "reduction=12",
                           "--save-preset",
                           s.path ("good.velmo"),
                           "--quiet"},
                          s)
                   .exitCode,
               0);
    const auto good = slurp (s.path ("good.velmo"));
    ASSERT_GT (good.size(), 20u);
    // A JUCE state block (magic, length, XML) of some other plug-in.
    const std::string otherXml = "<OtherPluginState gain=\"3\"/>";
    std::string otherBlock = "VC2!";
    for (int k = 0; k < 4; ++k)
        otherBlock += (char) ((otherXml.size() + 1) >> (8 * k) & 0xff);
    otherBlock += otherXml + '\0';
    std::mt19937 rng (7);
    std::string noise (600, '\0');
    for (auto& c : noise)
        c = (char) (rng() & 0xff);
    const size_t mib = 1 << 20;

    struct Case
    {
        std::string name, bytes, message;
    };
    const std::vector<Case> cases = {
        {"noise.velmo", noise, "is not a velmo preset"},
        {"empty.velmo", "", "is not a velmo preset"},
        {"cut.velmo", good.substr (0, 20), "is not a velmo preset"},
        {"other.xml", "<?xml version=\"1.0\"?>\n<project name=\"x\"/>\n", "is not a velmo preset"},
        {"other-plugin.velmo", otherBlock, "is not a velmo preset"},
        {"take.velmo", slurp (s.path ("in.wav")), "is not a velmo preset"},
        // A good state with trailing bytes to one over the bound: refused by its size.
        {"huge.velmo", good + std::string (mib + 1 - good.size(), ' '), "over 1 MiB"},
    };
    for (const auto& c : cases)
    {
        std::ofstream (s.path (c.name), std::ios::binary) << c.bytes;
        const auto r = runRender ({s.path ("in.wav"), s.path ("out.wav"), "--preset", s.path (c.name)}, s);
        EXPECT_EQ (r.exitCode, 1) << c.name;
        EXPECT_NE (r.err.find ("preset '" + s.path (c.name) + "'"), std::string::npos) << c.name << ": " << r.err;
        EXPECT_NE (r.err.find (c.message), std::string::npos) << c.name << ": " << r.err;
        EXPECT_FALSE (fs::exists (s.path ("out.wav"))) << c.name;
        fs::remove (s.path (c.name));
    }
    // Up to the bound, trailing bytes after a good state block are the block's business.
    std::ofstream (s.path ("padded.velmo"), std::ios::binary) << good + std::string (mib - good.size(), ' ');
    const auto padded =
        runRender ({s.path ("in.wav"), s.path ("padded.wav"), "--preset", s.path ("padded.velmo"), "--quiet"}, s);
    EXPECT_EQ (padded.exitCode, 0) << padded.err;
    EXPECT_EQ (slurp (s.path ("padded.wav")), slurp (s.path ("seed.wav")));

    // A file far over the bound is refused at once, not read into memory first.
    {
        std::ofstream (s.path ("sparse.velmo")) << "";
    }
    fs::resize_file (s.path ("sparse.velmo"), (uintmax_t) 6 << 30);
    const auto sparse =
        runRender ({s.path ("in.wav"), s.path ("out.wav"), "--preset", s.path ("sparse.velmo")}, s, {}, false);
    EXPECT_EQ (sparse.exitCode, 1);
    EXPECT_NE (sparse.err.find ("over 1 MiB"), std::string::npos) << sparse.err;
}

TEST (RenderSettings, SpeedTakesItsValueInDecibelsAndOtherChoicesTheirTextOrIndex)
{
    Scratch s;
    ASSERT_TRUE (writeWav (s.path ("in.wav"), speechLike (1, 48000, 0.05)));
    // The saved state stores a choice as its index: +6, +3, 0, -3, -6 are 0 to 4.
    struct Case
    {
        std::string setting;
        std::string stored; // the PARAM line's id and value, or empty when refused
    };
    const std::vector<Case> cases = {
        {"speed=6", "\"speed\" value=\"0\""},
        {"speed=+6", "\"speed\" value=\"0\""},
        {"speed=3", "\"speed\" value=\"1\""},
        {"speed=3.0", "\"speed\" value=\"1\""},
        {"speed=0", "\"speed\" value=\"2\""},
        {"speed=-0", "\"speed\" value=\"2\""},
        {"speed=-3", "\"speed\" value=\"3\""},
        {"speed=-6", "\"speed\" value=\"4\""},
        {"speed=1", ""}, // once the index of +3
        {"speed=4", ""},
        {"speed=2.5", ""},
        {"speed=+-3", ""},
        {"speed=fast", ""},
        {"response=D", "\"response\" value=\"2\""},
        {"response=2", "\"response\" value=\"2\""},
        {"listenType=filter", "\"listenType\" value=\"1\""},
        {"listenMode=0", "\"listenMode\" value=\"0\""},
    };
    for (const auto& c : cases)
    {
        fs::remove (s.path ("p.velmo"));
        const auto r = runRender (
            {s.path ("in.wav"), s.path ("out.wav"), "--set", c.setting, "--save-preset", s.path ("p.velmo"), "--quiet"},
            s);
        if (c.stored.empty())
        {
            EXPECT_EQ (r.exitCode, 2) << c.setting;
            EXPECT_NE (r.err.find ("is not a value of speed (+6, +3, 0, -3, -6)"), std::string::npos)
                << c.setting << ": " << r.err;
            continue;
        }
        EXPECT_EQ (r.exitCode, 0) << c.setting << ": " << r.err;
        EXPECT_NE (slurp (s.path ("p.velmo")).find (c.stored), std::string::npos)
            << c.setting << ": " << slurp (s.path ("p.velmo")).substr (8);
    }
}

TEST (RenderSafety, ALaterRunRemovesOnlyThePartialFilesOfKilledRuns)
{
    Scratch s;
    ASSERT_TRUE (writeWav (s.path ("long.wav"), speechLike (2, 48000, 120.0)));
    ASSERT_TRUE (writeWav (s.path ("short.wav"), speechLike (1, 48000, 0.1)));
    fs::create_directories (s.dir / "out");
    // A run killed outright (no chance to clean up) leaves its partial file.
    const int status = renderInterruptedWhileWriting (
        s.dir / "out",
        {s.path ("long.wav"), s.path ("out/long.wav"), "--block", "1", "--precision", "double"},
        "/dev/null",
        SIGKILL);
    ASSERT_TRUE (WIFSIGNALED (status));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator (s.dir / "out"))
        left.push_back (e.path().filename().string());
    ASSERT_EQ (left.size(), 1u);
    EXPECT_EQ (left[0].rfind (".long.wav.partial-", 0), 0u) << left[0];

    // A partial file whose writer lives holds its lock, wherever that writer runs (another
    // PID namespace, another host sharing the folder): it stays. So do look-alikes that are
    // not velmo-render's.
    std::vector<std::string> kept = {
        ".a.wav.partial-x7k2m9", // locked below, as a live writer holds it
        ".c.wav.partial-notes", // not our pattern
        "d.wav.partial-q1w2e3", // not hidden
    };
    // An earlier velmo-render named its partial files after host and PID and took no lock:
    // one of this host whose process is gone is stale; another host's, or a live
    // process's, may still be written.
    char host[256] = {};
    ASSERT_EQ (gethostname (host, sizeof host - 1), 0);
    const std::string thisHost = host, livePid = std::to_string (getpid());
    const std::string gonePid = "999999999"; // above any pid_max
    const std::vector<std::string> earlierStale = {
        ".b.wav.partial-" + thisHost + "-" + gonePid + "-0",
        ".b.wav.partial-" + gonePid + "-3",
    };
    kept.insert (kept.end(),
                 {
                     ".e.wav.partial-" + thisHost + "-" + livePid + "-0",
                     ".e.wav.partial-" + livePid + "-1",
                     ".e.wav.partial-not" + thisHost + "-" + gonePid + "-0",
                     ".e.wav.partial-" + thisHost + "-" + gonePid + "-x",
                 });
    for (const auto& name : kept)
        std::ofstream (s.dir / "out" / name) << "x";
    for (const auto& name : earlierStale)
        std::ofstream (s.dir / "out" / name) << "x";
    const int held = open ((s.dir / "out" / kept[0]).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE (held, 0);
    ASSERT_EQ (flock (held, LOCK_EX), 0);

    const auto r = runRender ({s.path ("short.wav"), s.path ("out/short.wav"), "--quiet"}, s);
    ASSERT_EQ (r.exitCode, 0) << r.err;
    auto expected = kept;
    expected.push_back ("short.wav");
    std::sort (expected.begin(), expected.end());
    EXPECT_EQ (namesIn (s.dir / "out"), expected);
    close (held);
}

TEST (RenderSafety, ARunInAnotherPidNamespaceLeavesALiveRunsPartialFile)
{
    // Containers and `unshare -p` give each run PIDs of its own: a run there cannot tell by
    // a PID whether a run here lives, so a partial file named after one looked stale to it.
    // The lock its writer holds is seen from every namespace.
    if (std::system ("unshare --pid --fork --mount-proc true > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "PID namespaces cannot be made here (they need root)";
    Scratch s;
    ASSERT_TRUE (writeWav (s.path ("long.wav"), speechLike (2, 48000, 120.0)));
    ASSERT_TRUE (writeWav (s.path ("short.wav"), speechLike (1, 48000, 0.1)));
    fs::create_directories (s.dir / "out");
    std::vector<std::string> args = {
        "velmo-render", s.path ("long.wav"), s.path ("out/long.wav"), "--block", "1", "--precision", "double", "-q"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back (a.data());
    argv.push_back (nullptr);
    const pid_t writer = fork();
    ASSERT_GE (writer, 0);
    if (writer == 0)
    {
        execv (VELMO_RENDER_BINARY, argv.data());
        _exit (127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60); // a hang guard
    while (!hasPartialFile (s.dir / "out") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    const auto partial = namesIn (s.dir / "out");
    ASSERT_EQ (partial.size(), 1u);

    const std::string other = "unshare --pid --fork --mount-proc " + shellQuote (VELMO_RENDER_BINARY) + " "
                              + shellQuote (s.path ("short.wav")) + " " + shellQuote (s.path ("out/short.wav"))
                              + " -q > /dev/null";
    EXPECT_EQ (std::system (other.c_str()), 0);
    int status = 0;
    EXPECT_EQ (waitpid (writer, &status, WNOHANG), 0) << "the long render ended before the check";
    EXPECT_TRUE (fs::exists (s.dir / "out" / partial[0])) << partial[0];
    kill (writer, SIGINT);
    waitpid (writer, &status, 0);
}

TEST (RenderMessages, StatusAndMessageSayWhatWasWrong)
{
    Scratch s;
    ASSERT_TRUE (writeWav (s.path ("in.wav"), speechLike (1, 48000, 0.05)));
    Wav loud = speechLike (1, 48000, 0.05);
    for (auto& v : loud.samples[0])
        v *= 4.0;
    ASSERT_TRUE (writeWav (s.path ("loud.wav"), loud, true));
    Wav slow = speechLike (1, 999, 0.5);
    ASSERT_TRUE (writeWav (s.path ("slow.wav"), slow));
    ASSERT_EQ (runRender ({"in.wav", "seed.wav", "--save-preset", "good.velmo", "--quiet"}, s, s.dir).exitCode, 0);
    const auto good = slurp (s.path ("good.velmo"));
    // A preset with one value edited by hand, to as many bytes (the block's length stays).
    auto presetWith = [&] (const std::string& name, const std::string& from, const std::string& to)
    {
        auto text = good;
        const auto at = text.find (from);
        EXPECT_NE (at, std::string::npos) << from;
        text.replace (at, from.size(), to);
        std::ofstream (s.path (name), std::ios::binary) << text;
        return name;
    };
    struct Case
    {
        std::vector<std::string> args;
        int status;
        std::string says, never;
    };
    const std::vector<Case> cases = {
        // Every command line the parser can refuse is a malformed one.
        {{"--set", "reduktion=8", "in.wav", "o.wav"}, 2, "unknown parameter 'reduktion'", ""},
        {{"--set", "reduction=21", "in.wav", "o.wav"}, 2, "value '21' is out of range for reduction (0 to 20)", ""},
        {{"--set", "reduction=loud", "in.wav", "o.wav"}, 2, "'loud' is not a number (parameter reduction)", ""},
        {{"--set", "reduction=nan", "in.wav", "o.wav"}, 2, "'nan' is not a number", ""},
        {{"--event", "10:hq=maybe", "in.wav", "o.wav"}, 2, "'maybe' is not a value of hq (on or off)", ""},
        {{"--set", "speed=4", "in.wav", "o.wav"}, 2, "is not a value of speed (+6, +3, 0, -3, -6)", ""},
        {{"-", "--out-dir", "out"}, 2, "standard input ('-') has no name", ""},
        {{"--report", "-", "in.wav", "-"}, 2, "cannot both be standard output", ""},
        // A preset's values are checked as the command line's are.
        {{"--preset", presetWith ("loud.velmo", "\"wet\" value=\"10\"", "\"wet\" value=\"99\""), "in.wav", "o.wav"},
         1,
         "preset 'loud.velmo' cannot be used: wet has the value '99', out of its range (0 to 10)",
         ""},
        {{"--preset",
          presetWith ("garbage.velmo", "\"speed\" value=\"2\"", "\"speed\" value=\"x\""),
          "in.wav",
          "o.wav"},
         1,
         "speed has the value 'x', which is not a number",
         ""},
        {{"--preset", presetWith ("beyond.velmo", "\"speed\" value=\"2\"", "\"speed\" value=\"7\""), "in.wav", "o.wav"},
         1,
         "speed has the value '7', out of its range",
         ""},
        // Paths are named with their control characters escaped.
        {{"no\nsuch\x1b[2J.wav", "o.wav"}, 1, "'no\\x0asuch\\x1b[2J.wav'", ""},
        {{"slow.wav", "o.wav"}, 1, "unsupported sample rate 999 in 'slow.wav'", "999.0"},
        // FLAC has no float samples to offer.
        {{"loud.wav", "loud.flac", "--quiet"}, 0, "clipped", "--bits"},
    };
    for (const auto& c : cases)
    {
        const auto r = runRender (c.args, s, s.dir);
        const auto shown = c.args[0] + " " + c.args[1];
        EXPECT_EQ (r.exitCode, c.status) << shown << ": " << r.err;
        EXPECT_NE (r.err.find (c.says), std::string::npos) << shown << "\nexpected: " << c.says << "\n got: " << r.err;
        if (!c.never.empty())
        {
            EXPECT_EQ (r.err.find (c.never), std::string::npos) << shown << ": " << r.err;
        }
        for (const auto& line : lines (r.err))
            EXPECT_EQ (line.rfind ("velmo-render: ", 0), 0u) << shown << ": a message broke over lines: " << r.err;
        if (c.status != 0)
        {
            EXPECT_FALSE (fs::exists (s.path ("o.wav"))) << shown;
        }
    }
}

TEST (RenderSafety, StreamsAreWrittenThroughNeverReplaced)
{
    Scratch s;
    ASSERT_TRUE (writeWav (s.path ("in.wav"), speechLike (1, 48000, 0.1)));
    const std::string header = "block_start_sample,time_s,gain_reduction_db\n";
    // '-' and /dev/stdout are standard output; the system's link stays a link.
    for (const std::string report : {"-", "/dev/stdout"})
    {
        const auto r = runRender ({"--report", report, "in.wav", "o.wav", "--quiet"}, s, s.dir);
        EXPECT_EQ (r.exitCode, 0) << report << ": " << r.err;
        EXPECT_EQ (r.out.rfind (header, 0), 0u) << report << ": " << r.out.substr (0, 200);
        EXPECT_NE (r.err.find ("velmo-render: o.wav: "), std::string::npos) << "the summary goes to the messages";
        EXPECT_FALSE (fs::exists (s.path ("-")));
    }
    struct stat link
    {
    };
    ASSERT_EQ (lstat ("/dev/stdout", &link), 0);
    EXPECT_TRUE (S_ISLNK (link.st_mode)) << "/dev/stdout was replaced";

    // A FIFO named as the output, the report or the plot is written into and stays a FIFO.
    for (const std::string option : {"OUTPUT", "--report", "--plot"})
    {
        const auto fifo = s.path (option == "OUTPUT" ? "pipe.wav" : "pipe");
        ASSERT_EQ (mkfifo (fifo.c_str(), 0600), 0);
        std::string received;
        std::thread reader ([&] { received = slurp (fifo); });
        const auto r = option == "OUTPUT" ? runRender ({"in.wav", "pipe.wav", "--quiet"}, s, s.dir)
                                          : runRender ({option, "pipe", "in.wav", "o.wav", "--quiet"}, s, s.dir);
        if (r.exitCode != 0)
            std::ofstream (fifo) << ""; // lets the reader go
        reader.join();
        EXPECT_EQ (r.exitCode, 0) << option << ": " << r.err;
        struct stat info
        {
        };
        EXPECT_TRUE (stat (fifo.c_str(), &info) == 0 && S_ISFIFO (info.st_mode)) << option << ": replaced";
        const std::string start = option == "OUTPUT" ? "RIFF" : option == "--report" ? header : "\x89PNG";
        EXPECT_EQ (received.rfind (start, 0), 0u) << option << ": " << received.substr (0, 16);
        fs::remove (fifo);
    }
}

namespace
{
/** A FAT file system mounted with fusefat in scratch/vfat, where names ignore case and
    each spelling of a name gets an inode number of its own; unmounted when done. */
class FatMount
{
public:
    explicit FatMount (const Scratch& s)
        : dir (s.dir / "vfat")
    {
        const auto image = s.path ("fat.img");
        fs::create_directories (dir);
        mounted = access ("/dev/fuse", R_OK | W_OK) == 0
                  && std::system (("truncate -s 16M " + shellQuote (image) + " && mkfs.vfat " + shellQuote (image)
                                   + " > /dev/null 2>&1 && fusefat -o rw+ " + shellQuote (image) + " "
                                   + shellQuote (dir.string()) + " > /dev/null 2>&1")
                                      .c_str())
                         == 0;
    }
    ~FatMount()
    {
        if (mounted)
            (void) std::system (("fusermount -u " + shellQuote (dir.string())).c_str());
    }
    FatMount (const FatMount&) = delete;
    FatMount& operator= (const FatMount&) = delete;

    const fs::path dir;
    bool mounted = false;
};
} // namespace

TEST (RenderSafety, ACaseInsensitiveFolderHoldsOneFileUnderEveryCase)
{
    Scratch s;
    FatMount fat (s);
    if (!fat.mounted)
        GTEST_SKIP() << "needs fusefat, dosfstools and /dev/fuse (scripts/install-deps.sh installs the first two)";
    ASSERT_TRUE (writeWav ((fat.dir / "Take.wav").string(), speechLike (1, 48000, 0.1, 1)));
    fs::create_directories (s.dir / "a");
    fs::create_directories (s.dir / "b");
    ASSERT_TRUE (writeWav (s.path ("a/Interview.wav"), speechLike (1, 48000, 0.1, 2)));
    ASSERT_TRUE (writeWav (s.path ("b/interview.wav"), speechLike (1, 48000, 0.1, 3)));
    // The file system really is the kind that fooled the device-and-inode check.
    struct stat one
    {
    }, other{};
    ASSERT_EQ (stat ((fat.dir / "Take.wav").c_str(), &one), 0);
    ASSERT_EQ (stat ((fat.dir / "TAKE.wav").c_str(), &other), 0);
    const auto take = slurp (fat.dir / "Take.wav");

    struct Case
    {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"vfat/Take.wav", "vfat/TAKE.wav"}, "OUTPUT 'vfat/TAKE.wav' is the same file as INPUT 'vfat/Take.wav'"},
        {{"vfat/Take.wav", "o.wav", "--report", "vfat/take.WAV"},
         "--report 'vfat/take.WAV' is the same file as INPUT 'vfat/Take.wav'"},
        {{"a/Interview.wav", "b/interview.wav", "--out-dir", "vfat/out"},
         "'a/Interview.wav' and 'b/interview.wav' would both be written to 'vfat/out/interview.wav'"},
    };
    for (const auto& c : cases)
    {
        const auto r = runRender (c.args, s, s.dir);
        EXPECT_EQ (r.exitCode, 1) << c.message;
        EXPECT_NE (r.err.find (c.message), std::string::npos) << "expected: " << c.message << "\n got: " << r.err;
        EXPECT_EQ (slurp (fat.dir / "Take.wav"), take);
        EXPECT_FALSE (fs::exists (fat.dir / "out")) << c.message;
    }
    // Names that differ in more than case are other files there too.
    const auto apart = runRender ({"vfat/Take.wav", "vfat/Take-deessed.wav", "--quiet"}, s, s.dir);
    EXPECT_EQ (apart.exitCode, 0) << apart.err;
    EXPECT_EQ (slurp (fat.dir / "Take.wav"), take);
}

TEST (RenderSafety, AnyOutputNameTheFolderTakesCanBeWritten)
{
    Scratch s;
    ASSERT_TRUE (writeWav (s.path ("in.wav"), speechLike (1, 48000, 0.1)));
    const long nameMax = pathconf (s.dir.c_str(), _PC_NAME_MAX);
    ASSERT_GT (nameMax, 20);
    // The longest name the folder takes, of ASCII and of two-byte characters (never cut
    // in two in the partial file's name).
    std::string twoByte;
    while (twoByte.size() + 2 + 4 <= (size_t) nameMax)
        twoByte += "\xc3\xa9";
    for (const auto& name : {std::string ((size_t) nameMax - 4, 'a') + ".wav", twoByte + ".wav"})
    {
        const auto r = runRender ({"in.wav", name, "--quiet"}, s, s.dir);
        EXPECT_EQ (r.exitCode, 0) << name.size() << " bytes: " << r.err;
        EXPECT_TRUE (fs::exists (s.dir / name));
        EXPECT_FALSE (hasPartialFile (s.dir));
    }
}

namespace
{
/** Starts the built binary reading standard input from a pipe whose writing end this test
    holds (so the input never ends), with TMPDIR set to tmp; returns its pid and that end. */
std::pair<pid_t, int> renderFromEndlessPipe (const fs::path& cwd, const fs::path& tmp, std::vector<std::string> args)
{
    int pipeEnds[2];
    if (pipe (pipeEnds) != 0)
        return {-1, -1};
    std::string name = "velmo-render", tmpdir = "TMPDIR=" + tmp.string();
    std::vector<char*> argv{name.data()};
    for (auto& a : args)
        argv.push_back (a.data());
    argv.push_back (nullptr);
    const pid_t child = fork();
    if (child == 0)
    {
        dup2 (pipeEnds[0], STDIN_FILENO);
        close (pipeEnds[0]);
        close (pipeEnds[1]);
        if (chdir (cwd.c_str()) != 0 || putenv (tmpdir.data()) != 0 || freopen ("/dev/null", "w", stdout) == nullptr
            || freopen ("/dev/null", "w", stderr) == nullptr)
            _exit (126);
        execv (VELMO_RENDER_BINARY, argv.data());
        _exit (127);
    }
    close (pipeEnds[0]);
    return {child, pipeEnds[1]};
}

/** The wait status once pid has ended, or -1 if it has not within a minute. */
int waitUpTo (pid_t pid)
{
    int status = 0;
    for (int k = 0; k < 6000; ++k)
    {
        if (waitpid (pid, &status, WNOHANG) == pid)
            return status;
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    kill (pid, SIGKILL);
    waitpid (pid, &status, 0);
    return -1;
}
} // namespace

TEST (RenderSafety, ASignalEndsAReadFromAPipeThatIsStillOpenAndLeavesNothing)
{
    Scratch s;
    ASSERT_TRUE (writeWav (s.path ("in.wav"), speechLike (1, 48000, 0.5)));
    const auto wav = slurp (s.path ("in.wav"));
    fs::create_directories (s.dir / "tmp");
    for (const int signal : {SIGTERM, SIGINT, SIGKILL})
    {
        const auto [pid, feed] = renderFromEndlessPipe (s.dir, s.dir / "tmp", {"-", "out.wav"});
        ASSERT_GT (pid, 0);
        // Half the file, then nothing more (and no end): the renderer has started reading
        // once the pipe is drained.
        ASSERT_EQ (write (feed, wav.data(), wav.size() / 2), (ssize_t) (wav.size() / 2));
        int pending = 1;
        while (ioctl (feed, FIONREAD, &pending) == 0 && pending > 0)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        kill (pid, signal);
        const int status = waitUpTo (pid);
        close (feed);
        ASSERT_NE (status, -1) << "signal " << signal << " not answered while reading standard input";
        if (signal == SIGKILL)
        {
            EXPECT_TRUE (WIFSIGNALED (status));
        }
        else
        {
            EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 128 + signal) << status;
        }
        // Neither a partial output nor a copy of the input is left, even after SIGKILL.
        EXPECT_EQ (namesIn (s.dir), (std::vector<std::string>{"in.wav", "tmp"})) << "signal " << signal;
        EXPECT_TRUE (namesIn (s.dir / "tmp").empty()) << "signal " << signal;
    }
}
