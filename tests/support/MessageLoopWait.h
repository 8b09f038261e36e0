#pragma once

#include "HangTimeout.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>

namespace velmo_test
{
/** Runs the message loop in short turns until `holds` returns true or `timeoutMs` pass, and
    returns whether it held. Tests wait on what they are waiting for, not for a fixed time:
    a timer or an asynchronous update comes later on a loaded machine (a sanitizer build, a
    busy CI runner), and a fixed wait shorter than that fails a sound build at random. The
    deadline only bounds a genuine failure (HangTimeout.h). */
inline bool runLoopUntil (const std::function<bool()>& holds, int timeoutMs = hangTimeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    while (!holds())
    {
        if (juce::Time::getMillisecondCounterHiRes() >= deadline)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
    }
    return true;
}

/** Runs the message loop until every message posted before this call has been handled (the
    queue is first in, first out): what the message thread itself posted, an asynchronous
    update among them, has been delivered when this returns true. */
inline bool runPostedMessages (int timeoutMs = hangTimeoutMs)
{
    auto handled = std::make_shared<std::atomic<bool>> (false);
    juce::MessageManager::callAsync ([handled] { handled->store (true); });
    return runLoopUntil ([&] { return handled->load(); }, timeoutMs);
}

/** Runs the message loop for a fixed time. Only for showing that something does NOT happen
    (an absence cannot be waited for): too short a time can let a fault through, never fail
    a sound build. */
inline void runLoopFor (int ms) { juce::MessageManager::getInstance()->runDispatchLoopUntil (ms); }
} // namespace velmo_test
