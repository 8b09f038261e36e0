// The built LV2 bundle's description, read the way hosts, validators and packagers read it:
// lv2_validate, lilv's lv2info, the triples themselves through sordi, and the binary's
// exported symbols. The description is checked against the parameter table it is made from.
#include "PluginProcessor.h"
#include "lv2/Lv2Ports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace
{
// The tool's exit code and everything it printed; -1 with a message when the process could not be
// started at all.
struct Run
{
    int exitCode;
    juce::String output;
};

// Starts the command with JUCE's default streams (stdout and stderr together), reads until the
// output ends, then waits up to 60 s before reading the exit code, so a hung tool cannot stall the
// test forever.
Run runTool (const juce::StringArray& command)
{
    juce::ChildProcess process;
    if (!process.start (command))
        return {-1, "could not start " + command[0]};
    auto output = process.readAllProcessOutput();
    process.waitForProcessToFinish (60000);
    return {(int) process.getExitCode(), output};
}

// A file inside the built bundle directory that VELMO_LV2_BUNDLE names.
juce::File bundleFile (const char* name) { return juce::File (VELMO_LV2_BUNDLE).getChildFile (name); }

// Built by appending: GCC 12 warns wrongly (-Wrestrict) about "<" + text + ">".
std::string enclose (char open, const std::string& text, char close)
{
    std::string result (1, open);
    result.append (text).push_back (close);
    return result;
}

/** The triples of one .ttl file as sordi writes them (N-Triples: one "s p o ." per line). */
struct Triples
{
    // Each part keeps its N-Triples form: URIs in angle brackets, literals in quotes with any
    // "^^<datatype>" suffix, so comparisons use uri(), text() and integer().
    struct Triple
    {
        std::string s, p, o;
    };

    // The file's own URL is passed as sordi's base URI, so relative names in the Turtle come out
    // as absolute URIs. Each line is split at its first two spaces only, since subject and
    // predicate contain none, while a literal object may.
    explicit Triples (const juce::File& path)
    {
        const auto run = runTool (
            {"sordi", "-i", "turtle", "-o", "ntriples", path.getFullPathName(), juce::URL (path).toString (false)});
        // EXPECT rather than ASSERT: gtest's fatal assertions cannot be used in a constructor. A
        // failure is recorded and whatever output there is still gets parsed.
        EXPECT_EQ (run.exitCode, 0) << run.output;
        for (const auto& line : juce::StringArray::fromLines (run.output))
        {
            const auto text = line.trim().toStdString();
            // For "s p o ." (7 chars) a = 1 and b = 3, and the object is substr (4, 7 - 3 - 3 = 1)
            // = "o", dropping the trailing " .". Blank or malformed lines fail the checks and are
            // skipped.
            const auto a = text.find (' '), b = text.find (' ', a + 1);
            if (a == std::string::npos || b == std::string::npos || text.size() < b + 3)
                continue;
            all.push_back (
                {text.substr (0, a), text.substr (a + 1, b - a - 1), text.substr (b + 1, text.size() - b - 3)});
        }
    }

    // Every object for this subject and predicate, in file order, with duplicates kept.
    std::vector<std::string> objects (const std::string& s, const std::string& p) const
    {
        std::vector<std::string> result;
        for (const auto& t : all)
            if (t.s == s && t.p == p)
                result.push_back (t.o);
        return result;
    }

    // For checks where order and repetition do not matter.
    std::set<std::string> objectSet (const std::string& s, const std::string& p) const
    {
        const auto found = objects (s, p);
        return {found.begin(), found.end()};
    }

    // Returns the single value. With none or several it returns "(0 values)" or "(2 values)", so
    // the caller's comparison fails and shows the count instead of silently using one of them.
    std::string object (const std::string& s, const std::string& p) const
    {
        const auto found = objects (s, p);
        return found.size() == 1 ? found[0] : enclose ('(', std::to_string (found.size()) + " values", ')');
    }

    /** The node whose p is o (one expected). */
    std::string subject (const std::string& p, const std::string& o) const
    {
        // The first match wins. "(none)" is no node in the file, so every lookup on it afterwards
        // finds nothing and its checks fail.
        for (const auto& t : all)
            if (t.p == p && t.o == o)
                return t.s;
        return "(none)";
    }

    // Every parsed triple in sordi's output order.
    std::vector<Triple> all;
};

// Angle brackets, as N-Triples writes a URI.
std::string uri (const std::string& text) { return enclose ('<', text, '>'); }
// Namespaces stay bare so a local name can be appended before uri() encloses the whole.
const std::string lv2 = "http://lv2plug.in/ns/lv2core#";
const std::string rdfs = "http://www.w3.org/2000/01/rdf-schema#";
const std::string rdfType = uri ("http://www.w3.org/1999/02/22-rdf-syntax-ns#type");
const std::string rdfValue = uri ("http://www.w3.org/1999/02/22-rdf-syntax-ns#value");
const std::string xsd = "http://www.w3.org/2001/XMLSchema#";
const std::string units = "http://lv2plug.in/ns/extensions/units#";
const std::string pg = "http://lv2plug.in/ns/ext/port-groups#";
const std::string ui = "http://lv2plug.in/ns/extensions/ui#";
const std::string doap = "http://usefulinc.com/ns/doap#";

// A plain string literal as sordi writes it, with no datatype.
std::string text (const std::string& value) { return enclose ('"', value, '"'); }
std::string integer (int value) { return text (std::to_string (value)).append ("^^").append (uri (xsd + "integer")); }

/** A numeric literal's value ("5.0"^^xsd:decimal, "3"^^xsd:integer). */
double number (const std::string& literal)
{
    // Only decimal and integer literals are accepted. std::stod then parses from just after the
    // opening quote and stops at the closing one: "\"5.0\"^^<…#decimal>" gives 5.0.
    EXPECT_TRUE (literal.find ("#decimal>") != std::string::npos || literal.find ("#integer>") != std::string::npos)
        << literal;
    return std::stod (literal.substr (1));
}

/** lv2info's fields of one port, by the port's symbol: "Minimum" -> "0.000000" and so on,
    with the scale points as "0 = \"auto\"" lines under "Scale Points". */
std::map<std::string, std::map<std::string, std::vector<std::string>>> lv2infoPorts (const juce::String& output)
{
    // Port symbol, then field name, then the field's values in output order.
    std::map<std::string, std::map<std::string, std::vector<std::string>>> ports;
    std::map<std::string, std::vector<std::string>> current;
    std::string field;
    // Stores the port collected so far under its first Symbol and starts afresh. A block without a
    // Symbol (such as the empty one before the first port) is dropped. It runs at each port header
    // and once after the loop, so the last port is kept too.
    auto flush = [&]
    {
        if (!current["Symbol"].empty())
            ports[current["Symbol"][0]] = current;
        current.clear();
    };
    for (const auto& line : juce::StringArray::fromLines (output))
    {
        // A single tab opens a new port.
        if (line.startsWith ("\tPort "))
        {
            flush();
            continue;
        }
        // Lines indented less than two tabs are plug-in-level fields, not port fields.
        if (!line.startsWith ("\t\t"))
            continue;
        const auto body = line.trim();
        // A line at exactly two tabs with a colon, not starting with a quote, names a field. An
        // empty value after the colon (as for "Scale Points") means the values follow on deeper
        // lines. Any other line adds to the last named field.
        if (!line.startsWith ("\t\t\t") && body.containsChar (':') && !body.startsWithChar ('"'))
        {
            field = body.upToFirstOccurrenceOf (":", false, false).trim().toStdString();
            const auto value = body.fromFirstOccurrenceOf (":", false, false).trim();
            if (value.isNotEmpty())
                current[field].push_back (value.toStdString());
        }
        else if (!field.empty())
        {
            current[field].push_back (body.toStdString());
        }
    }
    flush();
    return ports;
}
} // namespace

