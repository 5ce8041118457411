// The client of the system daemon's bus service against a stand-in with the
// daemon's rules on a private system bus.
#include "MelvokTest.h"

#include "dbus/SDBusTavrix.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

using melvoktest::TavrixMock;
using tvx::test::PrivateBuses;

namespace {

class TavrixClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(buses.ok());
        ASSERT_TRUE(tavrix.start());
        client = std::make_unique<SDBusTavrix>();
        tavrix.clearCalls();
    }
    PrivateBuses buses;
    TavrixMock tavrix;
    std::unique_ptr<SDBusTavrix> client;
};

TEST_F(TavrixClient, EachWrapperCallsItsMemberWithItsArguments)
{
    struct Case {
        std::function<void(SDBusTavrix&)> call;
        const char* logged;
    };
    // Parameters travel as numbers, so the table also fixes enumerator values: eShowBootlogoVNC is
    // 86, eStartmode 0, eScreenRotation 24. Renumbering one of these would address another
    // parameter in the daemon and fails here. The two forms of beep() reach different members,
    // BeepParam with arguments and Beep without. The -2 shows that an integer keeps its sign.
    const Case cases[] = {
        {[](SDBusTavrix& c) { c.setTime(1700000000UL); }, "SetUnixTime 1700000000"},
        {[](SDBusTavrix& c) { c.setTimeZone(5, true); }, "SetTimeZone 5 True"},
        {[](SDBusTavrix& c) { c.setBrightness(70); }, "SetBrightness 70"},
        {[](SDBusTavrix& c) { c.setBrightnessRaw(200); }, "SetBrightnessRaw 200"},
        {[](SDBusTavrix& c) { c.beep(500, 25); }, "BeepParam 500 25"},
        {[](SDBusTavrix& c) { c.beep(); }, "Beep"},
        {[](SDBusTavrix& c) { c.setParamBool(eShowBootlogoVNC, true); }, "SetParamBool 86 True"},
        {[](SDBusTavrix& c) { c.setParamInt(eStartmode, -2); }, "SetParamInt 0 -2"},
        {[](SDBusTavrix& c) { c.setParamString(eSelectedFavoriteWeb, "http://a/b"); },
         "SetParamString 90 \"http://a/b\""},
        {[](SDBusTavrix& c) { c.setCfgString("VisuMode", "Web"); }, "SetCfgString \"VisuMode\" \"Web\""},
        {[](SDBusTavrix& c) { c.setCfgInt("Startmode", 2); }, "SetCfgInt \"Startmode\" 2"},
        {[](SDBusTavrix& c) { c.addCfgVar("VisuURL"); }, "AddCfgVar \"VisuURL\""},
        {[](SDBusTavrix& c) { c.emuInputEv(); }, "EmulateInputEvent"},
        {[](SDBusTavrix& c) { c.startUpdate(); }, "SysUpdate"},
        {[](SDBusTavrix& c) { c.saveConfig(); }, "SaveConfig"},
        {[](SDBusTavrix& c) { c.loadConfig(); }, "LoadConfig"},
        {[](SDBusTavrix& c) { c.configureNet(); }, "ConfigureNetwork"},
        {[](SDBusTavrix& c) { (void)c.getParamInt(eScreenRotation); }, "GetParamInt 24"},
        {[](SDBusTavrix& c) { (void)c.getParamBool(eShowBootlogoWeb); }, "GetParamBool 92"},
        {[](SDBusTavrix& c) { (void)c.getParamString(eLinkRuntimeText); }, "GetParamString 116"},
        {[](SDBusTavrix& c) { (void)c.getCfgString("MelvokDev"); }, "GetCfgString \"MelvokDev\""},
        {[](SDBusTavrix& c) { (void)c.getCfgInt("MelvokBaud"); }, "GetCfgInt \"MelvokBaud\""},
        {[](SDBusTavrix& c) { (void)c.getCfgBool("IsHypervisorSys"); }, "GetCfgBool \"IsHypervisorSys\""},
        {[](SDBusTavrix& c) { std::string s; c.getIpAddress(s); }, "GetIPAddress"},
    };
    testing::internal::CaptureStderr();
    std::vector<std::string> expected;
    // The expected lines are gathered in call order and compared as one list, so a missing,
    // doubled or swapped call fails too. The captured text must be empty, as these calls log
    // nothing when they succeed.
    for (const auto& c : cases) {
        c.call(*client);
        expected.push_back(c.logged);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(tavrix.callsButReady(), expected);
}

TEST_F(TavrixClient, GettersGiveTheDaemonsValues)
{
    ASSERT_TRUE(tavrix.setParam(eScreenRotation, "90"));
    ASSERT_TRUE(tavrix.setParam(eGifOffsetX, "-3"));
    ASSERT_TRUE(tavrix.setCfg("IsHypervisorSys", "1"));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(client->tavrixReady());
    EXPECT_EQ(client->getParamInt(eScreenRotation), 90);
    EXPECT_EQ(client->getParamInt(eGifOffsetX), -3);
    EXPECT_TRUE(client->getParamBool(eShowBootlogoWeb));
    EXPECT_EQ(client->getParamString(eCurrentDispBrightness), "70");
    EXPECT_EQ(client->getCfgString("MelvokDev"), "/dev/ttyS1");
    EXPECT_EQ(client->getCfgInt("MelvokBaud"), 115200);
    EXPECT_TRUE(client->getCfgBool("IsHypervisorSys"));
    // The start value shows that getIpAddress() replaces the text rather than appending to it or
    // leaving it.
    std::string ip = "old";
    client->getIpAddress(ip);
    EXPECT_EQ(ip, "192.168.10.20");
    // What the daemon does not know reads as nothing, without a log line.
    EXPECT_EQ(client->getCfgString("NoSuchKey"), "");
    EXPECT_EQ(client->getCfgInt("NoSuchKey"), 0);
    // The cast makes a number the daemon does not know. The getter gives 0, the same as for a
    // stored 0, so a caller cannot tell the two apart.
    EXPECT_EQ(client->getParamInt(static_cast<ParamE>(999)), 0);
    EXPECT_EQ(client->getParamString(eLinkRuntimeText), "");
    // Set values are read back by the daemon's rules.
    client->addCfgVar("VisuURL");
    client->setCfgString("VisuURL", "http://localhost/visu");
    EXPECT_EQ(client->getCfgString("VisuURL"), "http://localhost/visu");
    client->setParamBool(eShowBootlogoVNC, true);
    EXPECT_EQ(tavrix.param(eShowBootlogoVNC), "1");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(tavrix.setReady(false));
    EXPECT_FALSE(client->tavrixReady());
}

TEST_F(TavrixClient, ErrorRepliesGiveNeutralResultsAndOneLine)
{
    // One failing member, the wrapper's result turned into text, and the line expected on stderr.
    // Setters return nothing, so their lambdas give an empty text and the line alone tells.
    // std::to_string turns false into 0, so a bool and an int share the same neutral text.
    struct Case {
        const char* member;
        std::function<std::string(SDBusTavrix&)> call; // the result as text
        const char* result;
        const char* line;
    };
    // Declared before the table because the ConfigureNetIF lambda captures it by reference and
    // runs in the loop below.
    NetConf net;
    net.mode = "Manual";
    // The lines name the parameter number or the configuration key where there is one:
    // eScreenRotation gives 24. The prefix differs, as some calls log as TavrixDBusCtrl, and a
    // failed LoadConfig is reported as methodNoParam rather than by its own name.
    const Case cases[] = {
        {"GetParamString", [](SDBusTavrix& c) { return c.getParamString(eLinkRuntimeText); }, "",
         "SDBusTavrix: Failed to get param: 116"},
        {"GetParamInt", [](SDBusTavrix& c) { return std::to_string(c.getParamInt(eScreenRotation)); }, "0",
         "SDBusTavrix: Failed to get param: 24"},
        {"GetParamBool", [](SDBusTavrix& c) { return std::to_string(c.getParamBool(eShowBootlogoWeb)); }, "0",
         "SDBusTavrix: Failed to get param: 92"},
        {"GetCfgString", [](SDBusTavrix& c) { return c.getCfgString("MelvokDev"); }, "",
         "SDBusTavrix: Failed to get cfg: MelvokDev"},
        {"GetCfgInt", [](SDBusTavrix& c) { return std::to_string(c.getCfgInt("MelvokBaud")); }, "0",
         "SDBusTavrix: Failed to get cfg: MelvokBaud"},
        {"GetCfgBool", [](SDBusTavrix& c) { return std::to_string(c.getCfgBool("IsHypervisorSys")); }, "0",
         "SDBusTavrix: Failed to get cfg: IsHypervisorSys"},
        {"GetIPAddress",
         [](SDBusTavrix& c) {
             // A failed call must clear the text: old goes in, empty comes out, so a caller does
             // not go on with a stale address.
             std::string s = "old";
             c.getIpAddress(s);
             return s;
         },
         "", "SDBusTavrix: Failed to getIpAddress"},
        {"SetParamInt", [](SDBusTavrix& c) { c.setParamInt(eUpdateSysStatus, 0); return std::string(); }, "",
         "SDBusTavrix: Failed to set param: 201"},
        {"SetParamBool", [](SDBusTavrix& c) { c.setParamBool(eShowBootlogoVNC, true); return std::string(); }, "",
         "SDBusTavrix: Failed to set param: 86"},
        {"SetParamString", [](SDBusTavrix& c) { c.setParamString(eSelectedFavoriteVNC, "x"); return std::string(); },
         "", "SDBusTavrix: Failed to set param: 80"},
        {"SetCfgString", [](SDBusTavrix& c) { c.setCfgString("VisuMode", "Web"); return std::string(); }, "",
         "SDBusTavrix: Failed to set cfg: VisuMode"},
        {"SetCfgInt", [](SDBusTavrix& c) { c.setCfgInt("Startmode", 2); return std::string(); }, "",
         "SDBusTavrix: Failed to set cfg: Startmode"},
        {"AddCfgVar", [](SDBusTavrix& c) { c.addCfgVar("VisuURL"); return std::string(); }, "",
         "SDBusTavrix: Failed to add cfg var: VisuURL"},
        {"SetUnixTime", [](SDBusTavrix& c) { c.setTime(5); return std::string(); }, "",
         "TavrixDBusCtrl: Failed to call setTime"},
        {"SetTimeZone", [](SDBusTavrix& c) { c.setTimeZone(1, false); return std::string(); }, "",
         "TavrixDBusCtrl: Failed to call setTimeZone"},
        {"SetBrightness", [](SDBusTavrix& c) { c.setBrightness(1); return std::string(); }, "",
         "TavrixDBusCtrl: Failed to call setBrightness"},
        {"SetBrightnessRaw", [](SDBusTavrix& c) { c.setBrightnessRaw(1); return std::string(); }, "",
         "TavrixDBusCtrl: Failed to call setBrightnessRaw"},
        {"BeepParam", [](SDBusTavrix& c) { c.beep(1, 2); return std::string(); }, "",
         "SDBusTavrix: Failed to call beep"},
        {"LoadConfig", [](SDBusTavrix& c) { c.loadConfig(); return std::string(); }, "",
         "TavrixDBusCtrl: Failed to call methodNoParam"},
        {"ConfigureNetIF", [&](SDBusTavrix& c) { c.configureNetIf("eth0", net); return std::string(); }, "",
         "TavrixDBusCtrl: Failed to call configureNetIf"},
    };
    for (const auto& c : cases)
        ASSERT_TRUE(tavrix.fail(c.member)) << c.member;
    for (const auto& c : cases) {
        // A new capture for each case ties the output to that one call. Comparing it whole, with
        // its line end, also fails when a call logs a second line.
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.call(*client), c.result) << c.member;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(c.line) + "\n") << c.member;
    }
}

