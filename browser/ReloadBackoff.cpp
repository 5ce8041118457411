/*
 * Derives each delay from the streak length and the time of the previous end.
 */
#include "ReloadBackoff.h"

namespace plumex {

std::chrono::milliseconds ReloadBackoff::next(Clock::time_point now)
{
    if (ends > 0 && now - last > kQuietPeriod)
        ends = 0;
    last = now;
    ++ends;
    if (ends == 1)
        return std::chrono::milliseconds(0);
    std::chrono::milliseconds delay = kFirstRetry;
    // Ends 2, 3 and 7 give 500, 1000 and 16000 ms.
    for (int i = 2; i < ends && delay < kMaxDelay; ++i)
        delay *= 2;
    return delay < kMaxDelay ? delay : kMaxDelay;
}

} // namespace plumex
