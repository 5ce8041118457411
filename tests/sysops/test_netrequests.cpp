// The network requests of the system operations service on the daemon's
// bus server (ConfigureNetIF, ConfigureNetwork), with ConnMan as a dbusmock
// peer on the private system bus and the host name set for real in the
// test's own namespace: what they apply, their refusals, the shares of
// root and of the other callers, and a ConnMan that does not answer.
#include "SysOpsBus.h"

#include "services/ServiceCtrl.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

using tvx::test::waitFor;

namespace sysops {
namespace {

using Lines = std::vector<std::string>;

std::string domains(const std::string& domain)
{
    return "/net/connman/service/ethernet_a_cable SetProperty \"Domains.Configuration\" [\"" + domain + "\"]";
}
std::string ipv4(const std::string& value)
{
    return "/net/connman/service/ethernet_a_cable SetProperty \"IPv4.Configuration\" " + value;
}
std::string servers(const std::string& list)
{
    return "/net/connman/service/ethernet_a_cable SetProperty \"Nameservers.Configuration\" " + list;
}

// One entry of a settings dictionary: a text, a boolean or (for the error
// cases) a number.
struct Entry {
    std::string key;
    char type;
    std::string text;
    bool flag = false;
};
Entry text(const std::string& k, const std::string& v) { return {k, 's', v}; }
Entry flag(const std::string& k, bool v) { return {k, 'b', "", v}; }
Entry number(const std::string& k) { return {k, 'i', ""}; }

// The ConfigureNetIF call with the entries in their order.
int newNetIf(sd_bus* bus, const std::string& iface, const std::vector<Entry>& entries, sd_bus_message** out)
{
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus, &m, "com.kestrova.tavrix", "/com/kestrova/tavrix",
                                           "com.kestrova.tavrix", "ConfigureNetIF");
    if (r >= 0)
        r = sd_bus_message_append(m, "s", iface.c_str());
    if (r >= 0)
        r = sd_bus_message_open_container(m, 'a', "{sv}");
    for (const auto& e : entries) {
        if (r < 0)
            break;
        if (e.type == 's')
            r = sd_bus_message_append(m, "{sv}", e.key.c_str(), "s", e.text.c_str());
        else if (e.type == 'b')
            r = sd_bus_message_append(m, "{sv}", e.key.c_str(), "b", static_cast<int>(e.flag));
        else
            r = sd_bus_message_append(m, "{sv}", e.key.c_str(), "i", 7);
    }
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    if (r < 0) {
        sd_bus_message_unref(m);
        return r;
    }
    *out = m;
    return r;
}

class NetRequests : public SysOpsBus {
protected:
    void SetUp() override
    {
        SysOpsBus::SetUp();
        ASSERT_TRUE(connman.start(threeServices()));
        ASSERT_TRUE(net->getServices());
        // The first configuration also sends AutoConnect and IPv6: done here.
        ASSERT_EQ(net->configNet(), Service::SConnManCtrl::eNetApplied);
        connman.clear();
        ASSERT_TRUE(setHostname("before"));
    }

    // ConfigureNetIF with the entries in their order, made by this process
    // (root) or by one of the user nobody; true on an empty reply, else the
    // error's name in lastError.
    bool configureNetIf(const std::string& iface, const std::vector<Entry>& entries, bool asNobody = false)
    {
        if (!asNobody) {
            lastError = callNetIf(client.bus(), iface, entries);
            return lastError.empty();
        }
        static const char* const kErrors[] = {"",
                                              "org.freedesktop.DBus.Error.InvalidArgs",
                                              "org.freedesktop.DBus.Error.AccessDenied",
                                              "org.freedesktop.DBus.Error.Failed",
                                              "org.freedesktop.DBus.Error.LimitsExceeded",
                                              "other"};
        const int known = static_cast<int>(std::size(kErrors)) - 1;
        const int rc = tvx::test::runAs(65534, 65534, [&] {
            BusClient c;
            const std::string e = c.bus() ? callNetIf(c.bus(), iface, entries) : "other";
            for (int i = 0; i < known; ++i)
                if (e == kErrors[i])
                    return i;
            return known;
        });
        lastError = rc < 0 ? "no child" : kErrors[rc];
        return lastError.empty();
    }

    static std::string callNetIf(sd_bus* bus, const std::string& iface, const std::vector<Entry>& entries)
    {
        sd_bus_message* m = nullptr;
        sd_bus_message* reply = nullptr;
        sd_bus_error err = SD_BUS_ERROR_NULL;
        int r = newNetIf(bus, iface, entries, &m);
        if (r >= 0)
            r = sd_bus_call(bus, m, 0, &err, &reply);
        const std::string error = r >= 0 ? "" : err.name ? err.name : "no call";
        sd_bus_error_free(&err);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(m);
        return error;
    }


