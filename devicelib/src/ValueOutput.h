// Small output rules shared by the value operations: fixed-size values and
// the checks a text output makes before anything is read.
#pragma once

#include "LibConfig.h"

#include <cstdint>
#include <cstring>

namespace zent {

// A value of a fixed size: the caller's size must be exactly its size.
template <class T>
Code putValue(void* out, uint32_t size, T value)
{
    if (!out || size != sizeof value)
        return kInvalidParameter;
    std::memcpy(out, &value, sizeof value);
    return kOk;
}

// Text settings and buffer size allow a text output: 1359 for an encoding
// other than 1, 87 for a buffer smaller than the encoding.
inline Code textAllowed(const LibConfig& cfg, uint32_t size)
{
    if (cfg.textEncoding() != 1)
        return kInternalError;
    return size < cfg.textEncoding() ? kInvalidParameter : kOk;
}

} // namespace zent
