// The USB drive monitor on umockdev trees with uevents: the scan at start,
// "add" and "remove" events (also after the stick's sysfs tree is gone),
// refused drives and partitions, port matching, links in a temporary
// folder through the interfaces' DevLink, interfaces from UsbMonDevs.
#include "HwTree.h"
#include "TestSupport.h"

#include "config/DevConfig.h"
#include "core/CfgObj.h"
#include "core/CfgObjMap.h"
#include "core/ParamE.h"
#include "core/ParamNames.h"
#include "core/SettingsDB.h"
#include "monitor/UsbMon.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

using hwmon::HwTree;
using Monitor::UsbMon;
using tvx::test::LogCapture;
using tvx::test::waitFor;

namespace {

CfgObjMap& map() { return *SettingsDB::getInstance()->getCfgMap(); }
bool has(int32_t id) { return map().exists(toParamE(id)); }
int status(int i) { return has(152 + i) ? map().at(toParamE(152 + i))->getInt() : -1; }
std::shared_ptr<DevHwCfg<USBIf>> ifs() { return SettingsDB::getInstance()->getDevConf()->getUSBIfs(); }

// A copy of interface i's fields.
struct IfState {
    std::string name, dev, path, label, devLink, bus, port, devPath, devNode;
    bool connected = false;
    unsigned statusId = 0;
};
IfState ifState(size_t i)
{
    auto h = ifs();
    auto lk = h->readLock();
    const USBIf& u = *h->activeList().at(i);
    return {u.name, u.dev, u.path, u.label, u.devLink, u.bus, u.port, u.devPath, u.devNode, u.connected, u.statusId};
}

// Where a link points; "" when there is no link.
std::string linkTarget(const std::string& path)
{
    std::error_code ec;
    auto t = std::filesystem::read_symlink(path, ec);
    return ec ? std::string() : t.string();
}

class Usb : public ::testing::Test {
protected:
    void SetUp() override { tree = std::make_unique<HwTree>(); }
    void TearDown() override
    {
        mon.reset(); // the thread ends before the tree goes
        tree.reset();
    }

    // An interface of the module settings: Dev, and its link in the
    // temporary folder.
    void addIf(const std::string& name, const std::string& dev, const std::string& linkName)
    {
        auto u = std::make_unique<USBIf>();
        u->name = name;
        u->dev = dev;
        u->path = "/media/" + name;
        u->devLink = link(linkName);
        const size_t dash = dev.find('-');
        if (dash != std::string::npos) {
            u->bus = dev.substr(0, dash);
            u->port = dev.substr(dash + 1);
        }
        ifs()->addDefault(std::move(u));
    }
    std::string link(const std::string& name) const { return links.file(name); }
    UsbMon& start()
    {
        mon = std::make_unique<UsbMon>();
        EXPECT_EQ(mon->start(), 0);
        return *mon;
    }

    LogCapture log{0};
    std::unique_ptr<HwTree> tree;
    tvx::test::TempDir links;
    std::unique_ptr<UsbMon> mon;
};

// Which drive an interface takes: its bus (when it has one) and its port,
// or a port behind a hub on it.
TEST(UsbAttach, Rules)
{
    struct Case {
        const char* bus;
        const char* port;
        const char* drvBus;
        const char* drvPath;
        bool taken;
    } cases[] = {
        {"1", "1", "1", "1", true},      {"1", "1", "2", "1", false},     {"", "1", "7", "1", true},
        {"1", "1", "1", "1.4", true},    {"1", "1", "1", "1.4.2", true},  {"1", "1", "1", "11", false},
        {"1", "1", "1", "2", false},     {"1", "1.2", "1", "1.2", true},  {"1", "1.2", "1", "1.2.3", true},
        {"1", "1.2", "1", "1", false},   {"1", "1.2", "1", "1.23", false}, {"", "", "1", "1", false},
        {"", "", "", "", true},          {"1", "1", "1", "", false},
    };
    for (const auto& c : cases) {
        USBIf u;
        u.bus = c.bus;
        u.port = c.port;
        EXPECT_EQ(u.attachDrive(c.drvBus, c.drvPath, "/dev/sdz1", "L"), c.taken)
            << "bus " << c.bus << " port " << c.port << " drive " << c.drvBus << " " << c.drvPath;
        if (c.taken) {
            EXPECT_TRUE(u.connected);
            EXPECT_EQ(u.devNode, "/dev/sdz1");
            EXPECT_EQ(u.devPath, c.drvPath);
            EXPECT_EQ(u.label, "L");
            // Taken already: the next drive is refused.
            EXPECT_FALSE(u.attachDrive(c.drvBus, c.drvPath, "/dev/sdy1", "M"));
            EXPECT_EQ(u.devNode, "/dev/sdz1");
        }
    }
}

// A FAT stick plugged in before the start is attached by the scan: status
// 1, its label, the link to its partition's node.
TEST_F(Usb, ScanAtStart)
{
    tree->addStick("1-1", "1", "1", "sda", "vfat", "STICK");
    addIf("USB0", "1-1", "usba");
    addIf("USB1", "1-2", "usbb");
    start();
    ASSERT_TRUE(waitFor([this] { return linkTarget(link("usba")) == "/dev/sda1"; })) << log.text();
    const IfState s = ifState(0);
    EXPECT_TRUE(s.connected);
    EXPECT_EQ(s.label, "STICK");
    EXPECT_EQ(s.devNode, "/dev/sda1");
    EXPECT_EQ(s.devPath, "1");
    EXPECT_EQ(status(0), 1);
    EXPECT_EQ(status(1), 0);
    EXPECT_FALSE(ifState(1).connected);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link("usbb"))));
    EXPECT_TRUE(log.contains("[info]/dev/sda1: USB flash drive added with label: STICK\n")) << log.text();
    EXPECT_TRUE(log.contains("[debug]usb info: \nUSB?: 1\nbus number: 1\ndev path: 1\ndev name: /dev/sda1\n"
                             "fs label: STICK\nfs type: vfat\n"))
        << log.text();
}