    ConnMan connman;
    std::string lastError;
};

// The dictionaries as the link daemon builds them: the mode first, the
// addresses only for a manual configuration, the DNS flags only with DNS,
// the servers only when given.
TEST_F(NetRequests, ConfigureNetIFAsTheLinkDaemonSendsIt)
{
    const std::string dhcp = "{\"Method\": \"dhcp\"}";
    const std::string manual =
        "{\"Method\": \"manual\", \"Address\": \"10.0.0.2\", \"Netmask\": \"255.0.0.0\", \"Gateway\": \"10.0.0.1\"}";
    const std::vector<Entry> addresses = {text("IpAddress", "10.0.0.2"), text("Netmask", "255.0.0.0"),
                                          text("Gateway", "10.0.0.1")};
    auto cat = [](std::vector<Entry> a, const std::vector<Entry>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<Entry> names = {text("Hostname", "panel"), text("DnsDomain", "lan")};
    const struct {
        const char* what;
        std::vector<Entry> entries;
        Lines sent;
    } cases[] = {
        {"DHCP, DNS from DHCP",
         cat(cat({text("Mode", "DHCPClient")}, names), {flag("DnsActivated", true), flag("DnsFromDhcp", true)}),
         {domains("lan"), ipv4(dhcp)}},
        {"other spelling of DHCP, no DNS", cat({text("Mode", "DhcpClient")}, names), {domains("lan"), ipv4(dhcp)}},
        {"manual, second server only",
         cat(cat(cat({text("Mode", "Manual")}, addresses), names),
             {flag("DnsActivated", true), flag("DnsFromDhcp", false), text("DnsServer1", "8.8.8.8")}),
         {domains("lan"), ipv4(manual), servers("[\"\", \"8.8.8.8\", \"\"]")}},
        {"manual, all servers",
         cat(cat(cat({text("Mode", "Manual")}, addresses), names),
             {flag("DnsActivated", true), flag("DnsFromDhcp", false), text("DnsServer0", "1.1.1.1"),
              text("DnsServer1", "2.2.2.2"), text("DnsServer2", "3.3.3.3")}),
         {domains("lan"), ipv4(manual), servers("[\"1.1.1.1\", \"2.2.2.2\", \"3.3.3.3\"]")}},
        {"manual, no servers: no DNS", cat(cat({text("Mode", "Manual")}, addresses), names),
         {domains("lan"), ipv4(manual)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        connman.clear();
        ASSERT_TRUE(setHostname("before"));
        EXPECT_TRUE(configureNetIf("eth0", c.entries)) << lastError;
        EXPECT_EQ(connman.setCalls(), c.sent);
        EXPECT_EQ(hostname(), "panel");
    }
}

// A dictionary that cannot be read, or a value that is not valid: the call
// is refused and nothing is applied.
TEST_F(NetRequests, ConfigureNetIFAppliesNothingOnBadInput)
{
    const std::vector<Entry> good = {text("Mode", "DHCPClient"), text("Hostname", "panel"), text("DnsDomain", "lan")};
    const struct {
        const char* what;
        std::string iface;
        std::vector<Entry> entries;
        const char* logged;
    } cases[] = {
        {"number under Mode (after the host name)", "eth0",
         {text("Hostname", "panel"), number("Mode"), text("DnsDomain", "lan")},
         "SSysOps::methodConfigNetIF: Failed to read the text of Mode, nothing applied\n"},
        {"text under DnsActivated", "eth0", {text("Hostname", "panel"), text("DnsActivated", "1")},
         "SSysOps::methodConfigNetIF: Failed to read the boolean of DnsActivated, nothing applied\n"},
        {"host name over 64 KiB", "eth0", {text("Hostname", std::string(70 * 1024, 'a'))},
         "SSysOps::methodConfigNetIF: Hostname is longer than 65536 bytes, nothing applied\n"},
        {"host name that is no host name", "eth0", {text("Mode", "DHCPClient"), text("Hostname", "a b")},
         "SSysOps::methodConfigNetIF: the host name is not valid, nothing applied\n"},
        {"manual address that is no address", "eth0",
         {text("Mode", "Manual"), text("IpAddress", "10.0.0.999"), text("Netmask", "255.0.0.0"),
          text("Hostname", "panel")},
         "SSysOps::methodConfigNetIF: the address is not valid, nothing applied\n"},
        {"server that is no address", "eth0",
         {text("Mode", "DHCPClient"), flag("DnsActivated", true), text("DnsServer0", "8.8.8"),
          text("Hostname", "panel")},
         "SSysOps::methodConfigNetIF: the DNS server is not valid, nothing applied\n"},
        {"empty interface", "", good, "SSysOps::methodConfigNetIF: the interface is not valid, nothing applied\n"},
        {"unknown mode after the names", "eth0",
         {text("Hostname", "other"), text("DnsDomain", "x.example"), text("Mode", "Bogus")},
         "SSysOps::methodConfigNetIF: the mode is not valid, nothing applied\n"},
        {"mode in other letter case", "eth0", {text("Mode", "dhcpclient"), text("Hostname", "other")},
         "SSysOps::methodConfigNetIF: the mode is not valid, nothing applied\n"},
        {"no mode", "eth0", {text("Hostname", "other")},
         "SSysOps::methodConfigNetIF: the mode is not valid, nothing applied\n"},
        {"netmask that is not contiguous", "eth0",
         {text("Hostname", "other"), text("Mode", "Manual"), text("IpAddress", "10.0.0.2"),
          text("Netmask", "255.0.255.0")},
         "SSysOps::methodConfigNetIF: the netmask is not valid, nothing applied\n"},
    };
    // Any local user may call: the caller here is the user nobody.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        connman.clear();
        EXPECT_FALSE(configureNetIf(c.iface, c.entries, true));
        EXPECT_EQ(lastError, "org.freedesktop.DBus.Error.InvalidArgs");
        EXPECT_TRUE(connman.setCalls().empty());
        EXPECT_EQ(hostname(), "before");
        EXPECT_TRUE(log.contains(std::string("[warning]") + c.logged)) << log.text();
    }
    // Keys it does not know are passed over; a netmask of ones, then zeros
    // is taken.
    EXPECT_TRUE(configureNetIf("eth0", {text("Mode", "DHCPClient"), number("Extra"), text("Hostname", "panel")}, true))
        << lastError;
    EXPECT_TRUE(configureNetIf("eth0", {text("Mode", "Manual"), text("IpAddress", "10.0.0.2"),
                                        text("Netmask", "255.255.254.0"), text("Hostname", "panel")},
                               true))
        << lastError;
    EXPECT_EQ(hostname(), "panel");
}

TEST_F(NetRequests, ConfigureNetworkAppliesTheSavedSettings)
{
    SavedNet n;
    n.mode = "Manual";
    n.address = "192.168.5.20";
    n.netmask = "255.255.255.0";
    n.hostname = "panel-saved";
    n.domain = "plant";
    n.dnsFromDhcp = false;
    n.dns1 = "192.168.5.1";
    setSavedNet(n);
    EXPECT_TRUE(ok(client.call("ConfigureNetwork", ""))) << client.lastError;
    EXPECT_EQ(connman.setCalls(),
              (Lines{domains("plant"),
                     ipv4("{\"Method\": \"manual\", \"Address\": \"192.168.5.20\", \"Netmask\": \"255.255.255.0\", "
                          "\"Gateway\": \"0.0.0.0\"}"),
                     servers("[\"192.168.5.1\", \"\", \"\"]")}));
    EXPECT_EQ(hostname(), "panel-saved");

    // A value that was stored over the bus and is not valid: left out, the
    // others applied, an error reply.
    connman.clear();
    setValue("Hostname", "panel; reboot");
    EXPECT_FALSE(ok(client.call("ConfigureNetwork", "")));
    EXPECT_EQ(client.lastError, "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_EQ(connman.setCalls().size(), 3u);
    EXPECT_EQ(hostname(), "panel-saved");

    // ConnMan refuses a value: applied as far as it went, an error reply.
    setValue("Hostname", "panel-saved");
    connman.clear();
    ASSERT_TRUE(connman.failProperty("Nameservers.Configuration"));
    EXPECT_FALSE(ok(client.call("ConfigureNetwork", "")));
    EXPECT_EQ(client.lastError, "org.freedesktop.DBus.Error.Failed");
    EXPECT_EQ(connman.setCalls().size(), 3u);
}

// An interface that ConnMan does not list, also when asked again: an error
// reply, and nothing is applied (not even the host name) until its service
// appears. One that appeared since the list was read is found.
TEST_F(NetRequests, InterfaceWithoutServiceIsAnError)
{
    const std::vector<Entry> entries = {text("Mode", "DHCPClient"), text("Hostname", "panel"),
                                        text("DnsDomain", "site")};
    EXPECT_FALSE(configureNetIf("eth7", entries));
    EXPECT_EQ(lastError, "org.freedesktop.DBus.Error.Failed");
    EXPECT_TRUE(connman.setCalls().empty());
    EXPECT_EQ(hostname(), "before");
    setValue("EthDev", "eth7");
    EXPECT_FALSE(ok(client.call("ConfigureNetwork", "")));
    EXPECT_EQ(client.lastError, "org.freedesktop.DBus.Error.Failed");
    EXPECT_TRUE(connman.setCalls().empty());

    // The saved settings, asked for last, are the ones kept.
    ASSERT_TRUE(waitFor([&] { return net->watcherListening(); }));
    ASSERT_TRUE(connman.addService("ethernet_d_cable", "eth7"));
    ASSERT_TRUE(waitFor([&] { return !net->watcherRunning(); })) << log.text();
    const std::string d = "/net/connman/service/ethernet_d_cable SetProperty ";
    EXPECT_EQ(connman.setCalls(), (Lines{d + "\"Domains.Configuration\" [\"lan\"]",
                                         d + "\"IPv4.Configuration\" {\"Method\": \"dhcp\"}"}));

    ASSERT_TRUE(connman.addService("ethernet_e_cable", "eth8"));
    connman.clear();
    EXPECT_TRUE(configureNetIf("eth8", entries)) << lastError;
    EXPECT_EQ(connman.setCalls().size(), 2u);
}

// The settings of a ConfigureNetIF whose interface has no service wait as a
// whole: when the service appears, all of them are applied, the host name
// with them.
TEST_F(NetRequests, SettingsWithoutServiceWaitAsAWhole)
{
    EXPECT_FALSE(configureNetIf("eth7", {text("Mode", "DHCPClient"), text("Hostname", "panel-late"),
                                         text("DnsDomain", "site")}));
    EXPECT_EQ(lastError, "org.freedesktop.DBus.Error.Failed");
    EXPECT_TRUE(connman.setCalls().empty());
    EXPECT_EQ(hostname(), "before");
    EXPECT_EQ(net->waitingInterfaces(), Lines{"eth7"});

    ASSERT_TRUE(waitFor([&] { return net->watcherListening(); }));
    ASSERT_TRUE(connman.addService("ethernet_d_cable", "eth7"));
    ASSERT_TRUE(waitFor([&] { return !net->watcherRunning(); })) << log.text();
    const std::string d = "/net/connman/service/ethernet_d_cable SetProperty ";
    EXPECT_EQ(connman.setCalls(), (Lines{d + "\"Domains.Configuration\" [\"site\"]",
                                         d + "\"IPv4.Configuration\" {\"Method\": \"dhcp\"}"}));
    EXPECT_EQ(hostname(), "panel-late");
}

// A caller that repeats a failing request at will, with two invented
// interface names in turn (a fold of repeated texts is no help), writes a
// bounded number of lines to the log at the daemon's default threshold; the
// log's end says how many it left out.
TEST_F(NetRequests, AFloodOfFailingRequestsWritesFewLines)
{
    tvx::test::TempDir dir("tvxlog");
    const std::string path = dir.file("flood.log");
    auto* own = new Log::Logger(path);
    own->setLogLevel(Log::eWarning);
    Log::Logger* previous = Log::current();
    Log::setCurrent(own);

    const int calls = 3000;
    const auto began = std::chrono::steady_clock::now();
    const int failed = tvx::test::runAs(65534, 65534, [&] {
        BusClient c;
        if (!c.bus())
            return -1;
        int n = 0;
        for (int i = 0; i < calls; ++i) {
            const std::string iface = (i % 2 ? "if1" : "if0") + std::string(10, 'x');
            n += !callNetIf(c.bus(), iface, {text("Mode", "DHCPClient")}).empty();
        }
        return n == calls ? 0 : 1;
    });
    EXPECT_EQ(failed, 0) << "every request fails: its interface has no service";
    // The lines of a minute (a few KiB) for each minute the flood took; on
    // an idle machine it takes less than one.
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - began);
    const size_t added = tvx::test::readFile(path).size();
    EXPECT_LE(added, (static_cast<size_t>(minutes.count()) + 1) * 2u * 1024u) << tvx::test::readFile(path);
    EXPECT_GT(added, 0u);

    ops->stopWorker();
    server->stop();
    Log::setCurrent(previous);
    delete own;
    const std::string text = tvx::test::readFile(path);
    EXPECT_NE(text.find(" similar lines left out (like: SConnManCtrl::configNet: ConnMan lists no service for the "
                        "interface if"),
              std::string::npos)
        << text;
}

// Settings for interfaces without service wait in two shares: root's and
// those of all other callers. Another caller that fills its share with
// invented interfaces has its further settings refused (LimitsExceeded, as
// the reply says: nothing is kept), never root's, which wait and are
// applied when their service appears. Root's own share is bounded as well.
TEST_F(NetRequests, OthersWaitingSettingsNeverDropRoots)
{
    const std::vector<Entry> theirs = {text("Mode", "DHCPClient"), text("Hostname", "panel-others")};
    const size_t share = Service::SConnManCtrl::scmMaxWaiting;
    for (size_t i = 0; i < share + 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(configureNetIf("fake" + std::to_string(i), theirs, true));
        EXPECT_EQ(lastError, i < share ? "org.freedesktop.DBus.Error.Failed"
                                       : "org.freedesktop.DBus.Error.LimitsExceeded");
    }
    EXPECT_EQ(net->waitingInterfaces().size(), share);
    EXPECT_TRUE(log.contains("SConnManCtrl::configNet: settings of " + std::to_string(share) +
                             " interfaces of other callers' wait already, those of fake" + std::to_string(share) +
                             " are refused\n"))
        << log.text();

    // Root's settings wait, also beside those of the others' full share,
    // which cannot replace them.
    const std::vector<Entry> roots = {text("Mode", "DHCPClient"), text("Hostname", "panel-root"),
                                      text("DnsDomain", "site")};
    EXPECT_FALSE(configureNetIf("eth7", roots));
    EXPECT_EQ(lastError, "org.freedesktop.DBus.Error.Failed");
    EXPECT_FALSE(configureNetIf("eth7", theirs, true));
    EXPECT_EQ(lastError, "org.freedesktop.DBus.Error.LimitsExceeded");
    for (size_t i = 1; i < share; ++i)
        EXPECT_FALSE(configureNetIf("root" + std::to_string(i), roots));
    EXPECT_FALSE(configureNetIf("root" + std::to_string(share), roots));
    EXPECT_EQ(lastError, "org.freedesktop.DBus.Error.LimitsExceeded");
    // A newer setting for an interface replaces the waiting one.
    EXPECT_FALSE(configureNetIf("root1", roots));
    EXPECT_EQ(lastError, "org.freedesktop.DBus.Error.Failed");
    EXPECT_EQ(net->waitingInterfaces().size(), 2 * share);
    EXPECT_TRUE(connman.setCalls().empty());
    EXPECT_EQ(hostname(), "before");
    // The saved settings beyond the share: the host name only.
    setValue("EthDev", "saved0");
    setValue("Hostname", "panel-saved");
    EXPECT_FALSE(ok(client.call("ConfigureNetwork", "")));
    EXPECT_EQ(client.lastError, "org.freedesktop.DBus.Error.LimitsExceeded");
    EXPECT_EQ(hostname(), "panel-saved");
    EXPECT_EQ(net->waitingInterfaces().size(), 2 * share);

    ASSERT_TRUE(waitFor([&] { return net->watcherListening(); }));
    ASSERT_TRUE(connman.addService("ethernet_d_cable", "eth7"));
    const std::string d = "/net/connman/service/ethernet_d_cable SetProperty ";
    const Lines applied = {d + "\"Domains.Configuration\" [\"site\"]", d + "\"IPv4.Configuration\" {\"Method\": \"dhcp\"}"};
    EXPECT_TRUE(waitFor([&] { return connman.setCalls() == applied; })) << log.text();
    EXPECT_EQ(hostname(), "panel-root");
}

// "Unused", the placeholder of a key that is not configured, names no
// interface: only the host name is set, nothing waits and no watcher looks
// for it.
TEST_F(NetRequests, UnusedIsNoInterface)
{
    EXPECT_TRUE(configureNetIf("Unused", {text("Mode", "DHCPClient"), text("Hostname", "panel-none")})) << lastError;
    EXPECT_EQ(hostname(), "panel-none");
    setValue("EthDev", "Unused");
    setValue("Hostname", "panel-saved");
    EXPECT_TRUE(ok(client.call("ConfigureNetwork", ""))) << client.lastError;
    EXPECT_EQ(hostname(), "panel-saved");
    EXPECT_TRUE(connman.setCalls().empty());
    EXPECT_TRUE(net->waitingInterfaces().empty());
    EXPECT_FALSE(net->watcherRunning());
    EXPECT_FALSE(log.contains("ConnMan lists no service")) << log.text();
}

// ---- a ConnMan that does not answer ----------------------------------------------

using Ms = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

Ms since(Clock::time_point t) { return std::chrono::duration_cast<Ms>(Clock::now() - t); }

// A call that the bus thread answers itself comes at once: far below the
// time ConnMan is waited for (the bus thread waits for no peer).
constexpr Ms kAtOnce{1500};
// A configuration that ConnMan does not answer ends after one call's
// time-out; the bound leaves one more for the slowest run.
const Ms kOneStall = 2 * Service::SConnManCtrl::scmCallTimeout;

// Calls sent one after the other on one connection without waiting for
// their answers, and the answers as they come: the error's name ("" for
// success), the time from the send and when it was taken.
class Pipeline {
public:
    struct Answer {
        std::string error = "none";
        Ms after{-1};
        Clock::time_point at{}; // taken with the others that had come then
    };
    explicit Pipeline(sd_bus* b) : bus(b) {}
    ~Pipeline()
    {
        for (sd_bus_slot* s : slots)
            sd_bus_slot_unref(s);
    }
    // Sends the call (consumed); false when it could not be sent.
    bool send(sd_bus_message* m)
    {
        auto* p = new Pending{this, answers.size(), Clock::now()};
        answers.emplace_back();
        sd_bus_slot* slot = nullptr;
        // The bus library's own limit stays beyond every wait of the test.
        const int r = sd_bus_call_async(bus, &slot, m, onReply, p, 120ull * 1000 * 1000);
        sd_bus_message_unref(m);
        if (r < 0) {
            delete p;
            return false;
        }
        sd_bus_slot_set_destroy_callback(slot, [](void* u) { delete static_cast<Pending*>(u); });
        slots.push_back(slot);
        return sd_bus_flush(bus) >= 0;
    }
    // Takes the answers that have come, as at woke.
    bool take(Clock::time_point woke)
    {
        took = woke;
        int r;
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        return r >= 0;
    }
    // Waits until every call is answered or the time is up.
    bool wait(Ms limit)
    {
        const auto end = Clock::now() + limit;
        while (done < answers.size()) {
            took = Clock::now();
            const int r = sd_bus_process(bus, nullptr);
            if (r < 0)
                return false;
            if (r > 0)
                continue;
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - Clock::now());
            if (left.count() <= 0 || sd_bus_wait(bus, static_cast<uint64_t>(left.count())) < 0)
                return done == answers.size();
        }
        return true;
    }
    bool complete() const { return done == answers.size(); }
    std::vector<Answer> answers;

private:
    struct Pending {
        Pipeline* self;
        size_t index;
        Clock::time_point sent;
    };
    static int onReply(sd_bus_message* reply, void* user, sd_bus_error*)
    {
        auto* p = static_cast<Pending*>(user);
        const sd_bus_error* e = sd_bus_message_get_error(reply);
        p->self->answers[p->index] =
            Answer{e ? std::string(e->name ? e->name : "?") : std::string(), since(p->sent), p->self->took};
        ++p->self->done;
        return 0;
    }
    sd_bus* bus;
    size_t done = 0;
    Clock::time_point took{};
    std::vector<sd_bus_slot*> slots;
};

// Root's GetParamInt of the time zone (130): its answer and how long it took.
std::pair<int32_t, Ms> timedParam(BusClient& c)
{
    const auto began = Clock::now();
    int32_t v = -1;
    sd_bus_message* reply = c.call("GetParamInt", "u", static_cast<uint32_t>(eTimeZone));
    const Ms took = since(began);
    if (reply)
        sd_bus_message_read(reply, "i", &v);
    sd_bus_message_unref(reply);
    return {v, took};
}

// Reads what a child writes to the pipe up to the line "end".
std::vector<std::string> readLines(int fd)
{
    std::string text;
    char buf[4096];
    for (ssize_t n; (text.empty() || text.find("end\n") == std::string::npos) && (n = ::read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l) && l != "end";)
        lines.push_back(l);
    return lines;
}

// Another caller (the user nobody) sends ConfigureNetIF for each interface
// at once, each over a connection of its own (one connection's calls are
// taken one after another; the connections are made first), while the test
// goes on: the answers as "<error name> <ms after the send> <ms of the
// monotonic clock when taken>" lines, in the order of the interfaces.
class OthersRequests {
public:
    OthersRequests(const std::vector<std::string>& ifaces, const std::vector<Entry>& entries)
    {
        if (::pipe(sentPipe) != 0 || ::pipe(outPipe) != 0)
            return;
        runner = std::thread([this, ifaces, entries] {
            status = tvx::test::runAs(65534, 65534, [&] {
                std::vector<std::unique_ptr<BusClient>> conns;
                std::vector<std::unique_ptr<Pipeline>> pipes;
                while (conns.size() < ifaces.size()) {
                    conns.push_back(std::make_unique<BusClient>());
                    const char* name = nullptr;
                    // Set up: the bus has named it.
                    if (!conns.back()->bus() || sd_bus_get_unique_name(conns.back()->bus(), &name) < 0)
                        return 1;
                    pipes.push_back(std::make_unique<Pipeline>(conns.back()->bus()));
                }
                for (size_t k = 0; k < ifaces.size(); ++k) {
                    sd_bus_message* m = nullptr;
                    if (newNetIf(conns[k]->bus(), ifaces[k], entries, &m) < 0 || !pipes[k]->send(m))
                        return 2;
                }
                if (::write(sentPipe[1], "s", 1) != 1) // all sent
                    return 4;
                // Each answer is taken when it comes, whichever connection.
                const auto end = Clock::now() + Ms(90000);
                bool all = false;
                while (!(all = std::all_of(pipes.begin(), pipes.end(), [](const auto& p) { return p->complete(); })) &&
                       Clock::now() < end) {
                    std::vector<pollfd> fds;
                    const auto woke = Clock::now();
                    for (size_t k = 0; k < pipes.size(); ++k) {
                        pipes[k]->take(woke);
                        fds.push_back({sd_bus_get_fd(conns[k]->bus()), POLLIN, 0});
                    }
                    ::poll(fds.data(), fds.size(), 100);
                }
                std::string out;
                for (auto& p : pipes)
                    for (const auto& a : p->answers)
                        out += (a.error.empty() ? "ok" : a.error) + " " + std::to_string(a.after.count()) + " " +
                               std::to_string(msOf(a.at)) + "\n";
                out += "end\n";
                const ssize_t n = ::write(outPipe[1], out.data(), out.size());
                return all && n == static_cast<ssize_t>(out.size()) ? 0 : 3;
            });
            // A child that ended early wrote no end.
            const ssize_t n = ::write(outPipe[1], "end\n", 4);
            (void)n;
        });
    }
    ~OthersRequests()
    {
        if (runner.joinable())
            runner.join();
        for (int fd : {sentPipe[0], sentPipe[1], outPipe[0], outPipe[1]})
            ::close(fd);
    }
    // All calls are on their way.
    bool sent()
    {
        pollfd p{sentPipe[0], POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }
    // Waits for the child's end: its answers in the order of the calls.
    std::vector<Pipeline::Answer> answers()
    {
        std::vector<Pipeline::Answer> out;
        const auto lines = readLines(outPipe[0]);
        runner.join();
        EXPECT_EQ(status, 0);
        for (const auto& l : lines) {
            std::istringstream in(l);
            Pipeline::Answer a;
            long long after = 0, at = 0;
            in >> a.error >> after >> at;
            a.after = Ms(after);
            a.at = Clock::time_point(Ms(at));
            out.push_back(a);
        }
        return out;
    }

private:
    static long long msOf(Clock::time_point t)
    {
        return std::chrono::duration_cast<Ms>(t.time_since_epoch()).count();
    }
    int sentPipe[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    int status = -1;
    std::thread runner;
};

// Another caller's requests wait on a ConnMan that does not answer
// (GetServices for interfaces it does not list is held): the bus thread
// answers root's GetParamInt at once, root's own ConfigureNetIF waits only
// for the one request that runs (it goes before the others' that wait) and
// is applied, the request that runs gets its error reply after the call's
// time-out, and the others' requests beyond their part of the worker are
// refused at once. "At once" is before the request that runs has reached
// ConnMan's time-out (the time the bus thread or a refusal would wait
// behind it), whatever a slow run takes to set the calls up and deliver
// them; its time-out is counted from its call to ConnMan.
TEST_F(NetRequests, OthersRequestsOnAStalledConnManHoldNoneOfRoots)
{
    using Service::SSysOps;
    ASSERT_TRUE(connman.holdGetServices(true));
    const size_t part = SSysOps::scmPeerJobs;
    std::vector<std::string> ifaces;
    for (size_t i = 0; i < part + 2; ++i)
        ifaces.push_back("new" + std::to_string(i));
    OthersRequests others(ifaces, {text("Mode", "DHCPClient"), text("Hostname", "panel-others")});
    // The first of them waits for ConnMan.
    const auto asked = [&] {
        const auto calls = connman.calls();
        return std::count(calls.begin(), calls.end(), "/ GetServices");
    };
    ASSERT_TRUE(waitFor([&] { return others.sent() && asked() > 0; })) << log.text();
    // It asked ConnMan by now at the latest.
    const auto askedBy = Clock::now();

    const auto [zone, took] = timedParam(client);
    const auto rootAnswered = Clock::now();
    EXPECT_EQ(zone, 130);

    const auto began = Clock::now();
    EXPECT_TRUE(configureNetIf("eth0", {text("Mode", "DHCPClient"), text("Hostname", "panel-root"),
                                        text("DnsDomain", "site")}))
        << lastError;
    EXPECT_LT(since(began).count(), kOneStall.count());
    EXPECT_EQ(connman.setCalls(), (Lines{domains("site"), ipv4("{\"Method\": \"dhcp\"}")}));
    EXPECT_EQ(hostname(), "panel-root");

    ASSERT_TRUE(connman.holdGetServices(false));
    const auto answers = others.answers();
    ASSERT_EQ(answers.size(), part + 2);
    // Their connections' calls came in any order. The one that ran first
    // waited for ConnMan's time-out (its settings wait for their service),
    // as many as their part holds failed likewise, the rest were refused at
    // once.
    size_t failed = 0, refused = 0;
    Ms firstFailed = Ms::max();
    auto firstFailedAt = Clock::time_point::max();
    std::vector<Clock::time_point> refusedAt;
    for (const auto& a : answers) {
        if (a.error == "org.freedesktop.DBus.Error.Failed") {
            ++failed;
            firstFailed = std::min(firstFailed, a.after);
            firstFailedAt = std::min(firstFailedAt, a.at);
        } else if (a.error == "org.freedesktop.DBus.Error.LimitsExceeded") {
            ++refused;
            refusedAt.push_back(a.at);
        }
    }
    ASSERT_EQ(failed, part);
    EXPECT_EQ(refused, 2u);
    const auto fromAsked = [&](Clock::time_point t) { return std::chrono::duration_cast<Ms>(t - askedBy).count(); };
    // Taken with the first failed answer or before it.
    for (const auto at : refusedAt)
        EXPECT_LE(fromAsked(at), fromAsked(firstFailedAt)) << "a refusal came after the first failed answer";
    EXPECT_LT(fromAsked(rootAnswered), fromAsked(firstFailedAt))
        << "root's GetParamInt came after the first failed answer, " << took.count() << " ms after its call";
    EXPECT_GE(firstFailed.count(), Service::SConnManCtrl::scmCallTimeout.count());
    EXPECT_LT(fromAsked(firstFailedAt), kOneStall.count());
    EXPECT_EQ(ops->worker().taken(false), 0u);
}

// The others' share of the settings that wait for their service is full: a
// flood of their requests for interfaces ConnMan does not list is refused
// (LimitsExceeded) without a call to ConnMan, root's request is still kept.
TEST_F(NetRequests, FloodBeyondTheWaitingShareAsksConnManNothing)
{
    const std::vector<Entry> theirs = {text("Mode", "DHCPClient"), text("Hostname", "panel-others")};
    for (size_t i = 0; i < Service::SConnManCtrl::scmMaxWaiting; ++i)
        ASSERT_FALSE(configureNetIf("fake" + std::to_string(i), theirs, true));
    ASSERT_TRUE(waitFor([&] { return net->watcherListening(); }));
    connman.clear();

    std::vector<std::string> flood;
    // Fewer than the bus lets one connection have on the way.
    for (int i = 0; i < 100; ++i)
        flood.push_back("flood" + std::to_string(i));
    OthersRequests others(flood, theirs);
    const auto answers = others.answers();
    ASSERT_EQ(answers.size(), flood.size());
    for (const auto& a : answers)
        EXPECT_EQ(a.error, "org.freedesktop.DBus.Error.LimitsExceeded");
    EXPECT_TRUE(connman.calls().empty()) << connman.calls().front();

    EXPECT_FALSE(configureNetIf("eth7", {text("Mode", "DHCPClient"), text("Hostname", "panel-root")}));
    EXPECT_EQ(lastError, "org.freedesktop.DBus.Error.Failed"); // kept: it waits for its service
    EXPECT_EQ(connman.calls(), Lines{"/ GetServices"});
}

// ConnMan stopped (SIGSTOP): root's requests wait for it on the worker, not
// on the bus thread, which answers root's GetParamInt sent meanwhile on
// another connection at once (on the same one it waits for them: a
// connection's calls are taken one after another). A configuration ends at the first call ConnMan
// does not answer in time (an error reply, the failed call logged): the
// later ones are not made.
TEST_F(NetRequests, StoppedConnManEndsEachConfigurationAtItsFirstCall)
{
    const std::vector<Entry> entries = {text("Mode", "Manual"),          text("IpAddress", "10.0.0.2"),
                                        text("Netmask", "255.0.0.0"),    text("Hostname", "panel-root"),
                                        text("DnsDomain", "site"),       flag("DnsActivated", true),
                                        flag("DnsFromDhcp", false),      text("DnsServer0", "10.0.0.53")};
    const size_t requests = 3;
    ASSERT_TRUE(connman.pause(true));
    Pipeline root(client.bus());
    for (size_t i = 0; i < requests; ++i) {
        sd_bus_message* m = nullptr;
        ASSERT_GE(newNetIf(client.bus(), "eth0", entries, &m), 0);
        ASSERT_TRUE(root.send(m));
    }
    BusClient other;
    const auto [zone, took] = timedParam(other);
    EXPECT_EQ(zone, 130);
    EXPECT_LT(took.count(), kAtOnce.count());

    EXPECT_TRUE(root.wait(requests * kOneStall + Ms(30000)));
    for (const auto& a : root.answers)
        EXPECT_EQ(a.error, "org.freedesktop.DBus.Error.Failed");
    EXPECT_GE(root.answers[0].after.count(), Service::SConnManCtrl::scmCallTimeout.count());
    EXPECT_LT(root.answers[0].after.count(), kOneStall.count());
    EXPECT_TRUE(log.contains("[error]SConnManCtrl::setDnsDomain: DBus call failed: ")) << log.text();
    EXPECT_TRUE(log.contains("[error]SConnManCtrl::setIPv4Config: DBus call failed: ")) << log.text();

    // ConnMan goes on: it gets the calls that were made, one a request, and
    // answers the control call sent after them.
    ASSERT_TRUE(connman.pause(false));
    ASSERT_TRUE(connman.holdGetServices(false));
    EXPECT_EQ(connman.setCalls(), Lines(requests, domains("site")));
}

} // namespace
} // namespace sysops
