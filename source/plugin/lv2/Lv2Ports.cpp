#include "Lv2Ports.h"

#include "PluginProcessor.h"

#include <cmath>

namespace velmo_lv2
{
namespace
{
    // The range the processor builds the parameter with, so a snapped value is the one the
    // parameter itself would store.
    juce::NormalisableRange<float> rangeOf (const velmo_params::Definition& param) noexcept
    {
        return {param.minimum, param.maximum, param.step, 1.0f};
    }

    double hzAt (const velmo_params::Definition& param, long step) noexcept
    {
        return VelmoProcessor::knobHz ((double) snapToGrid (param, (float) step * param.step));
    }

    // The grid position whose frequency is nearest to hz. The knob's frequency rises with
    // its position, so a bisection over the grid's steps finds it without allocating.
    float positionForHz (const velmo_params::Definition& param, double hz) noexcept
    {
        long lo = 0, hi = std::lround ((param.maximum - param.minimum) / param.step);
        if (!(hz > hzAt (param, lo)))
            return snapToGrid (param, param.minimum);
        if (!(hz < hzAt (param, hi)))
            return snapToGrid (param, param.maximum);
        while (hi - lo > 1)
        {
            const long mid = (lo + hi) / 2;
            (hzAt (param, mid) <= hz ? lo : hi) = mid;
        }
        const long nearest = hz - hzAt (param, lo) <= hzAt (param, hi) - hz ? lo : hi;
        return snapToGrid (param, (float) nearest * param.step);
    }
} // namespace

float snapToGrid (const velmo_params::Definition& param, float plain) noexcept
{
    return rangeOf (param).snapToLegalValue (plain);
}

float portValue (const velmo_params::Definition& param, float plain) noexcept
{
    switch (unitOf (param))
    {
        case PortUnit::enabled:
            return plain > 0.5f ? 0.0f : 1.0f;
        case PortUnit::hertz:
            return (float) VelmoProcessor::knobHz ((double) plain);
        case PortUnit::plain:
            break;
    }
    return plain;
}

float plainValue (const velmo_params::Definition& param, float value) noexcept
{
    if (!std::isfinite (value))
        return param.defaultValue;
    // LV2 reads a toggled port as on when it is above zero.
    switch (unitOf (param))
    {
        case PortUnit::enabled:
            return value > 0.0f ? 0.0f : 1.0f;
        case PortUnit::hertz:
            return positionForHz (param, (double) value);
        case PortUnit::plain:
            break;
    }
    if (param.kind == velmo_params::Kind::toggle)
        return value > 0.0f ? 1.0f : 0.0f;
    return snapToGrid (param, value);
}
} // namespace velmo_lv2
