#pragma once

#include <array>
#include <vector>

// The voicing is every number that gives the de-esser its sound: knob range,
// detection-band shape, split-band shapes, the reference weighting, the three
// RESPONSE modes and their gain-law families. The engine holds no tuning of its
// own beyond what it reads from here.
namespace velmo_dsp
{
/** One gain-law curve: gain y (dB, <= 0, non-increasing) at relative level x (dB, ascending). */
struct Curve
{
    std::vector<double> x;
    std::vector<double> y;
};

/** Detector settings of one RESPONSE mode. Times in milliseconds, levels in dB. */
struct ResponseMode
{
    double bandAttackMs = 0;
    double bandReleaseMs = 0;
    double bandDbAttackMs = 0;
    double bandDbReleaseMs = 0;
    double refAttackMs = 0;
    double refReleaseMs = 0;
    double ref2AttackMs = 0;
    double ref2ReleaseMs = 0;
    bool refLogDomain = false;
    double refPowAttackMs = 0;
    double refPowReleaseMs = 0;
    bool relative = true;
    double relAttackMs = 0;
    double relReleaseMs = 0;
    double refFloorDb = -300;
    double refSlope = 1;
    double bandFloorDb = -300;
    double relFloorDb = -300;
};

struct Voicing
{
    double knobLoHz = 0;
    double knobHiHz = 0;
    double bandQ = 0;
    double bandQRefHz = 0;
    std::vector<double> bandGainHz;
    std::vector<double> bandGain;
    std::vector<double> splitKnobHz;
    std::vector<double> splitCornerHz;
    std::vector<double> splitQ;
    std::vector<double> splitPower;
    double shapeOffset = 0;
    double shapeStep = 0;
    std::vector<double> shapeKnobHz;
    std::vector<double> shapeCornerHz;
    std::vector<std::vector<double>> shapes;
    double hpHz = 0;
    double lpHz = 0;
    double lpQ = 0;
    double peak1Hz = 0;
    double peak1Db = 0;
    double peak1Q = 0;
    double peak2Hz = 0;
    double peak2Db = 0;
    double peak2Q = 0;
    std::vector<double> refEqHz;
    std::vector<double> refEqDb;
    std::array<ResponseMode, 3> modes{};
    std::array<std::vector<double>, 3> reductionSteps;
    std::array<std::vector<Curve>, 3> curves;
    double maxReductionDb = 20;
    double stepSlope = 0;
    std::array<double, 5> speedScale{1, 1, 1, 1, 1};
    std::array<double, 2> splitRelScale{1, 1};
    std::array<double, 2> splitBandScale{1, 1};
    bool speedScalesRel = false;
    double lookaheadMs = 0;
};

/** The product's built-in voicing. */
Voicing tarlowVoicing();

/** Band centre (Hz) for a FREQUENCY knob position, clamped to 0..1:
    knobLoHz * (knobHiHz / knobLoHz)^k. The filter design and the knob map share it. */
double bandCentreHz (const Voicing& v, double knobPosition);

/** The frequency shown for a FREQUENCY knob position: where the detection band's shape
    (four cascaded second-order high-pass sections, before the band gain) passes half
    amplitude. Found by a fixed 60-step geometric bisection between fc/2 and 4 fc, so the
    parameter text, the panel and the tests all see the same number. */
double knobFrequencyHz (const Voicing& v, double knobPosition);

/** Second-order high-pass magnitude at L = f / corner with quality q. */
double highPassMagnitude (double ratio, double q);
} // namespace velmo_dsp
