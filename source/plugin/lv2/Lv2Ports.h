#pragma once

#include "ParameterIds.h"

#include <cstdint>

/**
    velmo's LV2 ports: one home for their order, their symbols and the conversion between a
    port's value and the parameter's plain value. The adapter, its panel and the generated
    .ttl all read this table, and the table reads the processor's parameter table.

    Every parameter is an input control port whose symbol is its ID, except Bypass, which is
    the host's lv2:enabled port (symbol "enabled", 1 = processing, 0 = bypassed): a host
    shows it as its own bypass switch, so the plug-in has one bypass control, not two.
    A knob whose unit is a frequency (FREQUENCY) is shown in hertz: the port carries the
    frequency the knob position stands for and is read back to the nearest position of the
    parameter's grid, which returns every grid position exactly (the tests walk all of
    them). Every other port carries the plain value, in the parameter's own unit.
*/
namespace velmo_lv2
{
enum Port : uint32_t
{
    inputLeft,
    inputRight,
    outputLeft,
    outputRight,
    latency,
    firstControl
};

inline constexpr int numControls = velmo_params::count;
inline constexpr uint32_t numPorts = firstControl + (uint32_t) numControls;

/** The port of the k-th parameter of velmo_params::all. */
constexpr uint32_t controlPort (int k) { return firstControl + (uint32_t) k; }

/** What a control port's value means. */
enum class PortUnit
{
    plain, // the parameter's plain value itself
    hertz, // the frequency of the knob position
    enabled // 1 - the Bypass toggle
};

constexpr PortUnit unitOf (const velmo_params::Definition& param)
{
    // The processor's bypass parameter is the one the host's enabled port stands for.
    if (&param == &velmo_params::bypass)
        return PortUnit::enabled;
    if (param.unit == velmo_params::Unit::knobHertz)
        return PortUnit::hertz;
    return PortUnit::plain;
}

constexpr const char* symbolOf (const velmo_params::Definition& param)
{
    return unitOf (param) == PortUnit::enabled ? "enabled" : param.id;
}

/** The plain value snapped to the parameter's grid, as the parameter stores it. */
float snapToGrid (const velmo_params::Definition& param, float plain) noexcept;

/** The port value a host shows for the parameter's plain value. */
float portValue (const velmo_params::Definition& param, float plain) noexcept;

/** The parameter's plain value (on its grid) for a port value a host sent; the default when
    the port value is not a number. Allocates nothing, takes no lock: audio thread. */
float plainValue (const velmo_params::Definition& param, float portValue) noexcept;
} // namespace velmo_lv2
