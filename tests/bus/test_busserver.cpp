// The bus server object on a private system bus.
#include "BusClient.h"
#include "TestSupport.h"

#include "core/CfgObjMap.h"
#include "core/SettingsDB.h"
#include "dbus/TavrixManager.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

using tvx::test::BusClient;
using tvx::test::LogCapture;

namespace {

// A parameter of the user configuration: type code 2, remembers changes.
class UserParam : public CfgObjVar {
public:
    explicit UserParam(const std::string& v) : CfgObjVar(v) {}
    int getType() const override { return eXmlCfgVarType; }
    bool isType(int t) const override { return t == eXmlCfgVarType; }
    // Set by the hook below and never cleared here, so it tells that at least one change reached
    // the object, not how many.
    bool modified = false;

protected:
    // A setter that a bus call reaches has to pass through this hook; the setter test reads the
    // flag to tell a real change of the parameter from a call that was merely answered.
    void changedLocked() override { modified = true; }
};

// Runs a TavrixManager against private buses and talks to it through a second connection, as any
// client would. SetUp returns only once the server can be called, so a test may use the connection
// and the map at once. The read helpers take over the reply they are given and release it, and a
// missing reply is reported with the client's last error.
class BusServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(buses.ok());
        mgr = std::make_unique<TavrixManager>();
        mgr->start();
        ASSERT_TRUE(client.bus());
        // Owning the name and reporting isConnected() are waited for separately: clients need the
        // first, while tests that reach into mgr->getDBus() need the second.
        ASSERT_TRUE(client.waitForName("com.kestrova.tavrix"));
        ASSERT_TRUE(tvx::test::waitFor([&] { return mgr->isConnected(); }));
    }
    // Runs before the members are destroyed, so the manager stops while its private bus still
    // exists.
    void TearDown() override { mgr->stop(); }

    // The map belongs to the SettingsDB singleton, not to the fixture. Entries are therefore given
    // names and ids that differ from test to test (BusTestDiag, BusTestDiag2, BusTestDiag3); a new
    // test should pick its own too.
    static CfgObjMap& map() { return *SettingsDB::getInstance()->getCfgMap(); }

    // T must be the C type sd-bus writes for the one basic type in sig: int, not bool, for "b",
    // int32_t for "i". Without a reply the result is a zero value next to the failed expectation.
    // Strings need readStr instead, because the pointer read for "s" dies with the message.
    template <typename T>
    T readReply(sd_bus_message* reply, const char* sig)
    {
        T v{};
        EXPECT_NE(reply, nullptr) << client.lastError;
        if (reply) {
            EXPECT_GE(sd_bus_message_read(reply, sig, &v), 0);
            sd_bus_message_unref(reply);
        }
        return v;
    }
    std::string readStr(sd_bus_message* reply)
    {
        const char* s = nullptr;
        EXPECT_NE(reply, nullptr) << client.lastError;
        // The marker differs from "", which is a valid answer for an unknown parameter, so a lost
        // reply can't pass for one.
        if (!reply)
            return "<no reply>";
        EXPECT_GE(sd_bus_message_read(reply, "s", &s), 0);
        // Copied before the unref below: the characters belong to the message.
        std::string out = s ? s : "";
        sd_bus_message_unref(reply);
        return out;
    }
    void ok(sd_bus_message* reply)
    {
        // The unref needs no check of its own, as sd_bus_message_unref accepts null.
        EXPECT_NE(reply, nullptr) << client.lastError;
        sd_bus_message_unref(reply);
    }

    // Declared first, so the buses are up before client is constructed and go away only after
    // client and mgr are destroyed. Keep this order.
    tvx::test::PrivateBuses buses;
    std::unique_ptr<TavrixManager> mgr;
    BusClient client;
};

