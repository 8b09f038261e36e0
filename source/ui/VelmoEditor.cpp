/*
 * Sizes the plug-in window and fits the fixed-size panel into it with a transform on the face
 * component. The constructor picks a startup zoom from the stored zoom and the display, then sets
 * the size while ready is false, so that first resized call builds the face's pictures at once and
 * stores nothing. Later resizes write the clamped zoom to the processor and restart the timer.
 * When the timer fires, or the editor closes while it still runs, the zoom goes to rememberScale.
 */
#include "VelmoEditor.h"

#include "PluginProcessor.h"

#include <cmath>

namespace
{
constexpr float panelW = (float) velmo_ui::panelWidth;
constexpr float panelH = (float) velmo_ui::panelHeight;
// Relative gap between horizontal and vertical scale beyond which resized letterboxes: sx 1.00 and
// sy 1.02 differ by 0.02, above 0.01 × 1.02, so the panel is letterboxed.
constexpr float aspectTolerance = 0.01f;
// Shares of the display's user area the opening window may fill across and down.
constexpr float displayWidthShare = 0.92f;
constexpr float displayHeightShare = 0.85f;
constexpr float smallestScale = 0.7f;
} // namespace

VelmoEditor::VelmoEditor (VelmoProcessor& owner)
    : juce::AudioProcessorEditor (owner)
    , proc (owner)
    , cornerLook (std::make_unique<CornerLook>())
    , face (owner)
    , rememberScale (&VelmoProcessor::rememberUiScale)
{
    ready = false;
    const float stored = VelmoProcessor::clampUiScale (proc.uiScale.load());
    proc.editorOpen.exchange (true);

    setLookAndFeel (cornerLook.get());
    setOpaque (true);
    addAndMakeVisible (face);

    // The sizes construction itself causes store nothing and schedule nothing (ready is false).
    setResizable (true, true);
    setResizeLimits (minWidth, minHeight, maxWidth, maxHeight);
    getConstrainer()->setFixedAspectRatio ((double) velmo_ui::panelWidth / (double) velmo_ui::panelHeight);

    const auto size = startupSize (stored, displayUserArea());
    setSize (size.x, size.y);
    // Set only after setSize, so the sizing done during construction neither stores a zoom nor
    // starts the timer.
    ready = true;
}

VelmoEditor::~VelmoEditor()
{
    // A resize made just before closing is not lost.
    if (isTimerRunning())
    {
        stopTimer();
        remember();
    }
    proc.editorOpen.exchange (false);
    // Detaches cornerLook before the unique_ptr member destroys it, so no component is left
    // pointing at a freed look-and-feel.
    setLookAndFeel (nullptr);
}

std::optional<juce::Rectangle<int>> VelmoEditor::displayUserArea()
{
    const auto& desktop = juce::Desktop::getInstance();
    const auto& displays = desktop.getDisplays();
    const auto mouse = desktop.getMainMouseSource().getScreenPosition().roundToInt();
    const auto* display = displays.getDisplayForPoint (mouse);
    if (display == nullptr)
        display = displays.getPrimaryDisplay();
    if (display == nullptr)
        return std::nullopt;
    return display->userArea;
}

float VelmoEditor::startupScale (float storedScale, std::optional<juce::Rectangle<int>> userArea)
{
    if (!userArea.has_value() || userArea->getWidth() <= 0 || userArea->getHeight() <= 0)
        return storedScale;
    // fit is the zoom that fills the allowed share along the tighter axis, raised to 0.7 at least;
    // taking the minimum only ever shrinks the stored zoom. With stored 1.5 and fit 1.2 the result
    // is 1.2; with stored 1.0 it stays 1.0.
    const float fit = std::max (smallestScale,
                                std::min ((float) userArea->getWidth() * displayWidthShare / panelW,
                                          (float) userArea->getHeight() * displayHeightShare / panelH));
    return std::min (fit, storedScale);
}

juce::Point<int> VelmoEditor::startupSize (float storedScale, std::optional<juce::Rectangle<int>> userArea)
{
    const float s = startupScale (storedScale, userArea);
    return {juce::roundToInt (panelW * s), juce::roundToInt (panelH * s)};
}

void VelmoEditor::paint (juce::Graphics& g) { g.fillAll (juce::Colour (backgroundColour)); }

void VelmoEditor::resized()
{
    const int w = getWidth(), h = getHeight();
    if (w <= 0 || h <= 0)
        return;

    const float sx = (float) w / panelW;
    const float sy = (float) h / panelH;
    float s;
    juce::AffineTransform t;
    if (std::abs (sx - sy) > aspectTolerance * std::max (sx, sy))
    {
        // Letterboxed: the panel keeps its shape, centred, with bands of background. It covers
        // whole pixels from a whole-pixel corner (stretched by under half a pixel), so its
        // cached pictures land on the screen's pixel grid instead of being resampled again.
        s = std::min (sx, sy);
        const int pw = juce::roundToInt (panelW * s), ph = juce::roundToInt (panelH * s);
        t = juce::AffineTransform::scale ((float) pw / panelW, (float) ph / panelH)
                .translated ((float) ((w - pw) / 2), (float) ((h - ph) / 2));
    }
    else
    {
        t = juce::AffineTransform::scale (sx, sy);
        // A near-square stretch uses both scales as they are and reports their geometric mean as
        // the zoom.
        s = std::sqrt (sx * sy);
    }

    // The face keeps the panel's own size in its coordinates; only the transform scales it.
    face.setBounds (0, 0, velmo_ui::panelWidth, velmo_ui::panelHeight);
    face.setTransform (t);
    // Opening: the pictures for the first size at once. Resizing: once the size settles.
    if (ready)
        face.schedulePixelScaleUpdate();
    else
        face.updatePixelScale();

    if (ready)
    {
        proc.uiScale.store (VelmoProcessor::clampUiScale (s));
        // Restarting on every resize means remember runs once, rememberDelayMs after the last one.
        startTimer (rememberDelayMs);
    }
}

void VelmoEditor::timerCallback()
{
    stopTimer();
    remember();
}

void VelmoEditor::remember()
{
    if (rememberScale != nullptr)
        rememberScale (proc.uiScale.load());
}

void VelmoEditor::CornerLook::drawCornerResizer (juce::Graphics& g,
                                                 int w,
                                                 int h,
                                                 bool isMouseOver,
                                                 bool isMouseDragging)
{
    // Alpha rises from idle to hover to dragging.
    const juce::uint32 argb = isMouseDragging ? 0xccffffff : (isMouseOver ? 0x99ffffff : 0x52ffffff);
    g.setColour (juce::Colour (argb));
    const float W = (float) w, H = (float) h;
    // Three parallel diagonal strokes, each ending 3 pixels in from the corner edges.
    for (const float d : {6.0f, 10.0f, 14.0f})
        g.drawLine (W - d, H - 3.0f, W - 3.0f, H - d, 1.2f);
}
