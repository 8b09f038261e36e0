// The saved state block: what it holds, what restores from it, and what is refused.
#include "PluginTestHelpers.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <random>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

using namespace velmo_test;

namespace
{
// Every parameter away from its default.
const std::pair<const char*, float> nonDefaults[] = {
    {"reduction", 12.5f},
    {"freq", 0.8123f},
    {"wet", 6.25f},
    {"split", 1.0f},
    {"listenMode", 0.0f},
    {"listenType", 1.0f},
    {"response", 2.0f},
    {"speed", 4.0f},
    {"hq", 1.0f},
    {"bypass", 1.0f},
};

// Gives the plain value of each id in nonDefaults, in table order, so two processors can be
// compared as whole vectors with one EXPECT_EQ.
std::vector<float> allPlainValues (const VelmoProcessor& p)
{
    std::vector<float> values;
    for (const auto& [id, value] : nonDefaults)
        values.push_back (plain (p, id));
    return values;
}

// Builds a block in the layout the first test checks: magic, text byte count, the UTF-8 text, then
// a zero. MemoryOutputStream::writeInt writes little-endian, and the count leaves out the zero.
// For example, 50 bytes of text give a 59-byte block (4 + 4 + 50 + 1) whose length field reads 50.
juce::MemoryBlock blockWithText (const juce::String& xml)
{
    juce::MemoryBlock block;
    juce::MemoryOutputStream out (block, false);
    const auto utf8 = xml.toStdString();
    out.writeInt (0x21324356);
    out.writeInt ((int) utf8.size());
    out.write (utf8.data(), utf8.size());
    out.writeByte (0);
    out.flush();
    return block;
}

// scaleAttribute is pasted straight after the tag name, so it must start with a space or be empty.
// The body sets reduction and sets speed to 0.0, so a refused restore shows in both values.
juce::String stateXml (const juce::String& tag, const juce::String& scaleAttribute, float reduction = 7.0f)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><" + tag + scaleAttribute + "><PARAM id=\"reduction\" value=\""
           + juce::String (reduction) + "\"/><PARAM id=\"speed\" value=\"0.0\"/></" + tag + ">";
}

// Hands over the block's own pointer and size, as a host does.
void restore (VelmoProcessor& p, const juce::MemoryBlock& block)
{
    p.setStateInformation (block.getData(), (int) block.getSize());
}

// Skips the 8 header bytes and drops the trailing zero, reading size - 9 bytes, so the block must
// hold at least 9 bytes.
juce::String textOf (const juce::MemoryBlock& block)
{
    return juce::String::fromUTF8 (static_cast<const char*> (block.getData()) + 8, (int) block.getSize() - 9);
}
} // namespace

TEST (State, BlockLayoutAndRoundTripOfEveryParameterAndTheZoom)
{
    VelmoProcessor source;
    for (const auto& [id, value] : nonDefaults)
        setPlain (source, id, value);
    // A zoom away from 1.0, so the saved attribute and its restore can be seen.
    source.uiScale = 1.25f;

    // The block starts with 25 bytes in it; the length check below equals size - 9 only if the
    // save replaced those bytes rather than adding to them.
    juce::MemoryBlock block ("stale bytes the host left", 25);
    source.getStateInformation (block);

    // magic, length of the text, single-line UTF-8 XML, terminating zero
    const auto* bytes = static_cast<const unsigned char*> (block.getData());
    ASSERT_GT (block.getSize(), 9u);
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (bytes), 0x21324356u);
    // The stored length counts the text alone: the block minus the 8 header bytes and the 1 zero
    // byte.
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (bytes + 4), (juce::uint32) block.getSize() - 9);
    EXPECT_EQ (bytes[block.getSize() - 1], 0);
    const juce::String text = textOf (block);
    EXPECT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")) << text;
    EXPECT_TRUE (text.fromFirstOccurrenceOf ("?>", false, false).trimStart().startsWith ("<velmoState ")) << text;
    // Single-line means no CR or LF anywhere in the text.
    EXPECT_FALSE (text.containsAnyOf ("\r\n"));

    auto xml = juce::parseXML (text);
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "velmoState");
    // The zoom is written with four decimals, so 1.25 becomes "1.2500".
    EXPECT_EQ (xml->getStringAttribute ("uiScale"), "1.2500");
    // Ten children, one PARAM for each entry of nonDefaults.
    EXPECT_EQ (xml->getNumChildElements(), 10);
    for (auto* child : xml->getChildIterator())
        EXPECT_EQ (child->getTagName(), "PARAM");

    VelmoProcessor target;
    restore (target, block);
    const auto expected = allPlainValues (source);
    EXPECT_EQ (allPlainValues (target), expected);
    EXPECT_EQ (target.uiScale.load(), 1.25f);
    // The zoom lives only in the saved document; restoring it must not add it to apvts.state.
    EXPECT_FALSE (target.apvts.state.hasProperty ("uiScale")) << "the live tree never carries the zoom";
}

