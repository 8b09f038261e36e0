#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

class VelmoProcessor;

/** A plain window standing in for the panel until the panel editor lands. It keeps the
    processor's editorOpen flag, so restoring a project while it is open leaves the zoom. */
class PlaceholderEditor : public juce::AudioProcessorEditor
{
public:
    explicit PlaceholderEditor (VelmoProcessor& owner);
    ~PlaceholderEditor() override;

    void paint (juce::Graphics& g) override;

private:
    VelmoProcessor& proc;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PlaceholderEditor)
};
