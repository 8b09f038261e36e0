#include "VelmoFace.h"

#include "BinaryData.h"
#include "PluginProcessor.h"

#include <cmath>

namespace
{
using namespace velmo_ui;

constexpr float third = 0.33333334f;

// Meter ballistics and refresh.
constexpr float meterRelease = 0.22f; // share of the way to the latest value per tick
constexpr int peakHoldTickCount = 18; // 0.6 s at 30 Hz
constexpr float peakFallPerTick = 0.5f; // dB
constexpr int readoutEvery = 3; // ticks
constexpr float changeTolerance = 0.000001f;

// Painting.
constexpr juce::uint32 fallbackFill = 0xff15171a;
constexpr float ringGuard = 0.0001f;
const juce::Rectangle<float> faderSlot (128.4f, 147.2f, 11.8f, 201.2f);
constexpr float faderSlotCorner = 5.9f;

// Pointer.
constexpr float faderDbPerUnit = (velmo_params::reduction.maximum - velmo_params::reduction.minimum) / faderTravel;
constexpr float knobUnitsPerRange = -260.0f;
constexpr float fineFactor = 0.2f;
constexpr float wheelStep = 0.08f;
constexpr float wheelStepFine = 0.02f;

// Areas given by their edges: left <= px < right and top <= py < bottom.
struct Area
{
    float left, top, right, bottom;

    bool contains (juce::Point<float> p) const noexcept
    {
        return left <= p.x && p.x < right && top <= p.y && p.y < bottom;
    }
};
constexpr Area powerArea{720.8f, 52.6f, 776.6f, 74.0f};
constexpr Area faderArea{100.8f, 132.2f, 159.6f, 362.8f};

bool grabs (const Knob& knob, juce::Point<float> p)
{
    return std::hypotf (p.x - knob.centreX, p.y - knob.centreY) < knob.grabRadius;
}

// A parameter value limited to [lo, hi]; a value that is not a number shows as lo.
float limit (float v, float lo, float hi)
{
    if (!(v >= lo))
        return lo;
    return v > hi ? hi : v;
}

int roundedIndex (float v, int lo, int hi) { return (int) std::lroundf (limit (v, (float) lo, (float) hi)); }

float limitTo (float v, const velmo_params::Definition& param) { return limit (v, param.minimum, param.maximum); }

// A choice parameter's value as its nearest choice.
template <typename Choice>
Choice choiceOf (float v, const velmo_params::Definition& param)
{
    return (Choice) roundedIndex (v, 0, param.numChoices - 1);
}

// The panel rectangle a sprite covers, widened to whole panel units.
juce::Rectangle<int> spriteArea (const Spr& s)
{
    if (s.width <= 0)
        return {};
    return juce::Rectangle<float> (
               (float) s.destX * third, (float) s.destY * third, (float) s.width * third, (float) s.height * third)
        .getSmallestIntegerContainer();
}

juce::Rectangle<int> unite (juce::Rectangle<int> a, juce::Rectangle<int> b)
{
    if (a.isEmpty())
        return b;
    if (b.isEmpty())
        return a;
    return a.getUnion (b);
}

template <size_t N>
juce::Rectangle<int> areaOf (const Spr (&table)[N])
{
    juce::Rectangle<int> r;
    for (const auto& s : table)
        r = unite (r, spriteArea (s));
    return r;
}

template <size_t P, size_t G>
juce::Rectangle<int> areaOf (const Spr (&table)[P][G])
{
    juce::Rectangle<int> r;
    for (const auto& row : table)
        r = unite (r, areaOf (row));
    return r;
}

// The lit LED count of a ring of LEDs for a position v in 0 .. 1: the first is always lit.
template <size_t N>
int litLeds (float v, const Spr (&)[N])
{
    constexpr int n = (int) N - 1;
    const int k = v < 0.0f ? 0 : (int) std::floor (std::min (v, 1.0f) * (float) n + ringGuard);
    return std::min (k, n) + 1;
}

float faderOffset (float reduction)
{
    constexpr float top = velmo_params::reduction.maximum;
    return reduction < 0.0f ? 0.0f : std::min (reduction, top) * faderTravel / top;
}
} // namespace

