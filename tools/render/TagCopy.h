#pragma once

#include <string>

// Tags copied whole through TagLib between files whose tags are of one kind: Vorbis comments
// (FLAC, Ogg Vorbis, Opus: every field, repeated ones and names no program knows included,
// and the pictures) and ID3 (MP3: every frame as it is, APIC, TXXX, COMM, ...). libsndfile
// carries only the handful of text tags it maps.
namespace velmo_render
{
/** Whether tags go whole from a file of libsndfile format `from` into one of `to`. */
bool tagsCopiedWhole (int fromFormat, int toFormat);

/** Replaces the tags of the finished file `to` with every tag of `from` (formats as above);
    an empty string, or why it could not. */
std::string copyTags (const std::string& from, int fromFormat, const std::string& to, int toFormat);
} // namespace velmo_render
