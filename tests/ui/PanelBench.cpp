// Panel drawing costs (not a test: run it by hand).
//   full paint at zoom 1 and 2: the whole panel into a window-sized image;
//   meter tick: one 30 Hz tick with only the meter moving, plus repainting the regions it
//   asked for, at zoom 1 and 2;
//   zoom change: building the background and every sprite for a new pixel scale (the zoom in
//   hundredths: 70, 100, 150, 200).
#include "PluginProcessor.h"
#include "VelmoFace.h"

#include <array>
#include <benchmark/benchmark.h>

namespace
{
struct BenchFace : VelmoFace
{
    explicit BenchFace (VelmoProcessor& p)
        : VelmoFace (p)
    {
        stopTimer();
    }

    void repaintRegion (juce::Rectangle<int> area) override
    {
        if (count < (int) regions.size())
            regions[(size_t) count++] = area;
    }

    std::array<juce::Rectangle<int>, 16> regions;
    int count = 0;
};

// A busy panel: every read-out lit, half the meter, the fader up.
void busy (VelmoFace& face)
{
    auto& s = face.shown;
    s.reduction = 12.5f;
    s.freq = 0.62f;
    s.wet = 7.3f;
    s.listenMode = velmo_params::ListenMode::automatic;
    s.split = true;
    s.hq = true;
    s.grSegments = 10;
    s.grTenths = 123;
}

// A busy panel at a whole zoom, built for that zoom and painted once into a window-sized image.
struct BusyPanel
{
    explicit BusyPanel (int wholeZoom)
        : zoom (wholeZoom)
        , img (juce::Image::RGB, velmo_ui::panelWidth * wholeZoom, velmo_ui::panelHeight * wholeZoom, true)
    {
        busy (face);
        face.prepareImages ({(float) zoom, (float) zoom});
        juce::Graphics g (img);
        zoomed (g);
        face.paint (g);
    }

    void zoomed (juce::Graphics& g) const { g.addTransform (juce::AffineTransform::scale ((float) zoom)); }

    juce::ScopedJuceInitialiser_GUI juce;
    const int zoom;
    VelmoProcessor proc;
    BenchFace face{proc};
    juce::Image img;
};

void fullPaint (benchmark::State& state)
{
    BusyPanel panel ((int) state.range (0));
    juce::Graphics g (panel.img);
    panel.zoomed (g);

    for (auto _ : state)
    {
        panel.face.paint (g);
        benchmark::DoNotOptimize (panel.img.getPixelAt (10, 10));
    }
}

void meterTick (benchmark::State& state)
{
    BusyPanel panel ((int) state.range (0));
    auto& face = panel.face;

    // The published reduction alternates between -15 and -3 dB: the meter falls to 15
    // segments at once and relaxes to 12 on the next tick, so it moves on every tick.
    int tick = 0;
    double regions = 0.0;
    for (auto _ : state)
    {
        panel.proc.grPeakDb.store (tick++ % 2 == 0 ? -15.0f : -3.0f);
        face.count = 0;
        face.timerCallback();
        regions += face.count;
        for (int i = 0; i < face.count; ++i)
        {
            juce::Graphics g (panel.img);
            g.reduceClipRegion (face.regions[(size_t) i] * panel.zoom);
            panel.zoomed (g);
            face.paint (g);
        }
        benchmark::DoNotOptimize (panel.img.getPixelAt (50, 200));
    }
    state.counters["regions/tick"] = benchmark::Counter (regions, benchmark::Counter::kAvgIterations);
}

void zoomChange (benchmark::State& state)
{
    juce::ScopedJuceInitialiser_GUI juce;
    const float zoom = (float) state.range (0) / 100.0f;
    VelmoProcessor proc;
    BenchFace face (proc);
    bool flip = false;
    for (auto _ : state)
    {
        // A scale a hair away each time, so every iteration builds everything.
        flip = !flip;
        const float k = flip ? zoom : zoom * 1.0001f;
        face.prepareImages ({k, k});
    }
}
} // namespace

BENCHMARK (fullPaint)->Arg (1)->Arg (2)->Unit (benchmark::kMillisecond);
BENCHMARK (meterTick)->Arg (1)->Arg (2)->Unit (benchmark::kMicrosecond);
BENCHMARK (zoomChange)->Arg (70)->Arg (100)->Arg (150)->Arg (200)->Unit (benchmark::kMillisecond);
BENCHMARK_MAIN();
