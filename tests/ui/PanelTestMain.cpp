// The panel tests run with a private, empty home folder, so the per-user settings file the
// processor and the editor read and write is the test's own and never the user's.
#include <juce_events/juce_events.h>

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

int main (int argc, char** argv)
{
    char home[] = "/tmp/velmo-panel-test-XXXXXX";
    if (mkdtemp (home) == nullptr)
        return 2;
    setenv ("HOME", home, 1);
    setenv ("XDG_CONFIG_HOME", (std::string (home) + "/.config").c_str(), 1);

    ::testing::InitGoogleTest (&argc, argv);
    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juceRuntime;
        result = RUN_ALL_TESTS();
    }
    juce::File (home).deleteRecursively();
    return result;
}