//==============================================================================
VelmoFace::VelmoFace (VelmoProcessor& processor)
    : proc (processor)
{
    // ImageCache decodes each image once and hands out shared references, so a panel opened
    // again does not decode the artwork again.
    bg = juce::ImageCache::getFromMemory (BinaryData::bg_png, BinaryData::bg_pngSize);
    atlas = juce::ImageCache::getFromMemory (BinaryData::atlas_png, BinaryData::atlas_pngSize);

    shown = readState();
    setOpaque (true);
    setSize (panelWidth, panelHeight);
    startTimerHz (30);
}

VelmoFace::~VelmoFace()
{
    // A panel closed in the middle of a drag leaves no gesture open and the knob not held.
    if (dragParam != nullptr)
        dragParam->endChangeGesture();
    dragParam = nullptr;
    proc.freqHeld.exchange (false);
}

//==============================================================================
VelmoFace::PanelState VelmoFace::readState() const
{
    using namespace velmo_params;
    const auto& values = proc.binding;
    const auto isOn = [&values] (const Definition& param) { return values.load (param) > 0.5f; };
    PanelState s;
    s.reduction = limitTo (values.load (reduction), reduction);
    s.freq = limitTo (values.load (freq), freq);
    s.wet = limitTo (values.load (wet), wet);
    s.listenMode = choiceOf<ListenMode> (values.load (listenMode), listenMode);
    s.listenType = choiceOf<ListenType> (values.load (listenType), listenType);
    s.response = choiceOf<Response> (values.load (response), response);
    s.speed = choiceOf<Speed> (values.load (speed), speed);
    s.split = isOn (split);
    s.hq = isOn (hq);
    s.bypass = isOn (bypass);
    s.grSegments = shown.grSegments;
    s.grTenths = shown.grTenths;
    return s;
}

const VelmoFace::Regions& VelmoFace::regions()
{
    static const Regions r = []
    {
        Regions x;
        x.faderTravel = {90, 106, 89, 263};
        x.reductionReadout = unite (areaOf (lcd_red), spriteArea (lcd_red_dp)).expanded (2);
        x.freqRing = unite (areaOf (led_freq), spriteArea (glow_freq)).expanded (2);
        x.freqReadout = areaOf (lcd_freq).expanded (2);
        x.wetRing = unite (areaOf (led_wet), spriteArea (glow_wet)).expanded (2);
        x.wetReadout = areaOf (lcd_wet).expanded (2);
        x.listenMode = areaOf (key_listenMode).expanded (2);
        x.listenType = areaOf (key_listenType).expanded (2);
        x.response = areaOf (key_response).expanded (2);
        x.speed = areaOf (key_speed).expanded (2);
        x.split = spriteArea (dot_split).expanded (2);
        x.hq = spriteArea (dot_hq).expanded (2);
        x.bypass = unite (spriteArea (switch_bypass), spriteArea (switch_on)).expanded (2);
        x.grMeter = areaOf (gr).expanded (2);
        x.grReadout = areaOf (lcd_gr).expanded (2);
        return x;
    }();
    return r;
}

void VelmoFace::repaintRegion (juce::Rectangle<int> area)
{
    const auto clipped = area.getIntersection (getLocalBounds());
    if (!clipped.isEmpty())
        repaint (clipped);
}

void VelmoFace::timerCallback()
{
    applyPendingRescale();
    advanceMeter();

    auto s = readState();
    s.grSegments = litSegments (meterDb);
    advancePeak (s);

    const auto old = shown;
    shown = s;
    repaintChanges (old, s);
}