TEST (Lv2Bundle, PassesTheLv2Validator)
{
    // All three description files are validated together, so cross-file references resolve.
    const auto run = runTool ({"lv2_validate",
                               bundleFile ("manifest.ttl").getFullPathName(),
                               bundleFile ("dsp.ttl").getFullPathName(),
                               bundleFile ("ui.ttl").getFullPathName()});
    // Both the exit status and the tool's own summary must agree, and no line may report an error
    // or a warning.
    EXPECT_EQ (run.exitCode, 0) << run.output;
    EXPECT_TRUE (run.output.contains ("Found 0 errors")) << run.output;
    for (const auto& line : juce::StringArray::fromLines (run.output))
        EXPECT_FALSE (line.startsWith ("error") || line.startsWith ("warning")) << line;
}

// What a user of a generic host sees: lv2info lists every port with its range and default
// in the units the port carries, and every choice with its names.
TEST (Lv2Bundle, Lv2infoShowsEveryPortWithRangeAndChoiceNames)
{
    // The system's LV2 specifications are on the path so that lilv knows the plug-in classes.
    const auto path = juce::File (VELMO_LV2_BUNDLE).getParentDirectory().getFullPathName() + ":/usr/lib/lv2";
    // env sets LV2_PATH for lv2info alone, leaving this process's environment unchanged.
    const auto run = runTool ({"env", "LV2_PATH=" + path, "lv2info", VELMO_LV2_URI});
    ASSERT_EQ (run.exitCode, 0) << run.output;
    // lv2info's column alignment may vary, so any Name field is also accepted.
    EXPECT_TRUE (run.output.contains ("\tName:              velmo") || run.output.contains ("Name:")) << run.output;
    EXPECT_TRUE (run.output.contains ("Dynamics Plugin")) << run.output;

    const auto ports = lv2infoPorts (run.output);
    // Counts every port lv2info lists, audio and latency included, against numPorts.
    EXPECT_EQ (ports.size(), (size_t) velmo_lv2::numPorts) << run.output;
    for (const auto* param : velmo_params::all)
    {
        const std::string symbol = velmo_lv2::symbolOf (*param);
        SCOPED_TRACE (symbol);
        ASSERT_EQ (ports.count (symbol), 1u);
        // A copy, because the lookup below uses operator[], which inserts missing fields.
        auto port = ports.at (symbol);
        const auto field = [&] (const char* name)
        { return port[name].empty() ? std::string ("(none)") : port[name][0]; };
        // The port that carries the host's enabled designation is named "Enabled" whatever its
        // parameter is called.
        EXPECT_EQ (field ("Name"),
                   velmo_lv2::unitOf (*param) == velmo_lv2::PortUnit::enabled ? "Enabled" : param->name);
        // portValue may map a parameter's minimum above its maximum, so the range is checked as
        // the lower and the higher of the two.
        const float lo = velmo_lv2::portValue (*param, param->minimum),
                    hi = velmo_lv2::portValue (*param, param->maximum);
        EXPECT_FLOAT_EQ (std::stof (field ("Minimum")), std::min (lo, hi));
        EXPECT_FLOAT_EQ (std::stof (field ("Maximum")), std::max (lo, hi));
        EXPECT_FLOAT_EQ (std::stof (field ("Default")), velmo_lv2::portValue (*param, param->defaultValue));
        std::vector<std::string> expectedPoints;
        for (int i = 0; i < param->numChoices; ++i)
            expectedPoints.push_back (std::to_string (i) + " = \"" + param->choiceNames[i] + "\"");
        // Sorted, so the test does not depend on the order lv2info lists the points in.
        auto shown = port["Scale Points"];
        std::sort (shown.begin(), shown.end());
        EXPECT_EQ (shown, expectedPoints);
    }
}

