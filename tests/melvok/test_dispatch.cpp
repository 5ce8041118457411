// The request handlers in the process, against a daemon client in memory:
// malformed requests, the bounded register reads, the network settings of
// method 12, the rewriting of the visualisation address, and the apply's
// serialisation and the boot-logo thread's end.
#include "FakeTavrix.h"
#include "MelvokTest.h"

#include "app/Melvok.h"
#include "app/MelvokException.h"
#include "dbus/SDBusApp.h"
#include "serial/SManager.h"
#include "serial/SerialIf.h"
#include "serial/SerialShm.h"
#include "state/MelvokCfg.h"

#include <rtsim/Codec.h>
#include <rtsim/Requests.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

using melvoktest::FakeTavrix;
using rtsim::Bytes;
namespace req = rtsim::req;
using namespace std::chrono_literals;

namespace {

// The outgoing ring in memory: replies are collected, nothing is read.
class CaptureSerial : public SerialIf {
public:
    CaptureSerial() : SerialIf("CaptureSerial") {}
    int type() const override { return eSharedMemory; }
    void init(tInitParams*) override { open = true; }
    size_t readBlocking(unsigned char*, size_t, int) override { return 0; }
    // Appends to one byte stream; takeReplies() cuts it into frames. The lock is needed because a
    // test may send a request from a second thread.
    size_t writeBlocking(const unsigned char* data, size_t length, int) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        written.insert(written.end(), data, data + length);
        return length;
    }
    bool isOpen() const override { return open; }
    // The payloads of the frames written since the last call.
    std::vector<Bytes> takeReplies()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Bytes> out;
        // First byte of the frame now being scanned.
        size_t start = 0;
        for (size_t i = 0; i < written.size(); ++i) {
            // A zero byte ends a frame on the wire. From the bytes 5, 6, 0, 7 the first two are
            // parsed as one frame and the 7 stays for later.
            if (written[i] != 0)
                continue;
            rtsim::Frame f = rtsim::parseWire(written.data() + start, i - start);
            // A frame that does not parse still counts as a reply, but with contents that show up
            // in the comparison.
            out.push_back(f.valid ? f.payload : Bytes{0xEE, 0xEE});
            start = i + 1;
        }
        // Removes the finished frames with their zero bytes; the start of an unfinished one waits
        // for the next call.
        written.erase(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(start));
        return out;
    }

private:
    // Guards written; open is atomic and is read without the lock.
    std::mutex mutex;
    Bytes written;
    std::atomic<bool> open{false};
};