// Members of an interface in introspection data: "method Name in:.. out:..",
// "signal Name args", "property Name type access annotation".
std::multiset<std::string> members(const std::string& xml, const std::string& iface)
{
    // A multiset makes the comparison independent of order and still shows a member that is
    // published twice. XML that can't be parsed gives an empty set, which matches none of the
    // expected lists.
    std::multiset<std::string> out;
    tinyxml2::XMLDocument doc;
    if (doc.Parse(xml.c_str()) != tinyxml2::XML_SUCCESS)
        return out;
    for (auto* i = doc.RootElement()->FirstChildElement("interface"); i; i = i->NextSiblingElement("interface")) {
        if (iface != i->Attribute("name"))
            continue;
        for (auto* m = i->FirstChildElement(); m; m = m->NextSiblingElement()) {
            std::string kind = m->Name();
            std::string line = kind + " " + m->Attribute("name");
            if (kind == "property") {
                line += std::string(" ") + m->Attribute("type") + " " + m->Attribute("access");
                // Annotations become part of the line, so a property that announces its changes
                // differs from the same property marked EmitsChangedSignal=false.
                for (auto* a = m->FirstChildElement("annotation"); a; a = a->NextSiblingElement("annotation"))
                    line += std::string(" ") + a->Attribute("name") + "=" + a->Attribute("value");
            } else {
                std::string in, outs;
                for (auto* a = m->FirstChildElement("arg"); a; a = a->NextSiblingElement("arg")) {
                    // Types are joined without separators: arguments u and s give "in:us". An
                    // argument without a direction counts as "in", which is the default for
                    // methods and also where the arguments of signals end up, as in "signal
                    // DigitalIn in:yb out:".
                    const char* dir = a->Attribute("direction");
                    (dir && std::string(dir) == "out" ? outs : in) += a->Attribute("type");
                }
                line += " in:" + in + " out:" + outs;
            }
            out.insert(line);
        }
    }
    return out;
}

// The whole set is compared, so a member that is added, lost or given another signature fails the
// test until the list here is changed with it.
TEST_F(BusServer, IntrospectionShowsEveryMainMember)
{
    const std::multiset<std::string> expected = {
        "method GetParamString in:u out:s", "method GetParamBool in:u out:b", "method GetParamInt in:u out:i",
        "method GetParamDouble in:u out:d", "method SetParamString in:us out:", "method SetParamBool in:ub out:",
        "method SetParamInt in:ui out:",    "method SetParamDouble in:ud out:", "method GetCfgString in:s out:s",
        "method GetCfgInt in:s out:i",      "method GetCfgBool in:s out:b",    "method SetCfgString in:ss out:",
        "method SetCfgInt in:si out:",      "method AddCfgVar in:s out:",
        "property Ready b read", // changes once, with PropertiesChanged
        "signal KeyActivity in:a(qy) out:", "signal PushBtnActivity in:a(qy) out:",
        "signal SelSwitchActivity in:a(qy) out:", "signal KeySwitchActivity in:a(qy) out:",
        "signal DigitalIn in:yb out:", "signal DigitalOutError in:yb out:", "signal DigitalOutReadBack in:yb out:",
        "signal StartupFinished in: out:", "signal TouchCalibration in:b out:",
        // The configuration service's table merges into the same interface.
        "method LoadConfig in: out:", "method SaveConfig in: out:", "method ResetConfig in: out:",
        "method AddFavoriteVNC in:s out:", "method AddFavoriteWeb in:s out:", "method RemoveFavoriteVNC in:s out:",
        "method RemoveFavoriteWeb in:s out:",
        "property FavoritesVNC as read org.freedesktop.DBus.Property.EmitsChangedSignal=false",
        "property FavoritesWeb as read org.freedesktop.DBus.Property.EmitsChangedSignal=false",
        // So does the system operations service's.
        "method SysUpdate in: out:", "method SysUpdateUntrusted in: out:", "method EnableFTDMode in: out:",
        "method DisableFTDMode in: out:", "method SetTime in:s out:", "method SetUnixTime in:t out:",
        "method SetTimeZone in:ub out:", "method CalibrateTouch in:u out:", "method GetIPAddress in: out:s",
        "method ConfigureNetwork in: out:", "method ConfigureNetIF in:sa{sv} out:",
        // So does the client-hardware service's.
        "method GetKeyCount in: out:y", "method GetLedCount in: out:y", "method GetRGBLedCount in: out:y",
        "method GetLightSensorCount in: out:y", "method GetDICount in: out:y", "method GetDOCount in: out:y",
        "method GetKeyMap in: out:ay", "method SetRGBLed in:yyyy out:", "method SetRGBLedRed in:yy out:",
        "method SetRGBLedGreen in:yy out:", "method SetRGBLedBlue in:yy out:", "method GetRGBLed in:y out:yyy",
        "method GetRGBLedRed in:y out:y", "method GetRGBLedGreen in:y out:y", "method GetRGBLedBlue in:y out:y",
        "method GetLightSensor in:y out:d", "method GetDI in:y out:b", "method GetDO in:y out:b",
        "method SetDO in:yb out:", "method GetDOReadBack in:y out:b", "method GetDOError in:y out:b",
        "method ClearDOError in:y out:", "method ResetClientHw in: out:",
        // So do the screen and buzzer services' tables.
        "method SetBrightness in:u out:", "method SetBrightnessRaw in:u out:", "method EmulateInputEvent in: out:",
        "property ScreenBlank b read org.freedesktop.DBus.Property.EmitsChangedSignal=false",
        "method Beep in: out:", "method BeepParam in:uu out:"};
    EXPECT_EQ(members(client.introspect("/com/kestrova/tavrix"), "com.kestrova.tavrix"), expected);
}

