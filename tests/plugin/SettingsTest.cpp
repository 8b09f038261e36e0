// The per-user Settings.xml, in the private home folder the test binary runs with.
#include "PluginTestHelpers.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// Each test starts with neither Settings.xml nor its folder and removes both afterwards, so the
// tests do not depend on one another's order.
class Settings : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The static path is looked up once per test and kept with its parent folder, so the
        // helpers below read the same file the processor writes.
        file = VelmoProcessor::settingsFile();
        folder = file.getParentDirectory();
        folder.deleteRecursively();
    }
    // The folder is made writable again first, since AnUnwritableFolderKeepsThePreviousFile leaves
    // it at 0555 and the file inside could not be deleted then.
    void TearDown() override
    {
        ::chmod (folder.getFullPathName().toRawUTF8(), 0755);
        folder.deleteRecursively();
    }

    // SetUp removed the folder, so it is created before the text is written; a failed ASSERT here
    // ends only this helper, not the calling test.
    void writeRaw (const juce::String& text)
    {
        ASSERT_TRUE (folder.createDirectory());
        ASSERT_TRUE (file.replaceWithText (text));
    }

    // Returns null when the file is missing or not parseable XML, which the tests check before
    // using the result.
    std::unique_ptr<juce::XmlElement> parsed() const { return juce::parseXML (file); }

    // Everything in the folder besides Settings.xml: a leftover temporary file would show here.
    juce::StringArray strayFiles() const
    {
        juce::StringArray names;
        // Only the folder's own entries are listed (not recursive), directories included.
        for (const auto& f : folder.findChildFiles (juce::File::findFilesAndDirectories, false))
            if (f != file)
                names.add (f.getFileName());
        return names;
    }

    juce::File file, folder;
};
} // namespace

TEST_F (Settings, LivesInTheUserApplicationDataFolder)
{
    // The expected path assumes XDG_CONFIG_HOME points at the private home the binary runs with.
    const auto config = juce::File (juce::String (getenv ("XDG_CONFIG_HOME")));
    EXPECT_EQ (file, config.getChildFile ("Application Support/velmo/Settings.xml"));
}

TEST_F (Settings, FirstWriteCreatesFolderAndFileAndNewInstancesStartWithIt)
{
    // There is no file yet, so both the static read and a new processor fall back to the neutral
    // scale 1.0.
    EXPECT_EQ (VelmoProcessor::recallUiScale(), 1.0f);
    EXPECT_EQ (VelmoProcessor().uiScale.load(), 1.0f);

    EXPECT_TRUE (VelmoProcessor::rememberUiScale (1.25f));
    ASSERT_TRUE (file.existsAsFile());
    const auto text = file.loadFileAsString();
    // Checked on the raw text because parsing drops the declaration and its CRLF line ending.
    EXPECT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n")) << text;
    auto xml = parsed();
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "velmoSettings");
    // Stored with four decimals, so 1.25 becomes "1.2500".
    EXPECT_EQ (xml->getStringAttribute ("uiScale"), "1.2500");
    // An empty list means the write left no temporary file behind.
    EXPECT_TRUE (strayFiles().isEmpty()) << strayFiles().joinIntoString (", ");

    EXPECT_EQ (VelmoProcessor::recallUiScale(), 1.25f);
    VelmoProcessor p;
    EXPECT_EQ (p.uiScale.load(), 1.25f);
    EXPECT_FALSE (p.editorOpen.load());
}

TEST_F (Settings, OnlyAChangedValueIsWrittenAndValuesAreClamped)
{
    ASSERT_TRUE (VelmoProcessor::rememberUiScale (1.25f));
    // The file is backdated so that any rewrite would be visible as a new modification time.
    const juce::Time longAgo (2001, 0, 1, 0, 0);
    ASSERT_TRUE (file.setLastModificationTime (longAgo));

    // 1.25004 also formats as "1.2500", so the stored text is unchanged and the call succeeds
    // without touching the file.
    EXPECT_TRUE (VelmoProcessor::rememberUiScale (1.25004f));
    EXPECT_EQ (file.getLastModificationTime(), longAgo) << "an unchanged zoom was rewritten";

    // Values are clamped to 0.7 through 2.0: 3.0 stores as 2.0000, 0.2 as 0.7000, and NaN falls
    // back to the neutral 1.0000.
    const std::pair<float, const char*> cases[] = {
        {1.3f, "1.3000"},
        {3.0f, "2.0000"},
        {0.2f, "0.7000"},
        {std::nanf (""), "1.0000"},
    };
    for (const auto& [scale, text] : cases)
    {
        EXPECT_TRUE (VelmoProcessor::rememberUiScale (scale));
        auto xml = parsed();
        ASSERT_NE (xml, nullptr);
        EXPECT_EQ (xml->getStringAttribute ("uiScale"), text) << scale;
    }
}

