#pragma once

#include "AreaResample.h"
#include "ParameterIds.h"
#include "SpriteTables.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <unordered_map>

class VelmoProcessor;

// The front panel: one component, 832 x 536 panel units, painted from the embedded background
// and lit sprites cut out of the embedded atlas.
//
// It polls the processor thirty times a second (parameters and the published gain reduction),
// animates the gain-reduction meter, and repaints only the regions whose content changed.
// Painting draws from the shown snapshot alone. The mouse operates every control through the
// parameters' gesture calls; the handlers never repaint, the next tick shows the change.
class VelmoFace : public juce::Component, public juce::Timer
{
public:
    // What the panel shows: the parameters, limited to their ranges (see ParameterIds.h), and
    // the meter.
    struct PanelState
    {
        float reduction = 0.0f; // dB
        float freq = 0.0f; // normalised knob position, 0 .. 1
        float wet = 0.0f;
        velmo_params::ListenMode listenMode{};
        velmo_params::ListenType listenType{};
        velmo_params::Response response{};
        velmo_params::Speed speed{};
        bool split = false;
        bool hq = false;
        bool bypass = false;
        int grSegments = 0; // lit meter segments, 0 .. 20
        int grTenths = 0; // GR read-out in tenths of a dB, 0 .. 999
    };

    enum class HitKind : int32_t
    {
        none = 0,
        fader = 1,
        freqKnob = 2,
        wetKnob = 3,
        key = 4,
        power = 5
    };

    struct Hit
    {
        HitKind kind = HitKind::none;
        const char* paramID = nullptr;
        int index = 0; // position of a key within its group, else 0
    };

    explicit VelmoFace (VelmoProcessor& processor);
    ~VelmoFace() override;

    //==========================================================================
    // Display state and animation.

    // The parameters as the panel shows them; the meter fields are copied from shown.
    PanelState readState() const;

    // The 30 Hz tick: takes the published gain reduction, runs the meter ballistics and peak
    // hold, refreshes the read-out every third tick and repaints the regions that changed.
    // When a paint found the panel on a screen of another scale, it first rebuilds the
    // pictures for that scale and repaints everything.
    void timerCallback() override;

    // Panel regions (panel units) repainted when a field changes. reduction, freq and wet have
    // two regions each (the control and its read-out); the others have one.
    struct Regions
    {
        juce::Rectangle<int> faderTravel, reductionReadout, freqRing, freqReadout, wetRing, wetReadout, listenMode,
            listenType, response, speed, split, hq, bypass, grMeter, grReadout;
    };
    static const Regions& regions();

    //==========================================================================
    // Painting.
    void paint (juce::Graphics& g) override;

    // Draws one sprite at its place on the panel, moved down by dy panel units, with the given
    // opacity. Blank sprites, alpha <= 0 and a missing atlas draw nothing. The graphics context
    // is left at opacity 1. The picture is the one built for the current pixel scale (moved by
    // whole device pixels); before the first build, the sprite straight from the atlas.
    void draw (juce::Graphics& g, const velmo_ui::Spr& s, float dy, float alpha);

    // Builds the background and every sprite for the given pixel scale (device pixels per panel
    // unit on each axis), reduced from the 3x artwork with an area filter and placed on the
    // device pixel grid, so painting only copies pixels. Does nothing when they are already
    // built for that scale from the same artwork.
    void prepareImages (juce::Point<float> pixelsPerUnit);

    // Builds the pictures for the pixel scale the panel is shown at: its own transform (the
    // window zoom) times the scale of the screen under it (HiDPI). The editor calls this after
    // every resize.
    void updatePixelScale();

    // The same, two ticks from now unless asked again before: while the user drags the
    // window's corner the panel is painted from the pictures at hand, and built once the size
    // has settled.
    void schedulePixelScaleUpdate() noexcept { rescaleCountdown = settleTicks; }

