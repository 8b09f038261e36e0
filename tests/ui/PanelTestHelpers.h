#pragma once

#include "PluginProcessor.h"
#include "PluginTestHelpers.h"
#include "VelmoFace.h"

#include <string>
#include <vector>

namespace velmo_panel_test
{
// A panel that records the regions its tick asks to repaint instead of repainting. Its own
// timer is stopped: the tests call the tick themselves.
struct RecordingFace : VelmoFace
{
    explicit RecordingFace (VelmoProcessor& p)
        : VelmoFace (p)
    {
        stopTimer();
    }

    void repaintRegion (juce::Rectangle<int> area) override { repainted.push_back (area); }

    std::vector<juce::Rectangle<int>> takeRepainted() { return std::exchange (repainted, {}); }

    std::vector<juce::Rectangle<int>> repainted;
};

using velmo_test::plain;
using velmo_test::setPlain;

// Writes a raw value straight into the parameter's atomic, as a host's out-of-range or
// in-between value would arrive.
inline void setRaw (VelmoProcessor& p, const char* id, float rawValue)
{
    p.apvts.getRawParameterValue (id)->store (rawValue);
}

// Everything the host would see of the panel's parameter changes: "begin <id>", "set <id>"
// and "end <id>", in order.
struct GestureLog : juce::AudioProcessorParameter::Listener
{
    explicit GestureLog (VelmoProcessor& p)
        : proc (p)
    {
        for (auto* param : proc.getParameters())
            param->addListener (this);
    }

    ~GestureLog() override
    {
        for (auto* param : proc.getParameters())
            param->removeListener (this);
    }

    void parameterValueChanged (int index, float) override { events.push_back ("set " + id (index)); }

    void parameterGestureChanged (int index, bool starting) override
    {
        events.push_back ((starting ? "begin " : "end ") + id (index));
    }

    std::string id (int index) const
    {
        auto* param = dynamic_cast<juce::RangedAudioParameter*> (proc.getParameters()[index]);
        return param != nullptr ? param->getParameterID().toStdString() : "?";
    }

    std::vector<std::string> take() { return std::exchange (events, {}); }

    VelmoProcessor& proc;
    std::vector<std::string> events;
};
} // namespace velmo_panel_test
