// The temperature monitor on umockdev hwmon trees and on files named by
// TemperaturePaths: matching, limits, readings, alarms through the GPIO
// plug-in and the shared memory of the client-hardware service.
#include "HwTree.h"
#include "TestSupport.h"

#include "config/DevConfig.h"
#include "core/CfgObj.h"
#include "core/CfgObjMap.h"
#include "core/ParamE.h"
#include "core/ParamNames.h"
#include "core/PluginCtrl.h"
#include "core/SettingsDB.h"
#include "monitor/TempMon.h"
#include "services/SClientHwOps.h"
#include "services/ServiceCtrl.h"

#include <durnak/DurnakReader.h>

#include <gtest/gtest.h>

#include <filesystem>

// The shared memory lives in this binary's own /dev/shm.
TVX_TEST_SANDBOX("/dev/shm");

using hwmon::HwTree;
using Monitor::TempMon;
using tvx::test::countOf;
using tvx::test::LogCapture;
using tvx::test::waitFor;

namespace {

const char kShm[] = "tvx-tempmon";
const char kHwmon[] = "/sys/class/hwmon/";

CfgObjMap& map() { return *SettingsDB::getInstance()->getCfgMap(); }
bool has(int32_t id) { return map().exists(toParamE(id)); }
int value(int32_t id) { return has(id) ? map().at(toParamE(id))->getInt() : -999; }

struct SensorDef {
    std::string name, nodeName, label, updateInterval, maxTemp, maxHyst;
    int32_t maxLimit = TempSensor::scmNoLimit;
    bool alarm = false;
};

void addSensor(const SensorDef& def)
{
    auto s = std::make_unique<TempSensor>();
    s->name = def.name;
    s->nodeName = def.nodeName;
    s->label = def.label;
    s->updateInterval = def.updateInterval;
    s->maxTemp = def.maxTemp;
    s->maxHyst = def.maxHyst;
    s->maxLimit = def.maxLimit;
    if (def.alarm) {
        s->alarm = new DigitalOut;
        s->alarm->name = def.name + "_alarm";
    }
    SettingsDB::getInstance()->getDevConf()->getTempSensors()->addDefault(std::move(s));
}

std::string inputPathOf(size_t i)
{
    auto holder = SettingsDB::getInstance()->getDevConf()->getTempSensors();
    auto lk = holder->readLock();
    return holder->activeList().at(i)->inputPath;
}

void setPaths(const std::vector<std::string>& paths)
{
    auto* arr = new TavrixCfgArr;
    for (size_t i = 0; i < paths.size(); ++i)
        arr->append(new TavrixCfgVar(paths[i], "t" + std::to_string(i)));
    map().emplace(ParamNames::TemperaturePaths, arr);
}

durnak::Shared shm()
{
    durnak::Shared s{};
    std::string why;
    EXPECT_TRUE(durnak::readSnapshot(kShm, s, &why)) << why;
    return s;
}

class Temps : public ::testing::Test {
protected:
    void SetUp() override
    {
        tree = std::make_unique<HwTree>();
        map().getAt(ParamNames::SharedMemName)->setStr(kShm);
        hw()->init();
    }
    void TearDown() override
    {
        mon.reset(); // the thread ends before the tree goes
        tree.reset();
    }
    static Service::SClientHwOps* hw() { return SettingsDB::getInstance()->getServiceCtrl()->getClientHwOps(); }

    // The GPIO plug-in of the stand-ins, as the client hardware finds it.
    void loadGpioPlugin()
    {
        std::filesystem::copy_file(tvx::test::buildDir() + "/plugins/libtvxp_gpio.so",
                                   plugins.file("libtvxp_gpio.so"));
        map().getAt(ParamNames::TavrixPluginPath)->setStr(plugins.path());
        SettingsDB::getInstance()->getPluginCtrl()->loadPlugins();
        SettingsDB::getInstance()->getDevConf()->getDOs()->addDefault(std::make_unique<DigitalOut>());
        hw()->lateInit();
        ASSERT_NE(hw()->getGPIOHdl(), nullptr);
    }
    TempMon& init()
    {
        mon = std::make_unique<TempMon>();
        mon->init();
        return *mon;
    }
    std::string hwmon(const std::string& dev, const std::string& file) { return tree->read(kHwmon + dev + "/" + file); }

