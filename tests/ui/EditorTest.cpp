// The editor window: start-up size, fitting the panel to the window, and when the zoom is
// remembered for the user.
#include "MessageLoopWait.h"
#include "PluginProcessor.h"
#include "VelmoEditor.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <memory>
#include <utility>
#include <vector>

namespace
{
using Area = std::optional<juce::Rectangle<int>>;

std::vector<float> remembered;
std::vector<double> rememberedAt; // the millisecond counter at each
bool rememberForTest (float scale)
{
    remembered.push_back (scale);
    rememberedAt.push_back (juce::Time::getMillisecondCounterHiRes());
    return true;
}

using velmo_test::runLoopFor;

// Where a panel point lands in the editor window.
juce::Point<float> onWindow (const VelmoEditor& editor, juce::Point<float> panelPoint)
{
    return panelPoint.transformedBy (editor.face.getTransform());
}

struct EditorTest : testing::Test
{
    void SetUp() override
    {
        remembered.clear();
        rememberedAt.clear();
        VelmoProcessor::settingsFile().deleteFile();
    }

    VelmoProcessor proc;
};
} // namespace

TEST (EditorStartup, FitsTheDisplayAndNeverOpensBelowTheSmallestZoom)
{
    struct Case
    {
        float stored;
        Area userArea;
        int w, h;
    };
    const Case cases[] = {
        {1.5f, juce::Rectangle<int> (0, 0, 1000, 700), 920, 593},
        {1.0f, juce::Rectangle<int> (0, 0, 800, 600), 736, 474},
        {2.0f, juce::Rectangle<int> (0, 25, 2560, 1415), 1664, 1072},
        {1.0f, juce::Rectangle<int> (0, 0, 1920, 1080), 832, 536}, // room to spare: as stored
        {1.0f, juce::Rectangle<int> (0, 0, 400, 300), 582, 375}, // too small: still 0.7
        {VelmoProcessor::clampUiScale (std::nanf ("")), juce::Rectangle<int> (0, 0, 1920, 1080), 832, 536},
        {VelmoProcessor::clampUiScale (INFINITY), juce::Rectangle<int> (0, 0, 800, 600), 736, 474},
        {1.25f, std::nullopt, 1040, 670}, // no display: as stored
        {1.25f, juce::Rectangle<int> (0, 0, 0, 900), 1040, 670},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.stored) + " on "
                      + (c.userArea ? c.userArea->toString() : juce::String ("nothing")));
        const auto size = VelmoEditor::startupSize (c.stored, c.userArea);
        EXPECT_EQ (size.x, c.w);
        EXPECT_EQ (size.y, c.h);
    }
    EXPECT_FLOAT_EQ (VelmoEditor::startupScale (1.0f, juce::Rectangle<int> (0, 0, 800, 600)), 0.8846154f);
}

TEST_F (EditorTest, OpeningShowsThePanelAndPersistsNothing)
{
    proc.uiScale.store (0.9f);
    {
        VelmoEditor editor (proc);
        EXPECT_TRUE (proc.editorOpen.load());
        EXPECT_EQ (editor.getNumChildComponents() >= 1, true);
        EXPECT_EQ (editor.face.getParentComponent(), &editor);
        EXPECT_EQ (editor.face.getBounds(), juce::Rectangle<int> (0, 0, 832, 536));
        EXPECT_TRUE (editor.isResizable());
        EXPECT_FALSE (editor.isTimerRunning());
        EXPECT_EQ (proc.uiScale.load(), 0.9f);
        // The window is at most the stored zoom, whatever the display (if any) allows.
        EXPECT_LE (editor.getWidth(), 749);
        EXPECT_GE (editor.getWidth(), 582);
        // The panel's pictures are built for the opening size straight away.
        EXPECT_NEAR (editor.face.preparedScale().x, (float) editor.getWidth() / 832.0f, 1e-6f);
        EXPECT_NEAR (editor.face.preparedScale().y, (float) editor.getHeight() / 536.0f, 1e-6f);
        runLoopFor (1000);
    }
    EXPECT_FALSE (proc.editorOpen.load());
    EXPECT_EQ (proc.uiScale.load(), 0.9f);
    EXPECT_FALSE (VelmoProcessor::settingsFile().exists());
}

