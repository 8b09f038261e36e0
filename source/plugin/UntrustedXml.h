#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <memory>

/**
    Reading XML that came from outside (a host's saved state block, the settings file) so
    that the framework's XML and string code, which trust their input, never see what they
    handle badly: malformed UTF-8, deep nesting, entities, or repeated attributes.
*/
namespace velmo_xml
{
/** The root element of the document in bytes[0 .. size), or null when it is not XML or not
    a document the framework's parser can safely be given (nested more than 32 levels, a
    document type declaration, entities other than the predefined ones, a processing
    instruction inside the root element, malformed tags or attributes). Bytes that are not
    part of well-formed UTF-8 are left out first, and the text ends at a zero byte. */
std::unique_ptr<juce::XmlElement> parseUntrusted (const char* bytes, size_t size);

/** Leaves only the first of any repeated attribute, in this element and all below it. The
    framework reads a repeated attribute as its first occurrence but writes it back as its
    last, so a restored state would not save as what was restored. */
void dropRepeatedAttributes (juce::XmlElement& element);
} // namespace velmo_xml
