// Byte helpers of the simulator's canned answers: big-endian fields, the
// little-endian write counter of version blocks and image headers, fixed
// text fields and temperature words. The simulator keeps its own copies so
// that it does not share the library's decoding of what it answers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zent::sim {

inline uint16_t bigU16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

inline uint32_t bigU32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

inline void putBig16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline void putBig32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

inline uint32_t littleU32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void putLittle32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// s in a field of size bytes, cut or padded with zeros.
inline std::vector<uint8_t> text(const std::string& s, size_t size)
{
    std::vector<uint8_t> out(size, 0);
    std::memcpy(out.data(), s.data(), std::min(s.size(), size));
    return out;
}

// Bytes 8-9 of a temperature record or bytes 2-3 of a status answer: the
// temperature in quarter degrees, in bits 6-15.
inline uint16_t temperatureWord(int degrees)
{
    return static_cast<uint16_t>(static_cast<int16_t>(degrees * 4) * 64);
}

// A data block of length bytes that starts with "HEAD", the revision at
// byte 5 and the length at bytes 8-9; bytes from 10 on are i * step + first,
// and the last byte makes the sum of all bytes zero. Shorter than 12 bytes:
// zeros.
inline std::vector<uint8_t> checkedHeadBlock(uint32_t length, uint8_t revision, uint32_t step, uint32_t first)
{
    std::vector<uint8_t> b(length, 0);
    if (length < 12)
        return b;
    std::memcpy(b.data(), "HEAD", 4);
    b[5] = revision;
    putBig16(b.data() + 8, static_cast<uint16_t>(length));
    for (uint32_t i = 10; i + 1 < length; ++i)
        b[i] = static_cast<uint8_t>(i * step + first);
    uint8_t sum = 0;
    for (uint32_t i = 0; i + 1 < length; ++i)
        sum = static_cast<uint8_t>(sum + b[i]);
    b[length - 1] = static_cast<uint8_t>(-sum);
    return b;
}

} // namespace zent::sim
