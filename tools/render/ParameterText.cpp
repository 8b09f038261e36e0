// Parameter settings as text: "ID=VALUE" and "SAMPLE:ID=VALUE" from the command line, and
// stored values from presets, checked against the parameter table.
#include "RenderOptions.h"

#include "ParameterIds.h"
#include "QuotedText.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace velmo_render
{
// Formats with "%g", which keeps at most six significant digits, so 0.5 becomes "0.5" and 1000000
// becomes "1e+06"; the range messages below use it for a parameter's minimum and maximum.
std::string numberText (float v)
{
    char text[32];
    std::snprintf (text, sizeof text, "%g", (double) v);
    return text;
}

// Succeeds only when the whole text is one integer: std::from_chars takes an optional '-' but no
// '+', so "+5", " 5" and "5x" fail, and a value beyond int64_t's range fails with
// result_out_of_range.
bool parseInt64 (const std::string& text, int64_t& value)
{
    if (text.empty())
        return false;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars (text.data(), end, value);
    return ec == std::errc() && ptr == end;
}

namespace
{
    /** A finite number written with an optional leading '+': "+3", "3", "-0", "3.0". */
    std::optional<double> signedNumber (const std::string& text)
    {
        // std::from_chars rejects a leading '+', so one '+' is skipped, but only when a digit-like
        // character follows: "++3" and "+-3" keep from at 0 and fail. A lone "+" has size 1, so
        // nothing is skipped and it fails.
        const size_t from = text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+' ? 1 : 0;
        double value = 0;
        const char* end = text.data() + text.size();
        const auto [ptr, ec] = std::from_chars (text.data() + from, end, value);
        // The size check rejects empty text. The isfinite check rejects "inf" and "nan", which
        // from_chars would otherwise accept.
        if (text.size() == from || ec != std::errc() || ptr != end || !std::isfinite (value))
            return std::nullopt;
        return value;
    }

    std::string lowerCase (std::string text)
    {
        for (auto& c : text)
            c = (char) std::tolower ((unsigned char) c);
        return text;
    }

    const velmo_params::Definition* definitionOf (const std::string& id)
    {
        // The match is exact and case-sensitive, and the first entry with that id wins.
        for (const auto* p : velmo_params::all)
            if (id == p->id)
                return p;
        return nullptr;
    }

    std::string choiceList (const velmo_params::Definition& p)
    {
        std::string list;
        for (int k = 0; k < p.numChoices; ++k)
            list += std::string (k == 0 ? "" : ", ") + p.choiceNames[k];
        return list;
    }

    /** Choices that are all numbers (SPEED's +6 ... -6 dB) take a number as the value it
        names, never as an index: "3" is "+3", not the fourth choice. */
    bool numericChoices (const velmo_params::Definition& p)
    {
        for (int k = 0; k < p.numChoices; ++k)
            if (!signedNumber (p.choiceNames[k]))
                return false;
        // With no choices the loop proves nothing, so an empty list counts as non-numeric and goes
        // to the name-or-index path.
        return p.numChoices > 0;
    }

    /** The plain value (a choice's index, a toggle's 0 or 1) text gives parameter p, or why
        it gives none. */
    std::string parameterValue (const velmo_params::Definition& p, const std::string& text, float& plain)
    {
        using velmo_params::Kind;
        const std::string id = p.id;
        const auto number = signedNumber (text);
        if (p.kind == Kind::number)
        {
            if (!number)
                return quotedText (text) + " is not a number (parameter " + id + ")";
            // Both ends of the range are allowed.
            if (*number < p.minimum || *number > p.maximum)
                return "value " + quotedText (text) + " is out of range for " + id + " (" + numberText (p.minimum)
                       + " to " + numberText (p.maximum) + ")";
            plain = (float) *number;
            return {};
        }
        if (p.kind == Kind::toggle)
        {
            // Lower-casing first makes "ON", "Yes" and "TRUE" acceptable too.
            const auto v = lowerCase (text);
            if (v == "1" || v == "on" || v == "true" || v == "yes" || v == "0" || v == "off" || v == "false"
                || v == "no")
            {
                plain = v == "1" || v == "on" || v == "true" || v == "yes" ? 1.0f : 0.0f;
                return {};
            }
            return quotedText (text) + " is not a value of " + id + " (on or off)";
        }
        if (numericChoices (p))
        {
            // The number in the condition ends the loop at once for text that is not a number.
            // Choice names need no check here, because numericChoices has already parsed each one.
            // The comparison is of values, so "3", "+3" and "3.0" all pick the choice named "+3".
            for (int k = 0; k < p.numChoices && number; ++k)
                if (*signedNumber (p.choiceNames[k]) == *number)
                {
                    plain = (float) k;
                    return {};
                }
            return quotedText (text) + " is not a value of " + id + " (" + choiceList (p) + ")";
        }
        // Names match case-insensitively. An index must be digits only, so "1" and "01" pick
        // choice 1, while "+1", "1.0" and "-0" do not.
        for (int k = 0; k < p.numChoices; ++k)
            if (lowerCase (text) == lowerCase (p.choiceNames[k])
                || (number && *number == k && text.find_first_not_of ("0123456789") == std::string::npos))
            {
                plain = (float) k;
                return {};
            }
        return quotedText (text) + " is not a choice of " + id + " (" + choiceList (p) + ", or an index 0 to "
               + std::to_string (p.numChoices - 1) + ")";
    }
} // namespace

std::string resolveParameter (ParameterSetting& s)
{
    const auto* p = definitionOf (s.id);
    if (p == nullptr)
    {
        std::string known;
        for (const auto* q : velmo_params::all)
            known += std::string (known.empty() ? "" : ", ") + q->id;
        return "unknown parameter " + quotedText (s.id) + " (known: " + known + ")";
    }
    // s.index is set as soon as the id is known, even when the value then fails to parse.
    for (int k = 0; k < velmo_params::count; ++k)
        if (velmo_params::all[k] == p)
            s.index = k;
    return parameterValue (*p, s.value, s.plain);
}

std::string storedValueProblem (const std::string& id, const std::string& text)
{
    const auto* p = definitionOf (id);
    if (p == nullptr)
        return {}; // not a parameter of this version: the processor ignores it
    const auto v = signedNumber (text);
    if (!v)
        return id + " has the value " + quotedText (text) + ", which is not a number";
    // Stored values are plain values, so a choice or toggle must hold a whole index within its
    // range. For example, 2.5 fails here, though it could pass for a number parameter.
    const bool whole = p->kind != velmo_params::Kind::number;
    if (*v < p->minimum || *v > p->maximum || (whole && *v != std::floor (*v)))
        return id + " has the value " + quotedText (text) + ", out of its range (" + numberText (p->minimum) + " to "
               + numberText (p->maximum) + (whole ? ", whole numbers" : "") + ")";
    return {};
}

std::optional<ParameterSetting> parseSetting (const std::string& text)
{
    const auto eq = text.find ('=');
    // The text splits at the first '=', so "A=B=C" gives the id "A" and the value "B=C". A missing
    // '=', an empty id and an empty value each give nullopt.
    if (eq == std::string::npos || eq == 0 || eq + 1 == text.size())
        return std::nullopt;
    return ParameterSetting{text.substr (0, eq), text.substr (eq + 1)};
}

std::optional<ParameterEvent> parseEvent (const std::string& text)
{
    // The text splits at the first ':'. The sample must be a whole number of zero or more with no
    // sign, so "-1:GAIN=0" and "+5:GAIN=0" both give nullopt.
    const auto colon = text.find (':');
    if (colon == std::string::npos)
        return std::nullopt;
    int64_t sample = 0;
    if (!parseInt64 (text.substr (0, colon), sample) || sample < 0)
        return std::nullopt;
    auto setting = parseSetting (text.substr (colon + 1));
    if (!setting)
        return std::nullopt;
    return ParameterEvent{sample, *setting};
}
} // namespace velmo_render
