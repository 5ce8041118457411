/*
 * Keeps two process-wide settings in atomics and applies them where values cross the interface.
 * The byte, boolean and text helpers load their setting once per call, so one conversion never
 * mixes two widths. Storage is reached through libConfig(), and the helpers take it by reference.
 */
#include "LibConfig.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace zent {

Code LibConfig::set(uint32_t id, const void* value, uint32_t size)
{
    // kTextEncoding is the highest index of entry, so this test also bounds the array access.
    if (id > kTextEncoding || size != 4 || !value)
        return kInvalidParameter;
    uint32_t v;
    std::memcpy(&v, value, sizeof v);
    if (id == kValueWidth && v != 1 && v != 4)
        return kInvalidParameter;
    // Relaxed order is enough: no other data is published through an entry.
    entry[id].store(v, std::memory_order_relaxed);
    return kOk;
}

Code LibConfig::get(uint32_t id, void* value, uint32_t size) const
{
    if (id > kTextEncoding || size != 4 || !value)
        return kInvalidParameter;
    uint32_t v = entry[id].load(std::memory_order_relaxed);
    std::memcpy(value, &v, sizeof v);
    return kOk;
}

LibConfig& libConfig()
{
    static LibConfig config;
    return config;
}

Code putByte(const LibConfig& cfg, void* out, uint8_t value)
{
    if (!out)
        return kInvalidParameter;
    if (cfg.valueWidth() == 1) {
        *static_cast<uint8_t*>(out) = value;
    } else {
        // Width 4 overwrites all four bytes, so the caller's upper three become zero.
        uint32_t word = value;
        std::memcpy(out, &word, sizeof word);
    }
    return kOk;
}

Code getByte(const LibConfig& cfg, const void* in, uint8_t& value)
{
    if (!in)
        return kInvalidParameter;
    if (cfg.valueWidth() == 1) {
        value = *static_cast<const uint8_t*>(in);
    } else {
        uint32_t word;
        std::memcpy(&word, in, sizeof word);
        value = static_cast<uint8_t>(word);
    }
    return kOk;
}

Code getBool(const LibConfig& cfg, const void* in, bool& value)
{
    if (!in)
        return kInvalidParameter;
    if (cfg.valueWidth() == 1) {
        value = *static_cast<const uint8_t*>(in) != 0;
    } else {
        uint32_t word;
        std::memcpy(&word, in, sizeof word);
        // Only 1 is true here: a word of 2 reads as false, a byte of 2 as true.
        value = word == 1;
    }
    return kOk;
}

Code putText(const LibConfig& cfg, char* buffer, uint32_t size, const char* format, ...)
{
    uint32_t encoding = cfg.textEncoding();
    if (encoding != 1)
        return kInternalError;
    if (!buffer || size < encoding)
        return kInvalidParameter;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, size, format, args);
    va_end(args);
    if (n < 0)
        return kInvalidData;
    // n leaves out the terminator: size 5 holds four characters, and a fifth gives kMoreData.
    if (static_cast<uint32_t>(n) >= size)
        return kMoreData;
    return kOk;
}

} // namespace zent