// The hardware-monitor service's section: read-only properties (all may
// change: the interfaces may be made after the bus server started) and two
// methods.
TEST_F(BusServer, IntrospectionShowsTheStatusSection)
{
    // None of these properties has an annotation. In introspection data that stands for the
    // default: a change is announced by PropertiesChanged together with the new value.
    const std::multiset<std::string> expected = {
        "property NoUsbIfs i read",
        "property StatusUSB0 b read",
        "property StatusUSB1 b read",
        "property LabelUSB0 s read",
        "property LabelUSB1 s read",
        "property IfNameUSB0 s read",
        "property IfNameUSB1 s read",
        "property PathUSB0 s read",
        "property PathUSB1 s read",
        "method GetTempCount in: out:y",
        "method GetTemp in:y out:i"};
    EXPECT_EQ(members(client.introspect("/com/kestrova/tavrix/status"), "com.kestrova.tavrix.status"), expected);
}

// The file service's section: methods and the two backup signals.
TEST_F(BusServer, IntrospectionShowsTheFileopsSection)
{
    const std::multiset<std::string> expected = {
        "method RemoveLogo in: out:b",         "method RemoveAnimated in: out:b",
        "method ExistsLogoUSB in:u out:b",     "method ExistsAnimatedUSB in:u out:b",
        "method ExistsLogoCfg in: out:b",      "method ExistsAnimatedCfg in: out:b",
        "method BackupLogo in:u out:",         "method BackupAnimated in:u out:",
        "method UpdateLogoUSB in:u out:b",     "method UpdateAnimatedUSB in:u out:b",
        "method UpdateLogoPath in:s out:b",    "method UpdateAnimatedPath in:s out:b",
        "method ExistsConfig in:u out:b",      "method BackupConfig in:u out:b",
        "method UpdateConfigUSB in:u out:b",   "method UpdateConfigPath in:s out:b",
        "method ExistsImage in:u out:b",       "method AddWebClientCert in:s out:b",
        "method RemoveWebClientCert in: out:b", "signal BackedupLogo in:b out:",
        "signal BackedupAnimated in:b out:"};
    EXPECT_EQ(members(client.introspect("/com/kestrova/tavrix/fileops"), "com.kestrova.tavrix.fileops"), expected);
}

// Each value is read through all four getters, whatever kind of object holds it, to pin down the
// conversions between text, integer, boolean and double.
TEST_F(BusServer, GettersById)
{
    map().emplace("BusTestText2", toParamE(9001), new UserParam("2"));
    map().emplace("BusTestAbc", toParamE(9002), new UserParam("abc"));
    map().emplace("BusTestFloat", toParamE(9003), new MCfgVar("1.5"));
    map().emplace("BusTestDiag", toParamE(9004), new SysDiagVar(-5));
    // Text that is no number reads as 0 and false; "1.5" is cut to 1 as an integer but stays 1.5
    // as a double; -5 is true, as it isn't zero. The last two ids are not registered, one of them
    // too large for a signed 32-bit integer, and they answer defaults instead of an error.
    struct Case {
        uint32_t id;
        std::string str;
        int32_t i;
        // An int, because sd-bus stores a D-Bus boolean in an int.
        int b;
        double d;
    } cases[] = {
        {9001, "2", 2, 1, 2.0}, {9002, "abc", 0, 0, 0.0}, {9003, "1.5", 1, 1, 1.5}, {9004, "-5", -5, 1, -5.0},
        {9999, "", 0, 0, 0.0},  {4000000000u, "", 0, 0, 0.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readStr(client.call("GetParamString", "u", c.id)), c.str) << c.id;
        EXPECT_EQ(readReply<int32_t>(client.call("GetParamInt", "u", c.id), "i"), c.i) << c.id;
        EXPECT_EQ(readReply<int>(client.call("GetParamBool", "u", c.id), "b"), c.b) << c.id;
        EXPECT_DOUBLE_EQ(readReply<double>(client.call("GetParamDouble", "u", c.id), "d"), c.d) << c.id;
    }
}

