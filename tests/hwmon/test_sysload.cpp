// The load monitor on procfs-format files and, once, on the real /proc.
#include "TestSupport.h"

#include "core/CfgObj.h"
#include "core/CfgObjMap.h"
#include "core/ParamE.h"
#include "core/SettingsDB.h"
#include "monitor/SysLoadMon.h"

#include <gtest/gtest.h>

#include <sys/sysinfo.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

using Monitor::CPULoad;
using Monitor::SysLoadMon;
using tvx::test::LogCapture;

namespace {

CfgObjMap& map() { return *SettingsDB::getInstance()->getCfgMap(); }
bool has(int32_t id) { return map().exists(toParamE(id)); }
int value(int32_t id) { return has(id) ? map().at(toParamE(id))->getInt() : -999; }
std::string name(int32_t id)
{
    for (const auto& n : map().names())
        if (map().at(n) == map().at(toParamE(id)))
            return n;
    return "";
}

// A stat file: the aggregate line, then one line per core given.
std::string stat(const CPULoad& all, const std::vector<std::pair<int, CPULoad>>& cores)
{
    auto line = [](const std::string& n, const CPULoad& c) {
        return n + " " + std::to_string(c.user) + " 7 " + std::to_string(c.system) + " " + std::to_string(c.idle) +
               " 0 0 0 0 0 0\n";
    };
    std::string out = line("cpu ", all);
    for (const auto& [i, c] : cores)
        out += line("cpu" + std::to_string(i), c);
    return out + "intr 12345 1 2 3\nctxt 99\nbtime 1700000000\n";
}

CPULoad load(uint64_t user, uint64_t system, uint64_t idle)
{
    CPULoad c;
    c.user = user;
    c.system = system;
    c.idle = idle;
    return c;
}

// The ids of the monitor's values: memory, usage and the processor count,
// and the eight per-core values.
std::vector<int32_t> monitorIds()
{
    std::vector<int32_t> ids = {150, 151, 160, 161};
    for (int32_t id = 162; id <= 169; ++id)
        ids.push_back(id);
    return ids;
}

class SysLoad : public ::testing::Test {
protected:
    // The map keeps its values for the life of the process: what an earlier
    // test of this process left in them starts again at 0.
    void SetUp() override
    {
        for (int32_t id : monitorIds())
            if (has(id))
                map().at(toParamE(id))->setInt(0);
    }

    // A monitor on files of the temporary folder with the given processors.
    SysLoadMon& make(unsigned cores)
    {
        mon = std::make_unique<SysLoadMon>(dir.file("meminfo"), dir.file("stat"), cores);
        mon->registerValues();
        return *mon;
    }
    void writeStat(const std::string& text) { tvx::test::writeFile(dir.file("stat"), text); }
    void writeMemInfo(const std::string& text) { tvx::test::writeFile(dir.file("meminfo"), text); }

