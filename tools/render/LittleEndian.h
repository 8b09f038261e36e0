#pragma once

#include <cstdint>
#include <string>

// Little-endian integers of 1 to 8 bytes, as RIFF-family headers and chunks store them: the
// one place the file layer reads and writes them.
namespace velmo_render
{
inline uint64_t readLittleEndian (const void* bytes, int count)
{
    const auto* b = static_cast<const uint8_t*> (bytes);
    uint64_t v = 0;
    for (int i = 0; i < count; ++i)
        v |= (uint64_t) b[i] << (8 * i);
    return v;
}

inline void putLittleEndian (void* bytes, uint64_t v, int count)
{
    auto* b = static_cast<uint8_t*> (bytes);
    for (int i = 0; i < count; ++i)
        b[i] = (uint8_t) ((v >> (8 * i)) & 0xff);
}

inline void appendLittleEndian (std::string& s, uint64_t v, int count)
{
    s.append ((size_t) count, '\0');
    putLittleEndian (s.data() + s.size() - (size_t) count, v, count);
}

inline std::string littleEndianBytes (uint64_t v, int count)
{
    std::string s;
    appendLittleEndian (s, v, count);
    return s;
}
} // namespace velmo_render
