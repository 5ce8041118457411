/*
 * Samples memory and processor load from two procfs files for the diagnostic values of the
 * configuration map. start() registers the values, takes one sample on the caller's thread and
 * then starts the thread, whose Run pauses and samples in turn. Each sample reads a file whole and
 * hands its text to a parser that goes through it line by line. A processor percentage comes from
 * comparing counters with the previous sample, so total and coreCounters carry state from one
 * sample to the next. That state has no lock: just one thread may sample at a time.
 */
#include "monitor/SysLoadMon.h"

#include "core/CfgObj.h"
#include "core/CfgObjMap.h"
#include "core/ParamE.h"
#include "core/ParamNames.h"
#include "core/SafeFile.h"
#include "core/SettingsDB.h"
#include "core/Utils.h"
#include "monitor/DiagValue.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <limits>

namespace Monitor {

namespace {

constexpr char kMemTotalKey[] = "MemTotal:";
constexpr char kMemAvailKey[] = "MemAvailable:";

unsigned systemCores()
{
    // Configured processors include those that are offline. sysconf returns -1 on failure, which
    // becomes one processor.
    const long n = ::sysconf(_SC_NPROCESSORS_CONF);
    if (n < 1)
        return 1;
    return n > static_cast<long>(std::numeric_limits<unsigned>::max()) ? std::numeric_limits<unsigned>::max()
                                                                      : static_cast<unsigned>(n);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The next word of line from pos on (blanks before it skipped).
std::string nextWord(const std::string& line, size_t& pos)
{
    while (pos < line.size() && isBlank(line[pos]))
        ++pos;
    const size_t begin = pos;
    while (pos < line.size() && !isBlank(line[pos]))
        ++pos;
    return line.substr(begin, pos - begin);
}

// The next unsigned decimal number of line from pos on; false when there is
// none or it does not fit 64 bits.
bool nextNumber(const std::string& line, size_t& pos, uint64_t& value)
{
    while (pos < line.size() && isBlank(line[pos]))
        ++pos;
    if (pos >= line.size() || !std::isdigit(static_cast<unsigned char>(line[pos])))
        return false;
    uint64_t v = 0;
    while (pos < line.size() && std::isdigit(static_cast<unsigned char>(line[pos]))) {
        const unsigned d = static_cast<unsigned>(line[pos] - '0');
        // Tests for overflow before it can happen. With v at 1844674407370955161 a further digit 5
        // gives exactly the largest 64-bit number and passes; for a 6 the bound drops to
        // 1844674407370955160 and the number is refused.
        if (v > (std::numeric_limits<uint64_t>::max() - d) / 10)
            return false;
        v = v * 10 + d;
        ++pos;
    }
    value = v;
    return true;
}

template <typename F>
void forEachLine(const std::string& text, F&& f)
{
    size_t begin = 0;
    // A closing newline yields no extra empty line, and a last line without a newline is still
    // handed over.
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        f(text.substr(begin, end - begin));
        begin = end + 1;
    }
}

// "cpuN" with N a decimal number that fits; false for anything else.
bool coreIndex(const std::string& word, unsigned long& index)
{
    // At most nine digits are taken, so n stays below 1000000000 and fits even a 32-bit unsigned
    // long. The bare "cpu" is refused here.
    if (word.size() <= 3 || word.compare(0, 3, "cpu") != 0 || word.size() > 3 + 9)
        return false;
    unsigned long n = 0;
    for (size_t i = 3; i < word.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(word[i])))
            return false;
        n = n * 10 + static_cast<unsigned long>(word[i] - '0');
    }
    index = n;
    return true;
}

} // namespace

// cores is declared before coreCounters and so is set first, which the size of coreCounters relies
// on.
SysLoadMon::SysLoadMon(std::string memInfoPath, std::string statPath, unsigned configuredCores)
    : memInfoPath(std::move(memInfoPath)),
      statPath(std::move(statPath)),
      cores(configuredCores ? configuredCores : systemCores()),
      coreCounters(std::min(cores, scmMaxCoreValues))
{
}

// Joined here, while the members that Run works on still exist.
SysLoadMon::~SysLoadMon() { stopThread(); }

void SysLoadMon::registerValues()
{
    if (registered)
        return;
    registered = true;
    auto map = SettingsDB::getInstance()->getCfgMap();
    const unsigned withValue = std::min(cores, scmMaxCoreValues);
    coreValues.clear();
    // A null from registerDiag is kept as well, so that position i goes on meaning processor i.
    for (unsigned i = 0; i < withValue; ++i)
        coreValues.push_back(registerDiag(*map, std::string(ParamNames::CPUCoreUsage) + std::to_string(i),
                                          toParamE(eCPUCoreUsageBase + static_cast<int32_t>(i))));
    const int32_t count = static_cast<int32_t>(std::min(cores, 255u));
    if (SysDiagVar* n = registerDiag(*map, ParamNames::NoCPUCores, eNoCPUCores, count))
        n->setInt(count);
    cpuUsage = registerDiag(*map, ParamNames::CPUUsage, eCPUUsage);
    memTotal = registerDiag(*map, ParamNames::MemTotal, eMemTotal);
    memAvail = registerDiag(*map, ParamNames::MemAvail, eMemAvail);
    if (cores > scmMaxCoreValues)
        LOG_INFO << "SysLoadMon: " << cores << " processors: only the first " << scmMaxCoreValues
                 << " have a usage value of their own\n";
}

