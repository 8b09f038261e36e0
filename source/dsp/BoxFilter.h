#pragma once

namespace velmo_dsp
{
/**
    Moving average of the last `length` values with a running sum, on a history the caller
    owns (a channel's box1/box2), loaded from and stored back to it around a run of values.
    The average multiplies by the reciprocal of the length: a division per sample would cost
    more than the rest.

    Invariants: 0 <= pos < length; sum equals the sum of the history up to rounding, and
    exactly after renewSum().
*/
struct BoxFilter
{
    double* history;
    int length;
    int pos;
    double sum;
    double reciprocal;

    double push (double x) noexcept
    {
        sum += x - history[pos];
        history[pos] = x;
        pos = pos + 1 == length ? 0 : pos + 1;
        return sum * reciprocal;
    }

    /** push() for a caller that keeps pos below length itself: it calls wrap() once pos
        may have reached the end. */
    double pushUnwrapped (double x) noexcept
    {
        sum += x - history[pos];
        history[pos++] = x;
        return sum * reciprocal;
    }

    void wrap() noexcept
    {
        if (pos == length)
            pos = 0;
    }

    /** Running sums drift by rounding; this renews the sum from the history. */
    void renewSum() noexcept
    {
        sum = 0.0;
        for (int i = 0; i < length; ++i)
            sum += history[i];
    }
};
} // namespace velmo_dsp
