// The system operations service on the daemon's bus server: FTD mode, touch
// calibration, the IPv4 address (a veth pair in the test's own network
// namespace), the system update (/sys/class/rtc as a umockdev tree, logind
// from dbusmock's template, the system-control plug-in of the stand-ins).
// The network requests are in test_netrequests.cpp.
#include "SysOpsBus.h"
#include "UmockdevTree.h"

#include "core/PluginCtrl.h"
#include "services/SSysDUnitCtrl.h"
#include "services/ServiceCtrl.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

using tvx::test::DbusMock;
using tvx::test::waitFor;

namespace sysops {
namespace {

using Lines = std::vector<std::string>;

// The arguments of a method in introspection data: "in:s out:b ...".
std::string argsOf(const std::string& xml, const std::string& member)
{
    const std::string head = "<method name=\"" + member + "\">";
    const auto at = xml.find(head);
    if (at == std::string::npos)
        return "<missing>";
    const std::string body = xml.substr(at, xml.find("</method>", at) - at);
    std::string out;
    for (size_t p = 0; (p = body.find("<arg type=\"", p)) != std::string::npos;) {
        p += 11;
        const std::string type = body.substr(p, body.find('"', p) - p);
        const auto d = body.find("direction=\"", p) + 11;
        out += (out.empty() ? "" : " ") + body.substr(d, body.find('"', d) - d) + ":" + type;
    }
    return out;
}

// The members and signatures the link daemon calls (and the others of the
// service), as the bus publishes them.
TEST_F(SysOpsBus, PublishedMembers)
{
    const std::string xml = client.introspect("/com/kestrova/tavrix");
    const struct {
        const char* member;
        const char* args;
    } members[] = {
        {"SysUpdate", ""},
        {"SysUpdateUntrusted", ""},
        {"EnableFTDMode", ""},
        {"DisableFTDMode", ""},
        {"SetTime", "in:s"},
        {"SetUnixTime", "in:t"},
        {"SetTimeZone", "in:u in:b"},
        {"CalibrateTouch", "in:u"},
        {"GetIPAddress", "out:s"},
        {"ConfigureNetwork", ""},
        {"ConfigureNetIF", "in:s in:a{sv}"},
    };
    for (const auto& m : members)
        EXPECT_EQ(argsOf(xml, m.member), m.args) << m.member;
}

// Each call is answered without the main loop (none runs here); the return
// from FTD mode has read the user file again for the main loop (marked so).
TEST_F(SysOpsBus, FTDModeToggles)
{
    const struct {
        const char* member;
        Lines events;
    } steps[] = {
        {"DisableFTDMode", {}}, // not on: nothing
        {"EnableFTDMode", {"6"}},
        {"EnableFTDMode", {}},
        {"DisableFTDMode", {"4 read"}},
        {"DisableFTDMode", {}},
        {"EnableFTDMode", {"6"}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.member);
        EXPECT_TRUE(ok(client.call(s.member, ""))) << client.lastError;
        Lines events;
        EventHandler::Event ev;
        while (SettingsDB::getInstance()->getEventHdl()->tryTakeEvent(ev))
            events.push_back(std::to_string(ev.id) + (ev.fileRead ? " read" : ""));
        EXPECT_EQ(events, s.events);
    }
    EXPECT_TRUE(ops->isFTDMode());
}

// The calibration tool's one argument is made from the number alone.
TEST_F(SysOpsBus, TouchCalibrationArguments)
{
    const struct {
        uint32_t seconds;
        const char* event;
    } cases[] = {
        {0, "7:"}, {5, "7:-t5"}, {300, "7:-t300"}, {301, "7:-t15"}, {4294967295u, "7:-t15"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_TRUE(ok(client.call("CalibrateTouch", "u", c.seconds)));
        EXPECT_EQ(drainEvents(), Lines{c.event});
    }
}

// Each calibration asked for is a process of root's until it is reaped:
// those of callers other than root are bounded together, root's apart. A
// call beyond its caller's part is refused and starts nothing; the place
// is held by the request (the event) until the process it makes is reaped.
TEST_F(SysOpsBus, CalibrationsOfOtherCallersNeverTakeRootsPlaces)
{
    using Service::SSysOps;
    // The outcomes of calls made by one process of the user nobody, in
    // order: "ok", "limited" or "other" (at most four calls: the exit status
    // carries two bits a call).
    auto asNobody = [](int calls) {
        const int rc = tvx::test::runAs(65534, 65534, [&] {
            BusClient c;
            int codes = 0;
            for (int i = 0; i < calls; ++i) {
                sd_bus_message* reply = c.bus() ? c.call("CalibrateTouch", "u", 5u) : nullptr;
                const int code = reply ? 1 : c.lastError == "org.freedesktop.DBus.Error.LimitsExceeded" ? 2 : 3;
                codes |= code << (2 * i);
                sd_bus_message_unref(reply);
            }
            return codes;
        });
        Lines lines;
        for (int i = 0; i < calls; ++i) {
            const int code = rc < 0 ? 3 : (rc >> (2 * i)) & 3;
            lines.push_back(code == 1 ? "ok" : code == 2 ? "limited" : "other");
        }
        return lines;
    };
    const std::string limited = "limited";
    const size_t others = SSysOps::scmOtherCalibrations;
    const size_t roots = SSysOps::scmRootCalibrations;

    Lines expected(others, "ok");
    expected.resize(4, limited);
    EXPECT_EQ(asNobody(4), expected);
    // Only the calls taken asked for a calibration.
    std::vector<EventHandler::Event> taken;
    EventHandler::Event ev;
    while (SettingsDB::getInstance()->getEventHdl()->tryTakeEvent(ev))
        taken.push_back(std::move(ev));
    EXPECT_EQ(taken.size(), others);
    EXPECT_EQ(ops->touchCalibrations().taken(false), others);

    // Root's are taken all the same, within root's own part.
    for (size_t i = 0; i < roots; ++i)
        EXPECT_TRUE(ok(client.call("CalibrateTouch", "u", 0u))) << client.lastError;
    EXPECT_FALSE(ok(client.call("CalibrateTouch", "u", 0u)));
    EXPECT_EQ(client.lastError, "org.freedesktop.DBus.Error.LimitsExceeded");
    EXPECT_EQ(drainEvents(), Lines(roots, "7:"));
    EXPECT_EQ(ops->touchCalibrations().taken(true), 0u);

    // The others' places are free once their requests are gone (their
    // processes reaped).
    EXPECT_EQ(asNobody(1), Lines{limited});
    taken.clear();
    EXPECT_EQ(ops->touchCalibrations().taken(false), 0u);
    EXPECT_EQ(asNobody(1), Lines{"ok"});
    EXPECT_EQ(drainEvents(), Lines{"7:-t5"});
}

TEST_F(SysOpsBus, IPv4AddressOfTheNetworkDevice)
{
    // In the test's own network namespace: a veth pair, one end with two
    // addresses, the other with none; the loopback device; an interface
    // named as the placeholder of a key that is not configured, which names
    // no device.
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "link", "add", "tvx0", "type", "veth", "peer", "name", "tvx1"},
             {"ip", "addr", "add", "10.20.30.40/24", "dev", "tvx0"},
             {"ip", "addr", "add", "10.20.31.41/24", "dev", "tvx0"},
             {"ip", "-6", "addr", "add", "2001:db8::5/64", "dev", "tvx1"},
             {"ip", "link", "add", "Unused", "type", "veth", "peer", "name", "tvx2"},
             {"ip", "addr", "add", "10.20.32.42/24", "dev", "Unused"},
         }) {
        tvx::test::Process p;
        ASSERT_TRUE(p.start(cmd));
        ASSERT_EQ(p.wait(), 0) << p.err();
    }
    const struct {
        const char* device;
        const char* address;
    } cases[] = {
        {"tvx0", "10.20.30.40"}, {"lo", "127.0.0.1"}, {"tvx1", ""}, {"eth9", ""}, {"Unused", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        setValue("EthDev", c.device);
        ops->lateInit();
        sd_bus_message* reply = client.call("GetIPAddress", "");
        ASSERT_NE(reply, nullptr) << client.lastError;
        const char* text = nullptr;
        ASSERT_GE(sd_bus_message_read(reply, "s", &text), 0);
        EXPECT_STREQ(text, c.address);
        sd_bus_message_unref(reply);
    }
}

// ---- system update -------------------------------------------------------------

// A /sys of the test's own with the real-time clock rtc0 (or without it),
// and logind on the private system bus.
class Update : public SysOpsBus {
protected:
    void SetUp() override
    {
        const char* preload = std::getenv("LD_PRELOAD");
        ASSERT_TRUE(preload && std::strstr(preload, "libumockdev-preload")) << "run under umockdev-wrapper";
        testbed = tvx::test::newTestbed();
        SysOpsBus::SetUp();
        ASSERT_TRUE(logind.startTemplate("logind", DbusMock::Bus::System));
    }
    void TearDown() override
    {
        SysOpsBus::TearDown();
        g_object_unref(testbed);
    }
    void addRtc()
    {
        gchar* dev = umockdev_testbed_add_device(testbed, "rtc", "rtc0", nullptr, "bootcount", "0", nullptr, nullptr);
        ASSERT_NE(dev, nullptr);
        g_free(dev);
    }
    static std::string bootCount() { return tvx::test::readFile("/sys/class/rtc/rtc0/bootcount"); }
    bool rebooted()
    {
        for (const auto& c : logind.calls())
            if (c == "Reboot False")
                return true;
        return false;
    }

