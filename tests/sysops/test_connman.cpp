// The network service against ConnMan as a dbusmock peer on a private system
// bus, with the host name set for real in the test's own namespace.
#include "SysOpsTest.h"

#include "core/CfgObj.h"
#include "core/Log.h"
#include "core/ParamE.h"
#include "core/SettingsDB.h"
#include "services/ServiceCtrl.h"
#include "startup/ServiceSteps.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

using Service::SConnManCtrl;
using tvx::test::LogCapture;
using tvx::test::waitFor;

namespace sysops {
namespace {

using Lines = std::vector<std::string>;

std::string domains(const std::string& id, const std::string& domain)
{
    return svcPath(id) + " SetProperty \"Domains.Configuration\" [\"" + domain + "\"]";
}
std::string dhcp(const std::string& id) { return svcPath(id) + " SetProperty \"IPv4.Configuration\" {\"Method\": \"dhcp\"}"; }
std::string manual(const std::string& id, const std::string& a, const std::string& m, const std::string& g)
{
    return svcPath(id) + " SetProperty \"IPv4.Configuration\" {\"Method\": \"manual\", \"Address\": \"" + a +
           "\", \"Netmask\": \"" + m + "\", \"Gateway\": \"" + g + "\"}";
}
std::string servers(const std::string& id, const std::string& a, const std::string& b, const std::string& c)
{
    return svcPath(id) + " SetProperty \"Nameservers.Configuration\" [\"" + a + "\", \"" + b + "\", \"" + c + "\"]";
}
std::string autoConnect(const std::string& id) { return svcPath(id) + " SetProperty \"AutoConnect\" True"; }
std::string ipv6Off(const std::string& id) { return svcPath(id) + " SetProperty \"IPv6.Configuration\" {\"Method\": \"off\"}"; }

// The first configuration that finds services: AutoConnect and IPv6 off on
// every service, after the settings of the interface.
Lines onceLines()
{
    Lines l;
    for (const auto& s : threeServices())
        l.push_back(autoConnect(s.id));
    for (const auto& s : threeServices())
        l.push_back(ipv6Off(s.id));
    return l;
}

Lines concat(Lines a, const Lines& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Net : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ownNetwork());
        ASSERT_TRUE(buses.ok());
        setValue("IsHypervisorSys", "0");
        setSavedNet(SavedNet{});
        ASSERT_TRUE(setHostname("before"));
        net = std::make_unique<SConnManCtrl>();
    }
    // The watcher ends before the buses go.
    void TearDown() override { net.reset(); }

    void withServices(const std::vector<Svc>& services = threeServices())
    {
        ASSERT_TRUE(connman.start(services));
        ASSERT_TRUE(net->getServices());
    }

    tvx::test::PrivateBuses buses;
    LogCapture log{Log::eDebug};
    ConnMan connman;
    std::unique_ptr<SConnManCtrl> net;
};

TEST_F(Net, ServiceListFromConnMan)
{
    withServices();
    const auto list = net->getServiceList();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].path, "/net/connman/service/ethernet_a_cable");
    EXPECT_EQ(list[0].id, "ethernet_a_cable");
    EXPECT_EQ(list[0].interface, "eth0");
    EXPECT_EQ(list[1].id, "wifi_b");
    EXPECT_EQ(list[1].interface, "");
    EXPECT_EQ(list[2].interface, "eth1");
    EXPECT_EQ(connman.calls(), Lines{"/ GetServices"});
}

// A list longer than the daemon keeps: the first ones, and one line for
// all that are left out.
TEST_F(Net, ServiceListBeyondItsLimitSaysSoOnce)
{
    std::vector<Svc> many;
    for (size_t i = 0; i < SConnManCtrl::scmMaxServices + 4; ++i)
        many.push_back({"ethernet_" + std::to_string(i), "eth" + std::to_string(i % 4)});
    withServices(many);
    EXPECT_EQ(net->getServiceList().size(), SConnManCtrl::scmMaxServices);
    const std::string text = log.text();
    const std::string line = "services, /net/connman/service/ethernet_" + std::to_string(SConnManCtrl::scmMaxServices) +
                             " and later ones left out\n";
    const auto at = text.find(line);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find("later ones left out", at + line.size()), std::string::npos) << text;
}