// Plugged in and pulled while the monitor runs; the disk itself (no file
// system) changes nothing. Pulled once with its sysfs tree still there,
// once with it gone: the drive is detached either way.
TEST_F(Usb, AddAndRemoveEvents)
{
    addIf("USB0", "1-1", "usba");
    start();
    for (bool sysfsGone : {false, true}) {
        SCOPED_TRACE(sysfsGone ? "sysfs gone" : "sysfs present");
        // A new stick each time (umockdev keeps the class links of removed
        // devices).
        const std::string diskName = sysfsGone ? "sdb" : "sda";
        const std::string node = "/dev/" + diskName + "1";
        const std::string usb = tree->addUsbDevice(sysfsGone ? "usb1-1b" : "usb1-1a", "1", "1");
        const std::string disk = tree->addDisk(usb, diskName);
        const std::string part = tree->addPartition(disk, diskName + "1", "vfat", "DATA");
        tree->uevent(disk, "add");
        tree->uevent(part, "add");
        ASSERT_TRUE(waitFor([&] { return linkTarget(link("usba")) == node; })) << log.text();
        EXPECT_EQ(ifState(0).label, "DATA");
        EXPECT_EQ(linkTarget(link("usba")), node);

        if (sysfsGone)
            tree->vanish(part);
        tree->uevent(part, "remove");
        if (!sysfsGone)
            tree->remove(part);
        ASSERT_TRUE(waitFor([this] { return status(0) == 0 && linkTarget(link("usba")).empty(); })) << log.text();
        const IfState s = ifState(0);
        EXPECT_FALSE(s.connected);
        EXPECT_EQ(s.label, "");
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link("usba"))));
        EXPECT_TRUE(log.contains("[info]" + node + ": USB flash drive removed\n")) << log.text();
    }
}