    // The scale the cached images are built for; (0, 0) before the first build.
    juce::Point<float> preparedScale() const noexcept { return prepared; }

    //==========================================================================
    // Pointer.
    Hit hitAt (juce::Point<float> p) const;
    void resetToDefault (juce::RangedAudioParameter* param);

    void mouseMove (const juce::MouseEvent& e) override;
    void mouseDown (const juce::MouseEvent& e) override;
    void mouseDrag (const juce::MouseEvent& e) override;
    void mouseUp (const juce::MouseEvent& e) override;
    void mouseDoubleClick (const juce::MouseEvent& e) override;
    void mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) override;

    //==========================================================================
    VelmoProcessor& proc;

    // The decoded artwork. Either is invalid if its resource failed to decode.
    juce::Image bg;
    juce::Image atlas;

    // A sprite reduced to the current pixel scale: its picture and where it lands, in device
    // pixels from the panel's top-left corner.
    struct ZoomedSprite
    {
        juce::Image image;
        juce::Point<int> origin;
    };

    // Every sprite at the current pixel scale, keyed by spriteKey; rebuilt when the scale or
    // the artwork changes, never while painting.
    std::unordered_map<int, ZoomedSprite> spriteCache;

    // The atlas is narrower than 4096 pixels, so every atlas origin has its own key.
    static int spriteKey (const velmo_ui::Spr& s) noexcept { return s.atlasY * 4096 + s.atlasX; }

    // The snapshot on screen and the meter animation; written by the tick only.
    PanelState shown;
    float meterDb = 0.0f; // animated reading, dB, 0 or negative
    float peakDb = 0.0f; // held peak, positive dB
    int peakHoldTicks = 0;
    int readoutTick = 0;

    // Pointer state: the control of the last press and the drag in progress, if any.
    Hit hit;
    juce::RangedAudioParameter* dragParam = nullptr;
    float lastDragY = 0.0f;
    float dragValue = 0.0f; // dB for the fader, normalised for the knobs

protected:
    // Asks for a repaint of a panel region; the tick's only way to the screen.
    virtual void repaintRegion (juce::Rectangle<int> area);

    void parentHierarchyChanged() override;

private:
    // The tick's steps.
    void applyPendingRescale();
    void advanceMeter();
    static int litSegments (float meterReadingDb);
    void advancePeak (PanelState& s);
    void repaintChanges (const PanelState& old, const PanelState& s);

    // The paint's layers, bottom to top.
    void paintBackground (juce::Graphics& g);
    void paintRings (juce::Graphics& g, const PanelState& s);
    void paintReadouts (juce::Graphics& g, const PanelState& s);
    // A three-place read-out of a value in tenths (0 .. 999).
    void drawTenths (juce::Graphics& g, const velmo_ui::Spr (&places)[3][velmo_ui::blankGlyph + 1], long tenths);
    void paintKeys (juce::Graphics& g, const PanelState& s);
    void paintFader (juce::Graphics& g, float reduction);
    void noteContextScale (juce::Graphics& g);
    juce::AffineTransform fromDevicePixels (juce::Point<int> at) const;
    juce::Point<float> pixelScale() const;

    // The background at the current pixel scale, covering the panel pixel for pixel.
    juce::Image bgZoomed;
    juce::Point<float> prepared;
    const juce::ImagePixelData* preparedBg = nullptr;
    const juce::ImagePixelData* preparedAtlas = nullptr;

    // Device pixels per pixel of the parent's coordinates (the screen's scale factor). A paint
    // that finds another scale in its context notes it; the next tick rebuilds the images.
    float outerScale = 1.0f;
    float seenOuterScale = 1.0f;
    bool rescalePending = false;
    static constexpr int settleTicks = 2;
    int rescaleCountdown = 0;

    juce::RangedAudioParameter* parameter (const char* paramID) const;
    void openDrag (juce::RangedAudioParameter* param, float y);
    float dragValueOf (const juce::RangedAudioParameter& param) const;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VelmoFace)
};