// Mode and IPv4: the value sent by mode; DNS: the servers only with
// ActivateDns and without DnsFromDhcp, empty ones included.
TEST_F(Net, ModeIPv4AndDnsTables)
{
    withServices();
    ASSERT_EQ(net->configNet(), SConnManCtrl::eNetApplied); // the first one also sends AutoConnect and IPv6
    const std::string id = "ethernet_a_cable";
    struct Case {
        const char* what;
        std::string mode, address, netmask, gateway, domain;
        bool dnsActivated, dnsFromDhcp;
        std::string s1, s2, s3;
        Lines sent;
        SConnManCtrl::NetResultE result;
    } cases[] = {
        {"DHCPClient", "DHCPClient", "", "", "", "lan", true, true, "", "", "", {domains(id, "lan"), dhcp(id)},
         SConnManCtrl::eNetApplied},
        {"DhcpClient", "DhcpClient", "", "", "", "lan", false, true, "", "", "", {domains(id, "lan"), dhcp(id)},
         SConnManCtrl::eNetApplied},
        {"Manual without gateway", "Manual", "10.0.0.2", "255.0.0.0", "", "lan", false, true, "", "", "",
         {domains(id, "lan"), manual(id, "10.0.0.2", "255.0.0.0", "0.0.0.0")}, SConnManCtrl::eNetApplied},
        {"Manual with gateway", "Manual", "192.168.1.7", "255.255.255.0", "192.168.1.1", "lan", false, true, "", "",
         "", {domains(id, "lan"), manual(id, "192.168.1.7", "255.255.255.0", "192.168.1.1")},
         SConnManCtrl::eNetApplied},
        {"empty domain is still sent", "DHCPClient", "", "", "", "", false, true, "", "", "",
         {domains(id, ""), dhcp(id)}, SConnManCtrl::eNetApplied},
        {"DNS from DHCP wins over ActivateDns", "DHCPClient", "", "", "", "lan", true, true, "1.1.1.1", "", "",
         {domains(id, "lan"), dhcp(id)}, SConnManCtrl::eNetApplied},
        {"DNS given: three servers, empty ones included", "DHCPClient", "", "", "", "lan", true, false, "1.1.1.1", "",
         "2001:db8::1", {domains(id, "lan"), dhcp(id), servers(id, "1.1.1.1", "", "2001:db8::1")},
         SConnManCtrl::eNetApplied},
        {"DNS off: no servers", "DHCPClient", "", "", "", "lan", false, false, "1.1.1.1", "", "",
         {domains(id, "lan"), dhcp(id)}, SConnManCtrl::eNetApplied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        connman.clear();
        EXPECT_EQ(net->configNet("eth0", c.mode, c.address, c.netmask, c.gateway, "panel-b", c.domain,
                                 c.dnsActivated, c.dnsFromDhcp, c.s1, c.s2, c.s3),
                  c.result);
        EXPECT_EQ(connman.setCalls(), c.sent);
        EXPECT_EQ(hostname(), "panel-b");
    }
}

TEST_F(Net, AutoConnectAndIPv6OnlyWithTheFirstConfigurationThatFindsServices)
{
    withServices();
    EXPECT_FALSE(net->isConfigured());
    EXPECT_EQ(net->configNet(), SConnManCtrl::eNetApplied);
    const std::string id = "ethernet_a_cable";
    EXPECT_EQ(connman.setCalls(), concat({domains(id, "lan"), dhcp(id)}, onceLines()));
    EXPECT_TRUE(net->isConfigured());
    EXPECT_EQ(hostname(), "panel-a");

    connman.clear();
    EXPECT_EQ(net->configNet(), SConnManCtrl::eNetApplied);
    EXPECT_EQ(connman.setCalls(), (Lines{domains(id, "lan"), dhcp(id)}));
}

// The list read earlier does not know the interface: ConnMan is asked
// again, and the settings go to the service it lists now.
TEST_F(Net, InterfaceMissingFromTheListIsLookedUpAfresh)
{
    ASSERT_TRUE(connman.start(threeServices()));
    Service::NetConf rec;
    rec.mode = "DHCPClient";
    rec.hostname = "early";
    rec.dnsDomain = "lan";
    // Not listed yet at all (a list that start-up found empty).
    EXPECT_EQ(net->configNet("eth0", rec), SConnManCtrl::eNetApplied);
    EXPECT_EQ(connman.setCalls(), concat({domains("ethernet_a_cable", "lan"), dhcp("ethernet_a_cable")}, onceLines()));
    EXPECT_EQ(hostname(), "early");

    // An Ethernet service that appeared after the list was read.
    ASSERT_TRUE(connman.addService("ethernet_d_cable", "eth2"));
    connman.clear();
    EXPECT_EQ(net->configNet("eth2", rec), SConnManCtrl::eNetApplied);
    EXPECT_EQ(connman.setCalls(), (Lines{domains("ethernet_d_cable", "lan"), dhcp("ethernet_d_cable")}));
    EXPECT_EQ(net->getServiceList().size(), 4u);
    EXPECT_FALSE(net->watcherRunning());
}

// ConnMan does not list the interface, also when asked again: only the host
// name is set, and the settings wait for the service; the watcher applies
// them when it appears. The line is written once.
TEST_F(Net, InterfaceWithoutServiceWaitsForIt)
{
    withServices();
    SavedNet n;
    n.ethDev = "eth7";
    n.dnsFromDhcp = false;
    n.dns1 = "10.0.0.53";
    setSavedNet(n);
    EXPECT_EQ(net->configNet(), SConnManCtrl::eNetNoService);
    EXPECT_EQ(connman.setCalls(), onceLines());
    EXPECT_EQ(hostname(), "panel-a");
    EXPECT_EQ(net->waitingInterfaces(), Lines{"eth7"});
    ASSERT_TRUE(net->watcherRunning());
    connman.clear();
    n.hostname = "panel-again";
    n.domain = "plant";
    setSavedNet(n);
    EXPECT_EQ(net->configNet(), SConnManCtrl::eNetNoService); // the later settings replace the kept ones
    EXPECT_TRUE(connman.setCalls().empty());
    EXPECT_EQ(hostname(), "panel-again");
    EXPECT_EQ(net->waitingInterfaces(), Lines{"eth7"});
    EXPECT_EQ(tvx::test::countOf(log.text(), "[warning]SConnManCtrl::configNet: ConnMan lists no service for the "
                                             "interface eth7, its settings are applied when it appears\n"),
              1u)
        << log.text();

    ASSERT_TRUE(waitFor([&] { return net->watcherListening(); }));
    connman.clear();
    ASSERT_TRUE(connman.addService("ethernet_d_cable", "eth7"));
    ASSERT_TRUE(waitFor([&] { return !net->watcherRunning(); })) << log.text();
    const std::string id = "ethernet_d_cable";
    EXPECT_EQ(connman.setCalls(), (Lines{domains(id, "plant"), dhcp(id), servers(id, "10.0.0.53", "", "")}));
    EXPECT_TRUE(net->waitingInterfaces().empty());
    EXPECT_EQ(hostname(), "panel-again");
}

// EthDev "Unused" (the placeholder of a key that is not configured) names
// no interface: the host name is set and, the first time, every service
// gets AutoConnect and IPv6 off; nothing waits and no watcher starts.
TEST_F(Net, EthDevUnusedIsNoInterface)
{
    withServices();
    SavedNet n;
    n.ethDev = "Unused";
    setSavedNet(n);
    EXPECT_EQ(net->configNet(), SConnManCtrl::eNetApplied);
    EXPECT_EQ(connman.setCalls(), onceLines());
    EXPECT_EQ(hostname(), "panel-a");
    EXPECT_TRUE(net->waitingInterfaces().empty());
    EXPECT_FALSE(net->watcherRunning());
    EXPECT_FALSE(log.contains("ConnMan lists no service")) << log.text();
}

// From the saved parameters each valid setting is applied and those that
// are not are left out (one line names them): a panel whose saved host
// name is odd still comes up on its network.
TEST_F(Net, SavedSettingsApplyEachValidOne)
{
    withServices();
    ASSERT_EQ(net->configNet(), SConnManCtrl::eNetApplied); // AutoConnect and IPv6 done
    const std::string id = "ethernet_a_cable";
    const std::string manualSent = manual(id, "10.0.0.2", "255.255.0.0", "0.0.0.0");
    const std::string serversSent = servers(id, "10.0.0.1", "", "");
    struct Case {
        const char* what;
        std::function<void(SavedNet&)> change;
        Lines sent;
        std::string host;
        const char* leftOut;
    } cases[] = {
        {"host name with an underscore", [](SavedNet& n) { n.hostname = "panel_1"; },
         {domains(id, "lan"), manualSent, serversSent}, "before", "host name"},
        {"domain with a blank", [](SavedNet& n) { n.domain = "la n"; }, {manualSent, serversSent}, "panel-a",
         "DNS domain"},
        {"netmask not contiguous", [](SavedNet& n) { n.netmask = "255.0.255.0"; }, {domains(id, "lan"), serversSent},
         "panel-a", "netmask"},
        {"unknown mode", [](SavedNet& n) { n.mode = "Static"; }, {domains(id, "lan"), serversSent}, "panel-a",
         "mode"},
        {"DNS server that is no address", [](SavedNet& n) { n.dns2 = "10.0.0"; }, {domains(id, "lan"), manualSent},
         "panel-a", "DNS server"},
        {"interface that is no interface name", [](SavedNet& n) { n.ethDev = "eth 0"; }, {}, "panel-a", "interface"},
        {"host name and address",
         [](SavedNet& n) {
             n.hostname = "a;b";
             n.address = "10.0.0.256";
         },
         {domains(id, "lan"), serversSent}, "before", "host name, address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SavedNet n;
        n.mode = "Manual";
        n.address = "10.0.0.2";
        n.netmask = "255.255.0.0";
        n.dnsFromDhcp = false;
        n.dns1 = "10.0.0.1";
        c.change(n);
        setSavedNet(n);
        ASSERT_TRUE(setHostname("before"));
        connman.clear();
        EXPECT_EQ(net->configNet(), SConnManCtrl::eNetPartial);
        EXPECT_EQ(connman.setCalls(), c.sent);
        EXPECT_EQ(hostname(), c.host);
        EXPECT_TRUE(log.contains(std::string("[error]SConnManCtrl::configNet: saved values that are not valid, "
                                             "left out: ") + c.leftOut + "\n"))
            << log.text();
    }
    EXPECT_FALSE(net->watcherRunning());
}

// A value that is not valid: nothing at all is applied.
TEST_F(Net, SettingsWithAnInvalidValueApplyNothing)
{
    withServices();
    struct Case {
        const char* what;
        std::string interface, mode, address, netmask, gateway, hostname, domain;
        bool dnsActivated, dnsFromDhcp;
        std::string s1;
    } cases[] = {
        {"host name with a blank", "eth0", "DHCPClient", "", "", "", "my panel", "lan", false, true, ""},
        {"host name with a semicolon", "eth0", "DHCPClient", "", "", "", "a;reboot", "lan", false, true, ""},
        {"host name of 65 characters", "eth0", "DHCPClient", "", "", "", std::string(65, 'a'), "lan", false, true, ""},
        {"host name beginning with a dash", "eth0", "DHCPClient", "", "", "", "-panel", "lan", false, true, ""},
        {"domain with a line break", "eth0", "DHCPClient", "", "", "", "p", "lan\nx", false, true, ""},
        {"host name with a NUL", "eth0", "DHCPClient", "", "", "", std::string("pa\0nel", 6), "lan", false, true, ""},
        {"manual address out of range", "eth0", "Manual", "10.0.0.256", "255.0.0.0", "", "p", "lan", false, true, ""},
        {"manual without address", "eth0", "Manual", "", "255.0.0.0", "", "p", "lan", false, true, ""},
        {"manual netmask no address", "eth0", "Manual", "10.0.0.2", "mask", "", "p", "lan", false, true, ""},
        {"manual gateway no address", "eth0", "Manual", "10.0.0.2", "255.0.0.0", "gw", "p", "lan", false, true, ""},
        {"manual netmask not contiguous", "eth0", "Manual", "10.0.0.2", "255.0.255.0", "", "p", "lan", false, true, ""},
        {"mode in other letter case", "eth0", "dhcpclient", "", "", "", "p", "lan", false, true, ""},
        {"unknown mode", "eth0", "Static", "", "", "", "p", "lan", false, true, ""},
        {"DNS server no address", "eth0", "DHCPClient", "", "", "", "p", "lan", true, false, "1.1.1"},
        {"empty interface", "", "DHCPClient", "", "", "", "p", "lan", false, true, ""},
        {"interface with a slash", "eth0/x", "DHCPClient", "", "", "", "p", "lan", false, true, ""},
        {"interface of 16 characters", std::string(16, 'e'), "DHCPClient", "", "", "", "p", "lan", false, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        connman.clear();
        EXPECT_EQ(net->configNet(c.interface, c.mode, c.address, c.netmask, c.gateway, c.hostname, c.domain,
                                 c.dnsActivated, c.dnsFromDhcp, c.s1, "", ""),
                  SConnManCtrl::eNetRefused);
        EXPECT_TRUE(connman.setCalls().empty());
        EXPECT_EQ(hostname(), "before");
        EXPECT_FALSE(net->isConfigured());
    }
    EXPECT_TRUE(log.contains("[error]SConnManCtrl::configNet: the host name is not valid, nothing applied\n"));
    // Values that are not used are not looked at: servers with DNS from
    // DHCP, addresses with DHCP.
    connman.clear();
    EXPECT_EQ(net->configNet("eth0", "DHCPClient", "junk", "junk", "junk", "p", "lan", true, true, "junk", "", ""),
              SConnManCtrl::eNetApplied);
    EXPECT_EQ(hostname(), "p");
}

// The host name falls back to the device's default (id 113); without one
// it is left as it is.
TEST_F(Net, EmptyHostNameTakesTheDefaultHostName)
{
    withServices();
    SavedNet n;
    n.hostname = "";
    setSavedNet(n);
    auto map = SettingsDB::getInstance()->getCfgMap();
    ASSERT_FALSE(map->exists(eDefaultHostname));
    EXPECT_EQ(net->configNet(), SConnManCtrl::eNetApplied);
    EXPECT_EQ(hostname(), "before");
    EXPECT_TRUE(log.contains("[warning]SConnManCtrl::setHostname: no host name and no default host name (id 113)"));
    EXPECT_FALSE(connman.setCalls().empty()); // the rest is applied

    map->emplace("DefaultHostname", eDefaultHostname, new MCfgVar("panel-default"));
    EXPECT_EQ(net->configNet(), SConnManCtrl::eNetApplied);
    EXPECT_EQ(hostname(), "panel-default");
}

TEST_F(Net, FailedCallsAreLoggedAndReported)
{
    withServices();
    ASSERT_TRUE(connman.failProperty("IPv4.Configuration"));
    ASSERT_TRUE(connman.failProperty("AutoConnect"));
    EXPECT_EQ(net->configNet(), SConnManCtrl::eNetFailed);
    const std::string id = "ethernet_a_cable";
    // Every call was made: a failed one does not end the walk.
    EXPECT_EQ(connman.setCalls(), concat({domains(id, "lan"), dhcp(id)}, onceLines()));
    EXPECT_TRUE(log.contains("[error]SConnManCtrl::setIPv4Config: DBus call failed: Invalid arguments\n"));
    EXPECT_EQ(tvx::test::countOf(log.text(), "[error]SConnManCtrl::setAutoConnect: DBus call failed\n"), 3u);
    EXPECT_EQ(hostname(), "panel-a");
}

TEST_F(Net, OfflineMode)
{
    EXPECT_TRUE(net->getOfflineMode());
    EXPECT_FALSE(net->setOfflineMode(false)); // no ConnMan
    EXPECT_TRUE(log.contains("[error]SConnManCtrl::setOfflineMode: DBus call failed\n"));
    EXPECT_TRUE(net->getOfflineMode());
    ASSERT_TRUE(connman.start({}));
    EXPECT_TRUE(net->setOfflineMode(false));
    EXPECT_FALSE(net->getOfflineMode());
    EXPECT_TRUE(net->setOfflineMode(true));
    EXPECT_TRUE(net->getOfflineMode());
    EXPECT_EQ(connman.calls(), (Lines{"/ SetProperty \"OfflineMode\" False", "/ SetProperty \"OfflineMode\" True"}));
}

// Also with a saved host name that is not valid: the rest is applied.
TEST_F(Net, StartUpWithServicesAppliesTheSavedSettings)
{
    withServices();
    const std::string id = "ethernet_a_cable";
    for (const std::string name : {"panel-a", "panel_a"}) {
        SCOPED_TRACE(name);
        SavedNet n;
        n.hostname = name;
        setSavedNet(n);
        ASSERT_TRUE(setHostname("before"));
        Service::SConnManCtrl fresh;
        connman.clear();
        fresh.lateInit();
        EXPECT_FALSE(fresh.watcherRunning());
        EXPECT_EQ(connman.setCalls(), concat({domains(id, "lan"), dhcp(id)}, onceLines()));
        EXPECT_EQ(hostname(), name == "panel-a" ? "panel-a" : "before");
    }
    EXPECT_TRUE(log.contains("[error]SConnManCtrl::configNet: saved values that are not valid, left out: host name\n"));
}

TEST_F(Net, HypervisorStartUpSendsNothing)
{
    setValue("IsHypervisorSys", "1");
    ASSERT_TRUE(connman.start(threeServices()));
    net->lateInit();
    EXPECT_EQ(net->getServiceList().size(), 3u);
    EXPECT_FALSE(net->watcherRunning());
    EXPECT_EQ(connman.calls(), Lines{"/ GetServices"});
    EXPECT_EQ(hostname(), "before");
}

// ConnMan lists no service at start-up: nothing is configured until its
// first ServicesChanged, which the watcher acts on once.
TEST_F(Net, WatcherActsOnceOnServicesChanged)
{
    ASSERT_TRUE(connman.start({}));
    net->lateInit();
    ASSERT_TRUE(net->watcherRunning());
    ASSERT_TRUE(waitFor([&] { return net->watcherListening(); }));
    EXPECT_TRUE(connman.setCalls().empty());
    EXPECT_EQ(hostname(), "before");

    ASSERT_TRUE(connman.addService("ethernet_a_cable", "eth0"));
    ASSERT_TRUE(waitFor([&] { return !net->watcherRunning(); })) << log.text();
    const std::string id = "ethernet_a_cable";
    EXPECT_EQ(connman.setCalls(), (Lines{domains(id, "lan"), dhcp(id), autoConnect(id), ipv6Off(id)}));
    EXPECT_EQ(hostname(), "panel-a");
    EXPECT_TRUE(net->isConfigured());

    // The watcher has ended: a second signal changes nothing.
    connman.clear();
    ASSERT_TRUE(connman.addService("ethernet_d_cable", "eth2"));
    ASSERT_TRUE(connman.emitServicesChanged());
    EXPECT_FALSE(net->watcherRunning());
    EXPECT_TRUE(connman.setCalls().empty());
    EXPECT_EQ(net->getServiceList().size(), 1u);
}

// ConnMan that takes its name on the bus with its services listed is
// acted on without waiting for a ServicesChanged.
TEST_F(Net, WatcherWaitsForConnManToAppear)
{
    net->lateInit();
    EXPECT_TRUE(log.contains("[info]SConnManCtrl::getServices: ConnMan is not on the bus\n"));
    EXPECT_EQ(log.text().find("[error]"), std::string::npos) << log.text();
    ASSERT_TRUE(waitFor([&] { return net->watcherListening(); }));
    ASSERT_TRUE(connman.start(threeServices()));
    ASSERT_TRUE(waitFor([&] { return !net->watcherRunning(); })) << log.text();
    const std::string id = "ethernet_a_cable";
    EXPECT_EQ(connman.setCalls(), concat({domains(id, "lan"), dhcp(id)}, onceLines()));
}

// Context switches of one thread of this process so far: a thread adds one
// each time it goes to sleep, none while it sleeps.
unsigned long switchesOf(pid_t tid)
{
    std::istringstream status(tvx::test::readFile("/proc/self/task/" + std::to_string(tid) + "/status"));
    unsigned long total = 0;
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            total += std::stoul(line.substr(line.find(':') + 1));
    return total;
}

// The switches of the watcher over a second, from a moment it sleeps (no
// switch between two looks).
unsigned long watcherWakeUpsInASecond(const SConnManCtrl& net)
{
    const pid_t tid = net.watcherThreadId();
    EXPECT_NE(tid, 0);
    unsigned long last = switchesOf(tid);
    EXPECT_TRUE(waitFor([&] {
        const unsigned long now = switchesOf(tid);
        return std::exchange(last, now) == now;
    }));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(net.watcherListening());
    return switchesOf(tid) - last;
}

// The watcher sleeps until ConnMan or a stop request wakes it, while ConnMan
// is not there and while it is there and quiet; it still acts when ConnMan
// appears and on ServicesChanged.
TEST_F(Net, WatcherDoesNotWakeWhileNothingHappens)
{
    net->lateInit();
    ASSERT_TRUE(waitFor([&] { return net->watcherListening(); }));
    EXPECT_LE(watcherWakeUpsInASecond(*net), 1u);

    // ConnMan without services: looked at, and waited for again.
    ASSERT_TRUE(connman.start({}));
    ASSERT_TRUE(waitFor([&] { return tvx::test::countOf(log.text(), "eth0, its settings are applied when") == 1; }))
        << log.text();
    EXPECT_EQ(hostname(), "panel-a");
    EXPECT_TRUE(connman.setCalls().empty());
    EXPECT_LE(watcherWakeUpsInASecond(*net), 1u);

    ASSERT_TRUE(connman.addService("ethernet_a_cable", "eth0"));
    ASSERT_TRUE(waitFor([&] { return !net->watcherRunning(); })) << log.text();
    const std::string id = "ethernet_a_cable";
    EXPECT_EQ(connman.setCalls(), (Lines{domains(id, "lan"), dhcp(id), autoConnect(id), ipv6Off(id)}));
}

TEST_F(Net, HypervisorLateServicesGetOnlyAutoConnectAndIPv6)
{
    setValue("IsHypervisorSys", "1");
    ASSERT_TRUE(connman.start({}));
    net->lateInit();
    ASSERT_TRUE(waitFor([&] { return net->watcherListening(); }));
    ASSERT_TRUE(connman.addService("ethernet_a_cable", "eth0"));
    ASSERT_TRUE(waitFor([&] { return !net->watcherRunning(); }));
    EXPECT_EQ(connman.setCalls(), (Lines{autoConnect("ethernet_a_cable"), ipv6Off("ethernet_a_cable")}));
    EXPECT_EQ(hostname(), "before");
}

// The daemon's steps: the reconfiguration applies the saved settings; the
// shutdown ends a watcher that still waits.
TEST_F(Net, ReconfigurationStepAppliesTheSavedSettings)
{
    ASSERT_TRUE(connman.start(threeServices()));
    SConnManCtrl* registered = freshConnManCtrl();
    ASSERT_NE(registered, nullptr);
    ASSERT_TRUE(registered->getServices());
    connman.clear();
    ServiceSteps::configureNetwork();
    EXPECT_EQ(connman.setCalls(), concat({domains("ethernet_a_cable", "lan"), dhcp("ethernet_a_cable")}, onceLines()));
    EXPECT_EQ(hostname(), "panel-a");
    // A saved host name that is not valid keeps nothing else back.
    setValue("Hostname", "panel_b");
    connman.clear();
    ServiceSteps::configureNetwork();
    EXPECT_EQ(connman.setCalls(), (Lines{domains("ethernet_a_cable", "lan"), dhcp("ethernet_a_cable")}));
    EXPECT_EQ(hostname(), "panel-a");
}

TEST_F(Net, ShutdownStepEndsTheWaitingWatcher)
{
    SConnManCtrl* registered = freshConnManCtrl();
    registered->lateInit();
    ASSERT_TRUE(waitFor([&] { return registered->watcherListening(); }));
    ServiceSteps::shutdown();
    EXPECT_FALSE(registered->watcherRunning());
}

// A system bus that goes away: the watcher tries again after a pause (one
// log line for the repeated failure), and acts once the bus and ConnMan are
// back.
TEST_F(Net, LostBusIsTriedAgainWithAPause)
{
    tvx::test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string sock = dir.file("system_bus_socket");
    const std::string conf = dir.file("system.conf");
    tvx::test::writeFile(conf, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                               "<busconfig><type>system</type><listen>unix:path=" + sock + "</listen>"
                               "<auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                               "<allow own=\"*\"/><allow send_type=\"method_call\"/>"
                               "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n");
    // Set while no thread of the test runs; the watcher reads it.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + sock).c_str(), 1);
    auto startBus = [&](tvx::test::Process& p) {
        return p.start({"dbus-daemon", "--config-file=" + conf, "--nofork", "--nopidfile"}) &&
               waitFor([] { return tvx::test::nameHasOwner(true, "org.freedesktop.DBus"); });
    };
    tvx::test::Process bus1;
    ASSERT_TRUE(startBus(bus1));
    net->lateInit();
    ASSERT_TRUE(waitFor([&] { return net->watcherListening(); }));
    const unsigned long before = net->watcherAttempts();

    const auto lost = std::chrono::steady_clock::now();
    bus1.stop();
    ASSERT_TRUE(waitFor([&] { return net->watcherAttempts() >= before + 3; }, std::chrono::seconds(20)));
    // Three attempts with (at least) two pauses between them: no busy loop.
    EXPECT_GE(std::chrono::steady_clock::now() - lost, 2 * SConnManCtrl::scmWatcherRetry);
    EXPECT_EQ(tvx::test::countOf(log.text(), "[error]SConnManCtrl: Failed to process bus"), 1u) << log.text();
    EXPECT_EQ(tvx::test::countOf(log.text(), "[error]SConnManCtrl: Failed to open dbus"), 1u) << log.text();

    tvx::test::Process bus2;
    ASSERT_TRUE(startBus(bus2));
    ASSERT_TRUE(waitFor([&] { return net->watcherListening(); }, std::chrono::seconds(20)));
    ConnMan late;
    ASSERT_TRUE(late.start(threeServices()));
    ASSERT_TRUE(late.emitServicesChanged());
    ASSERT_TRUE(waitFor([&] { return !net->watcherRunning(); }));
    EXPECT_EQ(late.setCalls(), concat({domains("ethernet_a_cable", "lan"), dhcp("ethernet_a_cable")}, onceLines()));
    net.reset();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", buses.systemAddress().c_str(), 1);
}

// The watcher configures while the bus thread and the main loop do: one
// configuration at a time, AutoConnect and IPv6 once.
TEST_F(Net, ConfigurationsFromThreeThreads)
{
    ASSERT_TRUE(connman.start({}));
    net->lateInit();
    ASSERT_TRUE(waitFor([&] { return net->watcherListening(); }));
    std::atomic<bool> stop{false};
    auto caller = [&](const char* name) {
        Service::NetConf rec;
        rec.mode = "DHCPClient";
        rec.hostname = name;
        while (!stop)
            net->configNet("eth0", rec);
    };
    std::thread busThread(caller, "bus");
    std::thread mainThread([&] {
        while (!stop)
            net->configNet();
    });
    ASSERT_TRUE(connman.addService("ethernet_a_cable", "eth0"));
    EXPECT_TRUE(waitFor([&] { return net->isConfigured() && !net->watcherRunning(); }));
    stop = true;
    busThread.join();
    mainThread.join();
    size_t autoConnects = 0;
    for (const auto& l : connman.setCalls())
        autoConnects += l == autoConnect("ethernet_a_cable");
    EXPECT_EQ(autoConnects, 1u);
}

} // namespace
} // namespace sysops
