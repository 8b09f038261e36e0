#pragma once

#include <cstddef>
#include <string_view>
#include <type_traits>

/**
    The plug-in's ten parameters by name: their IDs, the choices as enums, and the one table
    of kinds, ranges, defaults, choice names, units and descriptions the processor builds its
    parameters from and the LV2 bundle and the renderer's help describe them with. Plain
    C++, so any part of the project (panel, renderer, tests) can include it.

    Values are plain: floats in their own units, a choice as its 0-based index, a toggle as
    0 or 1 (on when greater than 0.5).
*/
namespace velmo_params
{
enum class Kind
{
    number,
    toggle,
    choice
};

/** What a parameter's value, or its choices' names, are counted in. The VST3 and
    Standalone builds show no unit (their parameters keep empty labels, as sessions saved
    with them show); the LV2 bundle and the renderer's help show these. */
enum class Unit
{
    none,
    decibels,
    // A knob position 0 to 1 that stands for a frequency (VelmoProcessor::knobHz): hosts
    // that show units are shown the frequency in hertz.
    knobHertz
};

/** A description fits one line of the renderer's help beside its indent. */
inline constexpr std::size_t maxDescriptionLength = 66;

struct Definition
{
    const char* id;
    const char* name;
    Kind kind;
    float minimum, maximum, step, defaultValue;
    Unit unit;
    const char* description; // one line of at most maxDescriptionLength characters
    const char* const* choiceNames = nullptr;
    int numChoices = 0;
};

enum class ListenMode
{
    automatic, // the listen signal only while the FREQUENCY knob is held
    on,
    off
};

enum class ListenType
{
    invert, // what the de-esser removes
    filter // the detection band
};

enum class Response
{
    x,
    v,
    d
};

enum class Speed
{
    plus6,
    plus3,
    zero,
    minus3,
    minus6
};

inline constexpr const char* listenModeNames[]{"auto", "on", "off"};
inline constexpr const char* listenTypeNames[]{"invert", "filter"};
inline constexpr const char* responseNames[]{"X", "V", "D"};
inline constexpr const char* speedNames[]{"+6", "+3", "0", "-3", "-6"};

// One row a parameter: kept as a table, one line each.
// clang-format off
inline constexpr Definition reduction{"reduction", "Reduction", Kind::number, 0.0f, 20.0f, 0.01f, 0.0f, Unit::decibels, "The most the sibilance is turned down (the REDUCTION fader)"};
inline constexpr Definition freq{"freq", "Frequency", Kind::number, 0.0f, 1.0f, 0.0001f, 0.4672f, Unit::knobHertz, "Where sibilance begins: the band above it is detected"};
inline constexpr Definition wet{"wet", "Dry/Wet", Kind::number, 0.0f, 10.0f, 0.01f, 10.0f, Unit::none, "Dry/wet balance: 0 leaves the input as it is, 10 fully de-essed"};
inline constexpr Definition split{"split", "Band Split", Kind::toggle, 0.0f, 1.0f, 1.0f, 0.0f, Unit::none, "Turns down only the band above FREQUENCY, not the whole signal"};
inline constexpr Definition listenMode{"listenMode", "Listen", Kind::choice, 0.0f, 2.0f, 1.0f, (float) ListenMode::off, Unit::none, "Plays the listen signal: on, off, or auto while FREQUENCY is held", listenModeNames, 3};
inline constexpr Definition listenType{"listenType", "Listen Type", Kind::choice, 0.0f, 1.0f, 1.0f, (float) ListenType::invert, Unit::none, "Listen signal: invert (what is removed) or filter (the band)", listenTypeNames, 2};
inline constexpr Definition response{"response", "Response", Kind::choice, 0.0f, 2.0f, 1.0f, (float) Response::v, Unit::none, "How fast the programme's reference level is followed (D slowest)", responseNames, 3};
inline constexpr Definition speed{"speed", "Speed", Kind::choice, 0.0f, 4.0f, 1.0f, (float) Speed::zero, Unit::decibels, "Scales the detector's times: +6 fastest, -6 slowest", speedNames, 5};
inline constexpr Definition hq{"hq", "HQ", Kind::toggle, 0.0f, 1.0f, 1.0f, 0.0f, Unit::none, "3 ms look-ahead: the gain is down before a sibilant (more latency)"};
inline constexpr Definition bypass{"bypass", "Bypass", Kind::toggle, 0.0f, 1.0f, 1.0f, 0.0f, Unit::none, "Power switch: bypassed, the input passes through (20 ms crossfade)"};
// clang-format on

/** All ten, in the order hosts see them. Everything that holds one entry per parameter
    (the processor's binding, the LV2 ports) is indexed like this table. */
inline constexpr const Definition*
    all[]{&reduction, &freq, &wet, &split, &listenMode, &listenType, &response, &speed, &hq, &bypass};

inline constexpr int count = (int) (sizeof (all) / sizeof (all[0]));

/** The position of a parameter in all; count for a definition that is not in it. Folded at
    compile time when param is one of the definitions above. */
constexpr int indexOf (const Definition& param) noexcept
{
    for (int k = 0; k < count; ++k)
    {
        // At compile time by ID: GCC with AddressSanitizer cannot compare the addresses of two
        // objects in a constant expression.
        if (std::is_constant_evaluated() ? std::string_view (all[k]->id) == param.id : all[k] == &param)
            return k;
    }
    return count;
}

static_assert (indexOf (reduction) == 0 && indexOf (bypass) == count - 1);

constexpr bool descriptionsFit() noexcept
{
    for (const auto* param : all)
        if (const std::string_view text (param->description); text.empty() || text.size() > maxDescriptionLength)
            return false;
    return true;
}

static_assert (descriptionsFit(), "every parameter has a one-line description of at most maxDescriptionLength");

/** The version hint every parameter ID carries. */
inline constexpr int versionHint = 1;
} // namespace velmo_params
