#include "RenderSettings.h"

#include "AudioFile.h"
#include "PluginProcessor.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmo_render
{
namespace
{
    /** A saved state is under 1 KiB; anything this large is not one, and is not read. */
    constexpr long long maxPresetBytes = 1 << 20;

    /** The bytes of a file that may be a saved state: up to maxPresetBytes, else empty
        with tooLarge set. Fails naming the file when it cannot be read. */
    juce::MemoryBlock readStateFile (const std::string& path, bool& tooLarge)
    {
        tooLarge = false;
        const int fd = open (path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info
        {
        };
        if (fd < 0 || fstat (fd, &info) != 0)
        {
            const std::string why = std::strerror (errno);
            if (fd >= 0)
                close (fd);
            fail ("cannot read preset " + quotedPath (path) + ": " + why);
        }
        juce::MemoryBlock data;
        if (S_ISDIR (info.st_mode))
        {
            close (fd);
            fail ("cannot read preset " + quotedPath (path) + ": a folder");
        }
        if (info.st_size > maxPresetBytes)
        {
            close (fd);
            tooLarge = true;
            return data;
        }
        char chunk[4096];
        for (ssize_t n; (n = read (fd, chunk, sizeof chunk)) != 0;)
        {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 || (long long) data.getSize() + n > maxPresetBytes)
            {
                const std::string why = n < 0 ? std::strerror (errno) : "it grew while being read";
                close (fd);
                fail ("cannot read preset " + quotedPath (path) + ": " + why);
            }
            data.append (chunk, (size_t) n);
        }
        close (fd);
        return data;
    }

    /** Whether data is a state block velmo restores. */
    bool isVelmoState (const juce::MemoryBlock& data)
    {
        VelmoProcessor scratch;
        return data.getSize() > 0 && scratch.restoreState (data.getData(), (int) data.getSize());
    }

    /** --preset: a state block velmo restores, or an error naming the file. */
    juce::MemoryBlock readPreset (const std::string& path)
    {
        bool tooLarge = false;
        auto data = readStateFile (path, tooLarge);
        if (tooLarge)
            fail ("preset " + quotedPath (path)
                  + " is not a velmo preset: over 1 MiB, where a saved state is under 1 KiB");
        if (!isVelmoState (data))
            fail ("preset " + quotedPath (path)
                  + " is not a velmo preset (a state block saved by --save-preset or a host)");
        // The processor would quietly clamp what is out of range; the user hears of it.
        if (const auto xml = juce::AudioProcessor::getXmlFromBinary (data.getData(), (int) data.getSize()))
            for (const auto* param : xml->getChildWithTagNameIterator ("PARAM"))
                if (const auto problem = storedValueProblem (param->getStringAttribute ("id").toStdString(),
                                                             param->getStringAttribute ("value").toStdString());
                    !problem.empty())
                    fail ("preset " + quotedPath (path) + " cannot be used: " + problem);
        return data;
    }

} // namespace

RenderSettings resolveSettings (const RenderOptions& o)
{
    RenderSettings settings;
    // The settings, resolved against the processor's own parameters before any file.
    VelmoProcessor reference;
    if (!o.preset.empty())
    {
        settings.preset = readPreset (o.preset);
        reference.restoreState (settings.preset.getData(), (int) settings.preset.getSize());
    }
    for (const auto& s : o.settings)
    {
        settings.values.push_back (resolveSetting (reference, s));
        setParameter (reference, settings.values.back());
    }
    for (const auto& e : o.events)
        settings.events.push_back ({e.sample, resolveSetting (reference, e.setting)});
    std::stable_sort (settings.events.begin(),
                      settings.events.end(),
                      [] (const auto& a, const auto& b) { return a.sample < b.sample; });

    reference.getStateInformation (settings.state);
    return settings;
}

bool isVelmoPresetFile (const std::string& path)
{
    bool tooLarge = false;
    const auto data = readStateFile (path, tooLarge);
    return !tooLarge && isVelmoState (data);
}
} // namespace velmo_render
