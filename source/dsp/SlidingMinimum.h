#pragma once

#include <cstdint>

namespace velmo_dsp
{
/**
    Minimum of the last `window` values pushed, O(1) amortised per value: a monotonic queue
    (D. Lemire, "Streaming maximum-minimum filter using no more than three comparisons per
    element", 2006). It works on storage the caller owns (a channel's minVal/minTime,
    capacity window + 1) and is loaded from and stored back to it around a run of values.

    Invariants: 0 <= head < capacity; 0 <= count <= capacity; from the oldest entry (head)
    to the newest the values strictly increase and the times increase; after a push the
    oldest entry lies inside the window, so it holds the minimum.
*/
struct SlidingMinimum
{
    double* values;
    int64_t* times;
    int capacity;
    int head;
    int count;

    /** Pushes the value of time now and returns the minimum of times now-window+1..now. */
    double push (double value, int64_t now, int window) noexcept
    {
        // A lone entry not below the new value is replaced by it: the usual case while the
        // gain rests or falls, and the same state the general steps leave.
        if (count == 1 && values[head] >= value)
        {
            values[head] = value;
            times[head] = now;
            return value;
        }
        // Entries not below the new value can never be the minimum again.
        while (count > 0)
        {
            int newest = head + count - 1;
            if (newest >= capacity)
                newest -= capacity;
            if (!(values[newest] >= value))
                break;
            --count;
        }
        int slot = head + count;
        if (slot >= capacity)
            slot -= capacity;
        values[slot] = value;
        times[slot] = now;
        ++count;
        // One value enters per push, so at most one leaves; the newest never does.
        if (count > 1 && times[head] <= now - window)
        {
            if (++head == capacity)
                head = 0;
            --count;
        }
        return values[head];
    }
};
} // namespace velmo_dsp