TEST_F (Settings, OtherContentSurvivesARewrite)
{
    // Unknown attributes and child elements must come through the rewrite alongside the new
    // uiScale.
    writeRaw ("<?xml version=\"1.0\"?><velmoSettings uiScale=\"1.0000\" theme=\"dark\" count=\"3\">"
              "<recent path=\"/a/b\"/></velmoSettings>");
    EXPECT_EQ (VelmoProcessor::recallUiScale(), 1.0f);
    EXPECT_TRUE (VelmoProcessor::rememberUiScale (1.5f));
    auto xml = parsed();
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getStringAttribute ("uiScale"), "1.5000");
    EXPECT_EQ (xml->getStringAttribute ("theme"), "dark");
    EXPECT_EQ (xml->getIntAttribute ("count"), 3);
    ASSERT_NE (xml->getChildByName ("recent"), nullptr);
    EXPECT_EQ (xml->getChildByName ("recent")->getStringAttribute ("path"), "/a/b");
}

TEST_F (Settings, AFileWithMuchOtherContentIsStillReadAndKeptWhole)
{
    std::string text = "<?xml version=\"1.0\"?>\n<velmoSettings uiScale=\"1.5000\" theme=\"dark\">";
    // 1100 children make the file far larger than a small fixed read would cover; all of them must
    // still be there after the rewrite.
    for (int i = 0; i < 1100; ++i)
        text += "<recent index=\"" + std::to_string (i) + "\"><path>/a/b</path></recent>";
    text += "</velmoSettings>";
    writeRaw (juce::String (text));
    EXPECT_EQ (VelmoProcessor::recallUiScale(), 1.5f);

    EXPECT_TRUE (VelmoProcessor::rememberUiScale (1.25f));
    auto xml = parsed();
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getStringAttribute ("uiScale"), "1.2500");
    EXPECT_EQ (xml->getStringAttribute ("theme"), "dark");
    ASSERT_EQ (xml->getNumChildElements(), 1100);
    EXPECT_EQ (xml->getChildElement (1099)->getStringAttribute ("index"), "1099");
    EXPECT_EQ (xml->getChildElement (1099)->getChildByName ("path")->getAllSubText(), "/a/b");
}

TEST_F (Settings, ForeignOrBrokenFilesReadAsNeutralAndAreReplaced)
{
    std::string deepText = "<velmoSettings uiScale=\"1.5\">";
    for (int i = 0; i < 200000; ++i)
        deepText += "<a>";
    const juce::String deep (deepText);
    const juce::String contents[] = {
        "<?xml version=\"1.0\"?><otherSettings uiScale=\"1.5\"/>",
        "<velmoSett",
        "\x01\x02 not xml at all",
        "",
        deep, // would exhaust the parser's stack
    };
    for (const auto& text : contents)
    {
        writeRaw (text);
        const auto what = text.substring (0, 40);
        EXPECT_EQ (VelmoProcessor::recallUiScale(), 1.0f) << what;
        EXPECT_EQ (VelmoProcessor().uiScale.load(), 1.0f) << what;
        EXPECT_TRUE (VelmoProcessor::rememberUiScale (1.1f)) << what;
        auto xml = parsed();
        ASSERT_NE (xml, nullptr) << what;
        EXPECT_EQ (xml->getTagName(), "velmoSettings");
        EXPECT_EQ (xml->getStringAttribute ("uiScale"), "1.1000");
        // The rewritten file holds only uiScale, so nothing from the foreign or broken content is
        // carried over.
        EXPECT_EQ (xml->getNumAttributes(), 1);
        EXPECT_EQ (VelmoProcessor::recallUiScale(), 1.1f);
    }
}