// Writes one user parameter through every typed setter, then sends writes to ids that must not
// take them. Refusal is silent on the bus, so it can be seen only in the values left behind.
TEST_F(BusServer, SettersByIdChangeOnlyUserParameters)
{
    auto* user = new UserParam("0");
    map().emplace("BusTestUser", toParamE(9101), user);
    map().emplace("BusTestDaemonVar", new TavrixCfgVar("keep"));
    // This entry is made by name alone and gets its id afterwards, so the id lookup does find it;
    // what keeps it from being written is its kind.
    map().addId("BusTestDaemonVar", toParamE(9102));
    map().emplace("BusTestDiag2", toParamE(9103), new SysDiagVar(7));

    ok(client.call("SetParamInt", "ui", 9101u, 42));
    EXPECT_EQ(user->getStr(), "42");
    EXPECT_TRUE(user->modified);
    ok(client.call("SetParamDouble", "ud", 9101u, 1.5));
    // A double is stored as text with six decimals, so 1.5 comes back as "1.500000".
    EXPECT_EQ(user->getStr(), "1.500000");
    ok(client.call("SetParamBool", "ub", 9101u, 1));
    EXPECT_EQ(user->getStr(), "1");
    ok(client.call("SetParamString", "us", 9101u, "text"));
    EXPECT_EQ(user->getStr(), "text");

    // In turn a daemon variable, a diagnostic value and an id nobody registered. The calls still
    // get a normal reply, which clients may rely on.
    for (uint32_t id : {9102u, 9103u, 9999u}) {
        ok(client.call("SetParamInt", "ui", id, 5));
        ok(client.call("SetParamString", "us", id, "x"));
    }
    EXPECT_EQ(map().at("BusTestDaemonVar")->getStr(), "keep");
    EXPECT_EQ(map().at("BusTestDiag2")->getInt(), 7);
    // Writing to an unknown id must not create an entry for it.
    EXPECT_FALSE(map().exists(toParamE(9999)));
}

// Follows access by name, where the rules differ from access by id: a daemon variable can be
// written here, and a client can add variables of its own.
TEST_F(BusServer, ByNameAndAddCfgVar)
{
    map().emplace("BusTestName", new TavrixCfgVar("17"));
    map().emplace("BusTestDiag3", new SysDiagVar(3));
    auto* arr = new TavrixCfgArr();
    // The array is there for the write further down, which checks only that setting a string on an
    // entry that isn't a single value is answered.
    map().emplace("BusTestArr", arr);

    EXPECT_EQ(readStr(client.call("GetCfgString", "s", "BusTestName")), "17");
    EXPECT_EQ(readReply<int32_t>(client.call("GetCfgInt", "s", "BusTestName"), "i"), 17);
    EXPECT_EQ(readReply<int>(client.call("GetCfgBool", "s", "BusTestName"), "b"), 1);
    EXPECT_EQ(readStr(client.call("GetCfgString", "s", "BusTestDiag3")), "3");

    // Missing names answer defaults and create nothing.
    EXPECT_EQ(readStr(client.call("GetCfgString", "s", "BusTestMissing")), "");
    EXPECT_EQ(readReply<int32_t>(client.call("GetCfgInt", "s", "BusTestMissing"), "i"), 0);
    ok(client.call("SetCfgString", "ss", "BusTestMissing", "v"));
    EXPECT_FALSE(map().exists("BusTestMissing"));

    // The same class of variable kept its value when written by id; by name it goes from "17" to
    // "-3". The last check of this test relies on that value.
    ok(client.call("SetCfgInt", "si", "BusTestName", -3));
    EXPECT_EQ(map().at("BusTestName")->getStr(), "-3");
    // Diagnostic values stay read-only by name as well: both calls are answered and the 3 remains.
    ok(client.call("SetCfgString", "ss", "BusTestDiag3", "9"));
    ok(client.call("SetCfgInt", "si", "BusTestDiag3", 9));
    EXPECT_EQ(map().at("BusTestDiag3")->getInt(), 3);
    ok(client.call("SetCfgString", "ss", "BusTestArr", "x"));

    // An added variable starts out as empty text with type code 3 and can be written at once.
    ok(client.call("AddCfgVar", "s", "BusTestAdded"));
    ASSERT_TRUE(map().exists("BusTestAdded"));
    EXPECT_EQ(map().at("BusTestAdded")->getType(), 3);
    EXPECT_EQ(readStr(client.call("GetCfgString", "s", "BusTestAdded")), "");
    ok(client.call("SetCfgString", "ss", "BusTestAdded", "set"));
    EXPECT_EQ(readStr(client.call("GetCfgString", "s", "BusTestAdded")), "set");
    // Adding a name that exists succeeds and leaves the entry as it was; the value set above is
    // still there.
    ok(client.call("AddCfgVar", "s", "BusTestName"));
    EXPECT_EQ(map().at("BusTestName")->getStr(), "-3");
}

