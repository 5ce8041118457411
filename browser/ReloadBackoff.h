// Delay before a page whose render process ended is loaded again: at once
// the first time, then doubling while the process keeps ending soon after
// each reload, so a page that brings its renderer down every time does not
// keep the machine busy restarting it.
#pragma once

#include <chrono>

namespace plumex {

class ReloadBackoff {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds kFirstRetry{500};
    static constexpr std::chrono::milliseconds kMaxDelay{30000};
    // An end that comes this long after the previous one starts over.
    static constexpr std::chrono::milliseconds kQuietPeriod{60000};

    // Records an end of the render process at `now` and returns how long to
    // wait before reloading.
    std::chrono::milliseconds next(Clock::time_point now);
    int streak() const { return ends; }

private:
    int ends = 0;
    Clock::time_point last{};
};

} // namespace plumex
