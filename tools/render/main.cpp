// velmo-render: de-esses audio files through the same processor a host loads.
#include "Render.h"

#include <juce_events/juce_events.h>

#include <csignal>
#include <string>
#include <vector>

int main (int argc, char** argv)
{
    std::vector<std::string> args (argv + 1, argv + argc);
    const auto parsed = velmo_render::parseArguments (args);
    if (!parsed.options)
    {
        std::fprintf (stderr, "velmo-render: error: %s (see velmo-render --help)\n", parsed.error.c_str());
        return velmo_render::exitUsage;
    }
    if (parsed.options->help)
    {
        std::fputs (velmo_render::usageText, stdout);
        return velmo_render::exitOk;
    }
    if (parsed.options->version)
    {
        std::fputs (velmo_render::versionText, stdout);
        return velmo_render::exitOk;
    }

    // Ctrl-C or a kill stops every render between blocks; the temporary files are removed
    // and the outputs are left as they were.
    std::signal (SIGINT, [] (int)
                 { velmo_render::requestStop(); });
    std::signal (SIGTERM, [] (int)
                 { velmo_render::requestStop(); });

    juce::ScopedJuceInitialiser_GUI juce; // message manager and fonts for the plot
    return velmo_render::render (*parsed.options, stdout, stderr);
}
