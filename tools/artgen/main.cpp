// velmo_artgen <output folder>: writes bg.png and atlas.png, the panel artwork.

#include "Artwork.h"

#include <iostream>

static bool writePng (const juce::Image& image, const juce::File& file)
{
    // The old file is deleted first because JUCE's FileOutputStream appends to an existing file
    // instead of replacing it.
    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat png;
    return out.openedOk() && png.writeImageToStream (image, out);
}

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: velmo_artgen <output folder>\n";
        return 2;
    }

    // A relative argument is taken from the working directory; an absolute one is used as given.
    const juce::File folder (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    folder.createDirectory();

    const auto art = velmo_art::renderArtwork();

    for (const auto& p : art.problems)
        std::cerr << "layout: " << p << "\n";

    // The || stops at the first failure, so atlas.png is not attempted when bg.png cannot be
    // written.
    if (!writePng (art.background, folder.getChildFile ("bg.png"))
        || !writePng (art.atlas, folder.getChildFile ("atlas.png")))
    {
        std::cerr << "cannot write to " << folder.getFullPathName() << "\n";
        return 1;
    }

    std::cout << "wrote " << folder.getChildFile ("bg.png").getFullPathName() << " ("
              << folder.getChildFile ("bg.png").getSize() << " bytes) and "
              << folder.getChildFile ("atlas.png").getFullPathName() << " ("
              << folder.getChildFile ("atlas.png").getSize() << " bytes)\n";
    // Layout problems still give exit code 1 after both images are written, so a calling build
    // step sees them.
    return art.problems.empty() ? 0 : 1;
}
