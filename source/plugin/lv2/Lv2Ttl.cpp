// Writes velmo.lv2's manifest.ttl, dsp.ttl and ui.ttl from the processor's parameter table
// and the port table, so the description and the binary cannot drift apart. Run by the
// build: velmo_lv2_ttl BUNDLE_DIR BINARY_NAME MAJOR MINOR PATCH
#include "Lv2Ports.h"
#include "PluginProcessor.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace
{
using namespace velmo_lv2;

// The one base for every subject in all three files: the plug-in, its port groups and its panel.
const std::string uri = VELMO_LV2_URI;

// Written at the head of each file, since a host may read each file on its own.
const char* prefixes = R"(@prefix atom:  <http://lv2plug.in/ns/ext/atom#> .
@prefix bufsz: <http://lv2plug.in/ns/ext/buf-size#> .
@prefix doap:  <http://usefulinc.com/ns/doap#> .
@prefix foaf:  <http://xmlns.com/foaf/0.1/> .
@prefix lv2:   <http://lv2plug.in/ns/lv2core#> .
@prefix opts:  <http://lv2plug.in/ns/ext/options#> .
@prefix pg:    <http://lv2plug.in/ns/ext/port-groups#> .
@prefix pprops: <http://lv2plug.in/ns/ext/port-props#> .
@prefix rdf:   <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .
@prefix rdfs:  <http://www.w3.org/2000/01/rdf-schema#> .
@prefix state: <http://lv2plug.in/ns/ext/state#> .
@prefix ui:    <http://lv2plug.in/ns/extensions/ui#> .
@prefix units: <http://lv2plug.in/ns/extensions/units#> .
@prefix urid:  <http://lv2plug.in/ns/ext/urid#> .

)";

/** A decimal literal that reads back as exactly this float. */
std::string decimal (float value)
{
    char text[64];
    // Tries 1 to 19 places and keeps the first that reads back equal: 0.1f stops at one place as
    // "0.1". Starting at one place keeps 2.0 as "2.0", a decimal in Turtle rather than an integer.
    // If no width matches, the 19-place text is returned.
    for (int places = 1; places < 20; ++places)
    {
        std::snprintf (text, sizeof (text), "%.*f", places, (double) value);
        if (std::strtof (text, nullptr) == value)
            break;
    }
    return text;
}

std::string quoted (const std::string& text)
{
    std::string result = "\"";
    for (char c : text)
    {
        // Only the double quote and the backslash are escaped, which keeps a name or description
        // containing them inside one string literal.
        if (c == '"' || c == '\\')
            result += '\\';
        result += c;
    }
    return result + "\"";
}

// Writes the inside of one port's brackets; the caller writes the brackets and separators. The
// group and designation place the port as the left or right channel of the #in or #out stereo
// group.
void writeAudioPort (std::ostream& out, uint32_t index, bool input, bool left)
{
    const char* dir = input ? "in" : "out";
    out << "\t\ta lv2:AudioPort , lv2:" << (input ? "Input" : "Output") << "Port ;\n"
        << "\t\tlv2:index " << index << " ;\n"
        << "\t\tlv2:symbol \"" << dir << (left ? "_left" : "_right") << "\" ;\n"
        << "\t\tlv2:name \"" << (input ? "In " : "Out ") << (left ? "Left" : "Right") << "\" ;\n"
        << "\t\tpg:group <" << uri << "#" << dir << "> ;\n"
        << "\t\tlv2:designation pg:" << (left ? "left" : "right") << " ;\n"
        << "\t\trdfs:comment \"" << (input ? "The " : "The de-essed ") << (left ? "left" : "right")
        << (input ? " channel to de-ess" : " channel") << "\" ;\n";
}

