#pragma once

// What every fuzz target shares: a check that stops the run (so libFuzzer keeps the input
// and the replay test fails) and a reader that hands out the input's bytes as values.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define VELMO_FUZZ_CHECK(condition)                                                                                    \
    do                                                                                                                 \
    {                                                                                                                  \
        if (!(condition))                                                                                              \
        {                                                                                                              \
            std::fprintf (stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);                        \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (false)

namespace velmo_fuzz
{
/** Takes values from the front of the input; once it is used up every value is zero. */
class ByteReader
{
public:
    ByteReader (const uint8_t* d, size_t n)
        : data (d)
        , size (n)
    {
    }

    bool empty() const noexcept { return pos >= size; }
    size_t remaining() const noexcept { return size - pos; }

    uint8_t byte() noexcept { return pos < size ? data[pos++] : 0; }

    uint16_t u16() noexcept
    {
        const uint16_t lo = byte();
        return (uint16_t) (lo | (uint16_t) (byte() << 8));
    }

    /** Any float bit pattern, NaN and infinities included. */
    float anyFloat() noexcept
    {
        uint32_t bits = 0;
        for (int i = 0; i < 4; ++i)
            bits |= (uint32_t) byte() << (8 * i);
        float f;
        std::memcpy (&f, &bits, sizeof f);
        return f;
    }

    /** 0..1 in 1/65535 steps. */
    float unit() noexcept { return (float) u16() / 65535.0f; }

private:
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
};
} // namespace velmo_fuzz
