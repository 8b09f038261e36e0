#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

// The panel's image cache runs on JUCE's message machinery, so the tests run inside a
// (headless) JUCE GUI initialiser.
int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