// Every parameter's port as the table describes it: index, symbol, name, range and default
// in port units, its description, and the properties that make hosts show it right.
TEST (Lv2Bundle, ControlPortsFollowTheParameterTable)
{
    const Triples dsp (bundleFile ("dsp.ttl"));
    // The first numControls entries of the parameter table are the control ports; controlPort (k)
    // gives each one's index.
    for (int k = 0; k < velmo_lv2::numControls; ++k)
    {
        const auto& param = *velmo_params::all[k];
        const std::string symbol = velmo_lv2::symbolOf (param);
        SCOPED_TRACE (symbol);
        // The port node is found through its lv2:symbol literal.
        const auto port = dsp.subject (uri (lv2 + "symbol"), text (symbol));
        EXPECT_EQ (dsp.object (port, uri (lv2 + "index")), integer ((int) velmo_lv2::controlPort (k)));
        EXPECT_EQ (dsp.objectSet (port, rdfType),
                   (std::set<std::string>{uri (lv2 + "InputPort"), uri (lv2 + "ControlPort")}));
        const auto unit = velmo_lv2::unitOf (param);
        EXPECT_EQ (dsp.object (port, uri (lv2 + "name")),
                   text (unit == velmo_lv2::PortUnit::enabled ? "Enabled" : param.name));

        const float lo = velmo_lv2::portValue (param, param.minimum), hi = velmo_lv2::portValue (param, param.maximum);
        EXPECT_EQ ((float) number (dsp.object (port, uri (lv2 + "minimum"))), std::min (lo, hi));
        EXPECT_EQ ((float) number (dsp.object (port, uri (lv2 + "maximum"))), std::max (lo, hi));
        EXPECT_EQ ((float) number (dsp.object (port, uri (lv2 + "default"))),
                   velmo_lv2::portValue (param, param.defaultValue));

        // Each later condition replaces the set rather than adding to it, so a hertz port must
        // carry logarithmic alone.
        std::set<std::string> properties;
        if (param.kind == velmo_params::Kind::toggle)
            properties = {uri (lv2 + "toggled")};
        if (param.kind == velmo_params::Kind::choice)
            properties = {uri (lv2 + "integer"), uri (lv2 + "enumeration")};
        if (unit == velmo_lv2::PortUnit::hertz)
            properties = {uri ("http://lv2plug.in/ns/ext/port-props#logarithmic")};
        EXPECT_EQ (dsp.objectSet (port, uri (lv2 + "portProperty")), properties);

        // Each scale point is compared as a pair of its label and its integer value, which must
        // match the choice's name and index.
        std::set<std::pair<std::string, std::string>> points, expected;
        for (const auto& point : dsp.objects (port, uri (lv2 + "scalePoint")))
            points.insert ({dsp.object (point, uri (rdfs + "label")), dsp.object (point, rdfValue)});
        for (int i = 0; i < param.numChoices; ++i)
            expected.insert ({text (param.choiceNames[i]), integer (i)});
        EXPECT_EQ (points, expected);

        // Only reduction (dB) and freq (Hz) declare a unit; every other port must declare none.
        const std::map<const velmo_params::Definition*, std::string> unitOfParam{
            {&velmo_params::reduction, uri (units + "db")}, {&velmo_params::freq, uri (units + "hz")}};
        const auto wantedUnit =
            unitOfParam.count (&param) ? std::set<std::string>{unitOfParam.at (&param)} : std::set<std::string>{};
        EXPECT_EQ (dsp.objectSet (port, uri (units + "unit")), wantedUnit);
        EXPECT_EQ (dsp.objectSet (port, uri (rdfs + "comment")), std::set<std::string>{text (param.description)});
        // Only the enabled port carries a designation.
        EXPECT_EQ (dsp.objectSet (port, uri (lv2 + "designation")),
                   unit == velmo_lv2::PortUnit::enabled ? std::set<std::string>{uri (lv2 + "enabled")}
                                                        : std::set<std::string>{});
    }
}