void VelmoFace::applyPendingRescale()
{
    if (rescalePending)
    {
        rescalePending = false;
        outerScale = seenOuterScale;
        prepareImages (pixelScale());
        repaint();
    }
    if (rescaleCountdown > 0 && --rescaleCountdown == 0)
    {
        updatePixelScale();
        repaint();
    }
}

void VelmoFace::advanceMeter()
{
    // The deepest reduction since the last tick. A value that is not a number would stick in
    // the ballistics for good, so it counts as no reduction.
    float fresh = proc.grPeakDb.exchange (0.0f);
    if (!std::isfinite (fresh))
        fresh = 0.0f;

    if (fresh < meterDb)
        meterDb = fresh;
    else
        meterDb = meterDb + (fresh - meterDb) * meterRelease;
}

int VelmoFace::litSegments (float db)
{
    int segments = 0;
    while (segments < (int) std::size (gr) && db <= -((float) segments + 0.5f))
        ++segments;
    return segments;
}

void VelmoFace::advancePeak (PanelState& s)
{
    const float r = -meterDb;
    if (r >= peakDb)
    {
        peakDb = r;
        peakHoldTicks = peakHoldTickCount;
    }
    else if (peakHoldTicks > 0)
    {
        --peakHoldTicks;
    }
    else
    {
        peakDb = std::max (peakDb - peakFallPerTick, r);
    }

    const int t = readoutTick;
    readoutTick = t + 1;
    if (t >= readoutEvery - 1)
    {
        readoutTick = 0;
        s.grTenths = (int) std::lroundf (limit (peakDb * 10.0f, 0.0f, 999.0f));
    }
}

void VelmoFace::repaintChanges (const PanelState& old, const PanelState& s)
{
    const auto moved = [] (float a, float b) { return std::abs (a - b) > changeTolerance; };
    const auto& reg = regions();
    if (moved (old.reduction, s.reduction))
    {
        repaintRegion (reg.faderTravel);
        repaintRegion (reg.reductionReadout);
    }
    if (moved (old.freq, s.freq))
    {
        repaintRegion (reg.freqRing);
        repaintRegion (reg.freqReadout);
    }
    if (moved (old.wet, s.wet))
    {
        repaintRegion (reg.wetRing);
        repaintRegion (reg.wetReadout);
    }
    if (old.listenMode != s.listenMode)
        repaintRegion (reg.listenMode);
    if (old.listenType != s.listenType)
        repaintRegion (reg.listenType);
    if (old.response != s.response)
        repaintRegion (reg.response);
    if (old.speed != s.speed)
        repaintRegion (reg.speed);
    if (old.split != s.split)
        repaintRegion (reg.split);
    if (old.hq != s.hq)
        repaintRegion (reg.hq);
    if (old.bypass != s.bypass)
        repaintRegion (reg.bypass);
    if (old.grSegments != s.grSegments)
        repaintRegion (reg.grMeter);
    if (old.grTenths != s.grTenths)
        repaintRegion (reg.grReadout);
}

//==============================================================================
void VelmoFace::paint (juce::Graphics& g)
{
    const auto& s = shown;
    g.setImageResamplingQuality (juce::Graphics::highResamplingQuality);

    noteContextScale (g);
    paintBackground (g);
    paintRings (g, s);
    paintReadouts (g, s);
    paintKeys (g, s);

    for (int i = 0; i < s.grSegments; ++i)
        draw (g, gr[i], 0.0f, 1.0f);

    paintFader (g, s.reduction);
    draw (g, s.bypass ? switch_bypass : switch_on, 0.0f, 1.0f);
}

