#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <memory>

// A test fixture that hosts the built plug-in the way a host does: through JUCE's plug-in
// hosting, by path, in the format the test parameter names ("VST3" or "LV2") or a derived
// fixture's formatToLoad() returns. The binary
// defines VELMO_VST3_BINARY, VELMO_LV2_BUNDLE and VELMO_LV2_URI.
namespace velmo_test
{
class HostedPluginTest : public ::testing::TestWithParam<const char*>
{
protected:
    void SetUp() override
    {
        manager.addDefaultFormats();
        const auto formatName = formatToLoad();
        for (auto* f : manager.getFormats())
            if (f->getName() == formatName)
                format = f;
        ASSERT_NE (format, nullptr) << "this JUCE build cannot host " << formatName;

        juce::OwnedArray<juce::PluginDescription> found;
        if (formatName == "VST3")
        {
            // The shared object inside the bundle; its folder two levels up is the bundle.
            const auto bundle =
                juce::File (VELMO_VST3_BINARY).getParentDirectory().getParentDirectory().getParentDirectory();
            ASSERT_TRUE (bundle.isDirectory()) << bundle.getFullPathName();
            format->findAllTypesForFile (found, bundle.getFullPathName());
        }
        else
        {
            // LV2 plug-ins are found by URI once their bundle's folder has been searched.
            const auto bundle = juce::File (VELMO_LV2_BUNDLE);
            ASSERT_TRUE (bundle.getChildFile ("manifest.ttl").existsAsFile()) << bundle.getFullPathName();
            const auto uris = format->searchPathsForPlugins (
                juce::FileSearchPath (bundle.getParentDirectory().getFullPathName()), false);
            ASSERT_TRUE (uris.contains (VELMO_LV2_URI)) << uris.joinIntoString (", ");
            format->findAllTypesForFile (found, VELMO_LV2_URI);
        }
        ASSERT_EQ (found.size(), 1);
        description = *found[0];
    }

    /** The format under test: the test parameter, unless a fixture for one format says. */
    virtual juce::String formatToLoad() const { return GetParam(); }

    /** A new instance, at 48 kHz and 512-sample blocks until prepared otherwise. */
    std::unique_ptr<juce::AudioPluginInstance> load()
    {
        juce::String error;
        auto instance = manager.createPluginInstance (description, 48000.0, 512, error);
        EXPECT_NE (instance, nullptr) << error;
        return instance;
    }

    /** A hosted parameter by its displayed name (hosts match formats by name, not ID). */
    static juce::AudioProcessorParameter* byName (juce::AudioProcessor& p, const juce::String& name)
    {
        for (auto* param : p.getParameters())
            if (param->getName (100) == name)
                return param;
        return nullptr;
    }

    juce::AudioPluginFormatManager manager;
    juce::AudioPluginFormat* format = nullptr;
    juce::PluginDescription description;
};

/** "VST3" or "LV2" as a test name suffix. */
inline std::string formatTestName (const ::testing::TestParamInfo<const char*>& info) { return info.param; }
} // namespace velmo_test
