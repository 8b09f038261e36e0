// What a misbehaving host or a damaged project hands the processor directly: normalised
// values that are not numbers or out of range, and saved states with values off the
// parameters' steps or text that is not well-formed UTF-8.
#include "PluginProcessor.h"
#include "PluginTestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

TEST (HostileInput, ParameterValuesThatAreNotNumbersOrOutOfRangeNeverReachTheAudioPath)
{
    VelmoProcessor p;
    p.prepareToPlay (48000.0, 256);
    const float values[] = {std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            -3.0f,
                            7.0f};
    juce::AudioBuffer<float> buffer (2, 256);
    juce::MidiBuffer midi;
    for (const float v : values)
    {
        SCOPED_TRACE (v);
        for (auto* param : p.getParameters())
            if (param != p.getBypassParameter())
                param->setValueNotifyingHost (v);
        const auto q = p.readParams();
        EXPECT_TRUE (q.reduction >= 0.0 && q.reduction <= 20.0) << q.reduction;
        EXPECT_TRUE (q.freq >= 0.0 && q.freq <= 1.0) << q.freq;
        EXPECT_TRUE (q.wet >= 0.0 && q.wet <= 10.0) << q.wet;
        EXPECT_TRUE (q.response >= 0 && q.response <= 2) << q.response;
        EXPECT_TRUE (q.speed >= 0 && q.speed <= 4) << q.speed;
        EXPECT_TRUE (q.listen >= 0 && q.listen <= 2) << q.listen;
        for (int i = 0; i < 8; ++i)
        {
            for (int c = 0; c < 2; ++c)
                for (int j = 0; j < 256; ++j)
                    buffer.setSample (c, j, 0.5f * (float) std::sin (0.3 * (i * 256 + j)));
            p.processBlock (buffer, midi);
            for (int c = 0; c < 2; ++c)
                for (int j = 0; j < 256; ++j)
                    ASSERT_TRUE (std::isfinite (buffer.getSample (c, j)));
        }
    }
}

TEST (HostileInput, OffStepAndOutOfRangeStateValuesRestoreAsTheParametersTakeThem)
{
    // Booleans between 0 and 1, choices between indices and past the last, floats off their
    // steps and past their ends: each restores as the value the parameter holds, and saving
    // that state and restoring it elsewhere gives the same state again.
    const auto block =
        velmo_test::stateBlockWithText ("<velmoState uiScale=\"1.5\">"
                                        "<PARAM id=\"bypass\" value=\"0.2\"/><PARAM id=\"hq\" value=\"0.7\"/>"
                                        "<PARAM id=\"speed\" value=\"7.9\"/><PARAM id=\"response\" value=\"0.6\"/>"
                                        "<PARAM id=\"reduction\" value=\"30\"/><PARAM id=\"wet\" value=\"3.14159\"/>"
                                        "</velmoState>");
    VelmoProcessor first;
    first.setStateInformation (block.getData(), (int) block.getSize());
    EXPECT_FALSE (first.bypassParam->get());
    EXPECT_EQ (first.readParams().hq, true);
    EXPECT_EQ (first.readParams().speed, 4);
    EXPECT_EQ (first.readParams().response, 1);
    EXPECT_EQ (first.readParams().reduction, 20.0);

    juce::MemoryBlock saved, again;
    first.getStateInformation (saved);
    VelmoProcessor second;
    second.setStateInformation (saved.getData(), (int) saved.getSize());
    second.getStateInformation (again);
    EXPECT_EQ (saved.toString(), again.toString());
    for (int i = 0; i < first.getParameters().size(); ++i)
        EXPECT_EQ (first.getParameters()[i]->getValue(), second.getParameters()[i]->getValue())
            << first.getParameters()[i]->getName (100);
}

TEST (HostileInput, ARepeatedAttributeCountsOnceAsItsFirstOccurrence)
{
    // Read as the first and saved as the last, a repeated value once made a restored state
    // save back different from the parameters it had set.
    const auto block = velmo_test::stateBlockWithText (
        "<velmoState uiScale=\"1.5\" uiScale=\"0.8\">"
        "<PARAM id=\"listenType\" value=\"0\" value=\"1\"/><PARAM id=\"wet\" value=\"3\" value=\"7\"/>"
        "</velmoState>");
    VelmoProcessor p;
    p.setStateInformation (block.getData(), (int) block.getSize());
    EXPECT_EQ (p.apvts.getRawParameterValue ("listenType")->load(), 0.0f);
    EXPECT_EQ (p.apvts.getRawParameterValue ("wet")->load(), 3.0f);
    EXPECT_EQ (p.uiScale.load(), 1.5f);

    juce::MemoryBlock saved;
    p.getStateInformation (saved);
    VelmoProcessor second;
    second.setStateInformation (saved.getData(), (int) saved.getSize());
    EXPECT_EQ (second.apvts.getRawParameterValue ("listenType")->load(), 0.0f);
    EXPECT_EQ (second.apvts.getRawParameterValue ("wet")->load(), 3.0f);
}

TEST (HostileInput, MalformedUtf8InAStateIsLeftOutAndTheRestRestores)
{
    // Stray lead bytes, a truncated sequence, an overlong form and a surrogate, inside an
    // attribute and between elements.
    const auto block = velmo_test::stateBlockWithText ("<velmoState uiScale=\"1.25\">\xe3\xe3\xe3"
                                                       "<PARAM id=\"wet\" value=\"4.5\"/>\xc0\xaf\xed\xa0\x80"
                                                       "<PARAM id=\"reduction\" note=\"\xf0\x9f\x98\" value=\"7\"/>\xe3"
                                                       "</velmoState>");
    VelmoProcessor p;
    p.setStateInformation (block.getData(), (int) block.getSize());
    EXPECT_EQ (p.apvts.getRawParameterValue ("wet")->load(), 4.5f);
    EXPECT_EQ (p.apvts.getRawParameterValue ("reduction")->load(), 7.0f);
    EXPECT_EQ (p.uiScale.load(), 1.25f);
}

TEST (HostileInput, AProcessingInstructionInsideTheDocumentIsRefusedRatherThanHangingTheParser)
{
    // The framework's parser loops for ever on a processing instruction followed by text
    // inside an element; a project or settings file holding one must not hang the host.
    const auto block = velmo_test::stateBlockWithText (
        "<?xml version=\"1.0\"?><velmoState uiScale=\"1.5\"><PARAM id=\"wet\" value=\"2\"/><?pi?>text</velmoState>");
    VelmoProcessor p;
    p.setStateInformation (block.getData(), (int) block.getSize());
    EXPECT_EQ (p.apvts.getRawParameterValue ("wet")->load(), 10.0f) << "the damaged state changes nothing";

    const auto file = VelmoProcessor::settingsFile();
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    ASSERT_TRUE (
        file.replaceWithText ("<?xml version=\"1.0\"?><velmoSettings uiScale=\"1.5\"><?pi?>text</velmoSettings>"));
    EXPECT_EQ (VelmoProcessor::recallUiScale(), 1.0f);
    // The declaration before the root element is no processing instruction to refuse.
    ASSERT_TRUE (file.replaceWithText ("<?xml version=\"1.0\"?>\n<velmoSettings uiScale=\"1.5\"/>"));
    EXPECT_EQ (VelmoProcessor::recallUiScale(), 1.5f);
    file.deleteFile();
}