void VelmoFace::paintRings (juce::Graphics& g, const PanelState& s)
{
    // The rings: at least the first LED is always lit; the glow brightens with the count.
    const int freqLit = litLeds (s.freq, led_freq);
    draw (g, glow_freq, 0.0f, (float) freqLit / (float) std::size (led_freq));
    for (int i = 0; i < freqLit; ++i)
        draw (g, led_freq[i], 0.0f, 1.0f);

    const int wetLit = litLeds (s.wet / velmo_params::wet.maximum, led_wet);
    draw (g, glow_wet, 0.0f, (float) wetLit / (float) std::size (led_wet));
    for (int i = 0; i < wetLit; ++i)
        draw (g, led_wet[i], 0.0f, 1.0f);
}

void VelmoFace::paintReadouts (juce::Graphics& g, const PanelState& s)
{
    // REDUCTION: -6.5 below 10 dB, -12 from there on (the minus sign is printed).
    {
        const float r = limitTo (s.reduction, velmo_params::reduction);
        const long t = std::lroundf (r * 10.0f);
        long first, second;
        if (t < 100)
        {
            draw (g, lcd_red_dp, 0.0f, 1.0f);
            first = t / 10;
            second = t % 10;
        }
        else
        {
            const long u = std::lroundf (r);
            first = (u / 10) % 10;
            second = u % 10;
        }
        draw (g, lcd_red[1][first], 0.0f, 1.0f);
        draw (g, lcd_red[2][second], 0.0f, 1.0f);
    }

    // kHz: 6.30 below 10 kHz, 12.35 with the leading 1 from there on.
    {
        const long f = std::lround (VelmoProcessor::knobHz ((double) s.freq) / 10.0);
        const long c = juce::jlimit (0L, 1999L, f);
        long units = c / 100;
        if (f >= 1000)
        {
            draw (g, lcd_freq[0][1], 0.0f, 1.0f);
            units -= 10;
        }
        draw (g, lcd_freq[1][units], 0.0f, 1.0f);
        draw (g, lcd_freq[2][(c / 10) % 10], 0.0f, 1.0f);
        draw (g, lcd_freq[3][c % 10], 0.0f, 1.0f);
    }

    // GR: 3.5, 12.3. DRY / WET: 0.0 .. 9.9 and 10.0.
    drawTenths (g, lcd_gr, s.grTenths);
    drawTenths (g, lcd_wet, std::lroundf (s.wet * 10.0f));
}

void VelmoFace::drawTenths (juce::Graphics& g, const Spr (&places)[3][blankGlyph + 1], long tenths)
{
    // The leading place stays dark below 10.
    const long c = juce::jlimit (0L, 999L, tenths);
    if (tenths >= 100)
        draw (g, places[0][c / 100], 0.0f, 1.0f);
    draw (g, places[1][(c / 10) % 10], 0.0f, 1.0f);
    draw (g, places[2][c % 10], 0.0f, 1.0f);
}

void VelmoFace::paintKeys (juce::Graphics& g, const PanelState& s)
{
    draw (g, key_listenMode[(int) s.listenMode], 0.0f, 1.0f);
    draw (g, key_listenType[(int) s.listenType], 0.0f, 1.0f);
    draw (g, key_response[(int) s.response], 0.0f, 1.0f);
    draw (g, key_speed[(int) s.speed], 0.0f, 1.0f);

    if (s.split)
        draw (g, dot_split, 0.0f, 1.0f);
    if (s.hq)
        draw (g, dot_hq, 0.0f, 1.0f);
}

void VelmoFace::paintFader (juce::Graphics& g, float reduction)
{
    // The cap's light falls on the faceplate, never into the slot.
    const float y = faderOffset (reduction);
    {
        juce::Graphics::ScopedSaveState saved (g);
        juce::Path outsideSlot;
        outsideSlot.addRectangle (getLocalBounds().toFloat());
        outsideSlot.addRoundedRectangle (faderSlot, faderSlotCorner);
        outsideSlot.setUsingNonZeroWinding (false);
        g.reduceClipRegion (outsideSlot);
        draw (g, cap_light, y, 1.0f);
    }
    draw (g, cap, y, 1.0f);
}