void writeControlPort (std::ostream& out, int k)
{
    const auto& param = *velmo_params::all[k];
    const auto unit = unitOf (param);
    const bool isEnabled = unit == PortUnit::enabled;
    out << "\t\ta lv2:InputPort , lv2:ControlPort ;\n"
        << "\t\tlv2:index " << controlPort (k) << " ;\n"
        << "\t\tlv2:symbol \"" << symbolOf (param) << "\" ;\n"
        << "\t\tlv2:name " << quoted (isEnabled ? "Enabled" : param.name) << " ;\n";
    if (isEnabled)
        out << "\t\tlv2:designation lv2:enabled ;\n";

    // Bounds and default are port values, so a hertz port gets frequencies and the enabled port
    // inverts Bypass: Bypass running 0 to 1 gives enabled 1 to 0, which is why min and max are
    // taken afterwards.
    const float lo = portValue (param, param.minimum), hi = portValue (param, param.maximum);
    const float def = portValue (param, param.defaultValue);
    // Number ports get exact decimals; toggles and choices get integers, the cast truncating.
    if (param.kind == velmo_params::Kind::number)
        out << "\t\tlv2:default " << decimal (def) << " ;\n"
            << "\t\tlv2:minimum " << decimal (std::min (lo, hi)) << " ;\n"
            << "\t\tlv2:maximum " << decimal (std::max (lo, hi)) << " ;\n";
    else
        out << "\t\tlv2:default " << (int) def << " ;\n"
            << "\t\tlv2:minimum " << (int) std::min (lo, hi) << " ;\n"
            << "\t\tlv2:maximum " << (int) std::max (lo, hi) << " ;\n";

    // The host's enabled port is a toggle like the others, so hosts show it as a switch.
    // (GStreamer 1.22's lv2 element starts every toggle at off whatever its default, so a
    // pipeline must set enabled=true; the README says so.)
    if (param.kind == velmo_params::Kind::toggle)
        out << "\t\tlv2:portProperty lv2:toggled ;\n";
    if (param.kind == velmo_params::Kind::choice)
    {
        out << "\t\tlv2:portProperty lv2:integer , lv2:enumeration ;\n\t\tlv2:scalePoint ";
        // Scale point i carries the i-th choice name, with values counting from 0.
        for (int i = 0; i < param.numChoices; ++i)
            out << (i > 0 ? " , " : "") << "[ rdfs:label " << quoted (param.choiceNames[i]) << " ; rdf:value " << i
                << " ]";
        out << " ;\n";
    }
    // The hertz unit and logarithmic scale go only on hertz ports; decibels only on number ports
    // in decibels.
    if (unit == PortUnit::hertz)
        out << "\t\tunits:unit units:hz ;\n\t\tlv2:portProperty pprops:logarithmic ;\n";
    // A choice's port value is its index, whatever unit its names are in.
    else if (param.kind == velmo_params::Kind::number && param.unit == velmo_params::Unit::decibels)
        out << "\t\tunits:unit units:db ;\n";
    out << "\t\trdfs:comment " << quoted (param.description) << " ;\n";
}

std::string dspTtl (int major, int minor, int patch)
{
    std::ostringstream out;
    // For version 1.3.2 this gives minor 2 * (100 + 3) = 206 and micro 4.
    out << prefixes << "<" << uri
        << "#in>\n\ta pg:InputGroup , pg:StereoGroup ;\n\tlv2:symbol \"in\" ;\n\trdfs:label \"Input\" .\n\n"
        << "<" << uri
        << "#out>\n\ta pg:OutputGroup , pg:StereoGroup ;\n\tlv2:symbol \"out\" ;\n\trdfs:label \"Output\" ;\n"
        << "\tpg:source <" << uri << "#in> .\n\n"
        << "<" << uri << ">\n"
        << "\ta lv2:Plugin , lv2:DynamicsPlugin , doap:Project ;\n"
        << "\tdoap:name \"velmo\" ;\n"
        << "\trdfs:comment \"De-esser for speech and vocals: turns down the hissing s, sh and t sounds, "
           "with a frequency knob, reduction fader, dry/wet, band-split and listen modes.\" ;\n"
        << "\tdoap:license <http://spdx.org/licenses/GPL-3.0-or-later> ;\n"
        << "\tdoap:maintainer [ foaf:name \"velmo\" ] ;\n"
        // LV2 reads an odd minor or micro version as a development build: the release's
        // numbers are doubled, so 0.1.0 is 2.0 (minor 2, micro 0).
        << "\tlv2:minorVersion " << 2 * (100 * major + minor) << " ;\n"
        << "\tlv2:microVersion " << 2 * patch << " ;\n"
        << "\tlv2:requiredFeature urid:map ;\n"
        << "\tlv2:optionalFeature lv2:hardRTCapable , opts:options , bufsz:boundedBlockLength ;\n"
        << "\topts:supportedOption bufsz:maxBlockLength ;\n"
        << "\tlv2:extensionData state:interface ;\n"
        << "\tui:ui <" << uri << "#ui> ;\n"
        << "\tpg:mainInput <" << uri << "#in> ;\n"
        << "\tpg:mainOutput <" << uri << "#out> ;\n"
        << "\tlv2:port [\n";
    // Port indices come from the Port enum, the same numbers connect() dispatches on.
    writeAudioPort (out, inputLeft, true, true);
    out << "\t] , [\n";
    writeAudioPort (out, inputRight, true, false);
    out << "\t] , [\n";
    writeAudioPort (out, outputLeft, false, true);
    out << "\t] , [\n";
    writeAudioPort (out, outputRight, false, false);
    // The latency port is an output the plug-in writes each run; notOnGUI keeps it off hosts'
    // generic panels.
    out << "\t] , [\n"
        << "\t\ta lv2:OutputPort , lv2:ControlPort ;\n"
        << "\t\tlv2:index " << (uint32_t) latency << " ;\n"
        << "\t\tlv2:symbol \"latency\" ;\n"
        << "\t\tlv2:name \"Latency\" ;\n"
        << "\t\tlv2:designation lv2:latency ;\n"
        << "\t\tlv2:minimum 0 ;\n"
        << "\t\tlv2:portProperty lv2:integer , pprops:notOnGUI ;\n"
        << "\t\tunits:unit units:frame ;\n"
        << "\t\trdfs:comment \"How many samples the output lags the input: more with HQ\" ;\n";
    // Control k gets index controlPort(k), firstControl + k, the arithmetic connect() reverses:
    // parameter 0 is index 5, after the four audio ports and latency.
    for (int k = 0; k < numControls; ++k)
    {
        out << "\t] , [\n";
        writeControlPort (out, k);
    }
    out << "\t] .\n";
    return out.str();
}

