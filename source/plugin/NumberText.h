#pragma once

#include <juce_core/juce_core.h>

#include <charconv>
#include <cstring>

/**
    Numbers as the plug-in writes them into its saved state and settings file, and reads them
    back. The framework formats numbers through the process-wide C++ locale, which a host or
    another plug-in in the same process may set to one with a decimal comma; text written
    here always has a decimal point, whatever that locale is.
*/
namespace velmo_number_text
{
/** The value in fixed-point notation with the given number of decimals, correctly rounded. */
inline juce::String fixed (double value, int decimals)
{
    char text[400];
    const auto result = std::to_chars (text, text + sizeof (text), value, std::chars_format::fixed, decimals);
    return result.ec == std::errc() ? juce::String (text, (size_t) (result.ptr - text)) : juce::String();
}

/** The shortest text that reads back as exactly the same double; for a value that is a
    float widened to double (as the parameters' values are), the shortest that reads back as
    that float, so "0.4672" rather than "0.46720001101493835". */
inline juce::String exact (double value)
{
    char text[64];
    const auto narrow = (float) value;
    const auto result = (double) narrow == value ? std::to_chars (text, text + sizeof (text), narrow)
                                                 : std::to_chars (text, text + sizeof (text), value);
    return result.ec == std::errc() ? juce::String (text, (size_t) (result.ptr - text)) : juce::String();
}

/** The number at the start of the text, read exactly (the framework's reader drops digits
    of small numbers), or as the framework reads it where that differs: text that does not
    start with a number reads as 0. A decimal comma is read as a point, so a value written
    by an earlier version under a comma-decimal locale ("7,5") keeps its fraction. */
inline double read (const juce::String& written)
{
    auto text = written.trimStart();
    const int comma = text.indexOfChar (',');
    if (comma >= 0 && !text.containsChar ('.') && text.indexOfChar (comma + 1, ',') < 0)
        text = text.replaceCharacter (',', '.');

    const char* start = text.toRawUTF8();
    if (*start == '+')
        ++start;
    double value = 0.0;
    const auto result = std::from_chars (start, start + std::strlen (start), value);
    if (result.ec == std::errc() && result.ptr != start)
        return value;
    return text.getDoubleValue();
}
} // namespace velmo_number_text