TEST (State, LegacyAndCaseVariantRootTagsRestoreOthersAreIgnored)
{
    // Each root tag and whether it restores. The legacy name and case changes match, while a
    // longer name that merely starts with velmoState does not.
    const std::pair<const char*, bool> cases[] = {
        {"velmoState", true},
        {"RidadavadState", true},
        {"VELMOSTATE", true},
        {"ridadavadstate", true},
        {"velmoSettings", false},
        {"velmoStateX", false},
        {"PARAM", false},
    };
    for (const auto& [tag, restores] : cases)
    {
        VelmoProcessor p;
        restore (p, blockWithText (stateXml (tag, " uiScale=\"1.5\"")));
        // A refused block leaves the values a new processor has here: reduction 0.0, speed 2.0 and
        // zoom 1.0.
        EXPECT_EQ (plain (p, "reduction"), restores ? 7.0f : 0.0f) << tag;
        EXPECT_EQ (plain (p, "speed"), restores ? 0.0f : 2.0f) << tag;
        EXPECT_EQ (p.uiScale.load(), restores ? 1.5f : 1.0f) << tag;
        // Whatever root was read, the live tree keeps the type velmoState.
        EXPECT_EQ (p.apvts.state.getType().toString(), "velmoState") << tag;

        // What it saves afterwards is an ordinary state with a single zoom.
        juce::MemoryBlock again;
        p.getStateInformation (again);
        const auto text = textOf (again);
        // The first and last index agree, so together with the next check uiScale appears exactly
        // once.
        EXPECT_EQ (text.indexOf ("uiScale"), text.lastIndexOf ("uiScale")) << tag;
        EXPECT_TRUE (text.contains ("<velmoState uiScale=\"")) << tag;
    }
}

TEST (State, DamagedBlocksChangeNothing)
{
    const auto good = blockWithText (stateXml ("velmoState", " uiScale=\"1.5\""));
    // Overwrites bytes 4 to 7 with a stored length. swapIfBigEndian makes memcpy lay it down
    // little-endian on any machine, so -5 is stored as 0xFFFFFFFB.
    auto withLength = [&] (int stored)
    {
        juce::MemoryBlock b (good);
        auto* bytes = static_cast<char*> (b.getData());
        const auto le = juce::ByteOrder::swapIfBigEndian ((juce::uint32) stored);
        std::memcpy (bytes + 4, &le, 4);
        return b;
    };
    auto withByte = [&] (size_t index, char value)
    {
        juce::MemoryBlock b (good);
        static_cast<char*> (b.getData())[index] = value;
        return b;
    };
    // Keeps only the first size bytes of the good block, so a cut inside the text leaves the
    // stored length pointing past the data.
    auto truncated = [&] (size_t size) { return juce::MemoryBlock (good.getData(), size); };

    // Each case must leave the processor as it was: reduction 0.0 and zoom 1.1.
    const std::pair<const char*, juce::MemoryBlock> cases[] = {
        {"empty", juce::MemoryBlock()},
        {"8 bytes", truncated (8)},
        {"wrong magic", withByte (0, 'X')},
        {"zero length", withLength (0)},
        {"negative length", withLength (-5)},
        {"text cut in half, length past the data", truncated (good.getSize() / 2)},
        {"not XML", blockWithText ("velmoState reduction=3")},
        {"no element", blockWithText ("<?xml version=\"1.0\"?>")},
    };
    for (const auto& [what, block] : cases)
    {
        VelmoProcessor p;
        // A zoom away from the default, so any restore that reached the zoom would show.
        p.uiScale = 1.1f;
        restore (p, block);
        EXPECT_EQ (plain (p, "reduction"), 0.0f) << what;
        EXPECT_EQ (p.uiScale.load(), 1.1f) << what;
    }

    // A null pointer with a size, as a careless host might pass.
    VelmoProcessor p;
    // A null pointer with a nonzero size must be refused without being read.
    p.setStateInformation (nullptr, 100);
    EXPECT_EQ (plain (p, "reduction"), 0.0f);
}