TEST (Lv2Bundle, AudioLatencyAndGroupsAreDeclared)
{
    const Triples dsp (bundleFile ("dsp.ttl"));
    const auto plugin = uri (VELMO_LV2_URI);
    // The latency output is found by its symbol; its index comes from velmo_lv2::latency.
    const auto latency = dsp.subject (uri (lv2 + "symbol"), text ("latency"));
    EXPECT_EQ (dsp.object (latency, uri (lv2 + "index")), integer (velmo_lv2::latency));
    EXPECT_EQ (dsp.objectSet (latency, rdfType),
               (std::set<std::string>{uri (lv2 + "OutputPort"), uri (lv2 + "ControlPort")}));
    EXPECT_EQ (dsp.object (latency, uri (lv2 + "designation")), uri (lv2 + "latency"));
    EXPECT_TRUE (dsp.objectSet (latency, uri (lv2 + "portProperty")).count (uri (lv2 + "integer")));
    EXPECT_EQ (dsp.objects (latency, uri (rdfs + "comment")).size(), 1u);

    // Audio indices are fixed: input left and right at 0 and 1, output at 2 and 3, each port in
    // its stereo group, which the plug-in names as its main input or main output.
    for (const auto& [group, direction] :
         std::vector<std::pair<std::string, std::string>>{{"in", "Input"}, {"out", "Output"}})
    {
        const auto groupUri = uri (VELMO_LV2_URI "#" + group);
        EXPECT_EQ (dsp.objectSet (groupUri, rdfType),
                   (std::set<std::string>{uri (pg + direction + "Group"), uri (pg + "StereoGroup")}));
        EXPECT_EQ (dsp.object (plugin, uri (pg + "main" + direction)), groupUri);
        for (const auto& [side, index] : std::vector<std::pair<std::string, int>>{{"left", group == "in" ? 0 : 2},
                                                                                  {"right", group == "in" ? 1 : 3}})
        {
            const auto port = dsp.subject (uri (lv2 + "symbol"), text (group + "_" + side));
            EXPECT_EQ (dsp.object (port, uri (lv2 + "index")), integer (index));
            EXPECT_EQ (dsp.objectSet (port, rdfType),
                       (std::set<std::string>{uri (lv2 + "AudioPort"), uri (lv2 + direction + "Port")}));
            EXPECT_EQ (dsp.object (port, uri (pg + "group")), groupUri);
            EXPECT_EQ (dsp.object (port, uri (lv2 + "designation")), uri (pg + side));
            EXPECT_EQ (dsp.objects (port, uri (rdfs + "comment")).size(), 1u);
        }
    }
}