// The signature is checked against the published one before a handler runs, so a wrong type, a
// wrong second argument and a missing argument all end in the same standard error.
TEST_F(BusServer, WrongArgumentsGetInvalidArgs)
{
    struct Case {
        const char* member;
        const char* sig;
    } cases[] = {{"GetParamInt", "s"}, {"SetParamInt", "us"}, {"GetCfgString", "u"}, {"AddCfgVar", ""}};
    for (const auto& c : cases) {
        sd_bus_message* reply = nullptr;
        // The arguments are variadic and must match the signature in number and type, so each
        // signature needs a call written out for it; a new signature in the table needs a branch
        // here.
        if (std::string(c.sig) == "s")
            reply = client.call(c.member, "s", "text");
        else if (std::string(c.sig) == "us")
            reply = client.call(c.member, "us", 1u, "text");
        else if (std::string(c.sig) == "u")
            reply = client.call(c.member, "u", 1u);
        else
            reply = client.call(c.member, "");
        EXPECT_EQ(reply, nullptr) << c.member;
        sd_bus_message_unref(reply);
        EXPECT_EQ(client.lastError, "org.freedesktop.DBus.Error.InvalidArgs") << c.member;
    }
}

// Signals of different threads may interleave freely, but none may be lost, mixed up with another
// or overtaken by a later one of the same thread.
TEST_F(BusServer, SignalsFromFourThreadsCompleteAndInOrder)
{
    ASSERT_TRUE(client.subscribe("com.kestrova.tavrix"));
    // Make sure the match is installed before the senders start.
    ok(client.call("GetParamInt", "u", 1u));
    constexpr int kThreads = 4, kEach = 100;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // The first item carries the sender and its running number, the second names the
                // sender again with the fixed state 9. The highest code is 3 * 1000 + 99 = 3099,
                // well inside uint16_t.
                auto* list = new std::list<CHwObj>{{static_cast<uint16_t>(t * 1000 + i), static_cast<uint8_t>(i & 1)},
                                                   {static_cast<uint16_t>(t), 9}};
                mgr->addEventList(list, CHwObjTypE::eKey);
            }
        });
    for (auto& s : senders)
        s.join();
    auto sigs = client.collect(kThreads * kEach);
    ASSERT_EQ(sigs.size(), size_t(kThreads * kEach));
    // The running number expected next from each thread. The third signal from thread 2, for
    // example, must carry code 2 * 1000 + 2 = 2002 and state 0, the low bit of 2.
    std::vector<int> next(kThreads, 0);
    for (auto& s : sigs) {
        EXPECT_EQ(s.member, "KeyActivity");
        EXPECT_EQ(s.signature, "a(qy)");
        const auto items = BusClient::keyActivity(s);
        ASSERT_EQ(items.size(), 2u);
        int t = items[1].first;
        // Checked before t is used as an index into next.
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(items[1].second, 9);
        EXPECT_EQ(items[0].first, t * 1000 + next[t]);
        EXPECT_EQ(items[0].second, next[t] & 1);
        ++next[t];
    }
    client.drop(sigs);
}