// A second FAT partition on an attached interface is refused and its
// removal changes nothing; ext4, a disk without a file system, a drive not
// on USB and a drive without a label ("undefined") behave as they should.
// Events are handled in order: the last one, which attaches interface 1,
// shows that all before it were handled.
TEST_F(Usb, RefusedDrives)
{
    const std::string a1 = tree->addStick("1-1", "1", "1", "sda", "vfat", "A");
    addIf("USB0", "1-1", "usba");
    addIf("USB1", "1-2", "usbb");
    start();
    ASSERT_TRUE(waitFor([] { return status(0) == 1; })) << log.text();

    const std::string sda = a1.substr(0, a1.rfind('/'));
    const std::string a2 = tree->addPartition(sda, "sda2", "vfat", "A2");
    tree->uevent(a2, "add");
    const std::string b = tree->addUsbDevice("1-2", "1", "2");
    const std::string sdb = tree->addDisk(b, "sdb");
    const std::string ext4 = tree->addPartition(sdb, "sdb1", "ext4", "LINUX");
    tree->uevent(ext4, "add");
    const std::string ata = tree->addPartition(sdb, "sdb3", "vfat", "ATA", "ata");
    tree->uevent(ata, "add");
    tree->uevent(sdb, "add");
    tree->uevent(a2, "remove");
    tree->remove(a2);
    const std::string b2 = tree->addPartition(sdb, "sdb2", "vfat", "");
    tree->uevent(b2, "add");
    ASSERT_TRUE(waitFor([this] { return linkTarget(link("usbb")) == "/dev/sdb2"; })) << log.text();

    const IfState s0 = ifState(0);
    EXPECT_TRUE(s0.connected);
    EXPECT_EQ(s0.devNode, "/dev/sda1");
    EXPECT_EQ(s0.label, "A");
    EXPECT_EQ(status(0), 1);
    EXPECT_EQ(linkTarget(link("usba")), "/dev/sda1");
    const IfState s1 = ifState(1);
    EXPECT_EQ(s1.devNode, "/dev/sdb2");
    EXPECT_EQ(s1.label, "undefined");
    EXPECT_EQ(linkTarget(link("usbb")), "/dev/sdb2");
    EXPECT_FALSE(log.contains("sda2: USB flash drive")) << log.text();
    EXPECT_FALSE(log.contains("with label: LINUX")) << log.text();
    EXPECT_FALSE(log.contains("with label: ATA")) << log.text();
}

// Port matching on real devices: behind a hub on the interface's port; two
// interfaces matching one drive both take it; a port behind a hub as the
// interface's port; a bus that differs; an interface without a port.
TEST_F(Usb, PortMatching)
{
    tree->addStick("1-1.3", "1", "1.3", "sda", "vfat", "HUB");
    tree->addStick("2-2.1", "2", "2.1", "sdb", "vfat", "DEEP");
    tree->addStick("4-1", "4", "1", "sdc", "vfat", "OTHERBUS");
    addIf("USB0", "1-1", "usb0");
    addIf("USB1", "-1", "usb1");
    addIf("USB2", "2-2.1", "usb2");
    addIf("USB3", "3", "usb3");
    start();
    ASSERT_TRUE(waitFor([this] {
        return linkTarget(link("usb0")) == "/dev/sda1" && linkTarget(link("usb1")) == "/dev/sda1" &&
               linkTarget(link("usb2")) == "/dev/sdb1";
    })) << log.text();
    EXPECT_EQ(linkTarget(link("usb0")), "/dev/sda1");
    EXPECT_EQ(linkTarget(link("usb1")), "/dev/sda1");
    EXPECT_EQ(ifState(0).devPath, "1.3");
    EXPECT_EQ(linkTarget(link("usb2")), "/dev/sdb1");
    EXPECT_EQ(status(3), 0);
    EXPECT_FALSE(log.contains("with label: OTHERBUS")) << log.text();
}

// A regular file at the link path: the error is logged, the file stays and
// the interface is attached all the same.
TEST_F(Usb, RegularFileAtLink)
{
    tvx::test::writeFile(link("usba"), "mine\n");
    tree->addStick("1-1", "1", "1", "sda", "vfat", "STICK");
    addIf("USB0", "1-1", "usba");
    start();
    ASSERT_TRUE(waitFor([this] { return log.contains("[error]UsbMon::handleLink: exception: "); })) << log.text();
    EXPECT_TRUE(ifState(0).connected);
    EXPECT_EQ(tvx::test::readFile(link("usba")), "mine\n");
    EXPECT_TRUE(log.contains("[error]UsbMon::handleLink: exception: ")) << log.text();
}

// Links from an earlier run: removed at start unless the scan attaches a
// drive to them; anything else at a link path stays.
TEST_F(Usb, LinksOfAnEarlierRun)
{
    std::filesystem::create_symlink("/dev/sdx1", link("usba"));
    std::filesystem::create_symlink("/dev/sdx2", link("usbb"));
    tvx::test::writeFile(link("usbc"), "file\n");
    tree->addStick("1-2", "1", "2", "sdb", "vfat", "B");
    addIf("USB0", "1-1", "usba");
    addIf("USB1", "1-2", "usbb");
    addIf("USB2", "1-3", "usbc");
    start();
    ASSERT_TRUE(waitFor([this] { return linkTarget(link("usba")).empty(); })) << log.text();
    EXPECT_EQ(linkTarget(link("usbb")), "/dev/sdb1");
    EXPECT_EQ(status(1), 1);
    EXPECT_EQ(tvx::test::readFile(link("usbc")), "file\n");
    EXPECT_TRUE(log.contains("[info]UsbMon: removed " + link("usba") + ", left from an earlier run\n")) << log.text();
}

