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
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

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

// Opens of the light sensors' input files, counted through inotify on the
// tree's files (the daemon's reads of /sys reach them through umockdev).
class SensorReads {
public:
    SensorReads(const SysfsTree& tree, const std::vector<std::string>& devices) : fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        for (const std::string& dev : devices) {
            const std::string path = tree.root() + "/sys/bus/iio/devices/" + dev + "/in_illuminance_input";
            watches.push_back(fd >= 0 ? ::inotify_add_watch(fd, path.c_str(), IN_OPEN) : -1);
            counts.push_back(0);
        }
    }
    ~SensorReads()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool ok() const { return fd >= 0 && std::find(watches.begin(), watches.end(), -1) == watches.end(); }
    // Reads the events that came in so far.
    void drain()
    {
        alignas(inotify_event) char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
                return;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                for (size_t i = 0; i < watches.size(); ++i)
                    if (watches[i] == e->wd && (e->mask & IN_OPEN))
                        ++counts[i];
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    }
    size_t count(size_t i)
    {
        drain();
        return counts[i];
    }

private:
    int fd;
    std::vector<int> watches;
    std::vector<size_t> counts;
};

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

// The light sensors' readers pause between reads: each sensor file is
// opened at most once per pause of its integration time (100 ms) over a
// window of wall time, counted from the tree's side (a reader without a
// pause opens it thousands of times). The sensor that reads no number is
// logged once, not at every read.
TEST_F(ClientHwDaemon, LightSensorReadersPauseBetweenReads)
{
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.started()) << d.log();
    BusClient client;
    ASSERT_TRUE(waitFor([&] { return lightSensor(client, 0) == 250.5; }));
    const std::string failed = "[error]LightSensorCtrl::readSensorVal: Value conversion failed: als@44\n";
    ASSERT_TRUE(d.waitLog(failed)) << d.log();

    SensorReads reads(*tree, {"iio:device0", "iio:device1"});
    ASSERT_TRUE(reads.ok());
    const auto start = std::chrono::steady_clock::now();
    // Both readers go on reading.
    ASSERT_TRUE(waitFor([&] { return reads.count(0) >= 3 && reads.count(1) >= 3; }, std::chrono::seconds(60)));
    // The measured window of wall time (the counts can only fall short of
    // the bound on a slow machine, never exceed it).
    std::this_thread::sleep_for(std::chrono::seconds(2));
    reads.drain();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double bound = seconds / 0.1 + 2;
    for (unsigned i = 0; i < 2; ++i)
        EXPECT_LE(static_cast<double>(reads.count(i)), bound) << "sensor " << i << " over " << seconds << " s";
    EXPECT_EQ(tvx::test::countOf(d.log(), failed), 1u) << d.log();
    EXPECT_EQ(lightSensor(client, 1), 0.0);
}

} // namespace