int SysLoadMon::start()
{
    if (isRunning())
        return 1;
    registerValues();
    // The first samples (memory, and the processor counters the first usage
    // is measured from) are taken here, on the calling thread: a new thread's
    // first allocations are not to coincide with the daemon forking an
    // application (a fork while another thread allocates can leave the child
    // with a locked allocator in sanitizer builds).
    readCPUInfo();
    readMemInfo();
    return startThread();
}

int SysLoadMon::stop() { return stopThread(); }

void SysLoadMon::Run()
{
    while (sleepFor(scmPeriod)) {
        readCPUInfo();
        readMemInfo();
    }
    clearRunning();
}

bool SysLoadMon::readFile(const std::string& path, std::string& text, Log::RepeatedLine& failed)
{
    if (!SafeFile::readRegular(path, text, scmMaxProcFile)) {
        failed.log(Log::eWarning, "SysLoadMon: Failed to open " + path + "\n");
        return false;
    }
    failed.clear();
    return true;
}

bool SysLoadMon::readMemInfo()
{
    std::string text;
    if (!readFile(memInfoPath, text, memInfoFailed))
        return false;
    parseMemInfo(text);
    return true;
}

bool SysLoadMon::readCPUInfo()
{
    std::string text;
    if (!readFile(statPath, text, statFailed))
        return false;
    parseCPUStat(text);
    return true;
}

void SysLoadMon::parseMemInfo(const std::string& text)
{
    bool bad = false;
    forEachLine(text, [&](const std::string& line) {
        size_t pos = 0;
        std::string key = nextWord(line, pos);
        if (key.empty())
            return;
        removeNonAlNumChars(key);
        uint64_t kb = 0;
        // A named line without a number does not end the parse; the other lines are still handled
        // and the error is logged once for the whole text.
        if (!nextNumber(line, pos, kb)) {
            bad = true;
            return;
        }
        SysDiagVar* value = key == kMemTotalKey ? memTotal : key == kMemAvailKey ? memAvail : nullptr;
        // Shifting right by 10 divides by 1024 and drops the rest, so 2047 kB gives 1.
        if (value)
            value->setInt(static_cast<int32_t>(static_cast<uint32_t>(kb >> 10)));
    });
    if (bad)
        memInfoBad.log(Log::eError, "SysLoadMon: Error reading meminfo\n");
    else
        memInfoBad.clear();
}

int SysLoadMon::usage(const CPULoad& before, const CPULoad& after)
{
    // Differences of counters that may have gone backwards (a processor
    // that went offline and came back), signed and wide enough for any
    // 64-bit counters.
    using Wide = __int128;
    const Wide busy = Wide(after.user) + Wide(after.system) - Wide(before.user) - Wide(before.system);
    const Wide idle = Wide(after.idle) - Wide(before.idle);
    const Wide total = busy + idle;
    if (total <= 0 || busy <= 0)
        return 0;
    // Busy 50 and idle 250 give 5000 / 300 = 16, the fraction dropped. Busy 50 with idle gone back
    // by 10 gives 5000 / 40 = 125, which is cut to 100.
    const Wide percent = 100 * busy / total;
    return percent > 100 ? 100 : static_cast<int>(percent);
}

void SysLoadMon::sample(CPULoad& stored, const CPULoad& now, SysDiagVar* value)
{
    // The counters run since boot, so measuring the first sample against zeros would give the
    // average since then, not the recent load.
    if (stored.sampled && value)
        value->setInt(usage(stored, now));
    // Copied after usage() has read the old counters. The copy also brings over now.sampled, which
    // is false, so the flag has to be set after it.
    stored = now;
    stored.sampled = true;
}

void SysLoadMon::parseCPUStat(const std::string& text)
{
    bool bad = false;
    // Lines are matched by their names: a processor that is offline has no
    // line, and the following ones keep their own values.
    forEachLine(text, [&](const std::string& line) {
        if (line.compare(0, 3, "cpu") != 0)
            return;
        size_t pos = 0;
        const std::string word = nextWord(line, pos);
        CPULoad* stored = nullptr;
        SysDiagVar* value = nullptr;
        unsigned long index = 0;
        if (word == "cpu") {
            stored = &total;
            value = cpuUsage;
        } else if (coreIndex(word, index)) {
            // Processors without counters of their own show only in the "cpu" line.
            if (index >= coreCounters.size())
                return;
            stored = &coreCounters[index];
            // Before registerValues() coreValues is empty; the counters are then stored without a
            // value to set.
            value = index < coreValues.size() ? coreValues[index] : nullptr;
        } else {
            return;
        }
        uint64_t user = 0, nice = 0, system = 0, idle = 0;
        // The fields stand in the order user, nice, system, idle; nice is read only to get past it
        // and enters neither busy nor idle time. A line cut short leaves the stored counters
        // untouched.
        if (!nextNumber(line, pos, user) || !nextNumber(line, pos, nice) || !nextNumber(line, pos, system) ||
            !nextNumber(line, pos, idle)) {
            bad = true;
            return;
        }
        CPULoad now;
        now.user = user;
        now.system = system;
        now.idle = idle;
        sample(*stored, now, value);
    });
    if (bad)
        statBad.log(Log::eError, "SysLoadMon: Error reading cpuinfo\n");
    else
        statBad.clear();
}

} // namespace Monitor
