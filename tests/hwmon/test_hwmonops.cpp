// The hardware-monitor service's section "status" on a private system bus:
// USB interface counts, states, labels, names and paths, and temperatures,
// with the monitors on a umockdev tree.
#include "../bus/BusClient.h"
#include "HwTree.h"
#include "TestSupport.h"

#include "config/DevConfig.h"
#include "core/CfgObj.h"
#include "core/CfgObjMap.h"
#include "core/ParamNames.h"
#include "core/SettingsDB.h"
#include "monitor/TempMon.h"
#include "services/SDBusSrvOps.h"
#include "services/SHwMonOps.h"
#include "services/ServiceCtrl.h"

#include <gtest/gtest.h>

#include <map>

using hwmon::HwTree;
using tvx::test::BusClient;
using tvx::test::LogCapture;
using tvx::test::waitFor;

namespace {

const char kPath[] = "/com/kestrova/tavrix/status";
const char kIface[] = "com.kestrova.tavrix.status";

void addIf(const std::string& name, const std::string& dev, const std::string& path, const std::string& link)
{
    auto u = std::make_unique<USBIf>();
    u->name = name;
    u->dev = dev;
    u->path = path;
    u->devLink = link;
    u->bus = dev.substr(0, dev.find('-'));
    u->port = dev.substr(dev.find('-') + 1);
    SettingsDB::getInstance()->getDevConf()->getUSBIfs()->addDefault(std::move(u));
}

class Status : public ::testing::Test {
protected:
    void SetUp() override { tree = std::make_unique<HwTree>(); }
    void TearDown() override
    {
        hw()->stopHWMons();
        if (busUp)
            SettingsDB::getInstance()->getServiceCtrl()->getDBusSrvOps()->stop();
        tree.reset();
    }
    static Service::SHwMonOps* hw() { return SettingsDB::getInstance()->getServiceCtrl()->getHwMonOps(); }

    // The service as the start-up runs it, and the bus server.
    void begin(bool monitors = true)
    {
        hw()->lateInit();
        ASSERT_TRUE(buses.ok());
        auto* bus = SettingsDB::getInstance()->getServiceCtrl()->getDBusSrvOps();
        bus->init();
        ASSERT_TRUE(bus->start());
        busUp = true;
        ASSERT_TRUE(client.waitForName("com.kestrova.tavrix"));
        // The name shows on the bus a moment before the server takes its
        // connection into use: signals sent before then are dropped.
        ASSERT_TRUE(tvx::test::waitFor([&] { return bus->isConnected(); }));
        if (monitors)
            hw()->startHWMons();
    }

    template <typename T>
    T property(const char* name, const char* type)
    {
        sd_bus_error err = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        T value{};
        const int r = sd_bus_get_property(client.bus(), "com.kestrova.tavrix", kPath, kIface, name, &err, &reply, type);
        EXPECT_GE(r, 0) << name << ": " << (err.message ? err.message : "");
        if (r >= 0)
            EXPECT_GE(sd_bus_message_read(reply, type, &value), 0) << name;
        sd_bus_error_free(&err);
        sd_bus_message_unref(reply);
        return value;
    }
    bool boolProp(const char* name) { return property<int>(name, "b") != 0; }
    std::string textProp(const char* name)
    {
        sd_bus_error err = SD_BUS_ERROR_NULL;
        char* s = nullptr;
        const int r = sd_bus_get_property_string(client.bus(), "com.kestrova.tavrix", kPath, kIface, name, &err, &s);
        EXPECT_GE(r, 0) << name << ": " << (err.message ? err.message : "");
        std::string out = s ? s : "<none>";
        free(s);
        sd_bus_error_free(&err);
        return out;
    }
    int tempCount()
    {
        uint8_t n = 0xee;
        sd_bus_message* reply = client.callAt(kPath, kIface, "GetTempCount", "");
        EXPECT_NE(reply, nullptr) << client.lastError;
        if (reply)
            EXPECT_GE(sd_bus_message_read(reply, "y", &n), 0);
        sd_bus_message_unref(reply);
        return n;
    }
    int32_t temp(uint8_t index)
    {
        int32_t v = -999;
        sd_bus_message* reply = client.callAt(kPath, kIface, "GetTemp", "y", index);
        EXPECT_NE(reply, nullptr) << client.lastError;
        if (reply)
            EXPECT_GE(sd_bus_message_read(reply, "i", &v), 0);
        sd_bus_message_unref(reply);
        return v;
    }

