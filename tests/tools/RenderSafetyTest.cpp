// velmo-render never writes over what the user owns, and never renders silently with
// settings other than those asked for.
#include "RenderHarness.h"

#include <gtest/gtest.h>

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
        {{"--plot", "o.wav", "in.wav", "x.wav"}, "--plot 'o.wav' is an existing file that is not a PNG picture"},
    };
    fs::create_directories (s.dir / "sub");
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
            EXPECT_EQ (r.exitCode, 1) << c.setting;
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

    // Look-alikes another run may still be writing, or that are not ours, stay.
    char host[256] = {};
    ASSERT_EQ (gethostname (host, sizeof host - 1), 0);
    const std::string me = std::to_string (getpid());
    const std::vector<std::string> kept = {
        ".a.wav.partial-" + std::string (host) + "-" + me + "-0", // a live process
        ".b.wav.partial-other-host.example-"
            + left[0].substr (left[0].rfind ('-', left[0].rfind ('-') - 1) + 1), // dead pid, another machine
        ".c.wav.partial-notes", // not our pattern
        "d.wav.partial-" + std::string (host) + "-999999999-0", // not hidden
    };
    for (const auto& name : kept)
        std::ofstream (s.dir / "out" / name) << "x";

    const auto r = runRender ({s.path ("short.wav"), s.path ("out/short.wav"), "--quiet"}, s);
    ASSERT_EQ (r.exitCode, 0) << r.err;
    auto expected = kept;
    expected.push_back ("short.wav");
    std::sort (expected.begin(), expected.end());
    EXPECT_EQ (namesIn (s.dir / "out"), expected);
}