TEST_F(BusServer, SignalsQueuedWhileTheBusStallsAllArriveInOrder)
{
    ASSERT_TRUE(client.subscribe("com.kestrova.tavrix"));
    ok(client.call("GetParamInt", "u", 1u));
    // A small socket buffer and a stopped bus: most signals wait in the
    // connection's write queue, which the bus thread flushes once the bus
    // reads again.
    const int small = 4096;
    // Set on the server's own end of the connection, so that its writes are what fills up.
    ASSERT_EQ(::setsockopt(sd_bus_get_fd(mgr->getDBus()), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    constexpr int kSignals = 300;
    buses.pauseSystemBus(true);
    for (int i = 0; i < kSignals; ++i)
        mgr->addEventList(new std::list<CHwObj>{{static_cast<uint16_t>(i), 1}}, CHwObjTypE::eKey);
    // sd-bus asks for POLLOUT while messages wait in its write queue. This has to be read before
    // the bus runs again; without it the test could pass although nothing was ever queued.
    EXPECT_NE(sd_bus_get_events(mgr->getDBus()) & POLLOUT, 0) << "nothing was left in the write queue";
    buses.pauseSystemBus(false);
    auto sigs = client.collect(kSignals);
    ASSERT_EQ(sigs.size(), size_t(kSignals));
    // The code of each signal is its position, so a lost, doubled or overtaken one shows at the
    // first index that doesn't match.
    for (int i = 0; i < kSignals; ++i) {
        const auto keys = BusClient::keyActivity(sigs[static_cast<size_t>(i)]);
        ASSERT_FALSE(keys.empty()) << i;
        EXPECT_EQ(keys[0].first, i);
    }
    client.drop(sigs);
}

// Seven events go in and four signals come out, in the order of the calls: the three that fit no
// signal are logged and send nothing. The signals come from two interfaces, hence the two
// subscriptions.
TEST_F(BusServer, EventAndSystemSignals)
{
    ASSERT_TRUE(client.subscribe("com.kestrova.tavrix"));
    ASSERT_TRUE(client.subscribe("com.kestrova.tavrix.fileops"));
    ok(client.call("GetParamInt", "u", 1u));
    LogCapture log(Log::eDebug);
    std::pair<uint8_t, bool> ev{3, true};
    mgr->addEvent(&ev, CHwObjTypE::eDigitalIn);
    mgr->addEvent(&ev, CHwObjTypE::eKey);                        // wrong kind for a pair
    mgr->addEventList(new std::list<CHwObj>{}, static_cast<CHwObjTypE>(9)); // unknown kind
    mgr->addSysEvent(SysEventE::eTouchCalFailed);
    mgr->addSysEvent(static_cast<SysEventE>(5));
    mgr->signalDBusBoolEvent("BackedupLogo", "fileops", true);
    mgr->addSysEvent(SysEventE::eStartupFinished);
    auto sigs = client.collect(4);
    ASSERT_EQ(sigs.size(), 4u);
    EXPECT_EQ(sigs[0].member, "DigitalIn");
    EXPECT_EQ(sigs[0].signature, "yb");
    EXPECT_EQ(sigs[1].member, "TouchCalibration");
    // Starts at 1, so a read that fails can't look like the expected false.
    int b = 1;
    sd_bus_message_read(sigs[1].msg, "b", &b);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(sigs[2].member, "BackedupLogo");
    EXPECT_EQ(sigs[2].path, "/com/kestrova/tavrix/fileops");
    EXPECT_EQ(sigs[2].iface, "com.kestrova.tavrix.fileops");
    EXPECT_EQ(sigs[3].member, "StartupFinished");
    EXPECT_EQ(sigs[3].signature, "");
    client.drop(sigs);
    // The start-up event does two things: it sends its signal and turns the Ready property true.
    bool ready = false;
    ASSERT_TRUE(client.getReady(ready));
    EXPECT_TRUE(ready);
    size_t unknown = 0;
    // Counts the occurrences: each search starts one character past the previous hit, or it would
    // find the same one for ever. One line is due for the pair sent as a key, one for kind 9 and
    // one for system event 5.
    for (size_t pos = 0; (pos = log.text().find("[error]TavrixManager: unknown signal type detected\n", pos)) != std::string::npos; ++pos)
        ++unknown;
    EXPECT_EQ(unknown, 3u);
}

TEST(BusServerLifecycle, ReadyBeforeConnectionAndNothingAfterStop)
{
    tvx::test::PrivateBuses buses;
    BusClient client;
    TavrixManager mgr;
    // Raised before the thread connected: Ready reads true later, the signal
    // itself is gone.
    mgr.addSysEvent(SysEventE::eStartupFinished);
    mgr.addEventList(new std::list<CHwObj>{{1, 1}}, CHwObjTypE::eKey);
    mgr.start();
    ASSERT_TRUE(client.waitForName("com.kestrova.tavrix"));
    bool ready = false;
    ASSERT_TRUE(client.getReady(ready));
    EXPECT_TRUE(ready);
    mgr.stop();
    // stop() has ended the connection by the time it returns, but the bus drops the name in its
    // own time, which is why the next check waits.
    EXPECT_FALSE(mgr.isConnected());
    EXPECT_TRUE(tvx::test::waitFor([&] { return !client.hasOwner("com.kestrova.tavrix"); }));
    // A key press after the stop neither crashes nor sends.
    mgr.addEventList(new std::list<CHwObj>{{2, 1}}, CHwObjTypE::eKey);
    // Together with the list above, these calls go through each way of raising an event once more,
    // now without a connection.
    std::pair<uint8_t, bool> ev{1, false};
    mgr.addEvent(&ev, CHwObjTypE::eDigitalIn);
    mgr.signalDBusBoolEvent("BackedupLogo", "fileops", true);
    mgr.addSysEvent(SysEventE::eTouchCalOk);
}

TEST(BusServerLifecycle, RetriesWhileTheNameIsTaken)
{
    tvx::test::PrivateBuses buses;
    BusClient squatter;
    // Without flags the name can't be taken over by a later request, so the server's own request
    // fails for as long as the squatter holds it.
    ASSERT_GE(sd_bus_request_name(squatter.bus(), "com.kestrova.tavrix", 0), 0);
    LogCapture log(Log::eDebug);
    TavrixManager mgr;
    mgr.start();
    ASSERT_TRUE(tvx::test::waitFor([&] { return log.contains("[warning]TavrixManager: Failed init DBus...retrying..\n"); }));
    // "File exists" is the text of EEXIST, which sd_bus_request_name returns when another
    // connection owns the name and queueing was not asked for.
    EXPECT_TRUE(log.contains("[error]TavrixManager: Failed to register name dbus name: File exists\n"));
    EXPECT_FALSE(mgr.isConnected());
    // From here the server has to succeed on a later try by itself; nothing else wakes it or
    // starts it again.
    ASSERT_GE(sd_bus_release_name(squatter.bus(), "com.kestrova.tavrix"), 0);
    EXPECT_TRUE(tvx::test::waitFor([&] { return mgr.isConnected(); }));
    mgr.stop();
}

TEST(BusServerLifecycle, StopWhileRetryingIsPrompt)
{
    // No system bus at all: the thread keeps retrying until stopped.
    tvx::test::PrivateBuses buses;
    // The bus library takes the system bus address from this variable. It is set after
    // PrivateBuses is made, so that this value is the one in force when the thread starts.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    LogCapture log(Log::eDebug);
    TavrixManager mgr;
    mgr.start();
    // Waits for the first failed attempt, so that stop() meets a thread that is already in its
    // cycle of retries.
    ASSERT_TRUE(tvx::test::waitFor([&] { return log.contains("Failed to open dbus system session: "); }));
    mgr.stop();
    EXPECT_FALSE(mgr.isRunning());
}

} // namespace

// The system bus goes away and comes back on the same socket (a restart of
// the bus). While it is away the server tries to connect again at its pace:
// at least about once a second, never in a spin. It gets its name back at
// its first try once the bus is there, publishes its objects and name
// again, and its signals reach clients again.
TEST_F(BusServer, BackOnTheBusAfterItRestarts)
{
    LogCapture log(Log::eDebug);
    const std::string prefix = "unix:path=";
    ASSERT_EQ(buses.systemAddress().compare(0, prefix.size(), prefix), 0) << buses.systemAddress();
    const std::string socket = buses.systemAddress().substr(prefix.size());
    // Raised once, before both rounds: Ready must still read true after each new connection,
    // without the event being raised again.
    mgr->addSysEvent(SysEventE::eStartupFinished);
    // The second round starts from a connection that was itself made after a loss, so a recovery
    // that works only once would show.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The log grows over both rounds; counting starts from here so that the first round's
        // retries aren't counted again in the second.
        const size_t mark = log.text().size();
        // While the bus is away, a socket that takes each connection and
        // closes it stands at its path: each try of the server is one
        // connection there. It is there before the bus goes.
        tvx::test::ClosingSocket away(socket + ".away");
        ASSERT_TRUE(away.ok());
        ASSERT_TRUE(away.moveTo(socket));
        buses.killSystemBus();
        ASSERT_TRUE(tvx::test::waitFor([&] { return away.taken() >= 1; })) << log.text();
        const auto from = std::chrono::steady_clock::now();
        const size_t before = away.taken();
        // A measuring window, not a wait for a condition: about one try a
        // second (one in two at least, however late a loaded run wakes the
        // server; never two in 0.7 s).
        std::this_thread::sleep_for(std::chrono::seconds(5));
        // Counted from after the first try, so the time the server took to notice the loss doesn't
        // enter the rate.
        const size_t tries = away.taken() - before;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
        // The bounds use the time that really passed, as the sleep may run over. For exactly 5 s
        // they are 5 / 2 - 0.5 = 2 tries at least and 5 / 0.7 + 1, about 8.1, so 8 at most.
        EXPECT_GE(static_cast<double>(tries), seconds / 2 - 0.5) << tries << " tries in " << seconds << " s";
        EXPECT_LE(static_cast<double>(tries), seconds / 0.7 + 1) << tries << " tries in " << seconds << " s";

        buses.restartSystemBus();
        // A fresh client is needed, since the fixture's was connected to the bus that was killed.
        BusClient again;
        ASSERT_NE(again.bus(), nullptr);
        ASSERT_TRUE(again.waitForName("com.kestrova.tavrix"));
        ASSERT_TRUE(tvx::test::waitFor([&] { return mgr->isConnected(); }));
        // Every try that failed was one at the stand-in: none failed once
        // the bus was back.
        const std::string text = log.text().substr(mark);
        EXPECT_EQ(tvx::test::timesLogged(text, "[warning]TavrixManager: Failed init DBus...retrying.."), away.taken())
            << text;
        bool ready = false;
        ASSERT_TRUE(again.getReady(ready));
        EXPECT_TRUE(ready);
        sd_bus_message* reply = again.call("GetParamInt", "u", 1u);
        EXPECT_NE(reply, nullptr) << again.lastError;
        sd_bus_message_unref(reply);
        ASSERT_TRUE(again.subscribe("com.kestrova.tavrix"));
        mgr->addEventList(new std::list<CHwObj>{{7, 1}}, CHwObjTypE::eKey);
        auto sigs = again.collect(1);
        ASSERT_EQ(sigs.size(), 1u);
        EXPECT_EQ(BusClient::keyActivity(sigs[0]), (std::vector<std::pair<int, int>>{{7, 1}}));
        again.drop(sigs);
    }
}

