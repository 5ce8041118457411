// The client-hardware service on a private system bus, with its LEDs and
// light sensors on a umockdev sysfs tree, the shared memory of libdurnak and
// the GPIO plug-in of the platform stand-ins.
#include "../bus/BusClient.h"
#include "SysfsTree.h"
#include "TestSupport.h"

#include "config/DevConfig.h"
#include "core/CfgObjMap.h"
#include "core/ParamNames.h"
#include "core/PluginCtrl.h"
#include "core/SettingsDB.h"
#include "services/SCfgOps.h"
#include "services/SClientHwOps.h"
#include "services/SDBusSrvOps.h"
#include "services/ServiceCtrl.h"
#include "startup/ServiceSteps.h"

#include <durnak/Durnak.h>
#include <durnak/DurnakReader.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>
#include <type_traits>

// The shared memory lives in this binary's own /dev/shm.
TVX_TEST_SANDBOX("/dev/shm");

using clienthw::SysfsTree;
using tvx::test::BusClient;
using tvx::test::LogCapture;
using tvx::test::waitFor;

namespace {

const char kShm[] = "tvx-clienthw";

std::shared_ptr<DevConfig> dev() { return SettingsDB::getInstance()->getDevConf(); }

template <typename K>
void addKey(uint64_t pos)
{
    auto k = std::make_unique<K>();
    k->keyPos = pos;
    auto holder = std::is_same_v<K, TouchKey> ? dev()->getTouchKeys() : dev()->getSerialKeys();
    holder->addDefault(std::move(k));
}

void addDigital(bool output)
{
    if (output)
        dev()->getDOs()->addDefault(std::make_unique<DigitalOut>());
    else
        dev()->getDIs()->addDefault(std::make_unique<DigitalIn>());
}

durnak::Shared shm()
{
    durnak::Shared s{};
    std::string why;
    EXPECT_TRUE(durnak::readSnapshot(kShm, s, &why)) << why;
    return s;
}

class ClientHw : public ::testing::Test {
protected:
    void SetUp() override
    {
        clienthw::clearDevice();
        tree = std::make_unique<SysfsTree>();
        SettingsDB::getInstance()->getCfgMap()->getAt(ParamNames::SharedMemName)->setStr(kShm);
    }
    void TearDown() override
    {
        if (busUp)
            SettingsDB::getInstance()->getServiceCtrl()->getDBusSrvOps()->stop();
        hw.reset(); // the light-sensor readers end before the tree goes
        tree.reset();
        clienthw::clearDevice();
    }

    // The service (init and lateInit, as at start-up) and the bus server.
    void begin()
    {
        hw = std::make_unique<Service::SClientHwOps>();
        hw->init();
        hw->lateInit();
        ASSERT_TRUE(buses.ok());
        auto* bus = SettingsDB::getInstance()->getServiceCtrl()->getDBusSrvOps();
        ASSERT_NE(bus, nullptr);
        bus->init();
        ASSERT_TRUE(bus->start());
        busUp = true;
        ASSERT_TRUE(client.waitForName("com.kestrova.tavrix"));
        // The name is owned a moment before the server sends signals: a
        // probe signal of a listener of its own shows that it does.
        BusClient probe;
        ASSERT_TRUE(probe.subscribe("com.kestrova.tavrix"));
        ASSERT_TRUE(tvx::test::waitFor([&] {
            bus->signalDBusBoolEvent("TestProbe", "", true);
            auto sigs = probe.collect(1, std::chrono::milliseconds(200));
            const bool seen = !sigs.empty();
            probe.drop(sigs);
            return seen;
        }, std::chrono::seconds(60)));
    }

    // Loads the GPIO plug-in of the stand-ins (before begin).
    void loadGpioPlugin() { loadPlugin(tvx::test::buildDir() + "/plugins/libtvxp_gpio.so"); }
    // Loads the one plug-in library given (before begin).
    void loadPlugin(const std::string& library)
    {
        std::filesystem::copy_file(library, plugins.file(std::filesystem::path(library).filename()));
        SettingsDB::getInstance()->getCfgMap()->getAt(ParamNames::TavrixPluginPath)->setStr(plugins.path());
        SettingsDB::getInstance()->getPluginCtrl()->loadPlugins();
    }

