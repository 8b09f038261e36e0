#include "RenderReport.h"

#include "SafeFile.h"

namespace velmo_render
{
const char* const reportHeader = "block_start_sample,time_s,gain_reduction_db\n";

void writeReport (const std::string& target, const RenderLog& log, double sampleRate, bool haveReduction)
{
    // Written a megabyte at a time: the whole text of millions of blocks need not be
    // held at once (and appending to one juce::String copied it each time).
    SafeFile file (target, "report");
    std::string csv = reportHeader;
    for (size_t b = 0; b < log.reductionPerBlock.size(); ++b)
    {
        csv += juce::String (log.blockStarts[b]).toStdString();
        csv += ',';
        csv += juce::String ((double) log.blockStarts[b] / sampleRate, 6).toStdString();
        csv += ',';
        if (haveReduction)
            csv += juce::String (log.reductionPerBlock[b], 2).toStdString();
        csv += '\n';
        if (csv.size() >= (1 << 20))
        {
            file.write (csv.data(), csv.size());
            csv.clear();
        }
    }
    file.write (csv.data(), csv.size());
    file.commit();
}

void writePlot (const std::string& target,
                const RenderLog& log,
                double sampleRate,
                bool haveReduction,
                const std::string& title)
{
    std::vector<double> times;
    for (auto s : log.blockStarts)
        times.push_back ((double) (s - log.skip) / sampleRate);
    const auto png =
        drawPlot (*log.envelope, sampleRate, times, log.reductionPerBlock, haveReduction, juce::String (title));
    SafeFile file (target, "plot");
    file.write (png.getData(), png.getSize());
    file.commit();
}

} // namespace velmo_render
