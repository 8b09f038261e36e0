/*
 * Test WAV files are written and read as whole byte strings in memory. writeWav builds the header
 * and then the interleaved samples, appending each field through putLE, and writes the file in one
 * go. readWav loads the whole file, checks the RIFF and WAVE tags, then walks the chunks. It takes
 * the format from "fmt " and decodes "data" into per-channel doubles in a Wav. A "data" chunk is
 * decoded with whatever channels and bits are set when it is reached, which are the mono 16-bit
 * defaults if no "fmt " came first.
 */
#pragma once

// Just enough WAV reading and writing for the renderer tests: PCM 16/24/32-bit and 32-bit
// float, plain or WAVE_FORMAT_EXTENSIBLE headers.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace velmo_test
{
struct Wav
{
    int channels = 1;
    double sampleRate = 48000;
    int bits = 16;
    bool isFloat = false;
    std::vector<std::vector<double>> samples; // per channel, -1..1
    size_t length() const { return samples.empty() ? 0 : samples[0].size(); }
};

// Appends the low bytes of v, least significant first: v = 0x1234 with bytes = 2 appends 0x34,
// then 0x12.
inline void putLE (std::string& s, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        s.push_back ((char) ((v >> (8 * i)) & 0xff));
}

/** Writes 16-bit PCM (or 32-bit float with asFloat). */
inline bool writeWav (const std::string& path, const Wav& w, bool asFloat = false)
{
    const int bytesPer = asFloat ? 4 : 2;
    const uint32_t dataBytes = (uint32_t) (w.length() * (size_t) w.channels * (size_t) bytesPer);
    std::string s = "RIFF";
    // The RIFF size counts everything after this field: 4 bytes of "WAVE", 24 of the fmt chunk, 8
    // of the data chunk header, then the data.
    putLE (s, 36 + dataBytes, 4);
    s += "WAVEfmt ";
    putLE (s, 16, 4);
    putLE (s, asFloat ? 3 : 1, 2);
    putLE (s, (uint32_t) w.channels, 2);
    putLE (s, (uint32_t) w.sampleRate, 4);
    // Byte rate; for example 48000 Hz stereo 16-bit gives 48000 * 2 * 2 = 192000.
    putLE (s, (uint32_t) (w.sampleRate * w.channels * bytesPer), 4);
    putLE (s, (uint32_t) (w.channels * bytesPer), 2);
    putLE (s, (uint32_t) (bytesPer * 8), 2);
    s += "data";
    putLE (s, dataBytes, 4);
    for (size_t i = 0; i < w.length(); ++i)
        for (int c = 0; c < w.channels; ++c)
        {
            const double v = w.samples[(size_t) c][i];
            if (asFloat)
            {
                const float f = (float) v;
                uint32_t bits;
                std::memcpy (&bits, &f, 4);
                putLE (s, bits, 4);
            }
            else
            {
                // Clamped to -1..1 and scaled by 32767, so -1.0 becomes -32767; the casts keep the
                // two's-complement bits in the low 16.
                const long q = std::lround (std::max (-1.0, std::min (1.0, v)) * 32767.0);
                putLE (s, (uint32_t) (uint16_t) (int16_t) q, 2);
            }
        }
    std::ofstream f (path, std::ios::binary);
    f.write (s.data(), (std::streamsize) s.size());
    return (bool) f;
}

inline std::optional<Wav> readWav (const std::string& path)
{
    std::ifstream f (path, std::ios::binary);
    std::string d ((std::istreambuf_iterator<char> (f)), std::istreambuf_iterator<char>());
    auto le = [&] (size_t at, int bytes)
    {
        uint32_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v |= (uint32_t) (uint8_t) d[at + (size_t) i] << (8 * i);
        return v;
    };
    if (d.size() < 12 || d.compare (0, 4, "RIFF") != 0 || d.compare (8, 4, "WAVE") != 0)
        return std::nullopt;
    Wav w;
    int format = 0;
    size_t at = 12;
    while (at + 8 <= d.size())
    {
        const std::string id = d.substr (at, 4);
        const size_t size = le (at + 4, 4);
        const size_t body = at + 8;
        if (body + size > d.size())
            return std::nullopt;
        if (id == "fmt ")
        {
            format = (int) le (body, 2);
            w.channels = (int) le (body + 2, 2);
            w.sampleRate = le (body + 4, 4);
            w.bits = (int) le (body + 14, 2);
            // For WAVE_FORMAT_EXTENSIBLE, the real format code is the first two bytes of the
            // sub-format at body offset 24, so 1 or 3 still selects PCM or float.
            if (format == 0xfffe && size >= 26)
                format = (int) le (body + 24, 2);
            w.isFloat = format == 3;
        }
        else if (id == "data")
        {
            const int bytesPer = w.bits / 8;
            // A trailing partial frame is dropped: 10 bytes of 16-bit stereo give 2 frames.
            const size_t frames = size / (size_t) (bytesPer * w.channels);
            w.samples.assign ((size_t) w.channels, std::vector<double> (frames));
            for (size_t i = 0; i < frames; ++i)
                for (int c = 0; c < w.channels; ++c)
                {
                    const size_t p = body + (i * (size_t) w.channels + (size_t) c) * (size_t) bytesPer;
                    double v;
                    if (w.isFloat)
                    {
                        const uint32_t bits = le (p, 4);
                        float fv;
                        std::memcpy (&fv, &bits, 4);
                        v = fv;
                    }
                    else
                    {
                        const uint32_t raw = le (p, bytesPer);
                        const int shift = 32 - w.bits;
                        // Shifts the sample to the top of 32 bits and back to sign-extend it;
                        // 24-bit 0xFFFFFF with shift 8 gives -1, then -1 / 2^23.
                        const int32_t s = (int32_t) (raw << shift) >> shift;
                        v = s / std::pow (2.0, w.bits - 1);
                    }
                    w.samples[(size_t) c][i] = v;
                }
            // Returns at the first data chunk, so chunks after it are never looked at.
            return w;
        }
        // Chunk bodies are padded to an even length, so an odd size skips one extra byte.
        at = body + size + (size & 1);
    }
    return std::nullopt;
}
} // namespace velmo_test
