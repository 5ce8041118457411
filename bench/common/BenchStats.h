// Shared by the benchmarks: latency figures of a set of samples, and a
// bounded load that keeps every core busy while a measurement runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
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

// The number after key on its line of a /proc status-style file ("VmRSS:"
// of /proc/<pid>/status, "Pss:" of smaps_rollup), in kB; 0 when the file
// or the line is missing.
long statusKb(const std::string& file, const char* key);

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