TEST_F (EditorTest, ResizedFitsThePanelAndStoresTheZoom)
{
    VelmoEditor editor (proc);
    editor.rememberScale = &rememberForTest;
    struct Case
    {
        int w, h;
        float sx, sy, dx, dy, stored;
    };
    const Case cases[] = {
        // Off the panel's shape by more than 1 %: letterboxed and centred, on whole pixels
        // (931.34 x 600 becomes 931 x 600 at x 34).
        {1000, 600, 931.0f / 832.0f, 1.1194030f, 34.0f, 0.0f, 1.1194030f},
        {900, 700, 1.0817307f, 580.0f / 536.0f, 0.0f, 60.0f, 1.0817307f},
        // Within 1 %: stretched to fill, the zoom is the geometric mean.
        {1250, 804, 1.5024038f, 1.5f, 0.0f, 0.0f, 1.5012015f},
        {832, 536, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f},
        // The smallest window is just under 0.7: stored as 0.7.
        {582, 375, 0.6995192f, 0.6996269f, 0.0f, 0.0f, 0.7f},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.w) + " x " + juce::String (c.h));
        editor.setSize (c.w, c.h);
        const auto t = editor.face.getTransform();
        EXPECT_NEAR (t.mat00, c.sx, 1e-5f);
        EXPECT_NEAR (t.mat11, c.sy, 1e-5f);
        EXPECT_NEAR (t.mat02, c.dx, 1e-3f);
        EXPECT_NEAR (t.mat12, c.dy, 1e-3f);
        EXPECT_EQ (t.mat01, 0.0f);
        EXPECT_EQ (t.mat10, 0.0f);
        EXPECT_NEAR (proc.uiScale.load(), c.stored, 1e-5f);
        EXPECT_EQ (editor.face.getBounds(), juce::Rectangle<int> (0, 0, 832, 536));
        EXPECT_TRUE (editor.isTimerRunning());
    }

    // At zoom 2 a window pixel is half a panel unit: the FREQUENCY knob's centre is found
    // where the panel was drawn.
    editor.setSize (1664, 1072);
    const auto inPanel = editor.face.getLocalPoint (&editor, juce::Point<float> (848.96f, 494.48f));
    EXPECT_NEAR (inPanel.x, 424.48f, 1e-3f);
    EXPECT_NEAR (inPanel.y, 247.24f, 1e-3f);
    EXPECT_EQ (editor.face.hitAt (inPanel).kind, VelmoFace::HitKind::freqKnob);
    editor.setVisible (true);
    EXPECT_EQ (editor.getComponentAt (848, 494), &editor.face);

    // The panel's corners land inside the window (centred when letterboxed).
    editor.setSize (1000, 600);
    const auto topLeft = onWindow (editor, {0.0f, 0.0f});
    const auto bottomRight = onWindow (editor, {832.0f, 536.0f});
    EXPECT_NEAR (topLeft.x, 1000.0f - bottomRight.x, 1.0f);
    EXPECT_EQ (topLeft.x, std::round (topLeft.x));
    EXPECT_NEAR (bottomRight.y, 600.0f, 1e-3f);
}

// While the corner is dragged the panel is painted from the pictures at hand; they are built
// for the new size once it has stayed two ticks.
TEST_F (EditorTest, PanelPicturesFollowTheSizeOnceItSettles)
{
    VelmoEditor editor (proc);
    editor.rememberScale = &rememberForTest;
    editor.face.stopTimer();
    editor.setSize (832, 536);
    editor.face.timerCallback();
    editor.face.timerCallback();
    ASSERT_EQ (editor.face.preparedScale(), juce::Point<float> (1.0f, 1.0f));

    // Each step of the drag is painted, from the pictures at hand.
    editor.setSize (1000, 644);
    editor.createComponentSnapshot (editor.getLocalBounds());
    editor.face.timerCallback();
    editor.setSize (1248, 804); // still moving
    editor.createComponentSnapshot (editor.getLocalBounds());
    editor.face.timerCallback();
    EXPECT_EQ (editor.face.preparedScale(), juce::Point<float> (1.0f, 1.0f));
    editor.face.timerCallback();
    EXPECT_EQ (editor.face.preparedScale(), juce::Point<float> (1.5f, 1.5f));
}

