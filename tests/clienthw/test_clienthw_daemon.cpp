// The tavrix program with its client hardware on a umockdev sysfs tree (the
// daemon inherits this binary's umockdev preload and tree): module settings
// with RGB LEDs, light sensors and digital I/O, the platform and GPIO
// plug-ins of the stand-ins, the shared memory of libdurnak.
#include "../bus/BusClient.h"
#include "SysfsTree.h"
#include "TavrixDaemon.h"

#include <durnak/DurnakReader.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

// Module settings, user configuration and shared memory stay in this
// binary's own /mnt and /dev/shm.
TVX_TEST_SANDBOX("/mnt", "/dev/shm");

using clienthw::SysfsTree;
using tvx::test::BusClient;
using tvx::test::DbusMock;
using tvx::test::waitFor;

namespace {

const char kShm[] = "tvx-clienthw-daemon";

const char kModuleSettings[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<ModuleSettings>
  <Module>
    <TouchConfig><Keys><Key><Config KeyPos="0" KeyChar="Bit"/></Key></Keys></TouchConfig>
    <SerialConfig>
      <Keys>
        <Key><Config KeyPos="8" KeyChar="F1" SerialPos="0"/></Key>
        <Key><Config KeyPos="9" KeyChar="F2" SerialPos="1"/></Key>
      </Keys>
      <Leds><Led><Config SerialPos="0"/></Led><Led><Config SerialPos="1"/></Led></Leds>
    </SerialConfig>
    <PlatformConfig>
      <RGBLeds>
        <RGBLed><Config ChannelRed="status:red" ChannelGreen="status:green" ChannelBlue="status:blue"/></RGBLed>
      </RGBLeds>
      <Sensors>
        <AmbientLight Name="als@29">
          <Config IIODevice="iio:device0" BaseName="vcnl4010" IntegrationTime="0.100"/>
        </AmbientLight>
        <AmbientLight Name="als@44">
          <Config IIODevice="iio:device1" BaseName="vcnl4010" IntegrationTime="0.100"/>
        </AmbientLight>
      </Sensors>
      <GPIOs>
        <DI Name="DI0"><Config Device="gpiochip1" Line="4"/></DI>
        <DO Name="DO0"><Output Device="gpiochip1" Line="5"/></DO>
      </GPIOs>
    </PlatformConfig>
  </Module>
</ModuleSettings>
)";

struct Daemon : tvx::test::TavrixDaemon {
    Daemon()
        : TavrixDaemon("plugins-clienthw")
    {
    }
    bool start() { return TavrixDaemon::start(kModuleSettings, {"platform", "gpio"}, {{"SharedMemName", kShm}}); }
};

class ClientHwDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        tree = std::make_unique<SysfsTree>();
        for (const char* led : {"status:red", "status:green", "status:blue"})
            tree->addLed(led, "77");
        tree->addLightSensor("iio:device0", "als@29", "vcnl4010", "250.5");
        tree->addLightSensor("iio:device1", "als@44", "vcnl4010", "abc");
    }
    void TearDown() override
    {
        if (d.proc.running()) {
            d.proc.signal(SIGTERM);
            EXPECT_EQ(d.proc.wait(), 0);
        }
        tree.reset();
    }

    double lightSensor(BusClient& c, uint8_t index)
    {
        double v = -1.0;
        sd_bus_message* reply = c.call("GetLightSensor", "y", index);
        if (reply)
            sd_bus_message_read(reply, "d", &v);
        sd_bus_message_unref(reply);
        return v;
    }

    std::unique_ptr<SysfsTree> tree;
    Daemon d;
};

// At start-up the shared memory gets the key and LED counts, the GPIO
// plug-in is initialised and started, and the client hardware is reset
// before the start-up finishes (every RGB LED dark). Over the bus, an RGB
// LED is set in the tree and the light sensors are read from it.
TEST_F(ClientHwDaemon, StartUpAndBus)
{
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.started()) << d.log();
    const std::string log = d.log();
    size_t pos = 0;
    for (const char* s : {"[debug]GpioPlugin: init\n", "[debug]GpioPlugin: start\n", "[debug]GpioPlugin: reset\n",
                          "[info]Startup finished\n"}) {
        const size_t at = log.find(s, pos);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << s << log;
        pos = at;
    }
    for (const char* led : {"status:red", "status:green", "status:blue"})
        EXPECT_EQ(tree->brightness(led), "0") << led;
    durnak::Shared s{};
    std::string why;
    ASSERT_TRUE(durnak::readSnapshot(kShm, s, &why)) << why;
    EXPECT_EQ(s.keyCount, 3);
    EXPECT_EQ(s.ledCount, 2);

    BusClient client;
    sd_bus_message* reply = client.call("SetRGBLed", "yyyy", 0, 255, 128, 0);
    ASSERT_NE(reply, nullptr) << client.lastError << " " << client.lastErrorMessage;
    sd_bus_message_unref(reply);
    EXPECT_EQ(tree->brightness("status:red"), "255");
    EXPECT_EQ(tree->brightness("status:green"), "128");
    EXPECT_EQ(tree->brightness("status:blue"), "0");
    EXPECT_TRUE(waitFor([&] { return lightSensor(client, 0) == 250.5; }));
    EXPECT_EQ(lightSensor(client, 1), 0.0); // no good reading yet
    reply = client.call("SetDO", "yb", 0, 1);
    ASSERT_NE(reply, nullptr) << client.lastError;
    sd_bus_message_unref(reply);
    reply = client.call("GetDI", "y", 0);
    ASSERT_NE(reply, nullptr) << client.lastError;
    int di = 0;
    EXPECT_GE(sd_bus_message_read(reply, "b", &di), 0);
    EXPECT_EQ(di, 1);
    sd_bus_message_unref(reply);
}

// Two light sensors read for three seconds cost the daemon little CPU time:
// the readers pause between reads. The sensor that reads no number is
// logged once, not at every read.
TEST_F(ClientHwDaemon, LightSensorsCostLittleCpu)
{
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.started()) << d.log();
    BusClient client;
    ASSERT_TRUE(waitFor([&] { return lightSensor(client, 0) == 250.5; }));
    const std::string failed = "[error]LightSensorCtrl::readSensorVal: Value conversion failed: als@44\n";
    ASSERT_TRUE(d.waitLog(failed)) << d.log();

    const double before = d.cpuSeconds();
    ASSERT_GE(before, 0.0);
    // The window measured; CPU time, not wall time, is judged.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double used = d.cpuSeconds() - before;
    std::cout << "tavrix CPU time over 3 s with two light sensors: " << used << " s\n";
    // A reader without a pause keeps a core busy (about 3 s each).
    EXPECT_LT(used, 0.5);
    EXPECT_EQ(tvx::test::countOf(d.log(), failed), 1u) << d.log();
    EXPECT_EQ(lightSensor(client, 1), 0.0);
}

} // namespace
