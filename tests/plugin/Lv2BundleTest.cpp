// The built LV2 bundle's description, read the way hosts and packagers read it: the standard
// validator (lv2_validate), lilv's lv2info, and the triples themselves through sordi.
#include "PluginProcessor.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace
{
struct Run
{
    int exitCode;
    juce::String output;
};

Run runTool (const juce::StringArray& command)
{
    juce::ChildProcess process;
    if (!process.start (command))
        return {-1, "could not start " + command[0]};
    auto output = process.readAllProcessOutput();
    process.waitForProcessToFinish (60000);
    return {(int) process.getExitCode(), output};
}

juce::File bundleFile (const char* name)
{
    return juce::File (VELMO_LV2_BUNDLE).getChildFile (name);
}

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
    struct Triple
    {
        std::string s, p, o;
    };

    explicit Triples (const char* file)
    {
        const auto path = bundleFile (file);
        const auto run = runTool ({"sordi", "-i", "turtle", "-o", "ntriples", path.getFullPathName(), juce::URL (path).toString (false)});
        EXPECT_EQ (run.exitCode, 0) << run.output;
        for (const auto& line : juce::StringArray::fromLines (run.output))
        {
            const auto text = line.trim().toStdString();
            const auto a = text.find (' '), b = text.find (' ', a + 1);
            if (a == std::string::npos || b == std::string::npos || text.size() < b + 3)
                continue;
            all.push_back ({text.substr (0, a), text.substr (a + 1, b - a - 1), text.substr (b + 1, text.size() - b - 3)});
        }
    }

    std::vector<std::string> objects (const std::string& s, const std::string& p) const
    {
        std::vector<std::string> result;
        for (const auto& t : all)
            if (t.s == s && t.p == p)
                result.push_back (t.o);
        return result;
    }

    std::string object (const std::string& s, const std::string& p) const
    {
        const auto found = objects (s, p);
        return found.size() == 1 ? found[0] : enclose ('(', std::to_string (found.size()) + " values", ')');
    }

    std::vector<Triple> all;
};

std::string uri (const std::string& text) { return enclose ('<', text, '>'); }
const std::string lv2 = "http://lv2plug.in/ns/lv2core#";
const std::string atom = "http://lv2plug.in/ns/ext/atom#";
const std::string rdfs = "http://www.w3.org/2000/01/rdf-schema#";
const std::string rdfValue = uri ("http://www.w3.org/1999/02/22-rdf-syntax-ns#value");
const std::string xsd = "http://www.w3.org/2001/XMLSchema#";

std::string text (const juce::String& value) { return enclose ('"', value.toStdString(), '"'); }
std::string integer (int value) { return text (juce::String (value)).append ("^^").append (uri (xsd + "integer")); }
} // namespace

TEST (Lv2Bundle, PassesTheLv2Validator)
{
    const auto run = runTool ({"lv2_validate", bundleFile ("manifest.ttl").getFullPathName(), bundleFile ("dsp.ttl").getFullPathName(), bundleFile ("ui.ttl").getFullPathName()});
    EXPECT_EQ (run.exitCode, 0) << run.output;
    EXPECT_TRUE (run.output.contains ("Found 0 errors")) << run.output;
    for (const auto& line : juce::StringArray::fromLines (run.output))
        EXPECT_FALSE (line.startsWith ("error") || line.startsWith ("warning")) << line;
}

TEST (Lv2Bundle, Lv2infoShowsNameClassAndAuthorOnly)
{
    // The system's LV2 specifications are on the path so that lilv knows the plug-in classes.
    const auto path = juce::File (VELMO_LV2_BUNDLE).getParentDirectory().getFullPathName() + ":/usr/lib/lv2";
    const auto run = runTool ({"env", "LV2_PATH=" + path, "lv2info", VELMO_LV2_URI});
    ASSERT_EQ (run.exitCode, 0) << run.output;
    std::map<juce::String, juce::String> fields;
    for (const auto& line : juce::StringArray::fromLines (run.output))
        if (line.startsWithChar ('\t') && line.containsChar (':') && !line.startsWith ("\t\t"))
            fields[line.upToFirstOccurrenceOf (":", false, false).trim()] = line.fromFirstOccurrenceOf (":", false, false).trim();
    EXPECT_EQ (fields["Name"], "velmo");
    EXPECT_EQ (fields["Class"], "Dynamics Plugin");
    EXPECT_EQ (fields["Author"], "velmo");
    // With no homepage or address given none is shown (an empty one showed the .ttl file).
    EXPECT_EQ (fields.count ("Author Homepage"), 0u) << fields["Author Homepage"];
    EXPECT_EQ (fields.count ("Author Email"), 0u) << fields["Author Email"];
    EXPECT_EQ (fields["Presets"], "") << "the lone program is not offered as a preset";
}