    // Replies with one value of the given type; T as sd_bus reads it.
    template <typename T>
    T get(const char* member, const char* outSig, uint8_t index)
    {
        T value{};
        sd_bus_message* reply = client.call(member, "y", index);
        EXPECT_NE(reply, nullptr) << member << ": " << client.lastError << " " << client.lastErrorMessage;
        if (reply) {
            EXPECT_GE(sd_bus_message_read(reply, outSig, &value), 0) << member;
        }
        sd_bus_message_unref(reply);
        return value;
    }
    uint8_t count(const char* member)
    {
        uint8_t n = 0xee;
        sd_bus_message* reply = client.call(member, "");
        EXPECT_NE(reply, nullptr) << member << ": " << client.lastError;
        if (reply) {
            EXPECT_GE(sd_bus_message_read(reply, "y", &n), 0);
        }
        sd_bus_message_unref(reply);
        return n;
    }
    // A call without reply values: true when it succeeded.
    template <typename... A>
    bool ok(const char* member, const char* sig, A... args)
    {
        sd_bus_message* reply = client.call(member, sig, args...);
        sd_bus_message_unref(reply);
        return reply != nullptr;
    }
    std::vector<int> rgb(uint8_t index)
    {
        uint8_t r = 0xee, g = 0xee, b = 0xee;
        sd_bus_message* reply = client.call("GetRGBLed", "y", index);
        EXPECT_NE(reply, nullptr) << client.lastError << " " << client.lastErrorMessage;
        if (reply) {
            EXPECT_GE(sd_bus_message_read(reply, "yyy", &r, &g, &b), 0);
        }
        sd_bus_message_unref(reply);
        return {r, g, b};
    }