namespace {

// The unique name that owns the server's name now ("" when none).
std::string ownerOf(BusClient& c)
{
    sd_bus_message* reply = nullptr;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    std::string owner;
    const char* s = nullptr;
    // The bus answers with an error when nobody owns the name, and the call then returns a
    // negative value and owner stays empty. A failed call looks the same to the caller. The name
    // is copied while the reply still holds it.
    if (sd_bus_call_method(c.bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetNameOwner", &err, &reply, "s", "com.kestrova.tavrix") >= 0 &&
        sd_bus_message_read(reply, "s", &s) >= 0 && s)
        owner = s;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
    return owner;
}

// True when a thread of this process waits in ppoll (where the bus library
// waits for the reply of a blocking call).
bool aThreadWaitsForAReply()
{
    std::error_code ec;
    // With the error code passed in, a directory that can't be opened gives no entries, and the
    // result is false.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        const std::string line = tvx::test::readFile(task.path().string() + "/syscall");
        // The file begins with the number of the system call the thread is in. The space after the
        // number keeps a longer one with the same first digits from matching.
        if (line.rfind(std::to_string(SYS_ppoll) + " ", 0) == 0)
            return true;
    }
    return false;
}

} // namespace

// A fault elsewhere in the process closes the connection's descriptor: the
// loop, left with nothing to wait for (the descriptor drops out of its epoll
// set without an event), notices it by itself, and the server connects
// again, under a new unique name, and answers.
TEST_F(BusServer, BackOnTheBusAfterItsDescriptorIsClosedUnderIt)
{
    const std::string before = ownerOf(client);
    ASSERT_FALSE(before.empty());
    int fd = -1;
    {
        // The bus thread works with the same connection, so it is looked at under the bus lock.
        // The block ends before the close, leaving the lock free for the server to recover.
        std::lock_guard<std::mutex> lk(*mgr->getDBusMtx());
        ASSERT_NE(mgr->getDBus(), nullptr);
        fd = sd_bus_get_fd(mgr->getDBus());
    }
    ASSERT_GE(fd, 0);
    // Closed behind the library's back: its connection object still holds the number.
    ASSERT_EQ(::close(fd), 0);
    ASSERT_TRUE(tvx::test::waitFor([&] {
        const std::string now = ownerOf(client);
        // An empty answer means the old connection is gone and the new one hasn't got the name
        // yet. A changed unique name proves a new connection, as a bus doesn't hand out the same
        // one twice.
        return !now.empty() && now != before;
    })) << "the server did not come back on the bus";
    ASSERT_TRUE(tvx::test::waitFor([&] { return mgr->isConnected(); }));
    EXPECT_EQ(readReply<int32_t>(client.call("GetParamInt", "u", 1u), "i"), 0);
}