void VelmoFace::paintBackground (juce::Graphics& g)
{
    if (bgZoomed.isValid())
        g.drawImageTransformed (bgZoomed, fromDevicePixels ({}));
    else if (bg.isValid())
        g.drawImageTransformed (bg, juce::AffineTransform::scale (third));
    else
        g.fillAll (juce::Colour (fallbackFill));
}

juce::AffineTransform VelmoFace::fromDevicePixels (juce::Point<int> at) const
{
    // A whole-pixel position plus a 1/32 pixel nudge: the renderer copies an image instead of
    // resampling it when the image lands less than 1/8 pixel past a whole pixel, and the nudge
    // keeps float rounding on that side.
    constexpr float nudge = 1.0f / 32.0f;
    return juce::AffineTransform::translation ((float) at.x + nudge, (float) at.y + nudge)
        .scaled (1.0f / prepared.x, 1.0f / prepared.y);
}

void VelmoFace::draw (juce::Graphics& g, const velmo_ui::Spr& s, float dy, float alpha)
{
    if (s.width < 1 || alpha <= 0.0f || !atlas.isValid())
        return;

    g.setOpacity (alpha);

    const auto it = spriteCache.find (spriteKey (s));
    if (it != spriteCache.end())
    {
        // Moved by whole device pixels, so the sprite stays on the background's pixel grid.
        const auto shift = juce::Point<int> (0, juce::roundToInt (dy * prepared.y));
        g.drawImageTransformed (it->second.image, fromDevicePixels (it->second.origin + shift));
    }
    else
    {
        // Nothing built yet: the sprite straight from the atlas.
        const auto toPanel = juce::AffineTransform (
            third, 0.0f, (float) s.destX * third, 0.0f, third, ((float) s.destY + 3.0f * dy) * third);
        g.drawImageTransformed (atlas.getClippedImage ({s.atlasX, s.atlasY, s.width, s.height}), toPanel);
    }

    g.setOpacity (1.0f);
}

void VelmoFace::prepareImages (juce::Point<float> pixelsPerUnit)
{
    const float kx = pixelsPerUnit.x, ky = pixelsPerUnit.y;
    if (!(kx > 0.0f && kx <= 16.0f && ky > 0.0f && ky <= 16.0f))
        return;
    if (pixelsPerUnit == prepared && preparedBg == bg.getPixelData() && preparedAtlas == atlas.getPixelData())
        return;

    const double fx = (double) kx / artScale, fy = (double) ky / artScale;

    bgZoomed = {};
    if (bg.isValid())
    {
        // The panel's whole pixels; a last partial column or row takes the artwork's edge.
        const int w = (int) std::ceil ((double) panelWidth * kx - 0.001);
        const int h = (int) std::ceil ((double) panelHeight * ky - 0.001);
        bgZoomed = resampleArea (bg, bg.getBounds(), {fx, fy, 0.0, 0.0}, {0, 0, w, h}, true);
    }

    spriteCache.clear();
    if (atlas.isValid())
        forEachSprite (
            [&] (const char*, int, int, const Spr& s)
            {
                // The sprite at its fractional place on the device grid, with a
                // pixel of room for the filter's spill.
                const double left = s.destX * fx, top = s.destY * fy;
                const juce::Rectangle<int> target (
                    (int) std::floor (left) - 1,
                    (int) std::floor (top) - 1,
                    (int) std::ceil ((s.destX + s.width) * fx) + 2 - (int) std::floor (left),
                    (int) std::ceil ((s.destY + s.height) * fy) + 2 - (int) std::floor (top));
                auto img =
                    resampleArea (atlas, {s.atlasX, s.atlasY, s.width, s.height}, {fx, fy, left, top}, target, false);
                spriteCache[spriteKey (s)] = {std::move (img), target.getPosition()};
            });

    prepared = pixelsPerUnit;
    preparedBg = bg.getPixelData();
    preparedAtlas = atlas.getPixelData();
}

