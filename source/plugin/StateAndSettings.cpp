#include "NumberText.h"
#include "PluginProcessor.h"
#include "UntrustedXml.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdio>
#if !JUCE_WINDOWS
#include <unistd.h>
#endif

namespace
{
constexpr juce::uint32 stateMagic = 0x21324356; // "VC2!", the framework's XML state block
const char* const legacyStateTag = "RidadavadState";
const char* const settingsTag = "velmoSettings";
const char* const scaleAttribute = "uiScale";

constexpr juce::int64 maxSettingsBytes = 1 << 20;

// Replaces every number in the tree by its text, written independently of the locale (the
// framework would write the tree's numbers through the process-wide C++ locale).
void writeNumbersAsText (juce::ValueTree& tree)
{
    for (int i = 0; i < tree.getNumProperties(); ++i)
    {
        const auto name = tree.getPropertyName (i);
        const auto& value = tree.getProperty (name);
        if (value.isDouble())
            tree.setProperty (name, velmo_number_text::exact ((double) value), nullptr);
    }
    for (auto child : tree)
        writeNumbersAsText (child);
}

// A zoom read from text as a double, narrowed to float without the undefined conversion of
// out-of-range values: those become infinite, as the narrowing would on every machine.
float narrowScale (double value) noexcept
{
    if (std::isfinite (value) && std::abs (value) > (double) FLT_MAX)
        return value > 0 ? HUGE_VALF : -HUGE_VALF;
    return (float) value;
}

// A value that is not a number would reach the audio path as NaN; without it the
// parameter falls back to its default. Any other value is stored as the number the
// parameter takes from it (within its range, on its steps), so the restored state and
// the parameters agree and the next save gives back the same state; stored as a number
// rather than the text, it is also read the same under any locale.
void storeLegalValues (juce::ValueTree& tree, juce::AudioProcessorValueTreeState& state)
{
    for (auto param : tree)
    {
        if (!param.hasProperty ("value"))
            continue;
        const double value = velmo_number_text::read (param.getProperty ("value").toString());
        if (!std::isfinite (value))
        {
            param.removeProperty ("value", nullptr);
            continue;
        }
        if (auto* ranged =
                dynamic_cast<juce::RangedAudioParameter*> (state.getParameter (param.getProperty ("id").toString())))
        {
            const auto& range = ranged->getNormalisableRange();
            const auto within = std::clamp (value, (double) range.start, (double) range.end);
            double legal = within;
            if (dynamic_cast<juce::AudioParameterBool*> (ranged) != nullptr)
                legal = within >= 0.5 ? 1.0 : 0.0; // as the parameter reads itself
            else if (dynamic_cast<juce::AudioParameterChoice*> (ranged) != nullptr)
                legal = std::round (within);
            else
                legal = (double) range.snapToLegalValue ((float) within);
            // A value the parameter takes as it is keeps its own digits.
            param.setProperty ("value", (float) legal != (float) value ? legal : value, nullptr);
        }
    }
}

// The settings element, or null if the file is missing, unreadable, not ours or not XML.
std::unique_ptr<juce::XmlElement> loadSettings (const juce::File& file)
{
    if (!file.existsAsFile() || file.getSize() > maxSettingsBytes)
        return {};
    juce::MemoryBlock bytes;
    if (!file.loadFileAsData (bytes))
        return {};
    auto xml = velmo_xml::parseUntrusted (static_cast<const char*> (bytes.getData()), bytes.getSize());
    if (xml == nullptr || !xml->hasTagName (settingsTag))
        return {};
    return xml;
}

// Writes the element beside the target first and swaps it in only after a complete,
// error-free write, so the previous file survives any failure and no reader ever sees half
// a file. The temporary file is removed in every case.
bool writeReplacing (const juce::XmlElement& xml, const juce::File& target)
{
    juce::MemoryOutputStream text;
    xml.writeTo (text, juce::XmlElement::TextFormat());

#if JUCE_WINDOWS
    juce::TemporaryFile temp (target);
#else
    // A name no other writer uses at the same time, in this process (threads) or another
    // (a second host). The framework's temporary names come from a random generator that a
    // forked process shares and that threads can draw the same number from, and two writers
    // on one temporary file lose both writes.
    static std::atomic<juce::uint32> writes{0};
    const auto tempFile = target.getSiblingFile (target.getFileName() + ".tmp-" + juce::String ((int) getpid()) + "-"
                                                 + juce::String (++writes));
    (void) tempFile.deleteFile(); // left over from a process that had this id before
    juce::TemporaryFile temp (target, tempFile);
#endif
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
    return std::rename (temp.getFile().getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) == 0;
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
    // The parameters' own values: a wrapper may set them without the notification that
    // updates the shared tree (the LV2 adapter's run() does), and the copy is this call's own.
    for (int k = 0; k < velmo_params::count; ++k)
    {
        auto param = copy.getChildWithProperty ("id", velmo_params::all[k]->id);
        const float current = binding.value (k).load();
        if (param.isValid() && (!param.hasProperty ("value") || (float) param.getProperty ("value") != current))
            param.setProperty ("value", current, nullptr);
    }
    writeNumbersAsText (copy);
    copy.setProperty (scaleAttribute, velmo_number_text::fixed (uiScale.load(), 4), nullptr);
    if (auto xml = copy.createXml())
        copyXmlToBinary (*xml, destData);
}

void VelmoProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    restoreState (data, sizeInBytes); // a host gets no answer: what is not a state is ignored
}