TEST_F (EditorTest, ABurstOfResizesIsRememberedOnce800msAfterTheLast)
{
    VelmoEditor editor (proc);
    editor.rememberScale = &rememberForTest;
    const int widths[] = {900, 950, 1000, 1100, 1200, 1300, 1248};
    double lastResize = 0.0, resizeBefore = 0.0, longestGap = 0.0;
    for (int w : widths)
    {
        editor.setSize (w, juce::roundToInt ((float) w * 536.0f / 832.0f));
        const double now = juce::Time::getMillisecondCounterHiRes();
        if (lastResize > 0.0)
            longestGap = std::max (longestGap, now - lastResize);
        resizeBefore = std::exchange (lastResize, now);
        runLoopFor (100); // well under 800 ms apart
    }
    // JUCE's timer thread counts every timer down by the time since its own last wake-up, so
    // a restarted timer can fire early by as long as the message thread kept it waiting
    // (up to 300 ms and more). A machine that stalls that long inside the burst cannot show
    // the timing, only that the last zoom is remembered and the timer then stops.
    if (longestGap > 400.0)
    {
        ASSERT_TRUE (velmo_test::runLoopUntil ([&] { return !editor.isTimerRunning(); }));
        ASSERT_FALSE (remembered.empty());
        EXPECT_NEAR (remembered.back(), 1.5f, 1e-3f);
        GTEST_SKIP() << "the message thread stalled: resizes " << longestGap << " ms apart; the timing was not checked";
    }
    EXPECT_TRUE (remembered.empty());
    ASSERT_TRUE (velmo_test::runLoopUntil ([] { return !remembered.empty(); }));
    ASSERT_EQ (remembered.size(), 1u);
    EXPECT_NEAR (remembered[0], 1.5f, 1e-3f);
    // The wait restarts at the last resize; the early count-down above can reach back to the
    // resize before it at most.
    EXPECT_GE (rememberedAt[0] - resizeBefore, 800.0 - 5.0) << "remembered before the burst had been quiet for 800 ms";
    EXPECT_FALSE (editor.isTimerRunning());
    runLoopFor (1000);
    EXPECT_EQ (remembered.size(), 1u);
}

TEST_F (EditorTest, ClosingWithin800msRemembersAtOnce)
{
    {
        auto editor = std::make_unique<VelmoEditor> (proc);
        editor->setSize (1000, 644);
        runLoopFor (100);
    }
    // The real path: the user's settings file holds the zoom now.
    const auto xml = juce::parseXML (VelmoProcessor::settingsFile());
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getStringAttribute ("uiScale"), "1.2017"); // sqrt (1000 / 832 * 644 / 536)
    EXPECT_NEAR (VelmoProcessor::recallUiScale(), 1.2017f, 1e-4f);

    // And a window closed without a resize writes nothing.
    VelmoProcessor::settingsFile().deleteFile();
    {
        VelmoEditor editor (proc);
        editor.rememberScale = &rememberForTest;
    }
    EXPECT_TRUE (remembered.empty());
    EXPECT_FALSE (VelmoProcessor::settingsFile().exists());
}

TEST (EditorLook, TheCornerGripHasThreeLinesThatBrightenWithTheMouse)
{
    VelmoEditor::CornerLook look;
    const auto brightest = [&look] (bool over, bool dragging)
    {
        juce::Image img (juce::Image::RGB, 20, 20, true);
        {
            juce::Graphics g (img);
            look.drawCornerResizer (g, 20, 20, over, dragging);
        }
        int m = 0;
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 20; ++x)
                m = std::max (m, (int) (img.getPixelAt (x, y).getBrightness() * 255.0f));
        return m;
    };
    const int rest = brightest (false, false), over = brightest (true, false), dragging = brightest (false, true);
    EXPECT_GT (rest, 0);
    EXPECT_LT (rest, over);
    EXPECT_LT (over, dragging);

    // Nothing outside the lines' corner: the top-left of the grip area stays dark.
    juce::Image img (juce::Image::RGB, 20, 20, true);
    {
        juce::Graphics g (img);
        look.drawCornerResizer (g, 20, 20, false, true);
    }
    EXPECT_EQ (img.getPixelAt (2, 2).getBrightness(), 0.0f);
    EXPECT_GT (img.getPixelAt (15, 15).getBrightness(), 0.1f); // on the shortest line
}
