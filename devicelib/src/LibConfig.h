// The process-wide library settings and the output conventions built on them.
#pragma once

#include "ErrorCodes.h"

#include <atomic>
#include <cstdint>

namespace zent {

// Entry 0: width of byte and boolean values at the interface (1: one byte,
// 4: an unsigned 32-bit word). Entry 1: text encoding (texts are written only
// while it is 1). Shared by every connection of the process.
struct LibConfig {
    static constexpr uint32_t kValueWidth = 0;
    static constexpr uint32_t kTextEncoding = 1;
    std::atomic<uint32_t> entry[2]{{1}, {1}};

    uint32_t valueWidth() const { return entry[kValueWidth].load(std::memory_order_relaxed); }
    uint32_t textEncoding() const { return entry[kTextEncoding].load(std::memory_order_relaxed); }

    // id 0 or 1, size 4 and a value, else 87. Entry 0 takes only 1 or 4:
    // callers size their buffers by it.
    Code set(uint32_t id, const void* value, uint32_t size);
    Code get(uint32_t id, void* value, uint32_t size) const;
};

// The pair, created on first use with both entries 1.
LibConfig& libConfig();

// Byte or boolean output: one byte with width 1, else a 32-bit word holding
// the byte. Null output gives 87.
Code putByte(const LibConfig& cfg, void* out, uint8_t value);
inline Code putBool(const LibConfig& cfg, void* out, bool value)
{
    return putByte(cfg, out, value ? 1 : 0);
}
// A caller's size for a byte or boolean value must equal the width.
inline Code checkByteSize(const LibConfig& cfg, uint32_t size)
{
    return size == cfg.valueWidth() ? kOk : kInvalidParameter;
}
// Byte input: one byte with width 1, else the low byte of a 32-bit word.
Code getByte(const LibConfig& cfg, const void* in, uint8_t& value);
// Boolean input: true when the byte is not 0 (width 1) or when the word
// equals 1 (other widths).
Code getBool(const LibConfig& cfg, const void* in, bool& value);

// Text output into a caller's buffer of size bytes, formatted as by
// snprintf: 1359 unless the text encoding is 1; 87 for a null buffer or a
// size below the encoding; 13 when formatting fails; 234 when the text and
// its terminator do not fit (the buffer then holds the cut text); else 0.
Code putText(const LibConfig& cfg, char* buffer, uint32_t size, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

} // namespace zent