TEST_F(TavrixClient, TextThatCannotBeSentIsLoggedNotSent)
{
    // The runtime's texts reach the daemon as keys and values: one that is
    // no UTF-8 cannot go into a message.
    testing::internal::CaptureStderr();
    // The bytes FF and FE occur nowhere in UTF-8, and sd-bus refuses such a string when it is
    // appended. The failure is logged in two places: by the step that fills the message, then by
    // the wrapper with its key. The getter also gives an empty text.
    client->setCfgString("Visu\xff", "x");
    EXPECT_EQ(client->getCfgString("Key\xfe"), "");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("SDBusTavrix: Failed to append dbus msg\n"), std::string::npos) << err;
    EXPECT_NE(err.find("SDBusTavrix: Failed to set cfg: Visu\xff\n"), std::string::npos) << err;
    EXPECT_NE(err.find("SDBusTavrix: Failed to get cfg: Key\xfe\n"), std::string::npos) << err;
    EXPECT_EQ(tavrix.callsButReady(), std::vector<std::string>{});
    // The connection is still good.
    EXPECT_EQ(client->getCfgInt("MelvokBaud"), 115200);
}

TEST_F(TavrixClient, NetworkSettingsDictionary)
{
    struct Case {
        const char* what;
        NetConf settings;
        const char* logged;
    };
    // Fixes the address, host name and domain, so the cases differ just in mode, DNS mode and
    // servers. The DHCP cases carry an address too, which shows that it is left out on purpose and
    // not because it is empty.
    auto conf = [](const char* mode, uint8_t dns, const char* s1, const char* s2, const char* s3) {
        NetConf n;
        n.mode = mode;
        n.ipAddress = "10.0.0.2";
        n.netmask = "255.0.0.0";
        n.gateway = "10.0.0.1";
        n.hostname = "panel";
        n.dnsDomain = "lan";
        n.dnsMode = dns;
        n.dnsServer1 = s1;
        n.dnsServer2 = s2;
        n.dnsServer3 = s3;
        return n;
    };
    const Case cases[] = {
        {"DHCP, DNS from DHCP", conf("DHCPClient", 1, "", "", ""),
         "ConfigureNetIF \"eth0\" {\"Mode\": \"DHCPClient\", \"Hostname\": \"panel\", \"DnsDomain\": \"lan\", "
         "\"DnsActivated\": True, \"DnsFromDhcp\": True}"},
        {"other spelling of DHCP", conf("DhcpClient", 2, "", "", ""),
         "ConfigureNetIF \"eth0\" {\"Mode\": \"DhcpClient\", \"Hostname\": \"panel\", \"DnsDomain\": \"lan\"}"},
        {"manual, second server only", conf("Manual", 0, "", "8.8.8.8", ""),
         "ConfigureNetIF \"eth0\" {\"Mode\": \"Manual\", \"IpAddress\": \"10.0.0.2\", \"Netmask\": \"255.0.0.0\", "
         "\"Gateway\": \"10.0.0.1\", \"Hostname\": \"panel\", \"DnsDomain\": \"lan\", \"DnsActivated\": True, "
         "\"DnsFromDhcp\": False, \"DnsServer1\": \"8.8.8.8\"}"},
        {"manual, all servers", conf("Manual", 0, "1.1.1.1", "2.2.2.2", "3.3.3.3"),
         "ConfigureNetIF \"eth0\" {\"Mode\": \"Manual\", \"IpAddress\": \"10.0.0.2\", \"Netmask\": \"255.0.0.0\", "
         "\"Gateway\": \"10.0.0.1\", \"Hostname\": \"panel\", \"DnsDomain\": \"lan\", \"DnsActivated\": True, "
         "\"DnsFromDhcp\": False, \"DnsServer0\": \"1.1.1.1\", \"DnsServer1\": \"2.2.2.2\", \"DnsServer2\": "
         "\"3.3.3.3\"}"},
        {"manual, no servers: no DNS", conf("Manual", 0, "", "", ""),
         "ConfigureNetIF \"eth0\" {\"Mode\": \"Manual\", \"IpAddress\": \"10.0.0.2\", \"Netmask\": \"255.0.0.0\", "
         "\"Gateway\": \"10.0.0.1\", \"Hostname\": \"panel\", \"DnsDomain\": \"lan\"}"},
        {"DNS mode 2: no DNS", conf("Manual", 2, "1.1.1.1", "", ""),
         "ConfigureNetIF \"eth0\" {\"Mode\": \"Manual\", \"IpAddress\": \"10.0.0.2\", \"Netmask\": \"255.0.0.0\", "
         "\"Gateway\": \"10.0.0.1\", \"Hostname\": \"panel\", \"DnsDomain\": \"lan\"}"},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so the log must hold exactly one call. The text is compared
        // whole, so the order of the keys counts too.
        tavrix.clearCalls();
        client->configureNetIf("eth0", c.settings);
        EXPECT_EQ(tavrix.callsButReady(), std::vector<std::string>{c.logged}) << c.what;
    }
}

