#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The command line of velmo-render, parsed without touching any file or the processor, so
// it can be tested (and fuzzed) on its own. Parameter IDs and values are checked here
// against the table the processor builds its parameters from: a bad one is a malformed
// command line.
namespace velmo_render
{
struct ParameterSetting
{
    std::string id;
    std::string value;
    // Filled by resolveParameter: the position in the processor's parameter list and the
    // plain value (a choice's index, a toggle's 0 or 1).
    int index = -1;
    float plain = 0.0f;
};

struct ParameterEvent
{
    int64_t sample = 0; // takes effect at the start of the block containing this sample
    ParameterSetting setting;
};

struct RenderOptions
{
    std::string input, output; // one file: INPUT OUTPUT
    std::vector<std::string> inputs; // many: INPUT... --out-dir DIR (files or folders)
    std::string outDir;
    std::string format; // --format: wav, flac, aiff, ...; empty keeps each input's own
    bool recursive = false;
    bool skipExisting = false; // with --out-dir: leave outputs a run already finished
    int jobs = 0; // files rendered at once; 0 means one per core
    std::vector<ParameterSetting> settings;
    std::vector<ParameterEvent> events; // in the order given; the renderer sorts them
    std::string preset, savePreset, plugin, report, plot;
    int blockSize = 512;
    bool doublePrecision = false;
    bool raw = false;
    int bits = 32; // 32 means 32-bit float
    bool bitsGiven = false;
    int quality = -1; // --quality 0..10 for Ogg, Opus and MP3; -1: the default
    bool quiet = false;
    bool help = false;
    bool version = false;

    bool batch() const { return !outDir.empty(); }
};

struct ParseResult
{
    std::optional<RenderOptions> options;
    std::string error; // one line, set when options is empty
};

/** Parses the arguments after the program name. */
ParseResult parseArguments (const std::vector<std::string>& args);

/** A parameter's value as --help and the messages write it: "20", "0.5", "-3". */
std::string numberText (float v);

/** A whole decimal number, the whole of text (no sign but '-'). */
bool parseInt64 (const std::string& text, int64_t& value);

/** Splits "ID=VALUE"; empty when the text has no '=' or an empty ID or value. */
std::optional<ParameterSetting> parseSetting (const std::string& text);

/** Splits "SAMPLE:ID=VALUE" with SAMPLE a non-negative integer. */
std::optional<ParameterEvent> parseEvent (const std::string& text);

/** Checks s.id and s.value against the processor's parameter table and fills s.index and
    s.plain; returns the error message, empty when both are good. */
std::string resolveParameter (ParameterSetting& s);

/** Why a value stored for parameter id (a plain number as a saved state holds it) is not
    one that parameter takes; empty when it is, or when id is no parameter of this version. */
std::string storedValueProblem (const std::string& id, const std::string& text);

std::string usageText(); // --help

extern const char* const versionText;
} // namespace velmo_render