// A stored length of 1000000, far past the data, still restores from the text that is there. In
// the truncated case above it is the cut text, not the length, that is refused.
TEST (State, StoredLengthPastTheDataReadsWhatIsThere)
{
    auto block = blockWithText (stateXml ("velmoState", ""));
    const auto le = juce::ByteOrder::swapIfBigEndian ((juce::uint32) 1000000);
    std::memcpy (static_cast<char*> (block.getData()) + 4, &le, 4);
    VelmoProcessor p;
    restore (p, block);
    EXPECT_EQ (plain (p, "reduction"), 7.0f);
}

TEST (State, RandomBytesNeverCrashAndChangeNothing)
{
    // A fixed seed, so a failing round happens again on every run.
    std::mt19937 rng (1234);
    VelmoProcessor p;
    p.uiScale = 0.9f;
    for (int round = 0; round < 3000; ++round)
    {
        const size_t size = rng() % 200;
        std::vector<char> bytes (size);
        for (auto& b : bytes)
            b = (char) (rng() & 0xff);
        // Most rounds get a valid header, so the text itself is what is random; every few
        // bytes a '<' or a UTF-8 lead byte near the end makes the parser work harder.
        if (size >= 8 && round % 4 != 0)
        {
            const juce::uint32 magic = juce::ByteOrder::swapIfBigEndian ((juce::uint32) 0x21324356);
            std::memcpy (bytes.data(), &magic, 4);
            // The length is exact on every third round; otherwise it is a random 0 to 399, which
            // can fall short of the data or go past it.
            const auto length =
                juce::ByteOrder::swapIfBigEndian ((juce::uint32) (round % 3 == 0 ? size - 8 : rng() % 400));
            std::memcpy (bytes.data() + 4, &length, 4);
            if (size > 9)
            {
                // A '<' first, and a four-byte UTF-8 lead byte with nothing after it at the very
                // end.
                bytes[8] = '<';
                bytes[size - 1] = (char) 0xf0;
            }
        }
        p.setStateInformation (bytes.data(), (int) bytes.size());
    }
    // After 3000 rounds, the parameters equal those of a new processor and the zoom is still 0.9,
    // so no round restored anything.
    EXPECT_EQ (allPlainValues (p), allPlainValues (VelmoProcessor()));
    EXPECT_EQ (p.uiScale.load(), 0.9f);
}