    LogCapture log{0};
    tvx::test::PrivateBuses buses;
    BusClient client;
    tvx::test::TempDir plugins{tvx::test::buildDir() + "/plugins-clienthw"};
    std::unique_ptr<SysfsTree> tree;
    std::unique_ptr<Service::SClientHwOps> hw;
    bool busUp = false;
};

// The counts of the device description, as 8-bit numbers.
TEST_F(ClientHw, Counts)
{
    addKey<TouchKey>(0);
    addKey<TouchKey>(1);
    addKey<SerialKey>(8);
    dev()->getSerialLeds()->addDefault(std::make_unique<Led>());
    clienthw::addRGBLed("a:red", "a:green", "a:blue");
    clienthw::addRGBLed("b:red", "", "");
    clienthw::addSensor("als", "iio:device0", "vcnl4010"); // configured, not present
    addDigital(false);
    addDigital(true);
    addDigital(true);
    begin();
    EXPECT_EQ(count("GetKeyCount"), 3);
    EXPECT_EQ(count("GetLedCount"), 1);
    EXPECT_EQ(count("GetRGBLedCount"), 2);
    EXPECT_EQ(count("GetLightSensorCount"), 1);
    EXPECT_EQ(count("GetDICount"), 1);
    EXPECT_EQ(count("GetDOCount"), 2);
}

// Bit n of the map (byte n / 8, least significant bit first) is key
// position n; positions beyond 127 set nothing.
TEST_F(ClientHw, KeyMap)
{
    struct Case {
        std::vector<uint64_t> touch, serial;
        std::vector<uint8_t> map;
    } cases[] = {
        {{0}, {9}, {1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {{0, 70}, {127, 128}, {1, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 128}},
        {{}, {}, std::vector<uint8_t>(16, 0)},
    };
    begin();
    for (const auto& c : cases) {
        clienthw::clearDevice();
        for (auto p : c.touch)
            addKey<TouchKey>(p);
        for (auto p : c.serial)
            addKey<SerialKey>(p);
        sd_bus_message* reply = client.call("GetKeyMap", "");
        ASSERT_NE(reply, nullptr) << client.lastError;
        const void* data = nullptr;
        size_t size = 0;
        ASSERT_GE(sd_bus_message_read_array(reply, 'y', &data, &size), 0);
        std::vector<uint8_t> got(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
        EXPECT_EQ(got, c.map);
        sd_bus_message_unref(reply);
    }
}

// Colours are written as decimal text to the LED's brightness file and
// read back as the low 8 bits of the file's number. An index beyond the
// count or a colour that is not wired does nothing and reads 0.
TEST_F(ClientHw, RGBLedWritesAndReads)
{
    tree->addLed("status:red", "0");
    tree->addLed("status:green", "0");
    tree->addLed("status:blue", "0");
    tree->addLed("key:red", "5");
    tree->addLed("key:blue", "6");
    clienthw::addRGBLed("status:red", "status:green", "status:blue");
    clienthw::addRGBLed("key:red", "", "key:blue");
    begin();

    EXPECT_TRUE(ok("SetRGBLedRed", "yy", 0, 200));
    EXPECT_EQ(tree->brightness("status:red"), "200");
    EXPECT_TRUE(ok("SetRGBLedGreen", "yy", 0, 0));
    EXPECT_TRUE(ok("SetRGBLedBlue", "yy", 0, 255));
    EXPECT_EQ(tree->brightness("status:green"), "0");
    EXPECT_EQ(tree->brightness("status:blue"), "255");
    EXPECT_EQ(rgb(0), (std::vector<int>{200, 0, 255}));

    EXPECT_TRUE(ok("SetRGBLed", "yyyy", 0, 1, 2, 3));
    EXPECT_EQ(rgb(0), (std::vector<int>{1, 2, 3}));

    // The file holds 300: the low 8 bits.
    tree->write("/sys/class/leds/status:red/brightness", "300\n");
    EXPECT_EQ(get<uint8_t>("GetRGBLedRed", "y", 0), 44);

    // No green on the second LED: red is written, blue is not; the caller
    // sees success.
    EXPECT_TRUE(ok("SetRGBLed", "yyyy", 1, 7, 8, 9));
    EXPECT_EQ(tree->brightness("key:red"), "7");
    EXPECT_EQ(tree->brightness("key:blue"), "6");
    EXPECT_EQ(get<uint8_t>("GetRGBLedGreen", "y", 1), 0);
    EXPECT_TRUE(ok("SetRGBLedGreen", "yy", 1, 9));
    EXPECT_EQ(rgb(1), (std::vector<int>{7, 0, 6}));

    // Beyond the count.
    EXPECT_TRUE(ok("SetRGBLed", "yyyy", 2, 1, 1, 1));
    EXPECT_EQ(rgb(2), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(rgb(255), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(get<uint8_t>("GetRGBLedBlue", "y", 200), 0);
    EXPECT_FALSE(log.contains("[warning]")) << log.text();

    // The C++ operations answer as the bus does.
    uint8_t v = 99;
    hw->getRGBLedGreen(1, v);
    EXPECT_EQ(v, 99); // not wired: unchanged
    EXPECT_FALSE(hw->setRGBLed(1, 0, 0, 0));
    EXPECT_TRUE(hw->setRGBLed(0, 10, 20, 30));
    uint8_t r = 0, g = 0, b = 0;
    hw->getRGBLed(0, r, g, b);
    EXPECT_EQ(std::vector<int>({r, g, b}), (std::vector<int>{10, 20, 30}));
}

// A wired colour whose LED file cannot be written or read is an error for
// the caller, logged once however often it is asked for.
TEST_F(ClientHw, MissingLedFileIsAnError)
{
    tree->addLed("ok:red", "0");
    clienthw::addRGBLed("ok:red", "gone:green", "");
    begin();
    log.clear();
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(ok("SetRGBLed", "yyyy", 0, 1, 2, 3));
        EXPECT_EQ(client.lastError, "org.freedesktop.DBus.Error.Failed");
        EXPECT_NE(client.lastErrorMessage.find("/sys/class/leds/gone:green/brightness"), std::string::npos)
            << client.lastErrorMessage;
    }
    EXPECT_EQ(tree->brightness("ok:red"), "1");
    EXPECT_FALSE(ok("GetRGBLed", "y", 0));
    EXPECT_EQ(client.lastError, "org.freedesktop.DBus.Error.Failed");
    EXPECT_FALSE(ok("GetRGBLedGreen", "y", 0));
    const std::string path = "/sys/class/leds/gone:green/brightness: No such file or directory";
    EXPECT_EQ(log.text(), "[warning]Failed to write " + path + "\n" +
                              "[warning]Failed to write " + path + " (repeated 4 times)\n" +
                              "[warning]Failed to read " + path + "\n");
    EXPECT_FALSE(hw->setRGBLedGreen(0, 1));
    // Arguments of the wrong type are refused by the bus library.
    EXPECT_FALSE(ok("SetRGBLedRed", "ss", "0", "1"));
    EXPECT_EQ(client.lastError, "org.freedesktop.DBus.Error.InvalidArgs");
}

// Light sensors found on the tree are read by their readers; the bus
// answers the last value, and 0.0 for an index beyond the count.
TEST_F(ClientHw, LightSensors)
{
    const std::string a = tree->addLightSensor("iio:device0", "als@29", "vcnl4010", "321.5");
    tree->addLightSensor("iio:device4", "als@44", "vcnl4010", "17");
    clienthw::addSensor("als@29", "iio:device0", "vcnl4010", "0.1");
    clienthw::addSensor("als@44", "iio:device1", "vcnl4010", "0.1"); // found by the scan
    clienthw::addSensor("als@60", "iio:device2", "vcnl4010", "0.1"); // not there
    begin();
    EXPECT_EQ(count("GetLightSensorCount"), 3);
    EXPECT_TRUE(waitFor([&] { return get<double>("GetLightSensor", "d", 0) == 321.5; }));
    EXPECT_TRUE(waitFor([&] { return get<double>("GetLightSensor", "d", 1) == 17.0; }));
    EXPECT_EQ(get<double>("GetLightSensor", "d", 2), 0.0);
    EXPECT_EQ(get<double>("GetLightSensor", "d", 3), 0.0);
    EXPECT_EQ(get<double>("GetLightSensor", "d", 255), 0.0);
    tree->set(a, "in_illuminance_input", "0.5");
    EXPECT_TRUE(waitFor([&] { return get<double>("GetLightSensor", "d", 0) == 0.5; }));
    double v = 7.0;
    hw->getLightSensor(1, v);
    EXPECT_EQ(v, 17.0);
}

// Without light sensors there is no controller: the bus answers 0.0 and
// the C++ getter leaves its output alone.
TEST_F(ClientHw, NoLightSensors)
{
    begin();
    EXPECT_EQ(count("GetLightSensorCount"), 0);
    EXPECT_EQ(get<double>("GetLightSensor", "d", 0), 0.0);
    double v = 7.0;
    hw->getLightSensor(0, v);
    EXPECT_EQ(v, 7.0);
}

// Without the GPIO plug-in the getters answer false and the setters do
// nothing, successfully.
TEST_F(ClientHw, DigitalIOWithoutPlugin)
{
    addDigital(false);
    addDigital(true);
    begin();
    EXPECT_EQ(hw->getGPIOHdl(), nullptr);
    EXPECT_TRUE(ok("SetDO", "yb", 0, 1));
    EXPECT_TRUE(ok("ClearDOError", "y", 0));
    for (const char* m : {"GetDI", "GetDO", "GetDOReadBack", "GetDOError"})
        EXPECT_EQ(get<int>(m, "b", 0), 0) << m;
    DigitalOut alarm;
    hw->addSysDigitalOut(&alarm);
    hw->setSysDigitalOut(true, &alarm);
    EXPECT_FALSE(hw->getDO(0));
    hw->resetClientHw();
    EXPECT_FALSE(log.contains("GpioPlugin")) << log.text();
}

// With the plug-in: initialised and started once digital I/O is configured;
// the bus and the service's operations reach it with the index unchanged.
TEST_F(ClientHw, DigitalIOWithPlugin)
{
    loadGpioPlugin();
    addDigital(false);
    begin();
    ASSERT_NE(hw->getGPIOHdl(), nullptr);
    EXPECT_TRUE(log.contains("[debug]GpioPlugin: init\n[debug]GpioPlugin: start\n")) << log.text();
    EXPECT_TRUE(ok("SetDO", "yb", 2, 1));
    EXPECT_TRUE(log.contains("[debug]GpioPlugin: setDO(1, 2)\n")) << log.text();
    // The stand-in wires input n to output n.
    EXPECT_EQ(get<int>("GetDO", "b", 2), 1);
    EXPECT_EQ(get<int>("GetDOReadBack", "b", 2), 1);
    EXPECT_EQ(get<int>("GetDI", "b", 2), 1);
    EXPECT_EQ(get<int>("GetDI", "b", 3), 0);
    EXPECT_EQ(get<int>("GetDOError", "b", 2), 0);
    EXPECT_TRUE(ok("ClearDOError", "y", 2));
    EXPECT_TRUE(log.contains("[debug]GpioPlugin: getDI(3)\n[debug]GpioPlugin: getDOError(2)\n"
                             "[debug]GpioPlugin: clearDOError(2)\n"))
        << log.text();
    EXPECT_TRUE(hw->getDO(2));
    hw->setDO(false, 2);
    EXPECT_FALSE(hw->getDI(2));
    DigitalOut alarm;
    hw->addSysDigitalOut(&alarm);
    hw->setSysDigitalOut(true, &alarm);
    EXPECT_TRUE(log.contains("[debug]GpioPlugin: addSysDigitalOut(output)\n"
                             "[debug]GpioPlugin: setSysDigitalOut(1, output)\n"))
        << log.text();
}

// A GPIO plug-in that throws from every call: each call is logged as failed
// and nothing else happens; the start-up goes on, the bus members answer
// with an error, the service's own operations answer false.
TEST_F(ClientHw, ThrowingGpioPluginIsContained)
{
    loadPlugin(tvx::test::buildDir() + "/test-plugins/libtvxfix_throwinggpio.so");
    addDigital(true);
    begin();
    ASSERT_NE(hw->getGPIOHdl(), nullptr);
    auto failed = [](const std::string& call) {
        return "[error]SClientHwOps: GPIO plugin " + call + " failed: thrown by " + call + "\n";
    };
    // Started after a failed init, as after one that answers false.
    EXPECT_TRUE(log.contains(failed("init") + failed("start"))) << log.text();

    const struct {
        const char* member;
        const char* call;
    } getters[] = {{"GetDI", "getDI"}, {"GetDO", "getDO"}, {"GetDOReadBack", "getDOReadBack"},
                   {"GetDOError", "getDOError"}};
    for (const auto& g : getters) {
        SCOPED_TRACE(g.member);
        EXPECT_FALSE(ok(g.member, "y", 1));
        EXPECT_EQ(client.lastError, "org.freedesktop.DBus.Error.Failed");
        EXPECT_EQ(client.lastErrorMessage, std::string("the GPIO plug-in failed in ") + g.call);
        EXPECT_TRUE(log.contains(failed(g.call))) << log.text();
    }
    EXPECT_FALSE(ok("SetDO", "yb", 1, 1));
    EXPECT_EQ(client.lastErrorMessage, "the GPIO plug-in failed in setDO");
    EXPECT_FALSE(ok("ClearDOError", "y", 1));
    EXPECT_EQ(client.lastErrorMessage, "the GPIO plug-in failed in clearDOError");
    // The LEDs and the shared memory are reset all the same; a throw that is
    // no std::exception is logged without a reason.
    EXPECT_TRUE(ok("ResetClientHw", ""));
    EXPECT_TRUE(log.contains("[error]SClientHwOps: GPIO plugin reset failed\n")) << log.text();

    // The callers inside the daemon (the temperature monitor's thread, the
    // main loop).
    log.clear();
    DigitalOut alarm;
    EXPECT_FALSE(hw->getDI(0));
    EXPECT_FALSE(hw->getDO(0));
    EXPECT_FALSE(hw->getDOReadBack(0));
    EXPECT_FALSE(hw->getDOError(0));
    std::thread monitor([&] {
        hw->addSysDigitalOut(&alarm);
        hw->setSysDigitalOut(true, &alarm);
    });
    monitor.join();
    hw->setDO(true, 0);
    hw->clearDOError(0);
    hw->resetClientHw();
    std::string calls;
    std::istringstream lines(log.text());
    for (std::string line; std::getline(lines, line);)
        if (line.find("GPIO plugin") != std::string::npos)
            calls += line + "\n";
    EXPECT_EQ(calls, failed("getDI") + failed("getDO") + failed("getDOReadBack") + failed("getDOError") +
                         failed("addSysDigitalOut") + failed("setSysDigitalOut") + failed("setDO") +
                         failed("clearDOError") + "[error]SClientHwOps: GPIO plugin reset failed\n");
    // The bus server still serves.
    EXPECT_EQ(count("GetDOCount"), 1);
}

// The plug-in is looked up only when the device has digital I/O.
TEST_F(ClientHw, NoDigitalIONoPlugin)
{
    loadGpioPlugin();
    begin();
    EXPECT_EQ(hw->getGPIOHdl(), nullptr);
    EXPECT_EQ(get<int>("GetDI", "b", 0), 0);
    EXPECT_FALSE(log.contains("GpioPlugin: init")) << log.text();
}

// ResetClientHw: the LED matrix is cleared, every RGB LED gets 0 on red,
// green and blue up to its first colour without a name, then the GPIO
// plug-in is reset.
TEST_F(ClientHw, ResetClientHw)
{
    loadGpioPlugin();
    addDigital(true);
    for (const char* led : {"a:red", "a:green", "a:blue", "b:green", "b:blue", "c:red", "c:blue"})
        tree->addLed(led, "77");
    clienthw::addRGBLed("a:red", "a:green", "a:blue");
    clienthw::addRGBLed("", "b:green", "b:blue");
    clienthw::addRGBLed("c:red", "", "c:blue");
    begin();
    // What an earlier user left in the shared memory.
    Durnak other;
    ASSERT_TRUE(other.Init(false, kShm, Service::SClientHwOps::scmShmSize));
    uint16_t matrix[16];
    for (uint16_t i = 0; i < 16; ++i)
        matrix[i] = static_cast<uint16_t>(i + 1);
    ASSERT_TRUE(other.setLedMatrix(matrix));
    ASSERT_TRUE(ok("SetDO", "yb", 0, 1));
    log.clear();

    EXPECT_TRUE(ok("ResetClientHw", ""));
    const durnak::Shared s = shm();
    for (unsigned i = 0; i < 16; ++i)
        EXPECT_EQ(s.ledMatrix[i], 0) << i;
    EXPECT_EQ(rgb(0), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(tree->brightness("b:green"), "77");
    EXPECT_EQ(tree->brightness("b:blue"), "77");
    EXPECT_EQ(tree->brightness("c:red"), "0");
    EXPECT_EQ(tree->brightness("c:blue"), "77");
    EXPECT_TRUE(log.contains("[debug]GpioPlugin: reset\n")) << log.text();
    EXPECT_EQ(get<int>("GetDO", "b", 0), 0);
}

// A key change reaches the shared memory whole and the bus as KeyActivity
// with the number's low 16 bits.
TEST_F(ClientHw, SetKeyReachesSharedMemoryAndBus)
{
    begin();
    ASSERT_TRUE(client.subscribe("com.kestrova.tavrix"));
    hw->setKey(70000, true);
    hw->setKey(5, false);
    auto sigs = client.collect(2, std::chrono::seconds(60));
    ASSERT_EQ(sigs.size(), 2u);
    std::vector<std::pair<int, int>> seen;
    for (auto& sig : sigs) {
        EXPECT_EQ(sig.member, "KeyActivity");
        EXPECT_EQ(sig.signature, "a(qy)");
        for (const auto& key : BusClient::keyActivity(sig))
            seen.push_back(key);
    }
    client.drop(sigs);
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{4464, 1}, {5, 0}}));
    // The last change stays in the shared memory; 70000 is no key bit.
    hw->setKey(70000, true);
    const durnak::Shared s = shm();
    EXPECT_EQ(s.lastKey, 70000u);
    EXPECT_EQ(s.lastPressed, 1);
    EXPECT_EQ(s.keyChanges, 3u);
    EXPECT_EQ(s.keys[0], 0);
}

// The other setters of the shared memory, and the handle shared with the
// input plug-ins.
TEST_F(ClientHw, SharedMemorySetters)
{
    addKey<TouchKey>(0);
    addKey<SerialKey>(3);
    addKey<SerialKey>(4);
    dev()->getSerialLeds()->addDefault(std::make_unique<Led>());
    begin();
    hw->updateUserConf();
    hw->setShmTempCount(2);
    hw->setShmTemp(1, -4500);
    durnak::Shared s = shm();
    EXPECT_EQ(s.keyCount, 3);
    EXPECT_EQ(s.ledCount, 1);
    EXPECT_EQ(s.tempCount, 2);
    EXPECT_EQ(s.temps[1], -4500);
    auto handle = hw->getShmHdl();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle.get(), hw->getShmHdl().get());
    EXPECT_TRUE(handle->isOpen());
    EXPECT_TRUE(handle->setKey(9, true));
    EXPECT_EQ(shm().keys[1], 2);
}

// Without a configured name the shared memory is not opened: nothing is
// made under the placeholder "Unused".
TEST_F(ClientHw, NoSharedMemoryName)
{
    SettingsDB::getInstance()->getCfgMap()->getAt(ParamNames::SharedMemName)->setStr(ParamNames::Unused);
    begin();
    EXPECT_FALSE(hw->getShmHdl()->isOpen());
    EXPECT_TRUE(log.contains("[warning]SClientHwOps: no SharedMemName configured")) << log.text();
    hw->setKey(1, true); // no shared memory, no crash
    EXPECT_FALSE(tvx::test::fileExists("/dev/shm/Unused"));
}

// The start-up steps reach the registered service: the counts reach the
// shared memory also when the user configuration was missing (and written
// with the defaults instead of read); the start and a service request reset
// the client hardware; the shutdown stops the light-sensor readers.
TEST(ClientHwSteps, StartUpAndServiceRequest)
{
    tvx::test::PrivateBuses buses;
    ASSERT_TRUE(buses.ok());
    clienthw::clearDevice();
    auto tree = std::make_unique<SysfsTree>();
    tree->addLed("s:red", "9");
    tree->addLightSensor("iio:device0", "als", "vcnl4010", "4.5");
    clienthw::addRGBLed("s:red", "", "");
    clienthw::addSensor("als", "iio:device0", "vcnl4010");
    addKey<TouchKey>(1);
    auto map = SettingsDB::getInstance()->getCfgMap();
    map->getAt(ParamNames::SharedMemName)->setStr(kShm);
    tvx::test::TempDir cfgDir;
    map->getAt(ParamNames::CfgPath)->setStr(cfgDir.path());
    map->getAt(ParamNames::CfgFile)->setStr("qxaconfig.xml");
    ServiceSteps::initServices();
    EXPECT_EQ(shm().keyCount, 1);
    // Each later reading passes the counts on.
    addKey<SerialKey>(2);
    dev()->getSerialLeds()->addDefault(std::make_unique<Led>());
    ASSERT_TRUE(SettingsDB::getInstance()->getServiceCtrl()->getCfgOps()->readConfig());
    EXPECT_EQ(shm().keyCount, 2);
    EXPECT_EQ(shm().ledCount, 1);
    EXPECT_EQ(tree->brightness("s:red"), "9");
    ServiceSteps::lateInitServices();
    auto* hw = SettingsDB::getInstance()->getServiceCtrl()->getClientHwOps();
    ASSERT_NE(hw, nullptr);
    EXPECT_TRUE(waitFor([&] { return hw->lightSensorValue(0) == 4.5; }));
    ServiceSteps::startServices();
    EXPECT_EQ(tree->brightness("s:red"), "0");
    tree->write("/sys/class/leds/s:red/brightness", "12");
    ServiceSteps::serviceRequest();
    EXPECT_EQ(tree->brightness("s:red"), "0");
    // The light-sensor readers stop with the bus server; the last value
    // stays.
    ServiceSteps::shutdown();
    EXPECT_EQ(hw->lightSensorValue(0), 4.5);
    tree.reset();
    clienthw::clearDevice();
}

} // namespace
