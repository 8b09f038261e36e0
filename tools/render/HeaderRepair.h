#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Headers that say the audio is shorter than the file holds. A recorder that crashed, or a
// program writing to a pipe (ffmpeg, sox), leaves a WAV data size of 0 or one that was never
// updated; a WAV over 4 GiB wraps its 32-bit size; a FLAC encoder that could not seek back
// leaves its STREAMINFO total at 0 or short. libsndfile believes the header and stops early;
// these files are read to the end of their audio instead, as ffmpeg and sox read them.
namespace velmo_render
{
/** The file as libsndfile is to see it: `prefix` (a corrected copy of the header), then the
    file's own bytes from `from` up to `to`, with `patches` laid over them (each at its place
    in what libsndfile sees): a size field is corrected where it lies, so nothing before the
    audio is copied however large it is. */
struct RepairedFile
{
    std::string prefix;
    uint64_t from = 0, to = 0;
    std::vector<std::pair<uint64_t, std::string>> patches;
    std::string note; // one line naming both lengths, for a warning
};

/** The corrected view when the header declares less audio than the file holds; nothing when
    the header agrees with the file (or declares more: a cut-off file, refused elsewhere).
    Fails with a Failure when the file disagrees with its header in a way no reading settles:
    bytes after the declared audio that start like a chunk but do not end as chunks; the
    message names the file as shownName. */
std::optional<RepairedFile> repairedHeader (const std::string& path, const std::string& shownName);
} // namespace velmo_render