// Every parameter is declared with the range type its values travel in (booleans as
// atom:Bool, choices as atom:Int, numbers as atom:Float), its plain bounds and default, and
// for choices one scale point per entry whose value is the entry's plain index.
TEST (Lv2Bundle, PropertiesDeclareTheirTypeBoundsAndChoiceIndices)
{
    const Triples dsp ("dsp.ttl");
    VelmoProcessor processor;
    for (auto* param : processor.getParameters())
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (param);
        ASSERT_NE (ranged, nullptr);
        const auto id = ranged->getParameterID().toStdString();
        SCOPED_TRACE (id);
        const auto property = uri (VELMO_LV2_URI ":" + id);
        const auto range = ranged->getNormalisableRange();

        EXPECT_EQ (dsp.object (property, uri (rdfs + "label")), text (param->getName (1024)));
        EXPECT_TRUE (dsp.objects (property, uri (lv2 + "portProperty")).empty()) << "port properties belong to ports";

        if (auto* choice = dynamic_cast<juce::AudioParameterChoice*> (param))
        {
            EXPECT_EQ (dsp.object (property, uri (rdfs + "range")), uri (atom + "Int"));
            EXPECT_EQ (dsp.object (property, uri (lv2 + "minimum")), integer (0));
            EXPECT_EQ (dsp.object (property, uri (lv2 + "maximum")), integer (choice->choices.size() - 1));
            EXPECT_EQ (dsp.object (property, uri (lv2 + "default")), integer (choice->getIndex()));
            std::set<std::pair<std::string, std::string>> points, expected;
            for (const auto& point : dsp.objects (property, uri (lv2 + "scalePoint")))
                points.insert ({dsp.object (point, uri (rdfs + "label")), dsp.object (point, rdfValue)});
            for (int i = 0; i < choice->choices.size(); ++i)
                expected.insert ({text (choice->choices[i]), integer (i)});
            EXPECT_EQ (points, expected);
        }
        else if (dynamic_cast<juce::AudioParameterBool*> (param) != nullptr)
        {
            EXPECT_EQ (dsp.object (property, uri (rdfs + "range")), uri (atom + "Bool"));
            EXPECT_EQ (dsp.object (property, uri (lv2 + "default")), integer (0));
        }
        else
        {
            EXPECT_EQ (dsp.object (property, uri (rdfs + "range")), uri (atom + "Float"));
            // Decimal literals: a float property's bounds are not integers.
            const auto number = [] (const std::string& literal)
            {
                EXPECT_NE (literal.find ("#decimal>"), std::string::npos) << literal;
                return std::stod (literal.substr (1));
            };
            EXPECT_EQ (number (dsp.object (property, uri (lv2 + "minimum"))), range.start);
            EXPECT_EQ (number (dsp.object (property, uri (lv2 + "maximum"))), range.end);
            EXPECT_NEAR (number (dsp.object (property, uri (lv2 + "default"))), ranged->convertFrom0to1 (ranged->getDefaultValue()), 1e-6);
        }
    }
}

TEST (Lv2Bundle, PluginCarriesLicenceAndNoEmptyLinksOrLabels)
{
    const Triples dsp ("dsp.ttl"), manifest ("manifest.ttl");
    const auto plugin = uri (VELMO_LV2_URI);
    const std::string doap = "http://usefulinc.com/ns/doap#";
    EXPECT_EQ (dsp.object (plugin, uri (doap + "license")), uri ("http://spdx.org/licenses/GPL-3.0-or-later"));
    EXPECT_EQ (dsp.object (plugin, uri (doap + "name")), text ("velmo"));
    const std::string foaf = "http://xmlns.com/foaf/0.1/";
    for (const auto* triples : {&dsp, &manifest})
        for (const auto& t : triples->all)
        {
            EXPECT_NE (t.o, "\"\"") << t.s << " " << t.p << " is empty";
            if (t.p == uri (foaf + "homepage") || t.p == uri (foaf + "mbox"))
            {
                EXPECT_EQ (t.o.find (".ttl>"), std::string::npos) << t.p << " names the .ttl file itself";
            }
        }
}
