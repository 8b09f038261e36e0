// Persisted numbers under a comma-decimal C++ locale, as a host or another plug-in in the
// same process may set it: the framework formats numbers through that locale.
#include "PluginTestHelpers.h"

#include <gtest/gtest.h>
#include <locale>

using namespace velmo_test;

namespace
{
// German number punctuation, built in so the test needs no system locale.
struct CommaDecimal : std::numpunct<char>
{
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

struct CommaDecimalLocale
{
    CommaDecimalLocale()
        : previous (std::locale::global (std::locale (std::locale::classic(), new CommaDecimal)))
    {
    }
    ~CommaDecimalLocale() { std::locale::global (previous); }
    std::locale previous;
};

} // namespace

TEST (Locale, StateAndSettingsKeepEveryNumberUnderACommaDecimalLocale)
{
    const CommaDecimalLocale locale;
    ASSERT_EQ (juce::String (1.25, 4), "1,2500") << "the framework's formatting follows the locale";

    VelmoProcessor source;
    setPlain (source, "reduction", 7.5f);
    setPlain (source, "wet", 3.25f);
    setPlain (source, "freq", 0.8123f);
    source.uiScale = 1.25f;
    juce::MemoryBlock block;
    source.getStateInformation (block);
    const auto text =
        juce::String::fromUTF8 (static_cast<const char*> (block.getData()) + 8, (int) block.getSize() - 9);
    EXPECT_FALSE (text.containsChar (',')) << text;
    EXPECT_TRUE (text.contains ("uiScale=\"1.2500\"")) << text;

    VelmoProcessor target;
    target.setStateInformation (block.getData(), (int) block.getSize());
    for (const char* id : {"reduction", "wet", "freq", "listenMode", "speed"})
        EXPECT_EQ (plain (target, id), plain (source, id)) << id;
    EXPECT_EQ (target.uiScale.load(), 1.25f);

    // The settings file, written and read under the same locale.
    const auto file = VelmoProcessor::settingsFile();
    file.deleteFile();
    ASSERT_TRUE (VelmoProcessor::rememberUiScale (1.25f));
    EXPECT_TRUE (file.loadFileAsString().contains ("uiScale=\"1.2500\"")) << file.loadFileAsString();
    EXPECT_EQ (VelmoProcessor::recallUiScale(), 1.25f);
    EXPECT_EQ (VelmoProcessor().uiScale.load(), 1.25f);
    file.getParentDirectory().deleteRecursively();
}

TEST (Locale, NumbersAnEarlierVersionWroteWithADecimalCommaReadAsMeant)
{
    // What the framework wrote under a comma-decimal locale before the numbers were written
    // independently of it. Read with the point alone they lost everything after the comma.
    VelmoProcessor p;
    const auto block = velmo_test::stateBlockWithText (
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><velmoState uiScale=\"1,2500\">"
        "<PARAM id=\"reduction\" value=\"7,500000000000000\"/><PARAM id=\"wet\" value=\"3,25\"/>"
        "<PARAM id=\"freq\" value=\"0,4672000110149384\"/><PARAM id=\"speed\" value=\"4,0\"/></velmoState>");
    p.setStateInformation (block.getData(), (int) block.getSize());
    EXPECT_EQ (plain (p, "reduction"), 7.5f);
    EXPECT_EQ (plain (p, "wet"), 3.25f);
    VelmoProcessor reference;
    setPlain (reference, "freq", 0.4672f);
    EXPECT_EQ (plain (p, "freq"), plain (reference, "freq"));
    EXPECT_EQ (plain (p, "speed"), 4.0f);
    EXPECT_EQ (p.uiScale.load(), 1.25f);

    const auto file = VelmoProcessor::settingsFile();
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    ASSERT_TRUE (file.replaceWithText ("<?xml version=\"1.0\"?>\n<velmoSettings uiScale=\"1,5000\"/>"));
    EXPECT_EQ (VelmoProcessor::recallUiScale(), 1.5f);
    // The same zoom is not written again; a new one replaces the comma.
    EXPECT_TRUE (VelmoProcessor::rememberUiScale (1.5f));
    EXPECT_TRUE (file.loadFileAsString().contains ("1,5000"));
    EXPECT_TRUE (VelmoProcessor::rememberUiScale (1.75f));
    EXPECT_TRUE (file.loadFileAsString().contains ("uiScale=\"1.7500\""));
    file.getParentDirectory().deleteRecursively();
}

TEST (Locale, ParameterTextsReadBackUnderACommaDecimalLocale)
{
    const CommaDecimalLocale locale;
    VelmoProcessor p;
    auto* reduction = p.apvts.getParameter ("reduction");
    auto* wet = p.apvts.getParameter ("wet");
    const float at7_5 = reduction->convertTo0to1 (7.5f);
    EXPECT_EQ (reduction->getText (at7_5, 100), "7.50");
    EXPECT_EQ (reduction->getText (at7_5, 2), "7.");
    for (const char* typed : {"7.50", "7,50", "7.5"})
        EXPECT_FLOAT_EQ (reduction->convertFrom0to1 (reduction->getValueForText (typed)), 7.5f) << typed;
    EXPECT_EQ (wet->getText (wet->getDefaultValue(), 100), "10.00");
    EXPECT_EQ (p.apvts.getParameter ("freq")->getText (0.4672f, 100), "5.40 kHz");
}