    UMockdevTestbed* testbed = nullptr;
    DbusMock logind;
};

TEST_F(Update, WritesTheBootCountAndAsksLogindToReboot)
{
    addRtc();
    EXPECT_TRUE(ok(client.call("SysUpdate", ""))) << client.lastError;
    EXPECT_EQ(bootCount(), "2");
    EXPECT_TRUE(rebooted());
    logind.clearCalls();
    EXPECT_TRUE(ok(client.call("SysUpdateUntrusted", ""))) << client.lastError;
    EXPECT_EQ(bootCount(), "32770");
    EXPECT_TRUE(rebooted());
}

TEST_F(Update, NoRebootWhenTheBootCountCannotBeWritten)
{
    EXPECT_FALSE(ok(client.call("SysUpdate", "")));
    EXPECT_EQ(client.lastError, "org.freedesktop.DBus.Error.Failed");
    EXPECT_FALSE(rebooted());
    EXPECT_TRUE(log.contains("[error]SSysOps: sysUpdate: cannot write 2 to /sys/class/rtc/rtc0/bootcount, no reboot\n"));
}

TEST_F(Update, RefusedRebootIsAnErrorReply)
{
    addRtc();
    ASSERT_TRUE(logind.addMethod("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Reboot", "b", "",
                                 "raise dbus.exceptions.DBusException('denied', "
                                 "name='org.freedesktop.DBus.Error.AccessDenied')"));
    EXPECT_FALSE(ok(client.call("SysUpdate", "")));
    EXPECT_EQ(client.lastError, "org.freedesktop.DBus.Error.Failed");
    EXPECT_TRUE(log.contains("[error]SSysDUnitCtrl: Failed to reboot\n"));
}

// A login manager that does not answer (its Reboot sleeps): the update
// waits for it on the service's worker, not on the bus thread, which answers
// GetParamInt meanwhile at once; the update gets its error reply once the
// call's time-out has passed.
TEST_F(Update, LoginManagerThatDoesNotAnswerHoldsNoOtherCall)
{
    using Ms = std::chrono::milliseconds;
    using Clock = std::chrono::steady_clock;
    addRtc();
    ASSERT_TRUE(logind.addMethod("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Reboot", "b", "",
                                 "import time; time.sleep(60)"));
    std::string updateError = "none";
    Ms updateTook{-1};
    std::thread update([&] {
        BusClient other;
        const auto began = Clock::now();
        sd_bus_message* reply = other.call("SysUpdate", "");
        updateTook = std::chrono::duration_cast<Ms>(Clock::now() - began);
        updateError = reply ? "" : other.lastError;
        sd_bus_message_unref(reply);
    });
    ASSERT_TRUE(waitFor([&] { return rebooted(); }));
    const auto began = Clock::now();
    sd_bus_message* reply = client.call("GetParamInt", "u", static_cast<uint32_t>(eTimeZone));
    const auto took = std::chrono::duration_cast<Ms>(Clock::now() - began);
    int32_t zone = -1;
    if (reply)
        sd_bus_message_read(reply, "i", &zone);
    sd_bus_message_unref(reply);
    EXPECT_EQ(zone, 130);
    // At once: far below the login manager's time-out.
    EXPECT_LT(took.count(), 1500);
    update.join();
    EXPECT_EQ(updateError, "org.freedesktop.DBus.Error.Failed");
    const Ms timeout = Service::SSysDUnitCtrl::scmCallTimeout;
    EXPECT_GE(updateTook.count(), timeout.count());
    EXPECT_LT(updateTook.count(), (2 * timeout).count());
    EXPECT_TRUE(log.contains("[error]SSysDUnitCtrl: Failed to reboot\n"));
}

// With a system-control plug-in, the plug-in arranges the update and
// reboots, trusted or not; the boot count and logind are left alone.
TEST_F(Update, SystemControlPlugInDoesIt)
{
    const std::string plugin = tvx::test::buildDir() + "/plugins/libtvxp_sysctrl.so";
    if (!tvx::test::fileExists(plugin))
        GTEST_SKIP() << "built without the stand-in plug-ins";
    addRtc();
    tvx::test::TempDir dir;
    std::filesystem::copy_file(plugin, dir.file("libtvxp_sysctrl.so"));
    setValue("TavrixPluginPath", dir.path());
    SettingsDB::getInstance()->getPluginCtrl()->loadPlugins();
    ops->lateInit();
    EXPECT_TRUE(log.contains("[debug]SysCtrlPlugin: init\n"));
    for (const char* member : {"SysUpdate", "SysUpdateUntrusted"})
        EXPECT_TRUE(ok(client.call(member, ""))) << member << ": " << client.lastError;
    EXPECT_EQ(tvx::test::countOf(log.text(), "[debug]SysCtrlPlugin: setUpdateFlag(1)\n[debug]SysCtrlPlugin: reboot\n"),
              2u)
        << log.text();
    EXPECT_EQ(bootCount(), "0");
    EXPECT_FALSE(rebooted());
}

} // namespace
} // namespace sysops
