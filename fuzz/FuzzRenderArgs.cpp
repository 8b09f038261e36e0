// velmo-render's command line: the input is split at zero bytes into arguments. Whatever
// they hold, parsing must not crash, must either succeed or give a one-line error, and what
// it accepts must be within the documented limits. Each argument is also parsed as a
// --set and an --event value on its own; an accepted value, written back out, parses to
// the same value.

#include "FuzzCheck.h"
#include "RenderOptions.h"

#include <string>
#include <vector>

using namespace velmo_render;

namespace
{
bool sameSetting (const ParameterSetting& a, const ParameterSetting& b) { return a.id == b.id && a.value == b.value; }

void checkSetting (const ParameterSetting& s)
{
    VELMO_FUZZ_CHECK (!s.id.empty() && !s.value.empty());
    VELMO_FUZZ_CHECK (s.id.find ('=') == std::string::npos);
    const auto again = parseSetting (s.id + "=" + s.value);
    VELMO_FUZZ_CHECK (again.has_value() && sameSetting (*again, s));
}

void checkEvent (const ParameterEvent& e)
{
    VELMO_FUZZ_CHECK (e.sample >= 0);
    checkSetting (e.setting);
    const auto again = parseEvent (std::to_string (e.sample) + ":" + e.setting.id + "=" + e.setting.value);
    VELMO_FUZZ_CHECK (again.has_value() && again->sample == e.sample && sameSetting (again->setting, e.setting));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    std::vector<std::string> args (1);
    for (size_t i = 0; i < size; ++i)
    {
        if (data[i] == 0)
            args.emplace_back();
        else
            args.back() += (char) data[i];
    }

    for (const auto& a : args)
    {
        if (const auto s = parseSetting (a))
        {
            checkSetting (*s);
            VELMO_FUZZ_CHECK (a == s->id + "=" + s->value);
        }
        if (const auto e = parseEvent (a))
            checkEvent (*e);
    }

    const auto result = parseArguments (args);
    if (!result.options)
    {
        VELMO_FUZZ_CHECK (!result.error.empty());
        VELMO_FUZZ_CHECK (result.error.find ('\n') == std::string::npos);
        return 0;
    }

    const auto& o = *result.options;
    VELMO_FUZZ_CHECK (o.blockSize >= 1 && o.blockSize <= 65536);
    VELMO_FUZZ_CHECK (o.bits == 16 || o.bits == 24 || o.bits == 32);
    VELMO_FUZZ_CHECK (o.bitsGiven || o.bits == 32);
    for (const auto& s : o.settings)
        checkSetting (s);
    for (const auto& e : o.events)
        checkEvent (e);
    VELMO_FUZZ_CHECK (o.jobs >= 0 && o.jobs <= 256);
    if (o.help || o.version)
        return 0;
    if (o.batch())
    {
        VELMO_FUZZ_CHECK (!o.inputs.empty() && o.report.empty() && o.plot.empty());
        for (const auto& input : o.inputs)
            VELMO_FUZZ_CHECK (!input.empty());
    }
    else
    {
        VELMO_FUZZ_CHECK (!o.input.empty() && !o.output.empty());
        // --format names the format of standard output too.
        VELMO_FUZZ_CHECK (!o.recursive && (o.format.empty() || o.output == "-") && o.jobs == 0);
    }
    return 0;
}
