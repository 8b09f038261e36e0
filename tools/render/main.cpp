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
        std::fputs (velmo_render::usageText().c_str(), stdout);
        return velmo_render::exitOk;
    }
    if (parsed.options->version)
    {
        std::fputs (velmo_render::versionText, stdout);
        return velmo_render::exitOk;
    }

    // Ctrl-C, a kill, a closed terminal or ssh session (SIGHUP) and a closed pipe on the
    // output (SIGPIPE: `| head`) all stop every render between blocks; the partial files are
    // removed and the outputs are left as they were.
    struct sigaction stop
    {
    };
    stop.sa_handler = [] (int signal) { velmo_render::requestStop (signal); };
    sigemptyset (&stop.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        sigaction (signal, &stop, nullptr);

    juce::ScopedJuceInitialiser_GUI juce; // message manager and fonts for the plot
    const int status = velmo_render::render (*parsed.options, stdout, stderr);
    // Interrupted: 128 + the signal, as a shell reports a process the signal ended.
    const int signal = velmo_render::stopSignalNumber();
    return signal != 0 ? 128 + signal : status;
}
