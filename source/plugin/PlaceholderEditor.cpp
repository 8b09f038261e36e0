/*
 * A plain editor window that holds the processor's editorOpen flag up while it exists and paints
 * only the name on a dark fill.
 */
#include "PlaceholderEditor.h"

#include "PluginProcessor.h"

PlaceholderEditor::PlaceholderEditor (VelmoProcessor& owner)
    : juce::AudioProcessorEditor (owner)
    , proc (owner)
{
    proc.editorOpen.exchange (true);
    const float scale = VelmoProcessor::clampUiScale (proc.uiScale.load());
    // At a scale of 1.5 this gives 1248 by 804 pixels.
    setSize (juce::roundToInt (832.0f * scale), juce::roundToInt (536.0f * scale));
}

PlaceholderEditor::~PlaceholderEditor()
{
    proc.editorOpen.store (false);
}

void PlaceholderEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff09070a));
    g.setColour (juce::Colours::lightgrey);
    g.setFont (juce::Font (24.0f));
    g.drawText ("velmo", getLocalBounds(), juce::Justification::centred);
}