    LogCapture log{0};
    tvx::test::TempDir dir;
    std::unique_ptr<SysLoadMon> mon;
};

// The values, their names and ids; NoCPUCores at once, the others 0. No
// value beyond the fourth core is registered (one of an earlier monitor of
// this process with more processors stays as it was).
TEST_F(SysLoad, Registration)
{
    std::vector<bool> beyond;
    for (int32_t id = 166; id <= 169; ++id)
        beyond.push_back(has(id));
    make(4);
    const std::pair<int32_t, const char*> expected[] = {
        {150, "MemTotal"},      {151, "MemAvail"},      {160, "CPUUsage"},      {161, "NoCPUCores"},
        {162, "CPUCoreUsage0"}, {163, "CPUCoreUsage1"}, {164, "CPUCoreUsage2"}, {165, "CPUCoreUsage3"},
    };
    for (const auto& [id, n] : expected) {
        ASSERT_TRUE(has(id)) << id;
        EXPECT_EQ(name(id), n);
        EXPECT_TRUE(map().at(toParamE(id))->isType(eSysDiagVarType)) << id;
    }
    EXPECT_EQ(value(161), 4);
    EXPECT_EQ(value(160), 0);
    EXPECT_EQ(value(165), 0);
    for (int32_t id = 166; id <= 169; ++id)
        EXPECT_EQ(has(id), beyond[static_cast<size_t>(id - 166)]) << id;
}

// Nine or more processors: eight values of their own, the ids from 170 on
// (the temperature monitor's) untouched; all of them count.
TEST_F(SysLoad, MoreThanEightCores)
{
    map().emplace("NoTempSensors", eNoTempSensors, new SysDiagVar(3));
    map().at(eNoTempSensors)->setInt(3);
    SysLoadMon& m = make(12);
    EXPECT_EQ(value(161), 12);
    EXPECT_TRUE(has(169));
    EXPECT_EQ(name(169), "CPUCoreUsage7");
    EXPECT_EQ(value(170), 3);
    EXPECT_EQ(name(170), "NoTempSensors");
    std::vector<std::pair<int, CPULoad>> before, after;
    for (int i = 0; i < 12; ++i) {
        before.push_back({i, load(100, 100, 100)});
        after.push_back({i, load(200, 100, 200)});
    }
    writeStat(stat(load(1000, 1000, 1000), before));
    ASSERT_TRUE(m.readCPUInfo());
    writeStat(stat(load(1100, 1000, 1100), after));
    ASSERT_TRUE(m.readCPUInfo());
    EXPECT_EQ(value(169), 50);
    EXPECT_EQ(value(170), 3);
    EXPECT_TRUE(log.contains("SysLoadMon: 12 processors: only the first 8 have a usage value of their own\n"))
        << log.text();
}

// Usage between two samples: busy (user + system) over busy + idle.
TEST_F(SysLoad, UsageOfTwoSamples)
{
    struct Case {
        CPULoad before, after;
        int percent;
    } cases[] = {
        {load(1000, 500, 8000), load(1100, 550, 8350), 30}, // 150 of 500
        {load(1000, 500, 8000), load(1000, 500, 8000), 0},  // no time passed
        {load(10, 10, 10), load(110, 10, 10), 100},         // all busy
        {load(10, 10, 10), load(10, 10, 310), 0},           // all idle
        {load(5000, 500, 8000), load(100, 50, 8100), 0},    // counters went back
        {load(0, 0, 0), load(1, 0, 2), 33},                 // truncated
        {load(0, 0, 0), load(UINT64_MAX, UINT64_MAX, UINT64_MAX), 66}, // no overflow
        {load(UINT64_MAX, UINT64_MAX, 0), load(0, 0, UINT64_MAX), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SysLoadMon::usage(c.before, c.after), c.percent)
            << c.before.user << "/" << c.before.system << "/" << c.before.idle << " -> " << c.after.user;
}

// The first sample only records; the second gives the total and per core.
// Lines are taken by their names: an offline processor's missing line
// leaves its value, the next one keeps its own.
TEST_F(SysLoad, StatSamples)
{
    SysLoadMon& m = make(3);
    writeStat(stat(load(1000, 500, 8000), {{0, load(100, 100, 800)}, {1, load(0, 0, 10)}, {2, load(50, 50, 0)}}));
    ASSERT_TRUE(m.readCPUInfo());
    EXPECT_EQ(value(160), 0);
    EXPECT_EQ(value(162), 0);
    // A core whose user counter starts at 0 is sampled all the same.
    writeStat(stat(load(1100, 550, 8350), {{0, load(150, 150, 900)}, {1, load(30, 0, 40)}, {2, load(60, 60, 40)}}));
    ASSERT_TRUE(m.readCPUInfo());
    EXPECT_EQ(value(160), 30);
    EXPECT_EQ(value(162), 50);
    EXPECT_EQ(value(163), 50);
    EXPECT_EQ(value(164), 33);
    // Core 1 offline: its line is missing.
    writeStat(stat(load(1200, 600, 8700), {{0, load(250, 150, 900)}, {2, load(60, 60, 220)}}));
    ASSERT_TRUE(m.readCPUInfo());
    EXPECT_EQ(value(162), 100);
    EXPECT_EQ(value(163), 50);
    EXPECT_EQ(value(164), 0);
}

// Broken lines are logged and skipped; the file's other lines count.
TEST_F(SysLoad, StatErrors)
{
    SysLoadMon& m = make(2);
    writeStat(stat(load(1000, 500, 8000), {{0, load(100, 100, 800)}, {1, load(100, 100, 800)}}));
    ASSERT_TRUE(m.readCPUInfo());
    writeStat("cpu  1100 7 550 8350\ncpu0 x y\ncpu1 200 0 100\ncpu7 1 1 1 1\ncpufoo 1 2 3 4\n");
    ASSERT_TRUE(m.readCPUInfo());
    EXPECT_EQ(value(160), 30);
    EXPECT_EQ(value(162), 0);
    EXPECT_EQ(value(163), 0);
    EXPECT_TRUE(log.contains("[error]SysLoadMon: Error reading cpuinfo\n")) << log.text();
}

TEST_F(SysLoad, MemInfo)
{
    SysLoadMon& m = make(1);
    writeMemInfo("MemTotal:        2048000 kB\nMemFree:          100000 kB\nMemAvailable:    1048575 kB\n"
                 "Buffers:           12345 kB\nHugePages_Total:       0\n");
    ASSERT_TRUE(m.readMemInfo());
    EXPECT_EQ(value(150), 2000);
    EXPECT_EQ(value(151), 1023);
    EXPECT_FALSE(log.contains("meminfo")) << log.text();
    // A line without its number is logged; the other lines still count.
    writeMemInfo("MemTotal: lots\nMemAvailable:    4096 kB\n");
    ASSERT_TRUE(m.readMemInfo());
    EXPECT_EQ(value(150), 2000);
    EXPECT_EQ(value(151), 4);
    EXPECT_TRUE(log.contains("[error]SysLoadMon: Error reading meminfo\n")) << log.text();
}

// A file that cannot be read: one warning, the values keep their state.
TEST_F(SysLoad, MissingFiles)
{
    SysLoadMon& m = make(1);
    writeMemInfo("MemTotal: 4096 kB\n");
    ASSERT_TRUE(m.readMemInfo());
    ::unlink(dir.file("meminfo").c_str());
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(m.readMemInfo());
        EXPECT_FALSE(m.readCPUInfo());
    }
    EXPECT_EQ(value(150), 4);
    EXPECT_EQ(tvx::test::countOf(log.text(), "[warning]SysLoadMon: Failed to open " + dir.file("meminfo") + "\n"),
              1u)
        << log.text();
    EXPECT_EQ(tvx::test::countOf(log.text(), "[warning]SysLoadMon: Failed to open " + dir.file("stat") + "\n"), 1u)
        << log.text();
}

// The real /proc: memory as the kernel counts it, usage within 0 to 100;
// memory is published as soon as start() returns; the thread stops at once.
TEST_F(SysLoad, RealProc)
{
    SysLoadMon m; // procfs, the machine's processors
    struct sysinfo si {};
    ASSERT_EQ(::sysinfo(&si), 0);
    const long long totalMB = static_cast<long long>(si.totalram) * si.mem_unit / (1024 * 1024);
    ASSERT_EQ(m.start(), 0);
    // Registered and first sampled by start() itself.
    for (int32_t id : {150, 151, 160, 161, 162})
        EXPECT_TRUE(has(id)) << id;
    ASSERT_GT(value(150), 0);
    EXPECT_NEAR(value(150), totalMB, 1);
    EXPECT_GT(value(151), 0);
    EXPECT_LE(value(151), value(150));
    EXPECT_EQ(value(161), static_cast<int>(std::min(::sysconf(_SC_NPROCESSORS_CONF), 255L)));
    m.stop();
    EXPECT_FALSE(m.isRunning());

    ASSERT_TRUE(m.readCPUInfo());
    volatile unsigned long spin = 0;
    for (unsigned long i = 0; i < 20000000UL; ++i)
        spin = spin + i;
    ASSERT_TRUE(m.readCPUInfo());
    EXPECT_GE(value(160), 0);
    EXPECT_LE(value(160), 100);
    EXPECT_GE(value(162), 0);
    EXPECT_LE(value(162), 100);
    EXPECT_FALSE(log.contains("SysLoadMon: Error")) << log.text();
}

} // namespace
