// The machine's memory and processor load as diagnostic values of the
// configuration map, which the bus server's parameter methods hand out by id:
//   150 MemTotal, 151 MemAvail      MB (procfs meminfo, kB / 1024, truncated)
//   160 CPUUsage                    percent over the last period (all processors)
//   161 NoCPUCores                  configured processors (at most 255)
//   162 + i CPUCoreUsage<i>         percent of processor i, for i below 8
// The ids from 170 on belong to the temperature monitor: processors from the
// ninth on are counted in NoCPUCores and CPUUsage but have no value of their
// own (logged once).
//
// Threads: start() registers the values and takes the first sample on the
// calling thread (memory, and the processor counters the first usage is
// measured from); the monitor's thread then samples both every three
// seconds.
// The values are atomic; the bus thread reads them at any time. stop() wakes
// the pause at once.
#pragma once

#include "core/Log.h"
#include "core/ThreadBase.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class SysDiagVar;

namespace Monitor {

// Counters of one line of procfs stat, in clock ticks.
struct CPULoad {
    uint64_t user = 0;
    uint64_t system = 0;
    uint64_t idle = 0;
    bool sampled = false; // false until the first sample
};

class SysLoadMon : public ThreadBase {
public:
    // (Plain texts: the service that owns the monitor is built while the
    // static objects are.)
    static constexpr char scmMemInfoPath[] = "/proc/meminfo";
    static constexpr char scmStatPath[] = "/proc/stat";
    // Processors with a value of their own (ids 162 to 169).
    static constexpr unsigned scmMaxCoreValues = 8;
    static constexpr std::chrono::seconds scmPeriod{3};
    // Largest procfs file read (stat grows with the processors).
    static constexpr size_t scmMaxProcFile = 1024 * 1024;

    // The files it samples (procfs by default) and the number of configured
    // processors (the system's by default; 0 means the system's).
    explicit SysLoadMon(std::string memInfoPath = scmMemInfoPath, std::string statPath = scmStatPath,
                        unsigned configuredCores = 0);
    // Stops the thread when it still runs.
    ~SysLoadMon() override;

    // Registers the values (the first time) and takes the first sample, then
    // starts the thread. The thread-creation result; 1 when it runs already.
    int start();
    // Requests the stop and joins; returns at once from the pause.
    int stop();
    void Run() override;

    // The diagnostic values, registered once; start() calls it.
    void registerValues();

    // One sample of the configured file. False when it cannot be read
    // (logged; the values keep their last state).
    bool readMemInfo();
    bool readCPUInfo();
    // The same on a file's text.
    void parseMemInfo(const std::string& text);
    void parseCPUStat(const std::string& text);

    unsigned configuredCores() const { return cores; }
    // Percent of busy (user + system) time between two samples; 0 when no
    // time passed, within 0 to 100 when counters went backwards.
    static int usage(const CPULoad& before, const CPULoad& after);

private:
    bool readFile(const std::string& path, std::string& text, Log::RepeatedLine& failed);
    // Stores a line's counters; sets the value from the second sample on.
    void sample(CPULoad& stored, const CPULoad& now, SysDiagVar* value);

    const std::string memInfoPath;
    const std::string statPath;
    const unsigned cores;
    bool registered = false;
    // Owned by the configuration map; null when the id is taken by a value
    // of another kind.
    SysDiagVar* memTotal = nullptr;
    SysDiagVar* memAvail = nullptr;
    SysDiagVar* cpuUsage = nullptr;
    std::vector<SysDiagVar*> coreValues; // one per processor with a value
    // Thread's (or the single caller's) sampling state.
    CPULoad total;
    std::vector<CPULoad> coreCounters;

    Log::RepeatedLine memInfoFailed;
    Log::RepeatedLine statFailed;
    Log::RepeatedLine memInfoBad;
    Log::RepeatedLine statBad;
};

} // namespace Monitor
