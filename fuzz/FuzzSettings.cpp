// The per-user settings file with any content, as a new instance and recallUiScale read it:
// the zoom read is always a usable one (0.7 .. 2) and both readers agree. Remembering a
// new zoom over whatever was there then leaves a file that reads back as that zoom.

#include "ProcessorFuzzSupport.h"

#include <cmath>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    velmo_fuzz::startJuce();
    const auto file = VelmoProcessor::settingsFile();
    VELMO_FUZZ_CHECK (file.getParentDirectory().createDirectory());
    VELMO_FUZZ_CHECK (file.replaceWithData (data, size));

    float recalled = 0.0f;
    {
        VelmoProcessor p;
        recalled = p.uiScale.load();
    }
    VELMO_FUZZ_CHECK (recalled >= 0.7f && recalled <= 2.0f);
    VELMO_FUZZ_CHECK (VelmoProcessor::recallUiScale() == recalled);

    // A zoom from the input's last byte, 0.5 .. 2.5 (some outside the usable range).
    const float zoom = 0.5f + (size > 0 ? data[size - 1] : 0) / 127.5f;
    VELMO_FUZZ_CHECK (VelmoProcessor::rememberUiScale (zoom));
    const float expected = VelmoProcessor::clampUiScale (zoom);
    VELMO_FUZZ_CHECK (std::abs (VelmoProcessor::recallUiScale() - expected) < 0.0001f);
    return 0;
}
