/*
 * Turns the first byte of the BIOS version file into a numeric code, and reads a coarse
 * millisecond clock that the caches reach through a replaceable function pointer held in one
 * atomic.
 */
#include "Platform.h"

#include <atomic>
#include <cstdio>
#include <ctime>

namespace zent {

uint8_t getPlatformCode(const char* biosVersionPath)
{
    std::FILE* f = std::fopen(biosVersionPath, "re");
    if (!f)
        return 0;
    int c = std::fgetc(f);
    std::fclose(f);
    switch (c) {
    case 'H': return 5;
    case 'I': return 6;
    case 'J': return 5;
    case 'N': return 8;
    case 'O': return 10;
    case 'Q': return 9;
    case 'S': return 9;
    case 'T': return 11;
    case 'U': return 12;
    case 'W': return 13;
    case 'X': return 13;
    default: return 0; // K, L, M, P, R, V, other letters, no letter, empty
    }
}

uint32_t monotonicMs()
{
    timespec ts{};
    if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0)
        return 0xFFFFFFFF;
    // The sum is formed in 64 bits and then cut to 32, so it wraps after about 49.7 days; 2 s and
    // 5000000 ns give 2005.
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000);
}

namespace {

std::atomic<MsClock> cacheClock{&monotonicMs};

} // namespace

uint32_t cacheClockMs()
{
    return cacheClock.load(std::memory_order_relaxed)();
}

MsClock setCacheClock(MsClock clock)
{
    return cacheClock.exchange(clock ? clock : &monotonicMs, std::memory_order_relaxed);
}

} // namespace zent
