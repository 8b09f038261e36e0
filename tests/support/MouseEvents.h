#pragma once

// Mouse events made by hand, for tests that call a component's mouse handlers directly.
#include <juce_gui_basics/juce_gui_basics.h>

namespace velmo_test
{
/** An event at p on component (its own coordinates, no drag distance), from the desktop's
    main mouse source, stamped when. */
inline juce::MouseEvent mouseEventOn (juce::Component& component,
                                      juce::Point<float> p,
                                      juce::ModifierKeys mods,
                                      int clicks,
                                      juce::Time when,
                                      float pressure = juce::MouseInputSource::defaultPressure)
{
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(),
                             p,
                             mods,
                             pressure,
                             0.0f,
                             0.0f,
                             0.0f,
                             0.0f,
                             &component,
                             &component,
                             when,
                             p,
                             when,
                             clicks,
                             false);
}
} // namespace velmo_test