TEST (State, ABlockEndingInACutOffCharacterIsNotReadPastItsEnd)
{
    // The block is placed so that its last byte is the last one before an inaccessible page:
    // any read past the end faults. The text ends in the lead byte of a four-byte UTF-8
    // sequence, without the terminating zero, and its stored length covers it.
    const auto page = (size_t) sysconf (_SC_PAGESIZE);
    // Two pages: the second is made inaccessible below, so a read past the first faults.
    auto* pages =
        static_cast<char*> (mmap (nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE (pages, MAP_FAILED);
    ASSERT_EQ (mprotect (pages + page, page, PROT_NONE), 0);

    const std::string text =
        "<?xml version=\"1.0\"?><velmoState><PARAM id=\"reduction\" value=\"4\"/></velmoState>\xf0";
    const size_t size = 8 + text.size();
    // The block ends on the page boundary: block[size - 1] is the last byte that can be read.
    char* block = pages + page - size;
    // The stored length is text.size(), which includes the trailing 0xf0. No zero byte follows it.
    const juce::uint32 header[2] = {juce::ByteOrder::swapIfBigEndian ((juce::uint32) 0x21324356),
                                    juce::ByteOrder::swapIfBigEndian ((juce::uint32) text.size())};
    std::memcpy (block, header, 8);
    std::memcpy (block + 8, text.data(), text.size());

    VelmoProcessor p;
    p.setStateInformation (block, (int) size);
    // The pages are unmapped only after the restore has finished with them.
    munmap (pages, 2 * page);
    // Nothing was read beyond the block, and the document before the stray byte counts.
    EXPECT_EQ (plain (p, "reduction"), 4.0f);
}

TEST (State, DeeplyNestedBlockIsRefusedWithoutExhaustingTheStack)
{
    // Far deeper than the parser's recursion survives on a small host thread stack.
    std::string xml = "<velmoState>";
    // 200000 opening tags, none closed; the block must be refused with reduction left at 0.0.
    for (int i = 0; i < 200000; ++i)
        xml += "<a>";
    xml += "</velmoState>";
    VelmoProcessor p;
    restore (p, blockWithText (juce::String (xml)));
    EXPECT_EQ (plain (p, "reduction"), 0.0f);
}

namespace
{
// Runs f on a thread with the given stack, as a host's worker thread may have.
template <typename F>
void onThreadWithStack (size_t bytes, F f)
{
    pthread_attr_t attributes;
    ASSERT_EQ (pthread_attr_init (&attributes), 0);
    ASSERT_EQ (pthread_attr_setstacksize (&attributes, bytes), 0);
    pthread_t thread;
    // A lambda with no captures converts to the function pointer pthread_create takes. Its
    // argument is the address of f, which stays valid because pthread_join waits before f goes out
    // of scope.
    auto run = [] (void* arg) -> void*
    {
        (*static_cast<F*> (arg))();
        return nullptr;
    };
    ASSERT_EQ (pthread_create (&thread, &attributes, run, &f), 0);
    pthread_join (thread, nullptr);
    pthread_attr_destroy (&attributes);
}

// A state with extra content nested `depth` levels below the root, then a parameter.
juce::String stateNested (int depth)
{
    // Depth d puts d - 1 nested extra elements under the root, then a PARAM as a direct child.
    // Depth 3, for example, gives velmoState > extra level 1 > extra level 2, and after those the
    // PARAM.
    std::string xml = "<velmoState uiScale=\"1.5\">";
    for (int i = 1; i < depth; ++i)
        xml += "<extra level=\"" + std::to_string (i) + "\">";
    for (int i = 1; i < depth; ++i)
        xml += "</extra>";
    xml += "<PARAM id=\"reduction\" value=\"5\"/></velmoState>";
    return juce::String (xml);
}
} // namespace

TEST (State, NestingIsLimitedSoSmallHostThreadStacksSurviveAndOrdinaryExtraContentRestores)
{
    struct Case
    {
        int depth;
        size_t stackKiB;
        bool restores;
    };
    // Depth 32 restores and 33 is refused, which places the limit between them. Depth 400 on a 128
    // KiB stack checks that the refusal itself fits on a small stack.
    const Case cases[] = {
        {2, 256, true}, // our own documents
        {8, 256, true},
        {32, 256, true}, // the deepest accepted
        {33, 256, false},
        {400, 128, false},
        {900, 256, false},
    };
    for (const auto& c : cases)
    {
        VelmoProcessor p;
        const auto block = blockWithText (stateNested (c.depth));
        // p and block are captured by reference; this is sound because onThreadWithStack joins
        // before returning.
        onThreadWithStack (c.stackKiB * 1024, [&] { restore (p, block); });
        EXPECT_EQ (plain (p, "reduction"), c.restores ? 5.0f : 0.0f) << c.depth;
        EXPECT_EQ (p.uiScale.load(), c.restores ? 1.5f : 1.0f) << c.depth;
    }
}

TEST (State, WellFormedExtrasRestoreWhatTheParserCannotTakeIsRefused)
{
    // Comments, character references, CDATA, single quotes and loose whitespace restore. Each
    // refused case leaves reduction at 0.0.
    const std::pair<const char*, bool> cases[] = {
        {"<!-- a note --><extra a=\"x &gt; y &#233; &#xe9;\" b='single'><![CDATA[<not an element>]]>text &amp; "
         "more</extra>",
         true},
        {"<extra/>\n\t<extra   a = \"1\" />", true},
        {"<extra a=\"<b>\"/>", false}, // '<' inside an attribute value
        {"<extra a=\"&unknown;\"/>", false}, // an entity only a document type could define
        {"<extra a=\"&#0;\"/>", false}, // the zero that ends the text
        {"<extra a=\"&#xd800;\"/>", false}, // half a UTF-16 pair, no character
        {"<extra a=b/>", false},
        {"<?pi?>text", false}, // the parser never returns from this
        {"<!DOCTYPE x>", false},
        {"< extra/>", false},
    };
    for (const auto& [inner, restores] : cases)
    {
        VelmoProcessor p;
        // A declaration and a comment come before the root, so the reader must skip both.
        restore (p,
                 blockWithText (juce::String ("<?xml version=\"1.0\"?><!-- saved --><velmoState uiScale=\"1.5\">")
                                + inner + "<PARAM id=\"reduction\" value=\"5\"/></velmoState>"));
        EXPECT_EQ (plain (p, "reduction"), restores ? 5.0f : 0.0f) << inner;
    }
}

TEST (State, ZoomAttributeIsClamped)
{
    // The zoom is clamped to 0.7 through 2.0, and text that is not a number lands at 0.7. nan,
    // inf, -inf and 1e300 (too large for a float) give 1.0 instead.
    const std::pair<const char*, float> cases[] = {
        {"5", 2.0f},
        {"0.1", 0.7f},
        {"abc", 0.7f},
        {"nan", 1.0f},
        {"inf", 1.0f},
        {"-inf", 1.0f},
        {"1e300", 1.0f},
        {"1.7", 1.7f},
        {"0.7", 0.7f},
    };
    for (const auto& [text, expected] : cases)
    {
        VelmoProcessor p;
        restore (p, blockWithText (stateXml ("velmoState", juce::String (" uiScale=\"") + text + "\"")));
        EXPECT_EQ (p.uiScale.load(), expected) << text;
        // Whatever the zoom text, the parameters still restore.
        EXPECT_EQ (plain (p, "reduction"), 7.0f) << text;
    }
}

TEST (State, WithoutZoomAttributeTheZoomStays)
{
    VelmoProcessor p;
    // Without a uiScale attribute, the zoom already set is kept.
    p.uiScale = 1.3f;
    restore (p, blockWithText (stateXml ("velmoState", "")));
    EXPECT_EQ (p.uiScale.load(), 1.3f);
    EXPECT_EQ (plain (p, "reduction"), 7.0f);
}

TEST (State, AnOpenEditorKeepsItsZoomButParametersRestore)
{
    VelmoProcessor p;
    p.uiScale = 1.1f;
    // Creating the editor sets editorOpen. While it is open, a restore moves the parameters but
    // keeps the zoom.
    std::unique_ptr<juce::AudioProcessorEditor> editor (p.createEditor());
    ASSERT_TRUE (p.editorOpen.load());
    restore (p, blockWithText (stateXml ("velmoState", " uiScale=\"1.8\"", 9.0f)));
    EXPECT_EQ (p.uiScale.load(), 1.1f);
    EXPECT_EQ (plain (p, "reduction"), 9.0f);

    editor.reset();
    EXPECT_FALSE (p.editorOpen.load());
    // With the editor closed, the same block now applies its zoom of 1.8.
    restore (p, blockWithText (stateXml ("velmoState", " uiScale=\"1.8\"", 9.0f)));
    EXPECT_EQ (p.uiScale.load(), 1.8f);

    // A save writes the instance's zoom once, whatever the restored document held.
    juce::MemoryBlock saved;
    p.getStateInformation (saved);
    // getXmlFromBinary reads the same block layout. One attribute means only the zoom sits on the
    // root.
    auto xml = juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int) saved.getSize());
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getStringAttribute ("uiScale"), "1.8000");
    EXPECT_EQ (xml->getNumAttributes(), 1);
}

TEST (State, NonNumericParameterValuesFallBackToDefaults)
{
    VelmoProcessor p;
    // nan and -nan are not numbers, so reduction and freq fall back to their defaults. wet is
    // numeric and restores to 5.
    const juce::String xml = "<velmoState><PARAM id=\"reduction\" value=\"nan\"/><PARAM id=\"wet\" value=\"5\"/>"
                             "<PARAM id=\"freq\" value=\"-nan\"/></velmoState>";
    restore (p, blockWithText (xml));
    EXPECT_EQ (plain (p, "reduction"), 0.0f);
    EXPECT_NEAR (plain (p, "freq"), 0.4672f, 1e-6f);
    EXPECT_EQ (plain (p, "wet"), 5.0f);

    // After that fallback, processing must still give finite samples only.
    p.prepareToPlay (48000.0, 256);
    const auto y = run (p, harmonicVoiceWithEsses (48000.0, 4096, 1), 256);
    for (float v : y)
        ASSERT_TRUE (std::isfinite (v));
}