bool VelmoProcessor::restoreState (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes < 9)
        return false;

    const auto* bytes = static_cast<const char*> (data);
    if (juce::ByteOrder::littleEndianInt (bytes) != stateMagic)
        return false;

    const auto storedLength = (int) juce::ByteOrder::littleEndianInt (bytes + 4);
    if (storedLength <= 0)
        return false;

    // Only the bytes actually present.
    const auto* text = bytes + 8;
    const int length = std::min (storedLength, sizeInBytes - 8);
    auto xml = velmo_xml::parseUntrusted (text, (size_t) length);
    if (xml == nullptr)
        return false;

    const auto stateType = apvts.state.getType().toString();
    if (!xml->getTagName().equalsIgnoreCase (stateType) && !xml->getTagName().equalsIgnoreCase (legacyStateTag))
        return false;

    velmo_xml::dropRepeatedAttributes (*xml);
    if (xml->hasAttribute (scaleAttribute))
    {
        // An open editor keeps the size the user is looking at.
        if (!editorOpen.load())
            uiScale.store (
                clampUiScale (narrowScale (velmo_number_text::read (xml->getStringAttribute (scaleAttribute)))));
        xml->removeAttribute (scaleAttribute);
    }

    xml->setTagName (stateType);
    auto tree = juce::ValueTree::fromXml (*xml);
    storeLegalValues (tree, apvts);
    apvts.replaceState (tree);
    return true;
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
    if (!xml->hasAttribute (scaleAttribute))
        return 1.0f;
    return clampUiScale (narrowScale (velmo_number_text::read (xml->getStringAttribute (scaleAttribute))));
}

bool VelmoProcessor::rememberUiScale (float scale)
{
    const double value = (double) clampUiScale (scale);
    const auto file = settingsFile();

    // A file too large to be ours is left alone rather than replaced.
    if (file.getSize() > maxSettingsBytes)
        return false;

    // Loading the whole element keeps whatever else the file holds; a foreign or broken
    // file is replaced by a fresh one.
    auto xml = loadSettings (file);
    if (xml == nullptr)
        xml = std::make_unique<juce::XmlElement> (settingsTag);

    const double stored =
        xml->hasAttribute (scaleAttribute) ? velmo_number_text::read (xml->getStringAttribute (scaleAttribute)) : -1.0;
    if (std::abs (stored - value) < 0.0001)
        return true;

    xml->setAttribute (scaleAttribute, velmo_number_text::fixed (value, 4));
    (void) file.getParentDirectory().createDirectory();
    return writeReplacing (*xml, file);
}
