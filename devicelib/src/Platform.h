// Facts of the platform the library runs on.
#pragma once

#include <cstdint>

namespace zent {

constexpr const char* kBiosVersionPath = "/sys/class/dmi/id/bios_version";

// Platform code from the first letter of the BIOS version: 0 for an
// unreadable file, an empty line or a first character that is not a letter.
uint8_t getPlatformCode(const char* biosVersionPath = kBiosVersionPath);

// Coarse monotonic clock in milliseconds (wraps at 32 bits); 0xFFFFFFFF when
// the clock cannot be read.
uint32_t monotonicMs();
constexpr uint32_t kClockFailed = 0xFFFFFFFF;

// The clock the library's caches read: monotonicMs, unless a test has put
// another in its place. setCacheClock returns the clock it replaces; null
// puts monotonicMs back.
using MsClock = uint32_t (*)();
uint32_t cacheClockMs();
MsClock setCacheClock(MsClock clock);

// The age stamp of a cached answer. A stamp is only good while it is valid:
// an entry never filled is never fresh, also when the clock reads near the
// stamp's initial value (the first second after boot, the 32-bit wrap).
struct CacheStamp {
    bool valid = false;
    uint32_t time = 0;

    // Filled and at most maxAgeMs old at now; a failed clock read is never fresh.
    bool fresh(uint32_t now, uint32_t maxAgeMs) const
    {
        return valid && now != kClockFailed && static_cast<uint32_t>(now - time) <= maxAgeMs;
    }
    void stamp(uint32_t now)
    {
        valid = true;
        time = now;
    }
    void drop() { valid = false; }
};

} // namespace zent
