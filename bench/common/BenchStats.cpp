/*
 * Turns raw timings into percentiles, reads single numbers from status-style text files and keeps
 * cores occupied with forked children. CpuLoad's constructor starts those children and records
 * their pids. Its destructor kills and reaps them.
 */
#include "BenchStats.h"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

namespace bench {

namespace {

constexpr unsigned kLoadLimitSeconds = 300;

} // namespace

long statusKb(const std::string& file, const char* key)
{
    std::ifstream in(file);
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0)
            return std::atol(line.c_str() + n);
    return 0;
}

Figures figures(std::vector<double> us)
{
    Figures f;
    if (us.empty())
        return f;
    std::sort(us.begin(), us.end());
    // The index is p times the size, capped at the last element: ten sorted samples give index 5
    // for p50 and 9 for p99.
    auto pct = [&](double p) { return us[std::min(us.size() - 1, static_cast<size_t>(p * us.size()))]; };
    f.p50 = pct(0.50);
    f.p99 = pct(0.99);
    f.max = us.back();
    return f;
}

int onlineCpus()
{
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        return CPU_COUNT(&set);
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

CpuLoad::CpuLoad(int processes)
{
    std::cout << std::flush;
    for (int i = 0; i < processes; ++i) {
        pid_t pid = ::fork();
        if (pid < 0) {
            std::perror("fork");
            break;
        }
        // The child never leaves this block; a signal has to end it, and volatile keeps the
        // additions from being optimized away.
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::alarm(kLoadLimitSeconds);
            volatile uint64_t x = 0;
            for (;;)
                x = x + 1;
        }
        pids.push_back(pid);
    }
}

CpuLoad::~CpuLoad()
{
    // Signal every child before waiting for the first, so none keeps spinning meanwhile.
    for (pid_t pid : pids)
        ::kill(pid, SIGKILL);
    for (pid_t pid : pids)
        ::waitpid(pid, nullptr, 0);
}

} // namespace bench
