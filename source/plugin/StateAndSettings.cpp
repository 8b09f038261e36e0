#include "PluginProcessor.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace
{
constexpr juce::uint32 stateMagic = 0x21324356; // "VC2!", the framework's XML state block
const char* const legacyStateTag = "RidadavadState";
const char* const settingsTag = "velmoSettings";
const char* const scaleAttribute = "uiScale";

// Our states hold eleven elements. The XML parser recurses once per nesting level, so a
// damaged or hostile block with many thousands of elements could exhaust the stack of
// whatever thread the host restores on; such a block is refused before it is parsed.
constexpr int maxStateElements = 1024;

int countElementOpenings (const char* text, size_t size) noexcept
{
    int count = 0;
    for (size_t i = 0; i + 1 < size; ++i)
        if (text[i] == '<' && text[i + 1] != '/' && text[i + 1] != '?' && text[i + 1] != '!')
            ++count;
    return count;
}

// A zoom read from text as a double, narrowed to float without the undefined conversion of
// out-of-range values: those become infinite, as the narrowing would on every machine.
float narrowScale (double value) noexcept
{
    if (std::isfinite (value) && std::abs (value) > (double) FLT_MAX)
        return value > 0 ? HUGE_VALF : -HUGE_VALF;
    return (float) value;
}

// Writes the element beside the target first and swaps it in only after a complete,
// error-free write, so the previous file survives any failure and no reader ever sees half
// a file. The temporary file is removed in every case.
bool writeReplacing (const juce::XmlElement& xml, const juce::File& target)
{
    juce::TemporaryFile temp (target);
    {
        juce::FileOutputStream out (temp.getFile());
        if (! out.openedOk())
            return false;
        xml.writeTo (out, juce::XmlElement::TextFormat());
        out.flush();
        if (out.getStatus().failed())
            return false;
    }
#if JUCE_WINDOWS
    return temp.overwriteTargetFileWithTemporary();
#else
    // rename() replaces the target in one step. (The framework's replace falls back to
    // copying over the target when a rename fails, which can leave it cut short.)
    return std::rename (temp.getFile().getFullPathName().toRawUTF8(),
                        target.getFullPathName().toRawUTF8())
           == 0;
#endif
}
} // namespace

float VelmoProcessor::clampUiScale (float scale) noexcept
{
    if (! std::isfinite (scale))
        return 1.0f;
    return std::clamp (scale, 0.7f, 2.0f);
}

//==============================================================================
void VelmoProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    auto copy = apvts.copyState();
    copy.setProperty (scaleAttribute, juce::String (uiScale.load(), 4), nullptr);
    if (auto xml = copy.createXml())
        copyXmlToBinary (*xml, destData);
}

void VelmoProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes < 9)
        return;

    const auto* bytes = static_cast<const char*> (data);
    if (juce::ByteOrder::littleEndianInt (bytes) != stateMagic)
        return;

    const auto storedLength = (int) juce::ByteOrder::littleEndianInt (bytes + 4);
    if (storedLength <= 0)
        return;

    // Only the bytes actually present. The copy ends in zeros because the framework's UTF-8
    // decoder can read a few bytes past a multi-byte sequence cut off at the end.
    const auto length = (size_t) std::min (storedLength, sizeInBytes - 8);
    juce::HeapBlock<char> text (length + 4, true);
    std::memcpy (text.get(), bytes + 8, length);

    if (countElementOpenings (text.get(), length) > maxStateElements)
        return;

    auto xml = juce::parseXML (juce::String::fromUTF8 (text.get(), (int) length));
    if (xml == nullptr)
        return;

    const auto stateType = apvts.state.getType().toString();
    if (! xml->getTagName().equalsIgnoreCase (stateType) && ! xml->getTagName().equalsIgnoreCase (legacyStateTag))
        return;

    if (xml->hasAttribute (scaleAttribute))
    {
        // An open editor keeps the size the user is looking at.
        if (! editorOpen.load())
            uiScale.store (clampUiScale (narrowScale (xml->getDoubleAttribute (scaleAttribute))));
        xml->removeAttribute (scaleAttribute);
    }

    // A value that is not a number would reach the audio path as NaN; without it the
    // parameter falls back to its default.
    for (auto* param : xml->getChildIterator())
        if (param->hasAttribute ("value") && ! std::isfinite (param->getDoubleAttribute ("value")))
            param->removeAttribute ("value");

    xml->setTagName (stateType);
    apvts.replaceState (juce::ValueTree::fromXml (*xml));
}

//==============================================================================
juce::File VelmoProcessor::settingsFile()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
        .getChildFile ("Application Support/velmo")
        .getChildFile ("Settings.xml");
}

float VelmoProcessor::recallUiScale()
{
    const auto xml = juce::parseXMLIfTagMatches (settingsFile(), settingsTag);
    if (xml == nullptr)
        return 1.0f;
    return clampUiScale (narrowScale (xml->getDoubleAttribute (scaleAttribute, 1.0)));
}

bool VelmoProcessor::rememberUiScale (float scale)
{
    const double value = (double) clampUiScale (scale);
    const auto file = settingsFile();

    // Loading the whole element keeps whatever else the file holds; a foreign or broken
    // file is replaced by a fresh one.
    auto xml = juce::parseXMLIfTagMatches (file, settingsTag);
    if (xml == nullptr)
        xml = std::make_unique<juce::XmlElement> (settingsTag);

    if (std::abs (xml->getDoubleAttribute (scaleAttribute, -1.0) - value) < 0.0001)
        return true;

    xml->setAttribute (scaleAttribute, juce::String (value, 4));
    (void) file.getParentDirectory().createDirectory();
    return writeReplacing (*xml, file);
}
