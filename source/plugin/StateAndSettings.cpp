#include "NumberText.h"
#include "PluginProcessor.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#if !JUCE_WINDOWS
#include <unistd.h>
#endif

namespace
{
constexpr juce::uint32 stateMagic = 0x21324356; // "VC2!", the framework's XML state block
const char* const legacyStateTag = "RidadavadState";
const char* const settingsTag = "velmoSettings";
const char* const scaleAttribute = "uiScale";

// The framework's XML parser recurses once per nesting level, so a damaged or hostile
// document nested a few hundred levels deep exhausts the stack of a host thread. Our
// documents are two levels deep; this leaves room for any extra content another tool adds.
constexpr int maxNestingDepth = 32;
constexpr juce::int64 maxSettingsBytes = 1 << 20;

// Reads a document the way the framework's parser does, without recursing, and answers
// whether that parser can be given it: a well-formed element (optionally after an XML
// declaration, comments and processing instructions) nested at most maxDepth levels. Besides
// the depth it refuses what the parser handles badly: a processing instruction inside the
// root element (the parser never returns from one followed by text), a document type
// declaration (its entities can expand to more elements), entities other than the five
// predefined ones and character references, and anything else not well-formed in tags and
// attributes, where the parser's error recovery would no longer agree with this reading
// about which '>' opens an element. Content after the root element is never parsed.
class XmlShape
{
public:
    static bool parsable (const char* text, int maxDepth) noexcept
    {
        XmlShape x{text};
        return x.prolog() && x.elements (maxDepth);
    }

private:
    explicit XmlShape (const char* t) noexcept
        : p (t)
    {
    }

    bool prolog() noexcept
    {
        if (at ("\xef\xbb\xbf"))
            p += 3;
        for (;;)
        {
            skipSpace();
            if (at ("<?"))
            {
                if (!skipPast ("?>"))
                    return false;
            }
            else if (at ("<!--"))
            {
                if (!skipPast ("-->"))
                    return false;
            }
            else
            {
                return *p == '<' && isNameChar (p[1]);
            }
        }
    }

    bool elements (int maxDepth) noexcept
    {
        int depth = 0;
        for (;;)
        {
            if (*p == '<')
            {
                if (at ("</"))
                {
                    p += 2;
                    skipName();
                    skipSpace();
                    if (*p++ != '>')
                        return false;
                    if (--depth == 0)
                        return true;
                }
                else if (at ("<!--"))
                {
                    if (!skipPast ("-->"))
                        return false;
                }
                else if (at ("<![CDATA["))
                {
                    if (!skipPast ("]]>"))
                        return false;
                }
                else
                {
                    bool opens = false;
                    if (!tag (opens))
                        return false;
                    if (opens && ++depth > maxDepth)
                        return false;
                    if (depth == 0)
                        return true; // a self-closed root
                }
            }
            else if (*p == '&')
            {
                if (!entity())
                    return false;
            }
            else if (*p == 0)
            {
                return false; // an element left open
            }
            else
            {
                ++p;
            }
        }
    }

    // An opening tag, from its '<' to its '>'; `opens` tells whether it was not self-closed.
    bool tag (bool& opens) noexcept
    {
        ++p;
        if (!isNameChar (*p))
            return false;
        skipName();
        for (;;)
        {
            skipSpace();
            if (at ("/>"))
            {
                p += 2;
                opens = false;
                return true;
            }
            if (*p == '>')
            {
                ++p;
                opens = true;
                return true;
            }
            if (!isNameChar (*p))
                return false;
            skipName();
            skipSpace();
            if (*p++ != '=')
                return false;
            skipSpace();
            const char quote = *p++;
            if (quote != '"' && quote != '\'')
                return false;
            while (*p != quote)
            {
                if (*p == 0 || *p == '<')
                    return false;
                if (*p == '&')
                {
                    if (!entity())
                        return false;
                }
                else
                {
                    ++p;
                }
            }
            ++p;
        }
    }

    bool entity() noexcept
    {
        ++p;
        for (const char* name : {"amp;", "lt;", "gt;", "quot;", "apos;"})
        {
            if (juce::CharacterFunctions::compareIgnoreCaseUpTo (juce::CharPointer_UTF8 (p), juce::CharPointer_ASCII (name), (int) std::strlen (name)) == 0)
            {
                p += std::strlen (name);
                return true;
            }
        }
        if (*p++ != '#')
            return false;
        const bool hex = *p == 'x' || *p == 'X';
        if (hex)
            ++p;
        juce::uint32 code = 0;
        int digits = 0;
        for (; digits < 8; ++digits, ++p)
        {
            const int d = hex ? juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) (unsigned char) *p)
                              : (*p >= '0' && *p <= '9' ? *p - '0' : -1);
            if (d < 0)
                break;
            code = code * (hex ? 16u : 10u) + (juce::uint32) d;
        }
        // Any character but the zero that would end the text (the framework writes control
        // characters this way too).
        const bool allowed = code > 0 && code <= 0x10ffff && (code < 0xd800 || code > 0xdfff);
        return digits > 0 && *p++ == ';' && allowed;
    }

    // The name characters of the framework's parser.
    static bool isNameChar (char c) noexcept
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == ':' || c == '.';
    }
    static bool isSpace (char c) noexcept { return c == ' ' || (c >= 9 && c <= 13); }

    bool at (const char* s) const noexcept { return std::strncmp (p, s, std::strlen (s)) == 0; }
    void skipSpace() noexcept
    {
        while (isSpace (*p))
            ++p;
    }
    void skipName() noexcept
    {
        while (isNameChar (*p))
            ++p;
    }
    bool skipPast (const char* end) noexcept
    {
        const char* found = std::strstr (p, end);
        if (found == nullptr)
            return false;
        p = found + std::strlen (end);
        return true;
    }

    const char* p;
};

