// The light-sensor controller on umockdev sysfs trees: finding each sensor's
// IIO device, the integration time, the readers and their values.
#include "SysfsTree.h"
#include "TestSupport.h"

#include "config/DevConfig.h"
#include "core/SettingsDB.h"
#include "monitor/LightSensorCtrl.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using clienthw::SysfsTree;
using tvx::test::LogCapture;
using tvx::test::waitFor;

namespace {

const char kIIO[] = "/sys/bus/iio/devices/";

std::string iioDeviceOf(size_t n)
{
    auto holder = SettingsDB::getInstance()->getDevConf()->getLightSensors();
    auto lk = holder->readLock();
    return holder->activeList().at(n)->iioDevice;
}

class LightSensors : public ::testing::Test {
protected:
    void SetUp() override { clienthw::clearDevice(); }
    void TearDown() override
    {
        ctrl.reset(); // readers end before the tree goes
        tree.reset();
        clienthw::clearDevice();
    }
    void make(bool withIIOBus = true) { tree = std::make_unique<SysfsTree>(withIIOBus); }
    LightSensorCtrl& start()
    {
        ctrl = std::make_unique<LightSensorCtrl>();
        ctrl->checkSensors();
        ctrl->configSensors();
        ctrl->startSensorReads();
        return *ctrl;
    }