TEST (Lv2Bundle, PluginMetadataAndFeatures)
{
    const Triples dsp (bundleFile ("dsp.ttl"));
    const auto plugin = uri (VELMO_LV2_URI);
    EXPECT_EQ (dsp.object (plugin, uri (doap + "name")), text ("velmo"));
    EXPECT_EQ (dsp.object (plugin, uri (doap + "license")), uri ("http://spdx.org/licenses/GPL-3.0-or-later"));
    EXPECT_EQ (dsp.objects (plugin, uri (rdfs + "comment")).size(), 1u);
    EXPECT_TRUE (dsp.objectSet (plugin, rdfType).count (uri (lv2 + "DynamicsPlugin")));
    // LV2 reads odd minor or micro versions as development builds.
    const auto minor = number (dsp.object (plugin, uri (lv2 + "minorVersion")));
    const auto micro = number (dsp.object (plugin, uri (lv2 + "microVersion")));
    EXPECT_EQ (std::fmod (minor, 2.0), 0.0);
    EXPECT_EQ (std::fmod (micro, 2.0), 0.0);
    // At least one of the two must be non-zero.
    EXPECT_GT (minor + micro, 0.0);
    // Any host that maps URIDs can load it; run() is real-time safe.
    EXPECT_EQ (dsp.objectSet (plugin, uri (lv2 + "requiredFeature")),
               std::set<std::string>{uri ("http://lv2plug.in/ns/ext/urid#map")});
    EXPECT_TRUE (dsp.objectSet (plugin, uri (lv2 + "optionalFeature")).count (uri (lv2 + "hardRTCapable")));
    EXPECT_EQ (dsp.objectSet (plugin, uri (lv2 + "extensionData")),
               std::set<std::string>{uri ("http://lv2plug.in/ns/ext/state#interface")});
    EXPECT_EQ (dsp.object (plugin, uri (ui + "ui")), uri (VELMO_LV2_URI "#ui"));
    // Sordi writes an empty literal as "", so no property anywhere may be an empty string.
    for (const auto& t : dsp.all)
        EXPECT_NE (t.o, "\"\"") << t.s << " " << t.p << " is empty";
}

