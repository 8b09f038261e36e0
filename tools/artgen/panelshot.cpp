// velmo_panelshot <output folder>: pictures of the whole panel as the plug-in paints it from
// the embedded artwork: at twice the panel size (what a zoom of 1 shows on a high-density
// display) panel-unlit.png (the background alone) and panel-lit.png (every LED and meter
// segment, a reading in every window, one key of each row, both indicator dots, the fader cap
// with its light and the power lever); and the lit panel at the smallest zoom, 0.7,
// panel-zoom-0.7.png, where the smallest legends must still read.

#include "PluginProcessor.h"
#include "VelmoFace.h"

#include <iostream>

namespace
{
bool writePng (const juce::Image& image, const juce::File& file)
{
    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat png;
    return out.openedOk() && png.writeImageToStream (image, out);
}

// The panel painted as the plug-in paints it at a zoom; unlit shows the background alone.
juce::Image panel (VelmoFace& face, float zoom, bool lit)
{
    using namespace velmo_ui;
    // Every LED and meter segment, a reading in every window, one key of each row, both dots,
    // the fader at 6.5 dB with its light and the lever at ON.
    auto& s = face.shown;
    s.reduction = 6.5f;
    s.freq = 1.0f;
    s.wet = 10.0f;
    s.listenMode = velmo_params::ListenMode::automatic;
    s.listenType = velmo_params::ListenType::filter;
    s.response = velmo_params::Response::v;
    s.speed = velmo_params::Speed::zero;
    s.split = true;
    s.hq = true;
    s.bypass = false;
    s.grSegments = 20;
    s.grTenths = 123;

    const auto atlas = face.atlas;
    if (!lit)
        face.atlas = juce::Image();
    face.prepareImages ({zoom, zoom});
    juce::Image img (juce::Image::RGB,
                     juce::roundToInt ((float) panelWidth * zoom),
                     juce::roundToInt ((float) panelHeight * zoom),
                     true);
    {
        juce::Graphics g (img);
        g.addTransform (juce::AffineTransform::scale (zoom));
        face.paint (g);
    }
    face.atlas = atlas;
    return img;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: velmo_panelshot <output folder>\n";
        return 2;
    }
    juce::ScopedJuceInitialiser_GUI juceInit;
    const juce::File folder (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    folder.createDirectory();

    VelmoProcessor processor;
    VelmoFace face (processor);
    face.stopTimer();
    if (!face.bg.isValid() || !face.atlas.isValid())
    {
        std::cerr << "the embedded artwork does not decode\n";
        return 1;
    }
    if (!writePng (panel (face, 2.0f, false), folder.getChildFile ("panel-unlit.png"))
        || !writePng (panel (face, 2.0f, true), folder.getChildFile ("panel-lit.png"))
        || !writePng (panel (face, 0.7f, true), folder.getChildFile ("panel-zoom-0.7.png")))
    {
        std::cerr << "cannot write to " << folder.getFullPathName() << "\n";
        return 1;
    }
    return 0;
}
