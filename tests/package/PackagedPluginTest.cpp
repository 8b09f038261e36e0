// The VST3 and LV2 as the Debian package installs them, hosted from a copy of the package
// unpacked with dpkg-deb -x: VELMO_PACKAGE_ROOT names the folder it was unpacked into (the
// test script sets it). Each plug-in is loaded from there and must de-ess the example.
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>

namespace
{
juce::File packageRoot()
{
    const char* root = std::getenv ("VELMO_PACKAGE_ROOT");
    if (root == nullptr || *root == '\0')
    {
        ADD_FAILURE() << "VELMO_PACKAGE_ROOT is not set: run this through the package test";
        return {};
    }
    return juce::File (root);
}

juce::String packaged (const char* path) { return packageRoot().getChildFile (path).getFullPathName(); }
} // namespace

#define VELMO_VST3_BINARY packaged ("usr/lib/vst3/velmo.vst3/Contents/" VELMO_VST3_ARCH_FOLDER "/velmo.so")
#define VELMO_LV2_BUNDLE packaged ("usr/lib/lv2/velmo.lv2")
#include "HostedPlugin.h"

using velmo_test::HostedPluginTest;

namespace
{
struct Example
{
    juce::AudioBuffer<float> audio;
    double sampleRate = 0.0;
};

Example readExample()
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (juce::File (VELMO_EXAMPLE)));
    if (reader == nullptr)
        return {};
    Example example{juce::AudioBuffer<float> ((int) reader->numChannels, (int) reader->lengthInSamples),
                    reader->sampleRate};
    reader->read (&example.audio, 0, example.audio.getNumSamples(), 0, true, true);
    return example;
}

class Packaged : public HostedPluginTest
{
protected:
    // The example run through a fresh instance with REDUCTION at the given normalised value,
    // in stereo (the example's channel on both sides); returns the output's energy.
    double outputEnergy (const juce::AudioBuffer<float>& example, double sampleRate, float reduction)
    {
        auto instance = load();
        if (instance == nullptr)
            return 0.0;
        auto* param = byName (*instance, "Reduction");
        EXPECT_NE (param, nullptr);
        if (param == nullptr)
            return 0.0;

        // Set after prepareToPlay: an LV2 host rebuilds the instance there from the port
        // values delivered with audio calls so far.
        constexpr int block = 512;
        instance->setPlayConfigDetails (2, 2, sampleRate, block);
        instance->prepareToPlay (sampleRate, block);
        param->setValueNotifyingHost (reduction);
        juce::AudioBuffer<float> buffer (2, block);
        juce::MidiBuffer midi;
        double energy = 0.0;
        for (int start = 0; start + block <= example.getNumSamples(); start += block)
        {
            for (int c = 0; c < 2; ++c)
                buffer.copyFrom (c, 0, example, 0, start, block);
            instance->processBlock (buffer, midi);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < block; ++i)
                {
                    const double y = buffer.getSample (c, i);
                    EXPECT_TRUE (std::isfinite (y));
                    energy += y * y;
                }
        }
        instance->releaseResources();
        return energy;
    }
};
} // namespace

TEST_P (Packaged, LoadsFromTheUnpackedTreeAndDeEssesTheExample)
{
    if (juce::String (GetParam()) == "VST3")
    {
        EXPECT_TRUE (juce::File (description.fileOrIdentifier).isAChildOf (packageRoot()))
            << description.fileOrIdentifier << " is not the packaged copy";
    }

    const auto example = readExample();
    ASSERT_GT (example.audio.getNumSamples(), 0) << "cannot read " << VELMO_EXAMPLE;

    // REDUCTION at 0 leaves the level alone; at its top the sibilants come down by several
    // dB, which takes the whole clip's energy down with them.
    const double untouched = outputEnergy (example.audio, example.sampleRate, 0.0f);
    const double deessed = outputEnergy (example.audio, example.sampleRate, 1.0f);
    ASSERT_GT (untouched, 1.0);
    const double dropDb = 10.0 * std::log10 (untouched / deessed);
    EXPECT_GT (dropDb, 1.0) << "the packaged " << GetParam() << " did not de-ess the example";
    EXPECT_LT (dropDb, 20.0);
}

INSTANTIATE_TEST_SUITE_P (Formats, Packaged, ::testing::Values ("VST3", "LV2"), velmo_test::formatTestName);