void VelmoFace::updatePixelScale()
{
    // On screen, the peer knows the display's scale; the components above the panel add theirs
    // (a host's own editor scaling included).
    if (auto* peer = getPeer(); peer != nullptr && getParentComponent() != nullptr)
    {
        const float outer = (float) peer->getPlatformScaleFactor()
                            * juce::Component::getApproximateScaleFactorForComponent (getParentComponent())
                            * juce::Desktop::getInstance().getGlobalScaleFactor();
        if (outer > 0.0f && std::isfinite (outer))
            outerScale = outer;
    }
    prepareImages (pixelScale());
}

juce::Point<float> VelmoFace::pixelScale() const
{
    const auto t = getTransform();
    return {std::abs (t.mat00) * outerScale, std::abs (t.mat11) * outerScale};
}

void VelmoFace::parentHierarchyChanged()
{
    // Put on a screen (or moved to another window): the screen's scale may differ.
    if (getPeer() != nullptr)
        updatePixelScale();
}

void VelmoFace::noteContextScale (juce::Graphics& g)
{
    // The context's pixel scale is the truth about the screen. When it is not the window zoom
    // times the screen scale the panel knows (moved to another screen, a host's own scaling, a
    // snapshot), this paint uses the pictures at hand and the next tick builds new ones. A
    // zoom change alone is the editor's to report (see schedulePixelScaleUpdate).
    const float physical = g.getInternalContext().getPhysicalPixelScaleFactor();
    const auto t = getTransform();
    const float own = std::sqrt (std::abs (t.mat00 * t.mat11));
    if (!(own > 0.0f && physical > 0.0f))
        return;
    const bool built = prepared.x > 0.0f;
    if (built && std::abs (physical - own * outerScale) <= 1.0e-5f * physical)
        return;
    seenOuterScale = physical / own;
    rescalePending = true;
}

//==============================================================================
VelmoFace::Hit VelmoFace::hitAt (juce::Point<float> p) const
{
    if (powerArea.contains (p))
        return {HitKind::power, velmo_params::bypass.id, 0};

    for (const auto& group : keyGroups)
        for (int i = 0; i < group.count; ++i)
            if (group.rects[i].contains (p.x, p.y))
                return {HitKind::key, group.paramID, i};

    if (faderArea.contains (p))
        return {HitKind::fader, velmo_params::reduction.id, 0};
    if (grabs (freqKnob, p))
        return {HitKind::freqKnob, velmo_params::freq.id, 0};
    if (grabs (wetKnob, p))
        return {HitKind::wetKnob, velmo_params::wet.id, 0};
    return {};
}

juce::RangedAudioParameter* VelmoFace::parameter (const char* paramID) const
{
    return paramID != nullptr ? proc.apvts.getParameter (paramID) : nullptr;
}

float VelmoFace::dragValueOf (const juce::RangedAudioParameter& param) const
{
    return hit.kind == HitKind::fader ? param.convertFrom0to1 (param.getValue()) : param.getValue();
}

void VelmoFace::openDrag (juce::RangedAudioParameter* param, float y)
{
    dragParam = param;
    dragParam->beginChangeGesture();
    lastDragY = y;
    dragValue = dragValueOf (*param);
}

void VelmoFace::resetToDefault (juce::RangedAudioParameter* param)
{
    if (param == nullptr)
        return;

    if (param != dragParam)
    {
        param->beginChangeGesture();
        param->setValueNotifyingHost (param->getDefaultValue());
        param->endChangeGesture();
        return;
    }

    // Inside an open drag: the drag's gesture carries the reset, and the drag goes on from
    // the default.
    param->setValueNotifyingHost (param->getDefaultValue());
    dragValue = dragValueOf (*param);
}