    LogCapture log{0};
    std::unique_ptr<SysfsTree> tree;
    std::unique_ptr<LightSensorCtrl> ctrl;
};

// A sensor at its configured device is found at once: the other IIO devices
// are not looked at. Its integration time is written and its value read.
TEST_F(LightSensors, FoundAtTheConfiguredDevice)
{
    make();
    tree->addIIODevice("iio:device0", "adc");
    tree->addLightSensor("iio:device1", "light-sensor@29", "vcnl4010", "123.45");
    clienthw::addSensor("light-sensor@29", "iio:device1", "vcnl4010", "0.100");
    LightSensorCtrl& c = start();
    EXPECT_EQ(c.getCount(), 1u);
    EXPECT_TRUE(c.isPresent(0));
    EXPECT_EQ(c.getIIODevice(0), "iio:device1");
    EXPECT_EQ(tree->read(std::string(kIIO) + "iio:device1/in_illuminance_integration_time"), "0.100");
    EXPECT_TRUE(waitFor([&] { return c.getSensorVal(0) == 123.45; })) << c.getSensorVal(0);
    EXPECT_FALSE(log.contains("iio:device0")) << log.text();
}

// A sensor whose configured device is another one is found by the scan;
// the device found is kept in the device description and read.
TEST_F(LightSensors, FoundByScan)
{
    make();
    tree->addIIODevice("iio:device0", "adc");
    tree->addLightSensor("iio:device1", "other-node", "vcnl4010");
    tree->addLightSensor("iio:device3", "light-sensor@29", "vcnl4010", "7.5");
    clienthw::addSensor("light-sensor@29", "iio:device1", "vcnl4010", "0.2");
    LightSensorCtrl& c = start();
    EXPECT_TRUE(c.isPresent(0));
    EXPECT_EQ(c.getIIODevice(0), "iio:device3");
    EXPECT_EQ(iioDeviceOf(0), "iio:device3");
    EXPECT_EQ(tree->read(std::string(kIIO) + "iio:device3/in_illuminance_integration_time"), "0.2");
    EXPECT_EQ(tree->read(std::string(kIIO) + "iio:device1/in_illuminance_integration_time"), "0.000000");
    EXPECT_TRUE(waitFor([&] { return c.getSensorVal(0) == 7.5; }));
}

// Both the node name and the IIO name must match. A sensor that matches no
// device stays absent: no reader, value 0.0, no integration time written.
// Two sensors may match the same device.
TEST_F(LightSensors, AbsentSensorsAndSharedDevice)
{
    make();
    tree->addLightSensor("iio:device0", "light-sensor@29", "vcnl4010", "42");
    tree->addLightSensor("iio:device1", "light-sensor@44", "other-chip", "9");
    clienthw::addSensor("light-sensor@44", "iio:device1", "vcnl4010");
    clienthw::addSensor("light-sensor@29", "iio:device7", "vcnl4010");
    clienthw::addSensor("light-sensor@29", "iio:device0", "vcnl4010");
    LightSensorCtrl& c = start();
    ASSERT_EQ(c.getCount(), 3u);
    EXPECT_FALSE(c.isPresent(0));
    EXPECT_TRUE(c.isPresent(1));
    EXPECT_TRUE(c.isPresent(2));
    EXPECT_EQ(c.getIIODevice(1), "iio:device0");
    EXPECT_EQ(tree->read(std::string(kIIO) + "iio:device1/in_illuminance_integration_time"), "0.000000");
    EXPECT_TRUE(waitFor([&] { return c.getSensorVal(1) == 42.0 && c.getSensorVal(2) == 42.0; }));
    EXPECT_EQ(c.getSensorVal(0), 0.0);
    EXPECT_EQ(c.getSensorVal(3), 0.0);
    EXPECT_EQ(c.getSensorVal(UINT64_MAX), 0.0);
}

// Without the IIO folder only sensors at their configured device could be
// found: the failure is logged once and the readers do not start.
TEST_F(LightSensors, NoIIOFolder)
{
    make(false);
    clienthw::addSensor("light-sensor@29", "iio:device0", "vcnl4010");
    LightSensorCtrl& c = start();
    EXPECT_FALSE(c.isPresent(0));
    EXPECT_EQ(tvx::test::countOf(log.text(), "[error]LightSensorCtrl::checkSensors: Failed to access "
                                             "/sys/bus/iio/devices/\n"),
              1u)
        << log.text();
    EXPECT_EQ(c.getSensorVal(0), 0.0);
}

// A value that is no number keeps the last one. A failing sensor is logged
// when it starts failing, not on every read; once it reads again, the next
// failure is logged again.
TEST_F(LightSensors, BadValuesLoggedOncePerFailure)
{
    make();
    const std::string dev = tree->addLightSensor("iio:device0", "als", "vcnl4010", "12.5");
    clienthw::addSensor("als", "iio:device0", "vcnl4010");
    LightSensorCtrl& c = start();
    ASSERT_TRUE(waitFor([&] { return c.getSensorVal(0) == 12.5; }));
    const std::string line = "[error]LightSensorCtrl::readSensorVal: Value conversion failed: als\n";
    tree->set(dev, "in_illuminance_input", "abc\n");
    ASSERT_TRUE(waitFor([&] { return log.contains(line); }));
    EXPECT_EQ(c.getSensorVal(0), 12.5);
    // Leading blanks are skipped, text after the number ignored.
    tree->set(dev, "in_illuminance_input", "  88.25 lux\n");
    ASSERT_TRUE(waitFor([&] { return c.getSensorVal(0) == 88.25; }));
    EXPECT_EQ(tvx::test::countOf(log.text(), line), 1u) << log.text();
    tree->set(dev, "in_illuminance_input", "1e999");
    ASSERT_TRUE(waitFor([&] { return tvx::test::countOf(log.text(), line) == 2; })) << log.text();
    EXPECT_EQ(c.getSensorVal(0), 88.25);
}

// A sensor whose input file went away is logged with the file's name.
TEST_F(LightSensors, UnreadableInput)
{
    make();
    tree->addLightSensor("iio:device0", "als", "vcnl4010", "3");
    clienthw::addSensor("als", "iio:device0", "vcnl4010");
    LightSensorCtrl& c = start();
    ASSERT_TRUE(waitFor([&] { return c.getSensorVal(0) == 3.0; }));
    ::unlink((tree->root() + kIIO + "iio:device0/in_illuminance_input").c_str());
    EXPECT_TRUE(waitFor([&] {
        return log.contains("[error]LightSensorCtrl::readSensorVal: Failed to read "
                            "/sys/bus/iio/devices/iio:device0/in_illuminance_input: ");
    })) << log.text();
    EXPECT_EQ(c.getSensorVal(0), 3.0);
}

// A reader in its pause (here the longest, for a long integration time)
// ends at once when the reads stop; a second start or stop does nothing.
TEST_F(LightSensors, StopEndsThePauseAtOnce)
{
    make();
    tree->addLightSensor("iio:device0", "als", "vcnl4010", "1");
    clienthw::addSensor("als", "iio:device0", "vcnl4010", "3600");
    ASSERT_EQ(LightSensorCtrl::readPause("3600"), LightSensorCtrl::scmMaxPause);
    // The reader's first read comes after this moment, and its pause after
    // that read: a stop that does not wake the pause returns no sooner than
    // the whole pause after it.
    const auto begun = std::chrono::steady_clock::now();
    LightSensorCtrl& c = start();
    ASSERT_TRUE(waitFor([&] { return c.getSensorVal(0) == 1.0; }));
    c.startSensorReads();
    EXPECT_TRUE(c.isRunning());
    auto stopped = std::async(std::launch::async, [&] { c.stopSensorReads(); });
    // Back before half of the pause has passed.
    EXPECT_EQ(stopped.wait_until(begun + LightSensorCtrl::scmMaxPause / 2), std::future_status::ready)
        << "the stop waited for the reader's pause to end";
    stopped.get();
    EXPECT_FALSE(c.isRunning());
    c.stopSensorReads();
}

TEST(LightSensorPause, FromTheIntegrationTime)
{
    struct Case {
        const char* text;
        long long ms;
    } cases[] = {{"0.100", 100}, {"0.25", 250}, {"2", 2000}, {"0.01", 100}, {"0", 100},    {"-1", 100},
                 {"", 100},      {"abc", 100}, {"nan", 100}, {"inf", 100},  {"1e9", 10000}, {"12", 10000}};
    for (const auto& c : cases)
        EXPECT_EQ(LightSensorCtrl::readPause(c.text).count(), c.ms) << c.text;
}

} // namespace