// While the server waits for the bus to give it its name (the bus stopped:
// up to the library's time-out), the bus lock stays free for the others.
TEST(BusServerLifecycle, TheBusLockIsFreeWhileTheNameIsAskedFor)
{
    tvx::test::PrivateBuses buses;
    BusClient client;
    // The client has to be connected before the bus is paused, or it would be left waiting for the
    // bus itself.
    ASSERT_NE(client.bus(), nullptr);
    buses.pauseSystemBus(true);
    TavrixManager mgr;
    mgr.start();
    // The bus thread's connection is accepted by the kernel and waits for
    // the stopped bus's answer.
    const bool waiting = tvx::test::waitFor(aThreadWaitsForAReply);
    // The lock is tried on a second thread, so that a lock held by the server shows as a time-out
    // instead of blocking the test.
    std::atomic<bool> locked{false};
    std::thread other([&] {
        std::lock_guard<std::mutex> lk(*mgr.getDBusMtx());
        locked = true;
    });
    const bool free = tvx::test::waitFor([&] { return locked.load(); });
    // The bus must run again before the join: if the server did hold the lock while waiting, only
    // the bus's answer or the library's time-out would let the other thread finish.
    buses.pauseSystemBus(false);
    other.join();
    // Both results are kept and checked only after the join. A fatal assertion before it would
    // leave the function with a joinable std::thread, which ends the whole process.
    EXPECT_TRUE(waiting) << "the bus thread was not seen waiting for the bus";
    EXPECT_TRUE(free) << "the bus lock was held while the name was asked for";
    EXPECT_TRUE(client.waitForName("com.kestrova.tavrix"));
    mgr.stop();
}
