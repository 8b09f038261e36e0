#pragma once

#include "VelmoFace.h"

#include <memory>
#include <optional>

class VelmoProcessor;

// The plug-in's window: the panel scaled to the window with a transform, resizable within
// 0.7 .. 2 times the panel at its fixed aspect ratio. The zoom the user settles on is stored
// in the processor at once and remembered for the user 800 ms after the last resize (or when
// the window closes before that).
class VelmoEditor : public juce::AudioProcessorEditor, public juce::Timer
{
public:
    explicit VelmoEditor (VelmoProcessor& owner);
    ~VelmoEditor() override;

    void paint (juce::Graphics& g) override;
    void resized() override;
    void timerCallback() override;

    // The resize grip in the bottom-right corner.
    struct CornerLook : public juce::LookAndFeel_V4
    {
        void drawCornerResizer (juce::Graphics& g, int w, int h, bool isMouseOver, bool isMouseDragging) override;
    };

    // The zoom the window opens at: the stored zoom, made smaller when the display's user
    // area (the part without menu bars, docks and task bars) cannot hold it, never below 0.7.
    // An empty or missing user area leaves the stored zoom.
    static float startupScale (float storedScale, std::optional<juce::Rectangle<int>> userArea);
    // The window size for that zoom, in pixels.
    static juce::Point<int> startupSize (float storedScale, std::optional<juce::Rectangle<int>> userArea);

    // The user area of the display under the mouse, or of the main display.
    static std::optional<juce::Rectangle<int>> displayUserArea();

    static constexpr int minWidth = 582, minHeight = 375, maxWidth = 1664, maxHeight = 1072;
    static constexpr juce::uint32 backgroundColour = 0xff09070a;
    static constexpr int rememberDelayMs = 800;

    VelmoProcessor& proc;
    std::unique_ptr<CornerLook> cornerLook;
    VelmoFace face;
    bool ready = false;

    // Where a settled zoom goes; the user's settings file unless a test looks on.
    bool (*rememberScale) (float) = nullptr;

private:
    void remember();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VelmoEditor)
};
