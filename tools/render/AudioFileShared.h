#pragma once

#include <cstddef>
#include <mutex>

// What reading (AudioFile.cpp) and writing (AudioOutput.cpp) audio files share.
namespace velmo_render
{
/** Frames read and written at a time. */
constexpr size_t audioChunkFrames = 1 << 15;

/** libsndfile keeps the last opening error, and the log of the header it parsed, in
    process-wide buffers: files opened side by side take turns. */
std::mutex& sndfileOpeningLock();

/** Bytes per sample of a file whose samples can be taken (and written) as they lie: 16- or
    24-bit integer PCM, little-endian, in a RIFF-family file; 0 for every other file. */
int riffPcmBytes (int format);
} // namespace velmo_render
