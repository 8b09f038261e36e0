// velmo-processor-time FILE [--hq] [--reduction DB]: the CPU time the processor alone takes
// on a file's audio, decoded into memory first and driven in blocks of 512 as velmo-render
// drives it. The yardstick for velmo-render's own overhead: benchmarks/render-overhead.sh
// runs both on the same file.
#include "AudioFile.h"
#include "ParameterIds.h"
#include "PluginProcessor.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace
{
// CPU time of the calling thread only, so time spent waiting or on other threads is not counted.
// It is seconds plus nanoseconds as a double.
double threadCpuSeconds()
{
    timespec t{};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return (double) t.tv_sec + 1e-9 * (double) t.tv_nsec;
}

// Takes a plain value, such as decibels, and sends the parameter's own 0..1 form of it, as a host
// would.
void set (VelmoProcessor& p, const char* id, float plainValue)
{
    auto* param = p.apvts.getParameter (id);
    param->setValueNotifyingHost (param->convertTo0to1 (plainValue));
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf (stderr, "usage: velmo-processor-time FILE [--hq] [--reduction DB]\n");
        return 2;
    }
    try
    {
        velmo_render::AudioInput in (argv[1]);
        const int blockSize = 512, channels = in.channels();
        juce::AudioBuffer<float> audio (channels, (int) in.length());
        // The whole file is decoded before timing starts, so decoding never counts toward the
        // result.
        in.read (audio.getArrayOfWritePointers(), (int) in.length());

        VelmoProcessor p;
        // Arguments not recognised are skipped, as is --reduction when it has no value.
        for (int i = 2; i < argc; ++i)
        {
            const std::string a = argv[i];
            if (a == "--hq")
                set (p, velmo_params::hq.id, 1.0f);
            else if (a == "--reduction" && i + 1 < argc)
                set (p, velmo_params::reduction.id, std::stof (argv[++i]));
        }
        // One channel runs as mono; any other count runs as stereo.
        const auto channelSet = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (channelSet);
        layout.outputBuses.add (channelSet);
        p.setBusesLayout (layout);
        p.setRateAndBufferSizeDetails (in.sampleRate(), blockSize);
        p.prepareToPlay (in.sampleRate(), blockSize);

        juce::MidiBuffer midi;
        // The clock starts only after preparation, so only the processBlock calls are timed.
        const double started = threadCpuSeconds();
        for (int pos = 0; pos < audio.getNumSamples(); pos += blockSize)
        {
            // The last block is whatever remains: 1000 samples run as 512 then 488.
            const int n = std::min (blockSize, audio.getNumSamples() - pos);
            // This buffer refers into audio without copying it, so each block is processed in
            // place.
            juce::AudioBuffer<float> block (audio.getArrayOfWritePointers(), channels, pos, n);
            p.processBlock (block, midi);
        }
        const double cpu = threadCpuSeconds() - started;
        std::printf ("processor alone: %.3f s CPU for %.1f s of audio (%d channels, %.0f Hz)\n",
                     cpu,
                     (double) in.length() / in.sampleRate(),
                     channels,
                     in.sampleRate());
        return 0;
    }
    catch (const velmo_render::Failure& f)
    {
        std::fprintf (stderr, "velmo-processor-time: %s\n", f.what());
        return 1;
    }
}