TEST (Lv2Bundle, PanelIsAnX11UiNeedingInstanceAccess)
{
    const Triples uiTtl (bundleFile ("ui.ttl")), manifest (bundleFile ("manifest.ttl"));
    const auto panel = uri (VELMO_LV2_URI "#ui");
    // The manifest gives the panel's type and its binary, which must be the plug-in's own binary.
    EXPECT_EQ (manifest.object (panel, rdfType), uri (ui + "X11UI"));
    EXPECT_EQ (manifest.object (panel, uri (lv2 + "binary")),
               manifest.object (uri (VELMO_LV2_URI), uri (lv2 + "binary")));
    EXPECT_EQ (uiTtl.objectSet (panel, uri (lv2 + "requiredFeature")),
               (std::set<std::string>{
                   uri ("http://lv2plug.in/ns/ext/instance-access"), uri (ui + "parent"), uri (ui + "idleInterface")}));
    EXPECT_EQ (uiTtl.objectSet (panel, uri (lv2 + "extensionData")), std::set<std::string>{uri (ui + "idleInterface")});
    // The panel must be notified of every parameter's port and of no other.
    std::set<std::string> notified, expected;
    for (const auto& n : uiTtl.objects (panel, uri (ui + "portNotification")))
        notified.insert (uiTtl.object (n, uri (lv2 + "symbol")));
    for (const auto* param : velmo_params::all)
        expected.insert (text (velmo_lv2::symbolOf (*param)));
    EXPECT_EQ (notified, expected);
}

// What lv2lint checks on a description besides lv2_validate: no term the LV2 specifications
// installed on the system mark deprecated (the old ui:resize among them), and a binary that
// exports the two entry points and nothing else.
TEST (Lv2Bundle, UsesNoDeprecatedTermAndExportsOnlyTheEntryPoints)
{
    // Every .ttl under /usr/lib/lv2, searched recursively. Any literal whose text is "true" marks
    // its subject deprecated, whatever datatype follows.
    std::set<std::string> deprecated;
    for (const auto& file : juce::File ("/usr/lib/lv2").findChildFiles (juce::File::findFiles, true, "*.ttl"))
    {
        const Triples vocabulary (file);
        for (const auto& t : vocabulary.all)
            if (t.p == uri ("http://www.w3.org/2002/07/owl#deprecated") && t.o.rfind ("\"true\"", 0) == 0)
                deprecated.insert (t.s);
    }
    // ui:resize is a known deprecated term; without it the vocabulary scan read nothing, and the
    // checks below would pass vacuously.
    ASSERT_TRUE (deprecated.count (uri (ui + "resize"))) << "the system's LV2 specifications were not read";
    for (const char* name : {"manifest.ttl", "dsp.ttl", "ui.ttl"})
        for (const auto& t : Triples (bundleFile (name)).all)
        {
            EXPECT_FALSE (deprecated.count (t.p)) << name << ": " << t.p;
            EXPECT_FALSE (deprecated.count (t.o)) << name << ": " << t.o;
        }

    // Lists only the symbols the binary defines in its dynamic table.
    const auto symbols = runTool ({"nm", "-D", "--defined-only", VELMO_LV2_BINARY});
    ASSERT_EQ (symbols.exitCode, 0) << symbols.output;
    std::set<std::string> exported;
    // Lines of three fields with type "T" are global text symbols; undefined and data entries do
    // not match.
    for (const auto& line : juce::StringArray::fromLines (symbols.output))
        if (const auto fields = juce::StringArray::fromTokens (line, false); fields.size() == 3 && fields[1] == "T")
            exported.insert (fields[2].toStdString());
    EXPECT_EQ (exported, (std::set<std::string>{"lv2_descriptor", "lv2ui_descriptor"}));
}
