// The tavrix program with its hardware monitors on a umockdev tree (the
// daemon inherits this binary's umockdev preload and tree, and receives its
// uevents): module settings with a temperature sensor and two USB
// interfaces whose links lie in a temporary folder.
#include "../bus/BusClient.h"
#include "HwTree.h"
#include "TavrixDaemon.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>

// Module settings, user configuration and shared memory stay in this
// binary's own /mnt and /dev/shm.
TVX_TEST_SANDBOX("/mnt", "/dev/shm");

using hwmon::HwTree;
using tvx::test::BusClient;
using tvx::test::DbusMock;
using tvx::test::waitFor;

namespace {

const char kStatus[] = "/com/kestrova/tavrix/status";
const char kStatusIface[] = "com.kestrova.tavrix.status";

std::string moduleSettings(const std::string& linkDir)
{
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<ModuleSettings>
  <Module>
    <TouchConfig><Keys><Key><Config KeyPos="0" KeyChar="Bit"/></Key></Keys></TouchConfig>
    <PlatformConfig>
      <Sensors>
        <Temperature Name="cpu" NodeName="cpu-thermal" Label="CPU">
          <Config UpdateInterval="5000" MaxTemp="95" MaxHyst="5"/>
        </Temperature>
      </Sensors>
      <USB>
        <IF Name="USB0" Dev="1-1" Path="/media/usb0" DevLink=")" +
           linkDir + R"(/usba"/>
        <IF Name="USB1" Dev="1-2" Path="/media/usb1" DevLink=")" +
           linkDir + R"(/usbb"/>
      </USB>
    </PlatformConfig>
  </Module>
</ModuleSettings>
)";
}

struct Daemon : tvx::test::TavrixDaemon {
    Daemon()
        : TavrixDaemon("plugins-hwmon")
    {
    }
    bool start()
    {
        return TavrixDaemon::start(moduleSettings(links.path()), {"platform"},
                                   {{"SharedMemName", "tvx-hwmon-daemon"}, {"TempMonCylce", "1"}});
    }

    tvx::test::TempDir links;
};

int32_t paramInt(BusClient& c, uint32_t id)
{
    int32_t v = -999;
    sd_bus_message* reply = c.call("GetParamInt", "u", id);
    if (reply)
        sd_bus_message_read(reply, "i", &v);
    sd_bus_message_unref(reply);
    return v;
}

bool usbStatus(BusClient& c, int i)
{
    int v = 0;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    const std::string name = "StatusUSB" + std::to_string(i);
    sd_bus_get_property_trivial(c.bus(), "com.kestrova.tavrix", kStatus, kStatusIface, name.c_str(), &err, 'b', &v);
    sd_bus_error_free(&err);
    return v != 0;
}

int32_t temp(BusClient& c, uint8_t i)
{
    int32_t v = -999;
    sd_bus_message* reply = c.callAt(kStatus, kStatusIface, "GetTemp", "y", i);
    if (reply)
        sd_bus_message_read(reply, "i", &v);
    sd_bus_message_unref(reply);
    return v;
}

// At start-up the monitors run: load values by id, the temperature sensor
// found with its limits written, the stick present at start attached; a
// stick plugged in later is seen through its uevent. SIGTERM stops the
// monitors and the daemon cleanly.
TEST(HwMonDaemon, MonitorsRunAndStop)
{
    HwTree tree;
    tree.addHwmon("hwmon0", {"name", "cpu", "of_node/name", "cpu-thermal", "temp1_label", "CPU", "temp1_input",
                             "45000", "temp1_max", "0", "temp1_max_hyst", "0", "update_interval", "0"});
    tree.addStick("1-1", "1", "1", "sda", "vfat", "BOOT");
    Daemon d;
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.started()) << d.log();

    BusClient client;
    EXPECT_TRUE(waitFor([&] { return paramInt(client, 150) > 0; })) << d.log();
    EXPECT_TRUE(waitFor([&] { return paramInt(client, 151) > 0; })) << d.log();
    EXPECT_EQ(paramInt(client, 161), static_cast<int32_t>(std::min(::sysconf(_SC_NPROCESSORS_CONF), 255L)));
    EXPECT_TRUE(waitFor([&] { return temp(client, 0) == 45000; })) << d.log();
    EXPECT_TRUE(waitFor([&] { return paramInt(client, 170) == 1 && paramInt(client, 171) == 45000; })) << d.log();
    EXPECT_TRUE(waitFor([&] {
        return tree.read("/sys/class/hwmon/hwmon0/temp1_max") == "95000" &&
               tree.read("/sys/class/hwmon/hwmon0/update_interval") == "5000";
    })) << tree.read("/sys/class/hwmon/hwmon0/temp1_max") << " " << tree.read("/sys/class/hwmon/hwmon0/update_interval");

    EXPECT_TRUE(waitFor([&] { return usbStatus(client, 0); })) << d.log();
    // The status and the parameters are set one after the other.
    EXPECT_TRUE(waitFor([&] { return paramInt(client, 152) == 1; })) << d.log();
    EXPECT_TRUE(waitFor([&] {
        std::error_code ec;
        return std::filesystem::read_symlink(d.links.file("usba"), ec).string() == "/dev/sda1";
    })) << d.log();

    const std::string part = tree.addStick("1-2", "1", "2", "sdb", "vfat", "LATER");
    tree.uevent(part, "add");
    EXPECT_TRUE(waitFor([&] { return usbStatus(client, 1); })) << d.log();
    EXPECT_TRUE(waitFor([&] { return paramInt(client, 153) == 1; })) << d.log();
    tree.uevent(part, "remove");
    EXPECT_TRUE(waitFor([&] { return !usbStatus(client, 1); })) << d.log();

    d.proc.signal(SIGTERM);
    EXPECT_EQ(d.proc.wait(), 0) << d.log();
}

} // namespace