std::string uiTtl()
{
    std::ostringstream out;
    out << prefixes << "<" << uri << "#ui>\n"
        << "\ta ui:X11UI ;\n"
        << "\tlv2:requiredFeature <http://lv2plug.in/ns/ext/instance-access> , ui:parent , ui:idleInterface ;\n"
        << "\tlv2:extensionData ui:idleInterface ;\n"
        << "\tui:portNotification ";
    // One float notification per control, named by symbol (Bypass as "enabled"), so the host
    // passes each control's value to the panel.
    for (int k = 0; k < numControls; ++k)
        out << (k > 0 ? " , " : "") << "[\n\t\tui:plugin <" << uri << "> ;\n\t\tlv2:symbol \""
            << symbolOf (*velmo_params::all[k]) << "\" ;\n\t\tui:protocol ui:floatProtocol\n\t]";
    out << " .\n";
    return out.str();
}

std::string manifestTtl (const std::string& binary)
{
    std::ostringstream out;
    // The plug-in and its panel name the same binary.
    out << prefixes << "<" << uri << ">\n\ta lv2:Plugin ;\n\tlv2:binary <" << binary
        << "> ;\n\trdfs:seeAlso <dsp.ttl> .\n\n"
        << "<" << uri << "#ui>\n\ta ui:X11UI ;\n\tlv2:binary <" << binary << "> ;\n\trdfs:seeAlso <ui.ttl> .\n";
    return out.str();
}

bool writeFile (const std::string& path, const std::string& text)
{
    // Written beside the target and renamed over it, so a failed build leaves no half file.
    const auto temporary = path + ".part";
    {
        std::ofstream file (temporary, std::ios::binary | std::ios::trunc);
        file << text;
        // A write error shows as a failed flush, and false is returned before any rename.
        if (!file.flush())
            return false;
    }
    // The rename replaces an existing file; a failed rename reports false.
    return std::rename (temporary.c_str(), path.c_str()) == 0;
}
} // namespace

int main (int argc, char** argv)
{
    // Exit 2 for wrong usage, 1 for a file not written, 0 when all three are written.
    if (argc != 6)
    {
        std::cerr << "usage: velmo_lv2_ttl BUNDLE_DIR BINARY_NAME MAJOR MINOR PATCH\n";
        return 2;
    }
    const std::string dir = argv[1];
    // atoi gives 0 for text that is not a number, so such a version part becomes 0.
    const int major = std::atoi (argv[3]), minor = std::atoi (argv[4]), patch = std::atoi (argv[5]);
    // The && stops at the first file that fails, so the files after it are not written.
    const bool ok = writeFile (dir + "/manifest.ttl", manifestTtl (argv[2]))
                    && writeFile (dir + "/dsp.ttl", dspTtl (major, minor, patch))
                    && writeFile (dir + "/ui.ttl", uiTtl());
    if (!ok)
        std::cerr << "velmo_lv2_ttl: cannot write the .ttl files in " << dir << "\n";
    return ok ? 0 : 1;
}