    LogCapture log{0};
    std::unique_ptr<HwTree> tree;
    tvx::test::TempDir files;
    tvx::test::TempDir plugins{tvx::test::buildDir() + "/plugins-tempmon"};
    std::unique_ptr<TempMon> mon;
};

// Sensors of the module settings find their hwmon device by name, node and
// channel label; the limits go to that device and channel only.
TEST_F(Temps, HwmonMatchingAndLimits)
{
    tree->addHwmon("hwmon0", {"name", "cpu", "of_node/name", "gpu-thermal", "temp1_label", "CPU", "temp1_input",
                              "1000", "temp1_max", "0", "update_interval", "0"});
    tree->addHwmon("hwmon1", {"name", "other", "temp1_label", "CPU", "temp1_input", "2000"});
    tree->addHwmon("hwmon2", {"name", "cpu", "of_node/name", "cpu-thermal", "temp1_label", "GPU", "temp1_input",
                              "3000", "temp2_label", "CPU", "temp2_input", "45000", "temp2_max", "0",
                              "temp2_max_hyst", "0", "temp1_max", "0", "update_interval", "0"});
    tree->addHwmon("hwmon3", {"name", "board", "temp1_input", "-12500", "temp1_max", "0"});
    addSensor({"cpu", "cpu-thermal", "CPU", "5000", "95000", "90000"});
    addSensor({"board", "", "", "", "85000", ""});
    addSensor({"missing", "", "", "", "70000", ""});
    TempMon& m = init();

    EXPECT_EQ(inputPathOf(0), "/sys/class/hwmon/hwmon2/temp2_input");
    EXPECT_EQ(inputPathOf(1), "/sys/class/hwmon/hwmon3/temp1_input");
    EXPECT_EQ(inputPathOf(2), "");
    EXPECT_EQ(hwmon("hwmon2", "update_interval"), "5000");
    EXPECT_EQ(hwmon("hwmon2", "temp2_max"), "95000");
    EXPECT_EQ(hwmon("hwmon2", "temp2_max_hyst"), "90000");
    EXPECT_EQ(hwmon("hwmon2", "temp1_max"), "0");
    EXPECT_EQ(hwmon("hwmon3", "temp1_max"), "85000");
    // Another node, another name: nothing written there.
    EXPECT_EQ(hwmon("hwmon0", "temp1_max"), "0");
    EXPECT_EQ(hwmon("hwmon0", "update_interval"), "0");

    EXPECT_EQ(value(eNoTempSensors), 3);
    EXPECT_EQ(value(171), 0);
    EXPECT_FALSE(has(174));
    EXPECT_EQ(shm().tempCount, 3);
    for (int pass = 0; pass < 3; ++pass)
        m.readTemps();
    EXPECT_EQ(value(171), 45000);
    EXPECT_EQ(value(172), -12500);
    EXPECT_EQ(map().at(toParamE(172))->getStr(), "-12500");
    EXPECT_EQ(value(173), 0);
    EXPECT_EQ(shm().temps[0], 45000);
    EXPECT_EQ(shm().temps[1], -12500);
    // The sensor without a device: one line for three passes.
    EXPECT_EQ(countOf(log.text(), "[warning]TempMon: Failed to open : "), 1u) << log.text();
    tree->set("/sys/devices/hwmon2", "temp2_input", "51000");
    m.readTemps();
    EXPECT_EQ(value(171), 51000);
}

// Two channels with the sensor's label: the first one listed is taken (no
// input path made of both), with a warning. No channel with it: the
// warning, and the device's "input" file, which does not exist.
TEST_F(Temps, LabelNotUnique)
{
    tree->addHwmon("hwmon0", {"name", "cpu", "temp1_label", "CPU", "temp1_input", "1000", "temp3_label", "CPU",
                              "temp3_input", "3000"});
    tree->addHwmon("hwmon1", {"name", "gpu", "temp1_label", "GPU", "temp1_input", "4000"});
    addSensor({"cpu", "", "CPU", "", "", ""});
    addSensor({"gpu", "", "CPU", "", "", ""});
    init();
    const std::string path = inputPathOf(0);
    EXPECT_TRUE(path == "/sys/class/hwmon/hwmon0/temp1_input" || path == "/sys/class/hwmon/hwmon0/temp3_input")
        << path;
    EXPECT_TRUE(log.contains("label CPU also in temp")) << log.text();
    EXPECT_EQ(inputPathOf(1), "/sys/class/hwmon/hwmon1/input");
    EXPECT_TRUE(log.contains("[warning]TempMon: /sys/class/hwmon/hwmon1: no channel labelled CPU\n")) << log.text();
}

// No hwmon folder at all: start-up goes on, the sensors read nothing.
TEST_F(Temps, NoHwmonFolder)
{
    addSensor({"cpu", "", "", "", "95000", ""});
    TempMon& m = init();
    EXPECT_TRUE(log.contains("[warning]TempMon: cannot list /sys/class/hwmon/: ")) << log.text();
    EXPECT_EQ(value(eNoTempSensors), 1);
    m.readTemps();
    EXPECT_EQ(value(171), 0);
}

// Without sensors in the module settings, one per TemperaturePaths member,
// read as they are; nothing is written to them.
TEST_F(Temps, TemperaturePaths)
{
    tvx::test::writeFile(files.file("a"), "41000\n");
    tvx::test::writeFile(files.file("b"), "  -7 degrees\n");
    setPaths({files.file("a"), files.file("b"), files.file("none")});
    TempMon& m = init();
    EXPECT_EQ(m.sensorCount(), 3u);
    EXPECT_EQ(value(eNoTempSensors), 3);
    EXPECT_EQ(inputPathOf(2), files.file("none"));
    m.readTemps();
    EXPECT_EQ(value(171), 41000);
    EXPECT_EQ(value(172), -7);
    EXPECT_EQ(value(173), 0);
    EXPECT_EQ(tvx::test::readFile(files.file("a")), "41000\n");
    EXPECT_TRUE(log.contains("[warning]TempMon: Failed to open " + files.file("none"))) << log.text();
}

// No sensors anywhere: the count 0 and no sensor values; the thread still
// runs its passes and stops at once.
TEST_F(Temps, NoSensors)
{
    TempMon& m = init();
    EXPECT_EQ(value(eNoTempSensors), 0);
    EXPECT_FALSE(has(171));
    EXPECT_EQ(shm().tempCount, 0);
    EXPECT_EQ(m.start(), 0);
    EXPECT_TRUE(m.isRunning());
    EXPECT_EQ(m.stop(), 0);
    EXPECT_FALSE(m.isRunning());
}

// A reading that is no number leaves the value and is logged once while it
// lasts; what follows the number is ignored.
TEST_F(Temps, Conversion)
{
    struct Case {
        const char* text;
        bool ok;
        int32_t value;
    } cases[] = {
        {"45000", true, 45000},   {"  -12500", true, -12500}, {"+7", true, 7},           {"42000 mC", true, 42000},
        {"2147483647", true, INT32_MAX}, {"-2147483648", true, INT32_MIN}, {"2147483648", false, 0},
        {"abc", false, 0},        {"", false, 0},             {"-", false, 0},
    };
    for (const auto& c : cases) {
        int32_t v = 0;
        EXPECT_EQ(TempMon::toReading(c.text, v), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(v, c.value) << c.text;
    }

    tvx::test::writeFile(files.file("t"), "30000\n");
    setPaths({files.file("t")});
    TempMon& m = init();
    m.readTemps();
    EXPECT_EQ(value(171), 30000);
    tvx::test::writeFile(files.file("t"), "hot\n");
    for (int pass = 0; pass < 3; ++pass)
        m.readTemps();
    EXPECT_EQ(value(171), 30000);
    EXPECT_EQ(shm().temps[0], 30000);
    EXPECT_EQ(countOf(log.text(), "[error]SHwMonOps: getTemp read conversion failed\n"), 1u) << log.text();
}

TEST_F(Temps, Cycle)
{
    EXPECT_EQ(TempMon::cycleSeconds(nullptr), 1);
    for (const auto& [text, seconds] : std::vector<std::pair<std::string, int>>{
             {"0", 1}, {"-3", 1}, {"abc", 1}, {"Unused", 1}, {"7", 7}}) {
        TavrixCfgVar v(text);
        EXPECT_EQ(TempMon::cycleSeconds(&v), seconds) << text;
    }
}

// The alarm output is handed to the GPIO plug-in when the monitor starts and
// switched on in every pass above the limit (not at it), never off. A limit
// not above 0 or without an output switches nothing.
TEST_F(Temps, Alarm)
{
    loadGpioPlugin();
    tree->addHwmon("hwmon0", {"name", "cpu", "temp1_input", "50000"});
    tree->addHwmon("hwmon1", {"name", "zero", "temp1_input", "60000"});
    tree->addHwmon("hwmon2", {"name", "negative", "temp1_input", "60000"});
    tree->addHwmon("hwmon3", {"name", "nooutput", "temp1_input", "60000"});
    addSensor({"cpu", "", "", "", "", "", 50000, true});
    addSensor({"zero", "", "", "", "", "", 0, true});
    addSensor({"negative", "", "", "", "", "", -5000, true});
    addSensor({"nooutput", "", "", "", "", "", 50000, false});
    map().getAt(ParamNames::TempMonCylce)->setStr("3600");
    TempMon& m = init();
    ASSERT_EQ(m.start(), 0);
    ASSERT_TRUE(waitFor([] { return value(174) == 60000; }));
    EXPECT_EQ(countOf(log.text(), "GpioPlugin: addSysDigitalOut(output)\n"), 3u) << log.text();
    // The cycle's pause ends with the stop.
    m.stop();

    const char kOn[] = "GpioPlugin: setSysDigitalOut(1, output)\n";
    EXPECT_EQ(countOf(log.text(), kOn), 0u) << log.text();
    struct Step {
        const char* reading;
        size_t ons; // switch-on requests so far
    } steps[] = {{"50000", 0}, {"50001", 1}, {"20000", 1}, {"-1000", 1}, {"75000", 2}, {"75000", 3}};
    for (const auto& s : steps) {
        tree->set("/sys/devices/hwmon0", "temp1_input", s.reading);
        m.readTemps();
        EXPECT_EQ(countOf(log.text(), kOn), s.ons) << s.reading << "\n" << log.text();
    }
    EXPECT_EQ(value(171), 75000);
    EXPECT_FALSE(log.contains("GpioPlugin: setSysDigitalOut(0")) << log.text();
}

// More sensors than ids: 29 values (171 to 199); id 200 (a user parameter)
// stays as it is; the others are read all the same.
TEST_F(Temps, MoreThan29Sensors)
{
    map().emplace("Id200", toParamE(200), new MCfgVar("keep"));
    std::vector<std::string> paths;
    for (int i = 0; i < 31; ++i) {
        paths.push_back(files.file("t" + std::to_string(i)));
        tvx::test::writeFile(paths.back(), std::to_string(1000 + i));
    }
    setPaths(paths);
    TempMon& m = init();
    EXPECT_EQ(m.sensorCount(), 31u);
    EXPECT_EQ(value(eNoTempSensors), 29);
    EXPECT_EQ(shm().tempCount, 29);
    m.readTemps();
    EXPECT_EQ(value(199), 1028);
    EXPECT_EQ(map().at(toParamE(199)), map().at("TempSensor28"));
    EXPECT_EQ(map().at(toParamE(200))->getStr(), "keep");
    EXPECT_FALSE(map().exists("TempSensor29"));
    EXPECT_TRUE(log.contains("TempMon: 31 temperature sensors: only the first 29 have a value")) << log.text();
}

} // namespace
