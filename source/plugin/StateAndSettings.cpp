#include "PluginProcessor.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

namespace
{
constexpr juce::uint32 stateMagic = 0x21324356; // "VC2!", the framework's XML state block
const char* const legacyStateTag = "RidadavadState";
const char* const settingsTag = "velmoSettings";
const char* const scaleAttribute = "uiScale";

// Our states hold eleven elements and the settings file one. The XML parser recurses once
// per nesting level, so a damaged or hostile document with many thousands of elements could
// exhaust the stack of whatever thread reads it; such a document is refused unparsed.
constexpr int maxElements = 1024;
constexpr juce::int64 maxSettingsBytes = 1 << 20;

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

// The settings element, or null if the file is missing, unreadable, not ours or not XML.
std::unique_ptr<juce::XmlElement> loadSettings (const juce::File& file)
{
    if (!file.existsAsFile() || file.getSize() > maxSettingsBytes)
        return {};
    const auto text = file.loadFileAsString();
    if (countElementOpenings (text.toRawUTF8(), text.getNumBytesAsUTF8()) > maxElements)
        return {};
    return juce::parseXMLIfTagMatches (text, settingsTag);
}

// Writes the element beside the target first and swaps it in only after a complete,
// error-free write, so the previous file survives any failure and no reader ever sees half
// a file. The temporary file is removed in every case.
bool writeReplacing (const juce::XmlElement& xml, const juce::File& target)
{
    juce::MemoryOutputStream text;
    xml.writeTo (text, juce::XmlElement::TextFormat());

    juce::TemporaryFile temp (target);
    {
        juce::FileOutputStream out (temp.getFile());
        if (!out.openedOk() || !out.write (text.getData(), text.getDataSize()))
            return false;
        out.flush();
        if (out.getStatus().failed())
            return false;
    }
    // The stream does not report a short write (a full disk, a file size limit) from its
    // final flush, so the size on disk is what tells a complete write.
    if (temp.getFile().getSize() != (juce::int64) text.getDataSize())
        return false;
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
    if (!std::isfinite (scale))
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

    // Only the bytes actually present.
    const auto* text = bytes + 8;
    const int length = std::min (storedLength, sizeInBytes - 8);
    if (countElementOpenings (text, (size_t) length) > maxElements)
        return;

    auto xml = juce::parseXML (juce::String::fromUTF8 (text, length));
    if (xml == nullptr)
        return;

    const auto stateType = apvts.state.getType().toString();
    if (!xml->getTagName().equalsIgnoreCase (stateType) && !xml->getTagName().equalsIgnoreCase (legacyStateTag))
        return;

    if (xml->hasAttribute (scaleAttribute))
    {
        // An open editor keeps the size the user is looking at.
        if (!editorOpen.load())
            uiScale.store (clampUiScale (narrowScale (xml->getDoubleAttribute (scaleAttribute))));
        xml->removeAttribute (scaleAttribute);
    }

    // A value that is not a number would reach the audio path as NaN; without it the
    // parameter falls back to its default.
    for (auto* param : xml->getChildIterator())
        if (param->hasAttribute ("value") && !std::isfinite (param->getDoubleAttribute ("value")))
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
    const auto xml = loadSettings (settingsFile());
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
    auto xml = loadSettings (file);
    if (xml == nullptr)
        xml = std::make_unique<juce::XmlElement> (settingsTag);

    if (std::abs (xml->getDoubleAttribute (scaleAttribute, -1.0) - value) < 0.0001)
        return true;

    xml->setAttribute (scaleAttribute, juce::String (value, 4));
    (void) file.getParentDirectory().createDirectory();
    return writeReplacing (*xml, file);
}