// Labels reach the bus: a label that is not UTF-8 is kept as valid UTF-8.
TEST_F(Usb, LabelMadeUtf8)
{
    tree->addStick("1-1", "1", "1", "sda", "vfat", "\xff\xfe" "AB");
    addIf("USB0", "1-1", "usba");
    start();
    ASSERT_TRUE(waitFor([] { return status(0) == 1; })) << log.text();
    EXPECT_EQ(ifState(0).label, "\xc3\xbf\xc3\xbe" "AB");
}

// Without interfaces in the module settings, one per UsbMonDevs member,
// made (with the status values) before start() returns.
TEST_F(Usb, InterfacesFromUsbMonDevs)
{
    auto* devs = new TavrixCfgArr;
    devs->append(new TavrixCfgVar("1-1", "front"));
    devs->append(new TavrixCfgVar("2-3.1", "back"));
    devs->append(new TavrixCfgVar("x", "odd"));
    map().emplace(ParamNames::UsbMonDevs, devs);
    auto* paths = new TavrixCfgArr;
    paths->append(new TavrixCfgVar("/media/front", "front"));
    map().emplace(ParamNames::UsbFilePaths, paths);
    mon = std::make_unique<UsbMon>();
    ASSERT_EQ(mon->start(), 0);
    ASSERT_EQ(SettingsDB::getInstance()->getDevConf()->getUSBIfCount(), 3u);
    struct Want {
        const char *name, *dev, *path, *link, *bus, *port;
    } want[] = {
        {"front", "1-1", "/media/front", "/dev/usba", "1", "1"},
        {"back", "2-3.1", "undefined", "/dev/usbb", "2", "3.1"},
        {"odd", "x", "undefined", "/dev/usbc", "", ""},
    };
    for (size_t i = 0; i < 3; ++i) {
        const IfState s = ifState(i);
        EXPECT_EQ(s.name, want[i].name);
        EXPECT_EQ(s.dev, want[i].dev);
        EXPECT_EQ(s.path, want[i].path);
        EXPECT_EQ(s.devLink, want[i].link);
        EXPECT_EQ(s.bus, want[i].bus);
        EXPECT_EQ(s.port, want[i].port);
        EXPECT_FALSE(s.connected);
        EXPECT_EQ(s.statusId, i);
        EXPECT_EQ(status(static_cast<int>(i)), 0);
        EXPECT_EQ(map().at(toParamE(152 + static_cast<int32_t>(i))), map().at("UsbStatus" + std::to_string(i)));
    }
    EXPECT_FALSE(has(155));
}

// Ten interfaces: status values for the first eight; id 160 (the load
// monitor's) stays as it is. The tenth still takes its drive.
TEST_F(Usb, MoreThanEightInterfaces)
{
    map().emplace("CPUUsage", eCPUUsage, new SysDiagVar(77));
    for (int i = 0; i < 10; ++i)
        addIf("USB" + std::to_string(i), "1-" + std::to_string(i + 1), "usb" + std::to_string(i));
    tree->addStick("1-10", "1", "10", "sda", "vfat", "TEN");
    start();
    ASSERT_TRUE(waitFor([this] { return linkTarget(link("usb9")) == "/dev/sda1"; })) << log.text();
    EXPECT_TRUE(ifState(9).connected);
    EXPECT_TRUE(has(159));
    EXPECT_EQ(map().at(eCPUUsage)->getInt(), 77);
    EXPECT_FALSE(map().exists("UsbStatus8"));
    EXPECT_TRUE(log.contains("[warning]UsbMon: 10 USB interfaces: only the first 8 have a status value\n"))
        << log.text();
}

// Stop returns from the wait at once; a new start sees events again.
TEST_F(Usb, StopAndStartAgain)
{
    addIf("USB0", "1-1", "usba");
    UsbMon& m = start();
    EXPECT_TRUE(m.isRunning());
    EXPECT_EQ(m.stop(), 0);
    EXPECT_FALSE(m.isRunning());
    EXPECT_EQ(m.start(), 0);
    const std::string part = tree->addStick("1-1", "1", "1", "sda", "vfat", "AGAIN");
    tree->uevent(part, "add");
    ASSERT_TRUE(waitFor([] { return status(0) == 1; })) << log.text();
    EXPECT_EQ(m.stop(), 0);
}

} // namespace