// The parsed document, or null when it is not XML or not one the parser can safely be given.
std::unique_ptr<juce::XmlElement> parseGuarded (const juce::String& text)
{
    if (!XmlShape::parsable (text.toRawUTF8(), maxNestingDepth))
        return {};
    return juce::parseXML (text);
}

// The text of a document with every byte that is not part of a well-formed UTF-8 sequence
// left out. The framework's string and XML code assume well-formed UTF-8: a stray lead byte
// makes them read the bytes that follow it as its sequence, past the end of the text when
// it comes last.
juce::String fromUtf8Leniently (const char* text, size_t size)
{
    std::string clean;
    clean.reserve (size);
    const auto* bytes = reinterpret_cast<const unsigned char*> (text);
    for (size_t i = 0; i < size;)
    {
        const unsigned char lead = bytes[i];
        if (lead == 0)
            break; // the text ends at its terminating zero
        size_t extra = 0;
        juce::uint32 min = 0;
        if (lead >= 0xc2 && lead <= 0xdf)
        {
            extra = 1;
            min = 0x80;
        }
        else if (lead >= 0xe0 && lead <= 0xef)
        {
            extra = 2;
            min = 0x800;
        }
        else if (lead >= 0xf0 && lead <= 0xf4)
        {
            extra = 3;
            min = 0x10000;
        }
        else if (lead >= 0x80)
        {
            ++i;
            continue;
        }
        juce::uint32 code = extra == 0 ? lead : (juce::uint32) (lead & (0x3f >> extra));
        bool ok = i + extra < size;
        for (size_t k = 1; ok && k <= extra; ++k)
        {
            ok = (bytes[i + k] & 0xc0) == 0x80;
            code = (code << 6) | (bytes[i + k] & 0x3f);
        }
        // Overlong forms, surrogates and code points past U+10FFFF are not well-formed either.
        ok = ok && (extra == 0 || code >= min) && code <= 0x10ffff && (code < 0xd800 || code > 0xdfff);
        if (ok)
            clean.append (text + i, extra + 1);
        i += ok ? extra + 1 : 1;
    }
    return juce::String::fromUTF8 (clean.data(), (int) clean.size());
}

// Leaves only the first of any repeated attribute, in this element and all below it. The
// framework reads a repeated attribute as its first occurrence but writes it back as its
// last, so a restored state would not save as what was restored.
void dropRepeatedAttributes (juce::XmlElement& element)
{
    juce::StringArray names, values;
    bool repeated = false;
    for (int i = 0; i < element.getNumAttributes(); ++i)
    {
        const auto name = element.getAttributeName (i);
        if (names.contains (name))
        {
            repeated = true;
            continue;
        }
        names.add (name);
        values.add (element.getAttributeValue (i));
    }
    if (repeated)
    {
        element.removeAllAttributes();
        for (int i = 0; i < names.size(); ++i)
            element.setAttribute (names[i], values[i]);
    }
    for (auto* child : element.getChildIterator())
        dropRepeatedAttributes (*child);
}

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

// The settings element, or null if the file is missing, unreadable, not ours or not XML.
std::unique_ptr<juce::XmlElement> loadSettings (const juce::File& file)
{
    if (!file.existsAsFile() || file.getSize() > maxSettingsBytes)
        return {};
    juce::MemoryBlock bytes;
    if (!file.loadFileAsData (bytes))
        return {};
    auto xml = parseGuarded (fromUtf8Leniently (static_cast<const char*> (bytes.getData()), bytes.getSize()));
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
    const auto tempFile = target.getSiblingFile (target.getFileName() + ".tmp-" + juce::String ((int) getpid()) + "-" + juce::String (++writes));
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
    // The parameters' own values: a wrapper may set them without the notification that
    // updates the shared tree (the LV2 adapter's run() does), and the copy is this call's own.
    for (auto param : copy)
        if (auto* ranged = apvts.getParameter (param.getProperty ("id").toString()))
            if (const float current = ranged->convertFrom0to1 (ranged->getValue()); !param.hasProperty ("value") || (float) param.getProperty ("value") != current)
                param.setProperty ("value", current, nullptr);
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
    auto xml = parseGuarded (fromUtf8Leniently (text, (size_t) length));
    if (xml == nullptr)
        return false;

    const auto stateType = apvts.state.getType().toString();
    if (!xml->getTagName().equalsIgnoreCase (stateType) && !xml->getTagName().equalsIgnoreCase (legacyStateTag))
        return false;

    dropRepeatedAttributes (*xml);
    if (xml->hasAttribute (scaleAttribute))
    {
        // An open editor keeps the size the user is looking at.
        if (!editorOpen.load())
            uiScale.store (clampUiScale (narrowScale (velmo_number_text::read (xml->getStringAttribute (scaleAttribute)))));
        xml->removeAttribute (scaleAttribute);
    }

    // A value that is not a number would reach the audio path as NaN; without it the
    // parameter falls back to its default. Any other value is stored as the number the
    // parameter takes from it (within its range, on its steps), so the restored state and
    // the parameters agree and the next save gives back the same state; stored as a number
    // rather than the text, it is also read the same under any locale.
    xml->setTagName (stateType);
    auto tree = juce::ValueTree::fromXml (*xml);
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
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (apvts.getParameter (param.getProperty ("id").toString())))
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

    const double stored = xml->hasAttribute (scaleAttribute) ? velmo_number_text::read (xml->getStringAttribute (scaleAttribute)) : -1.0;
    if (std::abs (stored - value) < 0.0001)
        return true;

    xml->setAttribute (scaleAttribute, velmo_number_text::fixed (value, 4));
    (void) file.getParentDirectory().createDirectory();
    return writeReplacing (*xml, file);
}