void VelmoFace::mouseMove (const juce::MouseEvent& e)
{
    switch (hitAt (e.position).kind)
    {
        case HitKind::key:
        case HitKind::power:
            setMouseCursor (juce::MouseCursor::PointingHandCursor);
            break;
        case HitKind::fader:
        case HitKind::freqKnob:
        case HitKind::wetKnob:
            setMouseCursor (juce::MouseCursor::UpDownResizeCursor);
            break;
        case HitKind::none:
            setMouseCursor (juce::MouseCursor::NormalCursor);
            break;
    }
}

void VelmoFace::mouseDown (const juce::MouseEvent& e)
{
    // A press that was never released still holds its gesture open.
    if (dragParam != nullptr)
    {
        dragParam->endChangeGesture();
        dragParam = nullptr;
    }

    hit = hitAt (e.position);

    switch (hit.kind)
    {
        case HitKind::fader:
        case HitKind::freqKnob:
        case HitKind::wetKnob:
        {
            auto* param = parameter (hit.paramID);
            if (param == nullptr)
                return;
            if (e.mods.isAltDown())
            {
                resetToDefault (param);
                return;
            }
            openDrag (param, e.position.y);
            if (hit.kind == HitKind::freqKnob)
                proc.freqHeld.exchange (true);
            break;
        }
        case HitKind::key:
        case HitKind::power:
        {
            auto* param = parameter (hit.paramID);
            if (param == nullptr)
                return;
            float value;
            if (dynamic_cast<juce::AudioParameterBool*> (param) != nullptr)
                value = param->getValue() > 0.5f ? 0.0f : 1.0f;
            else
                value = param->convertTo0to1 ((float) hit.index);
            param->beginChangeGesture();
            param->setValueNotifyingHost (value);
            param->endChangeGesture();
            break;
        }
        case HitKind::none:
            break;
    }
}

void VelmoFace::mouseDrag (const juce::MouseEvent& e)
{
    if (dragParam == nullptr)
        return;

    const float dy = e.position.y - lastDragY;
    lastDragY = e.position.y;
    const float f = e.mods.isShiftDown() ? fineFactor : 1.0f;

    if (hit.kind == HitKind::fader)
    {
        dragValue = juce::jlimit (
            velmo_params::reduction.minimum, velmo_params::reduction.maximum, dragValue + dy * faderDbPerUnit * f);
        dragParam->setValueNotifyingHost (dragParam->convertTo0to1 (dragValue));
    }
    else
    {
        dragValue = juce::jlimit (0.0f, 1.0f, dragValue + (dy / knobUnitsPerRange) * f);
        dragParam->setValueNotifyingHost (dragValue);
    }
}

void VelmoFace::mouseUp (const juce::MouseEvent&)
{
    if (dragParam != nullptr)
        dragParam->endChangeGesture();
    dragParam = nullptr;
    proc.freqHeld.exchange (false);
}

void VelmoFace::mouseDoubleClick (const juce::MouseEvent& e)
{
    const auto h = hitAt (e.position);
    if (h.kind == HitKind::fader || h.kind == HitKind::freqKnob || h.kind == HitKind::wetKnob)
        resetToDefault (parameter (h.paramID));
}

void VelmoFace::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    const auto h = hitAt (e.position);
    if (h.kind != HitKind::fader && h.kind != HitKind::freqKnob && h.kind != HitKind::wetKnob)
        return;
    auto* param = parameter (h.paramID);
    if (param == nullptr)
        return;

    const float delta = wheel.isReversed ? -wheel.deltaY : wheel.deltaY;
    const float step = e.mods.isShiftDown() ? wheelStepFine : wheelStep;
    const float value = juce::jlimit (0.0f, 1.0f, param->getValue() + delta * step);

    // A gesture of its own, unless a drag already holds one open on this parameter: hosts
    // expect one gesture at a time per parameter.
    const bool ownGesture = param != dragParam;
    if (ownGesture)
        param->beginChangeGesture();
    param->setValueNotifyingHost (value);
    if (ownGesture)
        param->endChangeGesture();
}
