#include "UntrustedXml.h"

#include <cstring>
#include <string>

namespace
{
// The framework's XML parser recurses once per nesting level, so a damaged or hostile
// document nested a few hundred levels deep exhausts the stack of a host thread. Our
// documents are two levels deep; this leaves room for any extra content another tool adds.
constexpr int maxNestingDepth = 32;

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
            if (juce::CharacterFunctions::compareIgnoreCaseUpTo (
                    juce::CharPointer_UTF8 (p), juce::CharPointer_ASCII (name), (int) std::strlen (name))
                == 0)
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
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'
               || c == ':' || c == '.';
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

// The parsed document, or null when it is not XML or not one the parser can safely be given.
std::unique_ptr<juce::XmlElement> parseGuarded (const juce::String& text)
{
    if (!XmlShape::parsable (text.toRawUTF8(), maxNestingDepth))
        return {};
    return juce::parseXML (text);
}
} // namespace

namespace velmo_xml
{
std::unique_ptr<juce::XmlElement> parseUntrusted (const char* bytes, size_t size)
{
    return parseGuarded (fromUtf8Leniently (bytes, size));
}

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
} // namespace velmo_xml
