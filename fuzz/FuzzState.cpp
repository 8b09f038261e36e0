// setStateInformation with any bytes: as they come (a host's stored block, damaged or not),
// or, when the first byte is odd, the rest wrapped as the XML text of a correctly framed
// block so the fuzzer spends its time inside the document. Whatever is restored, the
// parameters stay finite and within range, the zoom stays usable, the audio stays finite,
// and the state saved afterwards restores to exactly itself.

#include "ProcessorFuzzSupport.h"

#include <cmath>
#include <memory>
#include <vector>

namespace
{
juce::MemoryBlock saved (VelmoProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation (block);
    return block;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    velmo_fuzz::startJuce();
    static std::unique_ptr<VelmoProcessor> processor, second;
    if (processor == nullptr)
    {
        processor = std::make_unique<VelmoProcessor>();
        processor->prepareToPlay (48000.0, 256);
        second = std::make_unique<VelmoProcessor>();
    }
    auto& p = *processor;
    velmo_fuzz::resetToDefaults (p);

    if (size > 0 && (data[0] & 1) != 0)
    {
        // [magic][length][text][0], as copyXmlToBinary writes it.
        std::vector<uint8_t> block (8);
        const juce::uint32 magic = 0x21324356;
        const auto length = (juce::uint32) (size - 1 + 1);
        for (int i = 0; i < 4; ++i)
        {
            block[(size_t) i] = (uint8_t) (magic >> (8 * i));
            block[(size_t) (4 + i)] = (uint8_t) (length >> (8 * i));
        }
        block.insert (block.end(), data + 1, data + size);
        block.push_back (0);
        p.setStateInformation (block.data(), (int) block.size());
    }
    else
    {
        p.setStateInformation (data, (int) size);
    }
    velmo_fuzz::checkParametersSane (p);

    juce::AudioBuffer<float> buffer (2, 256);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 256; ++i)
            buffer.setSample (c, i, 0.5f * (float) std::sin (0.7 * i));
    velmo_fuzz::processAndCheck (p, buffer);

    // What was restored, saved and restored elsewhere, is saved the same again.
    const auto first = saved (p);
    second->setStateInformation (first.getData(), (int) first.getSize());
    velmo_fuzz::checkParametersSane (*second);
    const auto again = saved (*second);
    if (first != again)
        std::fprintf (stderr,
                      "saved:\n%s\nsaved again:\n%s\n",
                      first.toString().toRawUTF8() + 8,
                      again.toString().toRawUTF8() + 8);
    VELMO_FUZZ_CHECK (first == again);
    for (int i = 0; i < p.getParameters().size(); ++i)
        if (p.getParameters()[i]->getValue() != second->getParameters()[i]->getValue())
            std::fprintf (stderr,
                          "%s\n%s: %g restored elsewhere as %g\n",
                          first.toString().toRawUTF8() + 8,
                          p.getParameters()[i]->getName (100).toRawUTF8(),
                          (double) p.getParameters()[i]->getValue(),
                          (double) second->getParameters()[i]->getValue());
    for (int i = 0; i < p.getParameters().size(); ++i)
        VELMO_FUZZ_CHECK (p.getParameters()[i]->getValue() == second->getParameters()[i]->getValue());
    // The zoom is saved with four decimals.
    VELMO_FUZZ_CHECK (std::abs (p.uiScale.load() - second->uiScale.load()) <= 0.00006f);
    return 0;
}