TEST_F (Settings, StoredValuesAreClampedOnRead)
{
    // "abc" reads as zero and clamps up to 0.7; "nan" and a missing attribute both give 1.0.
    const std::pair<const char*, float> cases[] = {
        {"5", 2.0f}, {"0.1", 0.7f}, {"abc", 0.7f}, {"nan", 1.0f}, {"1.6", 1.6f}};
    for (const auto& [stored, expected] : cases)
    {
        writeRaw (juce::String ("<velmoSettings uiScale=\"") + stored + "\"/>");
        EXPECT_EQ (VelmoProcessor::recallUiScale(), expected) << stored;
    }
    writeRaw ("<velmoSettings/>");
    EXPECT_EQ (VelmoProcessor::recallUiScale(), 1.0f);
}

TEST_F (Settings, AFailedWriteKeepsThePreviousFile)
{
    ASSERT_TRUE (VelmoProcessor::rememberUiScale (1.25f));
    juce::MemoryBlock before;
    ASSERT_TRUE (file.loadFileAsData (before));

    // The disk "fills up" part-way: no file may grow past a few bytes.
    rlimit old{};
    ASSERT_EQ (getrlimit (RLIMIT_FSIZE, &old), 0);
    // Writing past the limit raises SIGXFSZ, which would kill the test process; ignored, the write
    // fails with an error instead.
    const auto oldHandler = signal (SIGXFSZ, SIG_IGN);
    rlimit tiny = old;
    // Only the soft limit is lowered, to 16 bytes, so the new file cannot be completed while the
    // old one stays as it was.
    tiny.rlim_cur = 16;
    ASSERT_EQ (setrlimit (RLIMIT_FSIZE, &tiny), 0);
    const bool written = VelmoProcessor::rememberUiScale (1.75f);
    // Limit and handler are restored before any assertion, so a failure cannot leave later tests
    // unable to write.
    setrlimit (RLIMIT_FSIZE, &old);
    signal (SIGXFSZ, oldHandler);

    EXPECT_FALSE (written);
    juce::MemoryBlock after;
    ASSERT_TRUE (file.loadFileAsData (after));
    EXPECT_EQ (after, before);
    EXPECT_TRUE (strayFiles().isEmpty()) << strayFiles().joinIntoString (", ");
    EXPECT_EQ (VelmoProcessor::recallUiScale(), 1.25f);
}

TEST_F (Settings, AnUnwritableFolderKeepsThePreviousFile)
{
    ASSERT_TRUE (VelmoProcessor::rememberUiScale (1.25f));
    const auto before = file.loadFileAsString();
    // With 0555 no entry in the folder can be created, removed or renamed.
    ASSERT_EQ (::chmod (folder.getFullPathName().toRawUTF8(), 0555), 0);

    bool written = true;
    if (geteuid() != 0)
    {
        written = VelmoProcessor::rememberUiScale (1.75f);
    }
    else
    {
        // Permissions do not stop root, so the attempt runs in a child as an ordinary user.
        const passwd* nobody = getpwnam ("nobody");
        ASSERT_NE (nobody, nullptr);
        // Each ancestor up to /tmp (or the root) is opened to 0755 so that "nobody" can reach the
        // folder, which itself stays at 0555.
        for (auto dir = folder; dir != juce::File ("/tmp") && dir.getFullPathName().length() > 1;
             dir = dir.getParentDirectory())
            if (dir != folder)
                ::chmod (dir.getFullPathName().toRawUTF8(), 0755);
        const pid_t child = fork();
        ASSERT_GE (child, 0);
        if (child == 0)
        {
            // The group is dropped before the user, because after setuid the process could no
            // longer change its group; exit code 3 marks that switch failing.
            if (setgid (nobody->pw_gid) != 0 || setuid (nobody->pw_uid) != 0)
                _exit (3);
            // _exit skips the test framework's exit handlers in the child; status 1 means the
            // write succeeded, 0 that it failed.
            _exit (VelmoProcessor::rememberUiScale (1.75f) ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ (waitpid (child, &status, 0), child);
        // A child killed by a signal has no exit status, so a crash is reported here.
        ASSERT_TRUE (WIFEXITED (status)) << "the write crashed";
        ASSERT_NE (WEXITSTATUS (status), 3) << "could not become an ordinary user";
        written = WEXITSTATUS (status) == 1;
    }

    EXPECT_FALSE (written);
    EXPECT_EQ (file.loadFileAsString(), before);
    EXPECT_TRUE (strayFiles().isEmpty()) << strayFiles().joinIntoString (", ");
    EXPECT_EQ (VelmoProcessor::recallUiScale(), 1.25f);
}
