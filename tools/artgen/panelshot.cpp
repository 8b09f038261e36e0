// velmo_panelshot <output folder>: pictures of the whole panel as the plug-in draws it from
// the embedded artwork, at twice the panel size (what a zoom of 1 shows on a high-density
// display): panel-unlit.png (the background alone)
// and panel-lit.png (every LED and meter segment, a reading in every window, one key of each
// row, both indicator dots, the fader cap with its light and the power lever).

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

juce::Image panel (VelmoFace& face, bool lit)
{
    using namespace velmo_ui;
    constexpr int zoom = 2;
    juce::Image img (juce::Image::RGB, panelWidth * zoom, panelHeight * zoom, true);
    juce::Graphics g (img);
    g.addTransform (juce::AffineTransform::scale ((float) zoom));
    g.setImageResamplingQuality (juce::Graphics::highResamplingQuality);
    g.drawImageTransformed (face.bg, juce::AffineTransform::scale (1.0f / (float) artScale));
    if (!lit)
        return img;

    face.draw (g, glow_freq, 0.0f, 1.0f);
    for (const auto& s : led_freq)
        face.draw (g, s, 0.0f, 1.0f);
    face.draw (g, glow_wet, 0.0f, 1.0f);
    for (const auto& s : led_wet)
        face.draw (g, s, 0.0f, 1.0f);
    // -6.5 dB reduction, 12.35 kHz, 10.0 wet, 12.3 dB peak gain reduction.
    face.draw (g, lcd_red_dp, 0.0f, 1.0f);
    face.draw (g, lcd_red[1][6], 0.0f, 1.0f);
    face.draw (g, lcd_red[2][5], 0.0f, 1.0f);
    face.draw (g, lcd_freq[0][1], 0.0f, 1.0f);
    face.draw (g, lcd_freq[1][2], 0.0f, 1.0f);
    face.draw (g, lcd_freq[2][3], 0.0f, 1.0f);
    face.draw (g, lcd_freq[3][5], 0.0f, 1.0f);
    face.draw (g, lcd_wet[0][1], 0.0f, 1.0f);
    face.draw (g, lcd_wet[1][0], 0.0f, 1.0f);
    face.draw (g, lcd_wet[2][0], 0.0f, 1.0f);
    face.draw (g, lcd_gr[0][1], 0.0f, 1.0f);
    face.draw (g, lcd_gr[1][2], 0.0f, 1.0f);
    face.draw (g, lcd_gr[2][3], 0.0f, 1.0f);
    face.draw (g, key_listenMode[0], 0.0f, 1.0f);
    face.draw (g, key_listenType[1], 0.0f, 1.0f);
    face.draw (g, key_response[1], 0.0f, 1.0f);
    face.draw (g, key_speed[2], 0.0f, 1.0f);
    face.draw (g, dot_split, 0.0f, 1.0f);
    face.draw (g, dot_hq, 0.0f, 1.0f);
    for (const auto& s : gr)
        face.draw (g, s, 0.0f, 1.0f);
    const float faderY = -190.4f * 6.5f / 20.0f;
    {
        // The cap's light never shows inside the fader slot.
        juce::Graphics::ScopedSaveState save (g);
        juce::Path outsideSlot;
        outsideSlot.addRectangle (0.0f, 0.0f, (float) panelWidth, (float) panelHeight);
        outsideSlot.addRoundedRectangle (128.4f, 147.2f, 11.8f, 201.2f, 5.9f);
        outsideSlot.setUsingNonZeroWinding (false);
        g.reduceClipRegion (outsideSlot);
        face.draw (g, cap_light, faderY, 1.0f);
    }
    face.draw (g, cap, faderY, 1.0f);
    face.draw (g, switch_on, 0.0f, 1.0f);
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
    if (!writePng (panel (face, false), folder.getChildFile ("panel-unlit.png"))
        || !writePng (panel (face, true), folder.getChildFile ("panel-lit.png")))
    {
        std::cerr << "cannot write to " << folder.getFullPathName() << "\n";
        return 1;
    }
    return 0;
}