    LogCapture log{0};
    std::unique_ptr<HwTree> tree;
    tvx::test::PrivateBuses buses;
    BusClient client;
    tvx::test::TempDir links;
    bool busUp = false;
};

// One interface: the second reads as missing ("undefined" path). A name
// that is not UTF-8 reaches the bus as valid UTF-8.
TEST_F(Status, OneInterface)
{
    addIf("Front \xe9", "1-1", "/media/usb0", links.file("usba"));
    begin();
    EXPECT_EQ(property<int32_t>("NoUsbIfs", "i"), 1);
    EXPECT_FALSE(boolProp("StatusUSB0"));
    EXPECT_EQ(textProp("LabelUSB0"), "");
    EXPECT_EQ(textProp("IfNameUSB0"), "Front \xc3\xa9");
    EXPECT_EQ(textProp("PathUSB0"), "/media/usb0");
    EXPECT_FALSE(boolProp("StatusUSB1"));
    EXPECT_EQ(textProp("LabelUSB1"), "");
    EXPECT_EQ(textProp("IfNameUSB1"), "");
    EXPECT_EQ(textProp("PathUSB1"), "undefined");
}

TEST_F(Status, NoInterfaces)
{
    begin();
    EXPECT_EQ(property<int32_t>("NoUsbIfs", "i"), 0);
    EXPECT_FALSE(boolProp("StatusUSB0"));
    EXPECT_EQ(textProp("IfNameUSB0"), "");
    EXPECT_EQ(textProp("PathUSB0"), "undefined");
    EXPECT_EQ(textProp("PathUSB1"), "undefined");
}

// A stick plugged into interface 1 and pulled: its state and label follow.
TEST_F(Status, DriveAttachedAndRemoved)
{
    addIf("USB0", "1-1", "/media/usb0", links.file("usba"));
    addIf("USB1", "1-2", "/media/usb1", links.file("usbb"));
    begin();
    const std::string part = tree->addStick("1-2", "1", "2", "sdb", "vfat", "K\xf6nig");
    tree->uevent(part, "add");
    ASSERT_TRUE(waitFor([this] { return boolProp("StatusUSB1"); })) << log.text();
    EXPECT_EQ(textProp("LabelUSB1"), "K\xc3\xb6nig");
    EXPECT_EQ(textProp("IfNameUSB1"), "USB1");
    EXPECT_EQ(textProp("PathUSB1"), "/media/usb1");
    EXPECT_FALSE(boolProp("StatusUSB0"));
    tree->uevent(part, "remove");
    ASSERT_TRUE(waitFor([this] { return !boolProp("StatusUSB1"); })) << log.text();
    EXPECT_EQ(textProp("LabelUSB1"), "");
}

// The <property> element of name in introspection data.
std::string propertyElement(const std::string& xml, const std::string& name)
{
    const size_t at = xml.find("<property name=\"" + name + "\"");
    if (at == std::string::npos)
        return std::string();
    const size_t end = xml.find("</property>", at);
    return xml.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The properties a PropertiesChanged names, with their values as text.
std::map<std::string, std::string> changedValues(sd_bus_message* m, std::string& iface)
{
    std::map<std::string, std::string> out;
    const char* i = nullptr;
    if (sd_bus_message_read(m, "s", &i) < 0 || sd_bus_message_enter_container(m, 'a', "{sv}") <= 0)
        return out;
    iface = i;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* name = nullptr;
        char type = 0;
        const char* contents = nullptr;
        if (sd_bus_message_read(m, "s", &name) < 0 || sd_bus_message_peek_type(m, &type, &contents) < 0 ||
            sd_bus_message_enter_container(m, 'v', contents) <= 0)
            break;
        if (std::string(contents) == "i") {
            int32_t v = 0;
            sd_bus_message_read(m, "i", &v);
            out[name] = std::to_string(v);
        } else {
            const char* v = nullptr;
            sd_bus_message_read(m, "s", &v);
            out[name] = v ? v : "";
        }
        sd_bus_message_exit_container(m);
        sd_bus_message_exit_container(m);
    }
    return out;
}

// Without interfaces in the module settings the USB monitor makes them from
// UsbMonDevs when it starts, after the bus server: a client that has read
// and kept NoUsbIfs and PathUSBn learns the new values from
// PropertiesChanged, and introspection says they change (not const).
TEST_F(Status, InterfacesMadeLaterAreAnnounced)
{
    auto* devs = new TavrixCfgArr;
    devs->append(new TavrixCfgVar("1-1", "front"));
    devs->append(new TavrixCfgVar("1-2", "back"));
    auto* paths = new TavrixCfgArr;
    paths->append(new TavrixCfgVar("/media/front", "front"));
    paths->append(new TavrixCfgVar("/media/back", "back"));
    auto map = SettingsDB::getInstance()->getCfgMap();
    map->emplace(ParamNames::UsbMonDevs, devs);
    map->emplace(ParamNames::UsbFilePaths, paths);
    begin(false);

    const std::string xml = client.introspect(kPath);
    for (const char* name : {"NoUsbIfs", "PathUSB0", "PathUSB1", "IfNameUSB0"}) {
        const std::string element = propertyElement(xml, name);
        ASSERT_FALSE(element.empty()) << name << xml;
        // Emitting the change is the default: no annotation.
        EXPECT_EQ(element.find("EmitsChangedSignal"), std::string::npos) << element;
    }
    EXPECT_EQ(property<int32_t>("NoUsbIfs", "i"), 0);
    EXPECT_EQ(textProp("PathUSB0"), "undefined");
    EXPECT_EQ(textProp("PathUSB1"), "undefined");

    ASSERT_TRUE(client.subscribe("org.freedesktop.DBus.Properties"));
    hw()->startHWMons();
    auto sigs = client.collect(1);
    ASSERT_EQ(sigs.size(), 1u) << log.text();
    EXPECT_EQ(sigs[0].member, "PropertiesChanged");
    EXPECT_EQ(sigs[0].path, kPath);
    std::string iface;
    EXPECT_EQ(changedValues(sigs[0].msg, iface), (std::map<std::string, std::string>{{"NoUsbIfs", "2"},
                                                                                      {"IfNameUSB0", "front"},
                                                                                      {"IfNameUSB1", "back"},
                                                                                      {"PathUSB0", "/media/front"},
                                                                                      {"PathUSB1", "/media/back"}}));
    EXPECT_EQ(iface, kIface);
    client.drop(sigs);
    EXPECT_EQ(property<int32_t>("NoUsbIfs", "i"), 2);
    EXPECT_EQ(textProp("PathUSB1"), "/media/back");
}

// Interfaces of the module settings exist before the bus server starts:
// the monitors' start changes nothing and announces nothing (the reply to a
// later read comes after any signal sent before it).
TEST_F(Status, InterfacesOfTheModuleSettingsAreNotAnnounced)
{
    addIf("USB0", "1-1", "/media/usb0", links.file("usba"));
    begin(false);
    ASSERT_TRUE(client.subscribe("org.freedesktop.DBus.Properties"));
    hw()->startHWMons();
    EXPECT_EQ(property<int32_t>("NoUsbIfs", "i"), 1);
    auto sigs = client.collect(1, std::chrono::milliseconds(0));
    EXPECT_TRUE(sigs.empty()) << sigs[0].member;
    client.drop(sigs);
}

// Three sensors: the count, their last readings, 0 from the count on.
TEST_F(Status, Temperatures)
{
    tvx::test::TempDir files;
    auto* arr = new TavrixCfgArr;
    const char* readings[] = {"41000", "-5000", "90500"};
    for (int i = 0; i < 3; ++i) {
        tvx::test::writeFile(files.file(std::to_string(i)), readings[i]);
        arr->append(new TavrixCfgVar(files.file(std::to_string(i)), "t"));
    }
    SettingsDB::getInstance()->getCfgMap()->emplace(ParamNames::TemperaturePaths, arr);
    begin(false);
    EXPECT_EQ(tempCount(), 3);
    EXPECT_EQ(temp(0), 0); // nothing read yet
    hw()->tempMonitor().readTemps();
    EXPECT_EQ(temp(0), 41000);
    EXPECT_EQ(temp(1), -5000);
    EXPECT_EQ(temp(2), 90500);
    for (uint8_t i : {3, 28, 29, 255})
        EXPECT_EQ(temp(i), 0) << int(i);
}

TEST_F(Status, NoTemperatureSensors)
{
    begin();
    EXPECT_EQ(tempCount(), 0);
    EXPECT_EQ(temp(0), 0);
    EXPECT_EQ(hw()->getTemp(0), 0);
}

} // namespace