TEST(TavrixClientBus, NoSystemBusThenOneAppears)
{
    // No daemon at the address yet: the constructor logs once, Ready reads
    // false, calls fail with their lines.
    tvx::test::TempDir dir;
    const std::string address = "unix:path=" + dir.file("system_bus_socket");
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    testing::internal::CaptureStderr();
    SDBusTavrix client;
    const std::string ctor = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ctor, "SDBusTavrix: failed to open DBus\n");
    testing::internal::CaptureStderr();
    // Asked twice to show that repeated polling is silent. The three captured lines come from
    // getParamInt(): creating the message fails, then appending to it, and at last the getter
    // reports parameter 24 and gives 0.
    EXPECT_FALSE(client.tavrixReady());
    EXPECT_FALSE(client.tavrixReady());
    EXPECT_EQ(client.getParamInt(eScreenRotation), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "SDBusTavrix: Failed to create dbus message\nSDBusTavrix: Failed to append dbus msg\n"
              "SDBusTavrix: Failed to get param: 24\n");

    // The bus and the daemon come up: the client connects by itself.
    tvx::test::Process bus;
    ASSERT_TRUE(bus.start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address,
                           "--print-address=1"}));
    ASSERT_TRUE(tvx::test::waitFor([&] { return bus.out().find("unix:") != std::string::npos; }));
    {
        TavrixMock tavrix;
        ASSERT_TRUE(tavrix.start());
        // The client built without a bus is polled until it has connected; no new one is made, and
        // the getter that gave up before now returns a real value.
        EXPECT_TRUE(tvx::test::waitFor([&] { return client.tavrixReady(); }));
        EXPECT_EQ(client.getCfgInt("MelvokBaud"), 115200);
    }
    // Later tests in the same process would otherwise inherit an address whose bus is gone.
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

} // namespace
