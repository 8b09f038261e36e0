#pragma once

#include <map>
#include <string>
#include <vector>

// Tags copied through TagLib: whole between files whose tags are of one kind, Vorbis comments
// (FLAC, Ogg Vorbis, Opus: every field, repeated ones and names no program knows included,
// and the pictures) and ID3 (MP3: every frame as it is, APIC, TXXX, COMM, ...); between the
// two kinds, every field TagLib's property map names, and the pictures. libsndfile carries
// only the handful of text tags it maps.
namespace velmo_render
{
/** Whether TagLib carries the tags from a file of libsndfile format `from` into one of
    `to`: whole between files of one kind, by TagLib's property map and the pictures between
    FLAC/Ogg/Opus and MP3. */
bool tagsCopiedByTagLib (int fromFormat, int toFormat);

/** Replaces the tags of the finished file `to` with the tags of `from` (formats as above);
    returns what could not go, described for the warning line (empty when everything went). */
std::vector<std::string> copyTags (const std::string& from, int fromFormat, const std::string& to, int toFormat);

/** A FLAC, Ogg, Opus or MP3 file's tags by TagLib's property names (TITLE, ARTIST,
    COMMENT...), each with its values in order; empty for other files. */
std::map<std::string, std::vector<std::string>> tagProperties (const std::string& from, int fromFormat);

/** The tag names (TagLib's property names) of a FLAC, Ogg, Opus or MP3 file `from` that
    are not among carried, and "pictures" if it holds any: what an output whose tags
    libsndfile writes leaves out. Empty for other files. */
std::vector<std::string> tagsBeyond (const std::string& from, int fromFormat, const std::vector<std::string>& carried);
} // namespace velmo_render
