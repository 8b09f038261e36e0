#pragma once

#include "RenderOptions.h"

#include <filesystem>
#include <string>
#include <vector>

// The files a batch renders: each INPUT as given, and the audio files in a folder INPUT (its
// sub-folders too with --recursive, linked ones followed once).
namespace velmo_render
{
/** One file of a batch: where it is read from and written to, or why it cannot be. */
struct BatchFile
{
    std::filesystem::path input, output;
    std::string error; // set when the input could not even be listed or followed
};

/** Each INPUT as given when it is not a folder (a missing file fails when its turn
    comes); the audio files in a folder, its sub-folders too with --recursive, each with
    its path relative to the folder it was found in (in output, for now). */
std::vector<BatchFile> collectInputs (const RenderOptions& o);
} // namespace velmo_render
