// Shared by the benchmarks: latency figures of a set of samples, and a
// bounded load that keeps every core busy while a measurement runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double microsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

struct Figures {
    double p50 = 0, p99 = 0, max = 0;
};

// p50, p99 and max of the samples (microseconds).
Figures figures(std::vector<double> us);

// The cores this process may run on.
int onlineCpus();

// One spinning process per requested core (normal priority) while the
// object lives; each ends by itself after a limit, should the benchmark be
// stopped in a way that leaves it behind.
class CpuLoad {
public:
    explicit CpuLoad(int processes);
    ~CpuLoad();
    CpuLoad(const CpuLoad&) = delete;
    CpuLoad& operator=(const CpuLoad&) = delete;

private:
    std::vector<pid_t> pids;
};

} // namespace bench