// Melvok with the daemon client in memory and its replies collected. No
// user bus: the boot-logo service and the idle screen cannot be reached.
class Dispatch : public ::testing::Test {
public: // also for the helpers of the hand-over tests below
    void SetUp() override
    {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/melvok-test-bus", 1);
        // The fixture keeps a plain pointer to fetch replies and does not delete the object
        // itself. The backend is registered before Melvok is created, so the link is set up on it.
        capture = new CaptureSerial();
        SManager::registerSerialBackend(capture);
        daemon = std::make_shared<FakeTavrix>();
        // The device name that turns up in the expected ConfigureNetIF calls.
        daemon->setCfg("EthDev", "eth0");
        // The link state is the process's: as at the program's start.
        auto cfg = MelvokCfg::cfg();
        cfg->setStatusZr(0);
        cfg->setIpAddrZr("");
        cfg->setAnimationEnabled(true);
        cfg->setStatusText(MelvokCfg::scmWaitingText);
        melvok = std::make_unique<Melvok>();
        melvok->init(daemon, std::make_shared<SDBusApp>());
        // A fatal failure in SetUp() makes gtest skip the test's body, so tests can rely on the
        // link.
        ASSERT_TRUE(melvok->initLink());
    }
    void TearDown() override
    {
        // Melvok goes first, while the backend it writes its replies to is still the registered
        // one.
        melvok.reset();
        SManager::registerSerialBackend(new SerialShm());
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    // Reads the daemon's start values as the program does, then forgets those calls.
    void startUp()
    {
        melvok->readDaemonCfg();
        daemon->clearCalls();
    }
    // The one reply the request got.
    Bytes request(Bytes payload)
    {
        // parse() takes a reference that is not const, so it works on this function's own copy.
        // The reply is fetched right after it returns: this helper suits requests answered within
        // parse(), and an exception would leave the reply in the ring.
        melvok->parse(payload);
        auto replies = capture->takeReplies();
        // Not fatal, so a missing reply goes on as an empty one and the caller's comparison
        // reports it as well.
        EXPECT_EQ(replies.size(), 1u) << rtsim::hex(payload);
        return replies.empty() ? Bytes{} : replies.front();
    }

    CaptureSerial* capture = nullptr;
    // Shared with Melvok, so a test can set values and look at the calls while requests and
    // threads use the same object.
    std::shared_ptr<FakeTavrix> daemon;
    std::unique_ptr<Melvok> melvok;
};

// ---- requests that break their rule --------------------------------------

// Each valid request of the tables with its shorter forms, and the longer
// form of those whose length is fixed.
std::vector<Bytes> malformedRequests()
{
    struct Rule {
        Bytes valid;
        // True where one byte more breaks the request too; the other kind is tried only in its
        // shorter forms.
        bool fixedLength;
    };
    const std::vector<Rule> rules = {
        {req::regWrite(0, {1}), true},
        {req::status(4), true},
        {req::regWrite(5, req::u32(3)), true},
        {req::regWrite(6, {1}), true},
        {req::method(0, req::u64(1700000000)), true},
        {req::method(5), true},
        {req::method(6, {50}), true},
        {req::method(7, {50}), true},
        {req::method(8, req::cat({req::u16(500), req::u16(25)})), true},
        {req::method(9), true},
        {req::method(10), true},
        {req::setCfgLong("Key", 7), false},
    };
    std::vector<Bytes> out;
    for (const Rule& r : rules) {
        // Starts at length 1, since the reply needs the class in byte 0, and stops one short of
        // the valid length. A valid request of 3 bytes gives the lengths 1 and 2, and also 4 if
        // its length is fixed.
        for (size_t n = 1; n < r.valid.size(); ++n)
            out.emplace_back(r.valid.begin(), r.valid.begin() + static_cast<std::ptrdiff_t>(n));
        if (r.fixedLength) {
            Bytes longer = r.valid;
            longer.push_back(0x01);
            out.push_back(longer);
        }
    }
    for (uint8_t id : {2, 3, 4}) { // texts: empty, or without their zero byte
        out.push_back(req::regWrite(id, {0}));
        out.push_back(req::regWrite(id, {'1', '0'}));
    }
    for (uint8_t id : {1, 2, 11}) {
        out.push_back(req::method(id, {0}));
        out.push_back(req::method(id, {'K', 'e', 'y'}));
    }
    out.push_back(req::method(2, req::cat({req::text("Key"), {1, 2, 3}}))); // value bytes cut short
    out.push_back({0x00});                                                  // a class without address
    out.push_back({0x00, 0x0A});                                            // unknown read address
    out.push_back({0x00, 0xFF});
    out.push_back({0x01, 0x07, 0x05});                                      // unknown write address
    out.push_back({0x02, 0x0D});                                            // unknown method
    out.push_back({0x02, 0xFF, 0x00});
    // The upper four bits are set on purpose: only the lower four are the class. Class 3 is sent
    // as 0x53 and must be answered as class 3.
    for (uint8_t cls = 3; cls < 16; ++cls)                                  // unknown classes
        out.push_back({static_cast<uint8_t>(0x50 | cls), 0x00});
    return out;
}

// A malformed request gets a reply of a single byte, its class with the top bit set, and must not
// reach the daemon even with a part of its work.
TEST_F(Dispatch, MalformedRequestsFailWithoutCallingTheDaemon)
{
    startUp();
    testing::internal::CaptureStderr();
    for (const Bytes& payload : malformedRequests()) {
        const Bytes reply = request(payload);
        ASSERT_EQ(reply.size(), 1u) << rtsim::hex(payload);
        // For the unknown method 0x02 0x0D this is 0x82; for 0x53 0x00 it is 0x83, without the
        // upper bits of the request.
        EXPECT_EQ(reply[0], 0x80 | (payload[0] & 0x0F)) << rtsim::hex(payload);
        EXPECT_EQ(daemon->calls(), std::vector<std::string>{}) << rtsim::hex(payload);
        // Calls made by one request would otherwise be reported again for each one after it.
        daemon->clearCalls();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // The messages give the numbers in decimal: 0x0A is 10, 0xFF is 255, 0x0D is 13.
    EXPECT_NE(err.find("Melvok: unknown address for register read detected: 10\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Melvok: unknown address for register read detected: 255\n"), std::string::npos);
    EXPECT_NE(err.find("Melvok: unknown address for register write detected: 7\n"), std::string::npos);
    EXPECT_NE(err.find("Melvok: unknown methodID detected: 13\n"), std::string::npos);
    // 83 is 0x53, the first unknown class together with its upper bits; the reply carries only the
    // class.
    EXPECT_NE(err.find("Melvok: unknown cmd detected: 83\n"), std::string::npos) << "all eight bits of byte 0";
    // Nothing of the hand-over was set off: the runtime's state is unchanged.
    EXPECT_EQ(request(req::regRead(1)), (Bytes{0x00, 0x00}));
    EXPECT_EQ(daemon->calls(), std::vector<std::string>{});
}

// ---- bounded register reads ----------------------------------------------

TEST_F(Dispatch, TemperatureAndCoreReadsAreBounded)
{
    // Parameter 170 is the count and the entries start at 171. The count claims 1000, so the end
    // of the reply must come from the bound of 255.
    daemon->setParam(170, "1000");
    for (uint32_t i = 0; i < 300; ++i)
        daemon->setParam(171 + i, std::to_string(-100 * static_cast<int>(i)));
    Bytes reply = request(req::regRead(4));
    // One class byte and 255 entries of two bytes: 511 in all.
    ASSERT_EQ(reply.size(), 1u + 2 * 255);
    // Entry i stands at bytes 2i+1 and 2i+2, low byte first. Parameter 171+254 is -25400, which
    // goes out divided by 100: -254 is 0xFF02, so 0x02 comes before 0xFF.
    EXPECT_EQ(reply[2 * 254 + 1], 0x02) << "entry 254: -254 as 16 bits";
    EXPECT_EQ(reply[2 * 254 + 2], 0xFF);
    EXPECT_EQ(daemon->callCount(), 2u * 255) << "the count asked before each entry, no more after the last";

    daemon->clearCalls();
    // The count asks for 20 values, but the reply takes only 8, from parameter 162 on, and then
    // the one of parameter 160.
    daemon->setParam(161, "20");
    daemon->setParam(160, "300"); // the low byte goes out
    for (uint32_t i = 0; i < 20; ++i)
        daemon->setParam(162 + i, std::to_string(i + 1));
    reply = request(req::regRead(5));
    // 300 is 0x012C, so the last byte is 0x2C.
    EXPECT_EQ(reply, (Bytes{0x00, 1, 2, 3, 4, 5, 6, 7, 8, 300 & 0xFF}));
    EXPECT_EQ(daemon->calls().back(), "GetParamInt 160");
    // Count and value for each of the 8 entries, then parameter 160 once.
    EXPECT_EQ(daemon->callCount(), 2u * 8 + 1);

    // Counts below one: no entries.
    daemon->clearCalls();
    daemon->setParam(170, "-5");
    EXPECT_EQ(request(req::regRead(4)), Bytes{0x00});
    daemon->setParam(161, "0");
    EXPECT_EQ(request(req::regRead(5)), (Bytes{0x00, 300 & 0xFF}));
    // Both requests together, as the calls were not cleared between them. With no entries the
    // second one still reads parameter 160.
    EXPECT_EQ(daemon->calls(), (std::vector<std::string>{"GetParamInt 170", "GetParamInt 161", "GetParamInt 160"}));
}

// ---- network settings (method 12) ----------------------------------------

struct Net {
    // The defaults are a complete static record that is accepted as it stands; each case changes
    // only what it is about.
    std::string interface = "X1", mode = "Static", ip = "10.0.0.2", mask = "255.0.0.0", gateway = "10.0.0.1",
                host = "panel", domain = "example.org";
    int dnsMode = 0; // -1: the payload ends before it
    std::string dns1 = "10.0.0.53", dns2, dns3;
    size_t cut = 0; // bytes taken off the end
    // Seven texts, then the byte with the DNS mode, then three servers. With mode -1 the payload
    // ends behind the domain, and cut shortens whatever was built.
    Bytes payload() const
    {
        Bytes args = req::cat({req::text(interface), req::text(mode), req::text(ip), req::text(mask),
                               req::text(gateway), req::text(host), req::text(domain)});
        if (dnsMode >= 0)
            args = req::cat({args, {static_cast<uint8_t>(dnsMode)}, req::text(dns1), req::text(dns2), req::text(dns3)});
        Bytes p = req::method(12, args);
        p.resize(p.size() - cut);
        return p;
    }
};

struct NetCase {
    // Shown by PrintTo() when a case fails. The test names use the index instead, since gtest
    // allows no spaces in them.
    const char* what;
    bool hypervisor;
    std::string ethInternal;
    std::vector<Net> before; // sent first, their calls not checked
    Net sent;
    // The daemon calls expected for sent alone, in their order; empty if nothing may be called.
    std::vector<std::string> calls;
};

// gtest finds this by its name and prints the description in place of the record's raw bytes.
void PrintTo(const NetCase& c, std::ostream* os) { *os << c.what; }

class NetworkSettings : public Dispatch, public ::testing::WithParamInterface<NetCase> {};

Net with(std::function<void(Net&)> f)
{
    Net n;
    f(n);
    return n;
}

// The calls for settings that go to the device in EthDev; the last number tells whether DNS comes
// from DHCP.
const std::vector<std::string> kConfigured = {"GetCfgString ETHInternal", "GetCfgString EthDev",
                                              "ConfigureNetIF eth0 dns 0"};

// The calls for an interface of the runtime on a hypervisor system: no device is configured, but
// parameters 1 to 11 are written and saved. Parameter 6 is dnsOn, parameter 8 the mode as
// received, and 9 to 11 are the servers, the third one empty in these cases.
std::vector<std::string> userParams(const std::string& mode, bool dnsOn, int dnsMode, const std::string& dns1 = "10.0.0.53",
                                    const std::string& dns2 = "")
{
    return {"GetCfgString ETHInternal",
            "SetParamString 1 panel",
            "SetParamString 2 " + mode,
            "SetParamString 3 10.0.0.2",
            "SetParamString 4 255.0.0.0",
            "SetParamString 5 10.0.0.1",
            std::string("SetParamBool 6 ") + (dnsOn ? "true" : "false"),
            "SetParamString 7 example.org",
            "SetParamInt 8 " + std::to_string(dnsMode),
            "SetParamString 9 " + dns1,
            "SetParamString 10 " + dns2,
            "SetParamString 11 ",
            "SaveConfig"};
}

TEST_P(NetworkSettings, Table)
{
    const NetCase& c = GetParam();
    daemon->setCfg("IsHypervisorSys", c.hypervisor ? "1" : "0");
    daemon->setCfg("ETHInternal", c.ethInternal);
    // The configuration has to stand before this call, in which Melvok reads its start values.
    startUp();
    testing::internal::CaptureStderr();
    // Network settings are dropped until an apply request has come, so without this one no case
    // would see a call.
    EXPECT_EQ(request(req::applyConfig()), Bytes{0x02});
    for (const Net& n : c.before)
        EXPECT_EQ(request(n.payload()), Bytes{0x02});
    // Forgets the calls of the records sent before, so that only the effect of the last one is
    // compared.
    daemon->clearCalls();
    EXPECT_EQ(request(c.sent.payload()), Bytes{0x02}) << "always a success";
    EXPECT_EQ(daemon->calls(), c.calls);
    testing::internal::GetCapturedStderr();
}

// Without a hypervisor, or if the interface equals ETHInternal, the settings go to EthDev; any
// other interface on a hypervisor goes into the user parameters. An internal interface is sent
// with dns 0 even for mode 1, yet the comparison with the last record uses mode 1 as received, so
// a repeat calls nothing. For user parameters DNS is on in modes 0 and 1 with a first server, and
// off in mode 2 or with that server empty.
INSTANTIATE_TEST_SUITE_P(
    Method12, NetworkSettings,
    ::testing::Values(
        NetCase{"configured on EthDev", false, "", {}, Net(), kConfigured},
        NetCase{"the same again calls nothing", false, "", {Net()}, Net(), {}},
        NetCase{"a changed field is sent again", false, "", {Net()}, with([](Net& n) { n.dns2 = "10.0.0.54"; }),
                kConfigured},
        NetCase{"another interface is kept apart", false, "", {Net()}, with([](Net& n) { n.interface = "X2"; }),
                kConfigured},
        NetCase{"from DHCP on a plain system", false, "", {}, with([](Net& n) { n.dnsMode = 1; }),
                {"GetCfgString ETHInternal", "GetCfgString EthDev", "ConfigureNetIF eth0 dns 1"}},
        NetCase{"internal interface: sent without DNS from DHCP", true, "X1", {}, with([](Net& n) { n.dnsMode = 1; }),
                kConfigured},
        NetCase{"internal interface: the received record is kept", true, "X1",
                {with([](Net& n) { n.dnsMode = 1; })}, with([](Net& n) { n.dnsMode = 1; }), {}},
        NetCase{"two empty names are equal: internal", false, "", {},
                with([](Net& n) {
                    // ETHInternal is empty as well, so the interface counts as internal even
                    // without a hypervisor: mode 1 gives dns 0 here, while X1 on the same system
                    // gives dns 1.
                    n.interface = "";
                    n.dnsMode = 1;
                }),
                kConfigured},
        NetCase{"runtime's interface: user parameters, given servers", true, "X9", {}, Net(),
                userParams("Static", true, 0)},
        NetCase{"runtime's interface: DhcpClient written as DHCPClient", true, "X9", {},
                with([](Net& n) { n.mode = "DhcpClient"; n.dnsMode = 1; }), userParams("DHCPClient", true, 1)},
        NetCase{"runtime's interface: no servers, no DNS", true, "X9", {}, with([](Net& n) { n.dns1 = ""; }),
                userParams("Static", false, 0, "")},
        NetCase{"runtime's interface: other mode, no DNS", true, "X9", {}, with([](Net& n) { n.dnsMode = 2; }),
                userParams("Static", false, 2)},
        NetCase{"ends before the DNS mode: ignored", false, "", {}, with([](Net& n) { n.dnsMode = -1; }), {}},
        NetCase{"ends inside a text before the DNS mode: ignored", false, "", {},
                with([](Net& n) {
                    n.dnsMode = -1;
                    // Takes the zero byte of the domain, the last text when the DNS mode is left
                    // out.
                    n.cut = 1;
                }),
                {}}),
    [](const ::testing::TestParamInfo<NetCase>& info) { return "case" + std::to_string(info.index); });

TEST_F(Dispatch, NetworkSettingsBeforeTheFirstApplyAreNotTaken)
{
    startUp();
    // Answered as a success although the settings are dropped; only the list of calls shows the
    // difference.
    EXPECT_EQ(request(Net().payload()), Bytes{0x02});
    EXPECT_EQ(daemon->calls(), std::vector<std::string>{});
    // Not remembered either: after the apply request the same settings go out.
    EXPECT_EQ(request(req::applyConfig()), Bytes{0x02});
    testing::internal::CaptureStderr();
    EXPECT_EQ(request(Net().payload()), Bytes{0x02});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Melvok: setNetworkCfg: ETHInternal: eth0\n");
    // If the first request had been remembered, this one would count as a repeat and the list
    // would be empty.
    EXPECT_EQ(daemon->calls(), kConfigured);
}

TEST_F(Dispatch, NetworkSettingsWithoutServersAtTheEnd)
{
    startUp();
    EXPECT_EQ(request(req::applyConfig()), Bytes{0x02});
    Net n;
    Bytes payload = n.payload();
    // Cut after the DNS mode: the servers are empty.
    payload.resize(payload.size() - (n.dns1.size() + 1 + n.dns2.size() + 1 + n.dns3.size() + 1));
    testing::internal::CaptureStderr();
    EXPECT_EQ(request(payload), Bytes{0x02});
    testing::internal::GetCapturedStderr();
    // The calls were not cleared after the apply request, so this also shows that the request
    // alone asked nothing of the daemon.
    EXPECT_EQ(daemon->calls(), kConfigured);
    EXPECT_EQ(daemon->lastNetConf().dnsServer1, "");
    // A field from before the cut, to show that the rest of the record was still taken.
    EXPECT_EQ(daemon->lastNetConf().hostname, "panel");
}

TEST_F(Dispatch, RememberedNetworkSettingsAreBounded)
{
    startUp();
    EXPECT_EQ(request(req::applyConfig()), Bytes{0x02});
    testing::internal::CaptureStderr();
    auto named = [](int i) {
        Net n;
        // Two digits, so that the names all have the same length: if00, if01 and so on.
        n.interface = "if" + std::string(i < 10 ? "0" : "") + std::to_string(i);
        return n;
    };
    // The bound is included, so one interface more than can be remembered is sent and if00 has to
    // make room.
    for (int i = 0; i <= static_cast<int>(Melvok::scmMaxNetInterfaces); ++i)
        EXPECT_EQ(request(named(i).payload()), Bytes{0x02});
    daemon->clearCalls();
    // The newest are still known, the first one made room.
    EXPECT_EQ(request(named(static_cast<int>(Melvok::scmMaxNetInterfaces)).payload()), Bytes{0x02});
    // if01 is the oldest one still remembered. It is tried before if00, because sending if00 again
    // stores it anew and has to push another one out.
    EXPECT_EQ(request(named(1).payload()), Bytes{0x02});
    EXPECT_EQ(daemon->calls(), std::vector<std::string>{});
    EXPECT_EQ(request(named(0).payload()), Bytes{0x02});
    EXPECT_EQ(daemon->calls(), kConfigured);
    testing::internal::GetCapturedStderr();
}

// ---- visualisation address -----------------------------------------------

struct UrlCase {
    // Where replaced is false, expected is the address unchanged.
    std::string url, pattern, expected;
    bool replaced;
};

TEST(WebUrl, Substitution)
{
    const std::string a = "192.168.100.2";
    const std::vector<UrlCase> cases = {
        {"localhost", "localhost", a, true},
        {"localhost:8080/visu", "localhost", a + ":8080/visu", true},
        {"http://localhost/visu/index.html", "localhost", "http://" + a + "/visu/index.html", true},
        {"https://localhost:443/x", "localhost", "https://" + a + ":443/x", true},
        {"http://127.0.0.1:8080/", "127.0.0.1", "http://" + a + ":8080/", true},
        {"http://localhost?x=1", "localhost", "http://" + a + "?x=1", true},
        {"http://localhost#top", "localhost", "http://" + a + "#top", true},
        {"http://localhost", "localhost", "http://" + a, true},
        // Not the whole host.
        {"http://localhost.example.org/", "localhost", "http://localhost.example.org/", false},
        {"http://127.0.0.10/", "127.0.0.1", "http://127.0.0.10/", false},
        {"localhostx", "localhost", "localhostx", false},
        // Not at the host's place.
        {"http://10.1.1.1/localhost", "localhost", "http://10.1.1.1/localhost", false},
        {"ftp://localhost/", "localhost", "ftp://localhost/", false},
        {"xxxxxxxlocalhost", "localhost", "xxxxxxxlocalhost", false},
        {"HTTP://localhost/", "localhost", "HTTP://localhost/", false},
        {"http:/localhost/", "localhost", "http:/localhost/", false},
        // Only the first occurrence counts.
        {"http://localhost.example.org/localhost", "localhost", "http://localhost.example.org/localhost", false},
        {"", "localhost", "", false},
    };
    for (const UrlCase& c : cases) {
        // The substitution changes the text in place, so each case works on a copy.
        std::string url = c.url;
        EXPECT_EQ(Melvok::doWebUrlSubstitution(url, c.pattern, a), c.replaced) << c.url;
        EXPECT_EQ(url, c.expected) << c.url;
    }
}

// Only the front is trimmed, of all six white-space characters; the blank behind the address
// stays.
TEST(WebUrl, LeadingWhiteSpace)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  http://x/", "http://x/"}, {"\t\n\v\f\r http://x/ ", "http://x/ "}, {"   ", ""}, {"", ""}, {"x", "x"}};
    for (const auto& c : cases) {
        std::string s = c.first;
        Melvok::lTrim(s);
        EXPECT_EQ(s, c.second);
    }
}

// The text is read from the given start up to its zero byte and appended to out, and the result is
// its length: ab gives 2. A result of 0 stands for an empty text as well as for a failure, and out
// is then left as it was.
TEST(Texts, ParseString)
{
    std::string out = "pre";
    EXPECT_EQ(Melvok::parseString({0x02, 0x01, 'a', 'b', 0, 'c'}, 2, out), 2u);
    EXPECT_EQ(out, "preab");
    out = "pre";
    EXPECT_EQ(Melvok::parseString({0x02, 0x01, 0, 'c'}, 2, out), 0u) << "empty";
    EXPECT_EQ(out, "pre");
    EXPECT_EQ(Melvok::parseString({0x02, 0x01, 'a', 'b'}, 2, out), 0u) << "no zero byte";
    EXPECT_EQ(out, "pre");
    EXPECT_EQ(Melvok::parseString({0x02, 0x01}, 2, out), 0u) << "nothing left";
    EXPECT_EQ(Melvok::parseString({0x02, 0x01}, 40, out), 0u) << "start beyond the end";
    EXPECT_EQ(out, "pre");
}

// ---- hand-over -----------------------------------------------------------

// Brings the gate to its start sequence: address, status 4, time, apply.
void openGate(Dispatch& d, const std::function<Bytes(Bytes)>& request)
{
    // The order counts: the apply request comes last, when address, status and time are already
    // there, and so sets off the hand-over.
    for (const Bytes& r : {req::address("192.168.100.2"), req::status(4), req::setTime(1700000000), req::applyConfig()})
        EXPECT_EQ(request(r), req::ok(r));
}

// Opens the gate with standard output and error captured. The boot-logo
// service cannot be reached: the boot-logo thread applies at once and is
// held inside its apply, at SaveConfig, until the daemon's gate opens.
void holdBootLogoApply(Dispatch& d)
{
    d.daemon->setCfg("VisuURL", "http://localhost/");
    d.startUp();
    // Closed before the requests are sent; otherwise the thread could run through its apply before
    // the test gets to hold it.
    d.daemon->closeGate("SaveConfig");
    // Both captures are still running when this returns, and the caller has to end them.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    openGate(d, [&](Bytes r) { return d.request(r); });
    // One thread at the gate means that the apply has begun and stands in SaveConfig. A failed
    // ASSERT leaves only this helper, which is why the tests ask HasFatalFailure() afterwards.
    ASSERT_TRUE(tvx::test::waitFor([&] { return d.daemon->waitingAtGate() == 1; }));
}

TEST_F(Dispatch, ConcurrentAppliesRunOneAfterTheOther)
{
    holdBootLogoApply(*this);
    if (HasFatalFailure())
        return;
    // An apply request of the runtime meanwhile.
    std::thread second([&] { request(req::applyConfig()); });
    // The second apply does not start while the first one runs.
    EXPECT_FALSE(tvx::test::waitFor(
        [&] {
            auto calls = daemon->calls();
            // This is the first call of an apply, so a second one would show that another apply
            // has started.
            return std::count(calls.begin(), calls.end(), "GetParamInt 24") > 1;
        },
        300ms));
    // Opened before the join: the second request waits for the first apply, which cannot go on
    // while the gate is closed.
    daemon->openGate();
    second.join();
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();

    // One complete apply. The localhost in VisuURL has become the address sent by the runtime,
    // 192.168.100.2.
    std::vector<std::string> apply = {"GetParamInt 24",   "SaveConfig",   "GetCfgString VisuURL",
                                      "GetCfgString VisuMode", "SetParamInt 0 2",
                                      "SetParamString 90 http://192.168.100.2/", "LoadConfig"};
    std::vector<std::string> expected = {"SetCfgString ZrIPAddress=192.168.100.2", "SetUnixTime 1700000000",
                                         "ConfigureNetwork", "GetCfgInt UpdateTrigger"};
    // The list is added twice as a whole: an overlap of the two applies would mix their calls and
    // fail the comparison.
    expected.insert(expected.end(), apply.begin(), apply.end());
    expected.insert(expected.end(), apply.begin(), apply.end());
    auto calls = daemon->calls();
    // The update trigger is asked on the main thread while the boot-logo thread may already apply.
    auto trigger = std::find(calls.begin(), calls.end(), "GetCfgInt UpdateTrigger");
    // Fatal, because erasing at the end of the list would be undefined.
    ASSERT_NE(trigger, calls.end());
    calls.erase(trigger);
    // Put back at a fixed place, behind the three calls that opened the gate. Only its position is
    // left free; a missing or doubled call still fails.
    calls.insert(calls.begin() + 3, "GetCfgInt UpdateTrigger");
    EXPECT_EQ(calls, expected);
    // The second byte was 0 before a hand-over, as the test of the malformed requests shows.
    EXPECT_EQ(request(req::regRead(1)), (Bytes{0x00, 0x01}));
}

TEST_F(Dispatch, AnApplyThatHasBegunFinishesAfterAStop)
{
    // The update method comes while the boot-logo thread's apply is held in
    // its SaveConfig: that apply finishes; a later apply request hands
    // nothing over.
    holdBootLogoApply(*this);
    if (HasFatalFailure())
        return;
    // A variable of its own, since parse() cannot take a temporary.
    Bytes update = req::method(4);
    // The request() helper does not fit here: the exception would pass through it before the reply
    // is fetched.
    EXPECT_THROW(melvok->parse(update), MelvokException);
    // The reply is written before the exception is thrown, so the runtime still gets its success.
    EXPECT_EQ(capture->takeReplies(), std::vector<Bytes>{Bytes{0x02}});
    daemon->openGate();
    auto loads = [&] {
        auto calls = daemon->calls();
        // LoadConfig is the last call of an apply, so this counts the finished ones.
        return std::count(calls.begin(), calls.end(), "LoadConfig");
    };
    EXPECT_TRUE(tvx::test::waitFor([&] { return loads() == 1; }));
    // Still answered as a success; that nothing was handed over shows in the unchanged count and
    // in the message below.
    EXPECT_EQ(request(req::applyConfig()), Bytes{0x02});
    const std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(loads(), 1);
    EXPECT_NE(out.find("Melvok::applyCfg: stopping, configuration not applied\n"), std::string::npos) << out;
}

TEST_F(Dispatch, TheBootLogoWaitEndsWithTheProgram)
{
    // A boot-logo service that never finishes.
    tvx::test::PrivateBuses buses;
    ASSERT_TRUE(buses.ok());
    // Declared after the buses, so the peers are gone before the buses they are connected to.
    melvoktest::UserPeers peers;
    // With no code given, Start is answered but Finished is never sent.
    ASSERT_TRUE(peers.startBrisan());
    startUp();
    testing::internal::CaptureStdout();
    openGate(*this, [&](Bytes r) { return request(r); });
    // The logged Start shows that the thread has reached the service; ending the program earlier
    // would not test the wait.
    ASSERT_TRUE(tvx::test::waitFor([&] { return peers.brisanCalls() == std::vector<std::string>{"Start"}; }));
    melvok.reset(); // returns once the wait has seen the end
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Melvok::startBrisan\n"), std::string::npos) << out;
    // Without this line the wait was ended by the stop and not by a signal of the service.
    EXPECT_EQ(out.find("Melvok::startBrisan: finished"), std::string::npos) << out;
    auto calls = daemon->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "LoadConfig"), 0) << "nothing handed over";
}

} // namespace
