// The program melvok serving the simulated runtime's requests against the
// stand-in of the system daemon: the reply to each request and the calls it
// made of the daemon, and the start and configuration hand-over driven by
// the runtime's configuration sequence (boot logos finished or absent, the
// visualisation's address and mode, rotation, hypervisor system, update).
#include "MelvokTest.h"

#include "../link/LinkTestSupport.h"

#include <rtsim/Requests.h>
#include <rtsim/Runtime.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <iterator>

using melvoktest::MelvokClient;
using melvoktest::TavrixMock;
using melvoktest::UserPeers;
using rtsim::Bytes;
using tvx::test::Process;
using tvx::test::waitFor;
namespace req = rtsim::req;
using namespace std::chrono_literals;

namespace {

const char* const kAddress = "192.168.100.2";

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size()))
        ++n;
    return n;
}

size_t count(const std::vector<std::string>& lines, const std::string& what)
{
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), what));
}

// Private buses, the stand-in of the daemon and the idle screen, shared
// memory under names of this test; melvok is started by launch once the
// daemon's values are set.
class Requests : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(buses.ok());
        ASSERT_TRUE(peers.startSnoval());
        ASSERT_TRUE(peers.startUserManager());
        ASSERT_TRUE(tavrix.start());
    }
    void TearDown() override
    {
        if (melvok.running()) {
            melvok.signal(SIGTERM);
            EXPECT_EQ(melvok.wait(30s), 0) << diagnostics();
        }
    }
    // Starts melvok with the runtime's end of the link; returns once the
    // link and the status service are up, with the daemon's call log cleared.
    void launch()
    {
        rt = std::make_unique<rtsim::Runtime>();
        ASSERT_TRUE(melvok.start({tvx::test::buildDir() + "/link/melvok"}));
        ASSERT_TRUE(client.waitForService()) << diagnostics();
        ASSERT_TRUE(client.subscribe());
        ASSERT_TRUE(rt->waitForPeer(20s)) << diagnostics();
        ASSERT_TRUE(waitFor([&] { return count(tavrix.callsButReady(), "GetCfgInt \"MelvokBaud\"") == 1; }));
        tavrix.clearCalls();
    }
    Bytes ask(const Bytes& payload)
    {
        auto r = rt->request(payload, melvoktest::tryTimeout());
        return r ? *r : Bytes{0xDE, 0xAD};
    }
    // The configuration sequence; every step gets its success reply.
    void configure(bool apply = true, bool sendTime = true)
    {
        rtsim::ConfigSequence seq;
        seq.address = kAddress;
        seq.apply = apply;
        seq.sendTime = sendTime;
        for (const auto& step : rtsim::configure(*rt, seq, melvoktest::tryTimeout()))
            EXPECT_TRUE(step.ok()) << step.name << ": " << (step.reply ? rtsim::hex(*step.reply) : "no reply")
                                   << "\n" << diagnostics();
    }
    // With the boot-logo service: melvok, the configuration sequence, and
    // the boot logos running.
    void runLogos()
    {
        ASSERT_TRUE(peers.startBrisan());
        launch();
        configure();
        ASSERT_TRUE(waitFor([&] { return peers.brisanCalls() == std::vector<std::string>{"Start"}; }))
            << diagnostics();
    }
    // The daemon's calls but those of the status service's property getters
    // (ShowLogos and ShowZrStatus read the daemon when their change is sent).
    std::vector<std::string> calls()
    {
        auto all = tavrix.callsButReady();
        all.erase(std::remove_if(all.begin(), all.end(),
                                 [](const std::string& c) { return c == "GetParamBool 92" || c == "GetParamBool 200"; }),
                  all.end());
        return all;
    }
    bool called(const std::string& call, size_t times = 1)
    {
        return waitFor([&] { return count(calls(), call) >= times; });
    }
    // The signals of com.kestrova.melvok up to and including the one named.
    std::vector<std::string> signalsUntil(const std::string& last)
    {
        std::vector<std::string> all;
        const tvx::test::Deadline deadline(20s);
        while (std::find(all.begin(), all.end(), last) == all.end() && !deadline.passed()) {
            auto more = client.collect(all.size() + 1, 1s);
            all.insert(all.end(), more.begin(), more.end());
        }
        return all;
    }
    std::string diagnostics() { return "stdout:\n" + melvok.out() + "stderr:\n" + melvok.err(); }

    linktest::VyxNames names;
    tvx::test::PrivateBuses buses;
    TavrixMock tavrix;
    UserPeers peers;
    MelvokClient client;
    std::unique_ptr<rtsim::Runtime> rt;
    Process melvok;
};

// ---- the request table -----------------------------------------------------

struct Row {
    Bytes request;
    Bytes reply;
    std::vector<std::string> calls;
    std::string outLine; // a line that standard output (or, with '!' first, error) then holds
};

TEST_F(Requests, EachRequestGetsItsReplyAndMakesItsCalls)
{
    ASSERT_TRUE(tavrix.setParam(170, "2"));
    ASSERT_TRUE(tavrix.setParam(172, "-1200"));
    ASSERT_TRUE(tavrix.setParam(201, "5"));
    launch();
    const Bytes time = req::setTime(1700000000);
    const std::vector<Row> rows = {
        // Register reads; bits 4 to 7 of byte 0 are not looked at.
        {req::regRead(0), {0x00, 0x00}, {}, ""},
        {req::regRead(1), {0x00, 0x00}, {}, ""},
        {req::regRead(2), req::cat({{0x00}, req::text("192.168.10.20")}), {"GetIPAddress"}, ""},
        {req::regRead(3), {0x00, 0x00}, {"GetParamString 116"}, ""},
        {req::regRead(4),
         {0x00, 0xC7, 0x01, 0xF4, 0xFF},
         {"GetParamInt 170", "GetParamInt 171", "GetParamInt 170", "GetParamInt 172", "GetParamInt 170"},
         ""},
        {req::regRead(5),
         {0x00, 10, 14, 12},
         {"GetParamInt 161", "GetParamInt 162", "GetParamInt 161", "GetParamInt 163", "GetParamInt 161",
          "GetParamInt 160"},
         ""},
        {req::regRead(6), {0x00, 0x00, 0x08}, {"GetParamInt 150"}, ""},
        {req::regRead(7), {0x00, 0x00, 0x04}, {"GetParamInt 151"}, ""},
        {req::regRead(8), {0x00, 0x05}, {}, ""},
        {{0xF0, 0x09}, {0x00, 0x46}, {"GetParamInt 142"}, "Melvok: readReg eRegRdDispBrightnessRaw 70"},
        {req::regRead(10), {0x80}, {}, "!Melvok: unknown address for register read detected: 10"},
        // Register writes.
        {req::regWrite(0, {7}), {0x01}, {}, "Melvok: writeReg eRegWrZrProtVersion 7"},
        {req::regWrite(0), {0x81}, {}, ""},
        {req::status(3), {0x01}, {}, ""},
        {req::status(3), {0x01}, {}, ""},
        {req::regWrite(2, {0}), {0x81}, {}, ""},
        {req::address(kAddress), {0x01}, {"SetCfgString \"ZrIPAddress\" \"192.168.100.2\""}, ""},
        {req::address(kAddress), {0x01}, {}, ""},
        {req::regWrite(3, req::text("three")), {0x01}, {}, ""},
        {req::regWrite(4, {0}), {0x81}, {}, ""},
        {req::regWrite(5, req::u32(3)),
         {0x01},
         {"GetParamInt 101", "GetParamBool 102", "SetTimeZone 3 False"},
         ""},
        {req::regWrite(5, req::u32(3)), {0x01}, {"GetParamInt 101"}, ""},
        {req::regWrite(6, {1}), {0x01}, {"GetParamBool 102", "GetParamInt 101", "SetTimeZone 3 True"}, ""},
        {req::regWrite(6, {9}), {0x01}, {"GetParamBool 102"}, ""},
        {req::regWrite(7, {5}), {0x81}, {}, "!Melvok: unknown address for register write detected: 7"},
        // Method calls.
        {Bytes(time.begin(), time.end() - 1), {0x82}, {}, ""},
        {time, {0x02}, {"SetUnixTime 1700000000"}, ""},
        {req::setCfgStr("UpdatePath", "/mnt/usb"), {0x02}, {"SetCfgString \"UpdatePath\" \"/mnt/usb\""}, ""},
        {req::method(1, req::text("UpdateMode")), {0x02}, {"SetCfgString \"UpdateMode\" \"\""}, ""},
        {req::setCfgLong("GifDelayMs", 250), {0x02}, {"SetCfgInt \"GifDelayMs\" 250"}, ""},
        {req::setCfgLong("GifOffsetX", -3), {0x02}, {"SetCfgInt \"GifOffsetX\" -3"}, ""},
        {req::method(5), {0x02}, {"EmulateInputEvent"}, ""},
        {req::method(6, {50}), {0x02}, {"SetBrightness 50"}, ""},
        {req::method(7, {200}), {0x02}, {"SetBrightnessRaw 200"}, ""},
        {req::method(8, {0xF4, 0x01, 0x19, 0x00}), {0x02}, {"BeepParam 500 25"}, ""},
        {req::method(9), {0x02}, {"Beep"}, ""},
        {req::method(12, req::text("eth1")), {0x02}, {}, ""}, // before the first apply request
        {req::method(10), {0x02}, {}, ""},
        {req::regRead(8), {0x00, 0x00}, {}, ""},
        {req::method(11, req::text("https://updates.example.org/panel")),
         {0x02},
         {"SetParamString 66 \"https://updates.example.org/panel\"", "SetParamInt 61 3", "SaveConfig", "SysUpdate"},
         ""},
        {req::method(13), {0x82}, {}, "!Melvok: unknown methodID detected: 13"},
        {{0x05, 0x00}, {0x85}, {}, "!Melvok: unknown cmd detected: 5"},
        {{0xFF, 0x00}, {0x8F}, {}, "!Melvok: unknown cmd detected: 255"},
    };
    for (const Row& row : rows) {
        const std::string what = "request " + rtsim::hex(row.request);
        EXPECT_EQ(ask(row.request), row.reply) << what << "\n" << diagnostics();
        EXPECT_EQ(calls(), row.calls) << what;
        tavrix.clearCalls();
        if (row.outLine.empty())
            continue;
        // A line may follow the reply (the answer does not wait for the log).
        const bool onErr = row.outLine[0] == '!';
        const std::string wanted = (onErr ? row.outLine.substr(1) : row.outLine) + "\n";
        auto lines = [&] { return count(onErr ? melvok.err() : melvok.out(), wanted); };
        waitFor([&] { return lines() >= 1; });
        EXPECT_EQ(lines(), 1u) << what << "\n" << diagnostics();
    }
    EXPECT_EQ(tavrix.param(27), "250") << "GifDelayMs in the daemon";
    tavrix.clearCalls();
    // Status 3 was new once; the address once; nothing else changed a property.
    EXPECT_EQ(signalsUntil("IpAddrZr=192.168.100.2"),
              (std::vector<std::string>{"StatusZr=3", "IpAddrZr=192.168.100.2"}));
    EXPECT_EQ(client.property("StatusZr", "y"), "3");
    EXPECT_EQ(client.property("IpAddrZr", "s"), kAddress);

    // The update method answers first, then updates, then the program ends.
    EXPECT_EQ(ask(req::method(4)), Bytes{0x02});
    EXPECT_EQ(melvok.wait(30s), 0) << diagnostics();
    EXPECT_EQ(calls(), std::vector<std::string>{"SysUpdate"});
    const std::string out = melvok.out();
    EXPECT_EQ(out.substr(out.size() - 26), "kvr melvok daemon stopped\n") << out;
}

TEST_F(Requests, StatusFourMakesTheRuntimeReadyOnce)
{
    launch();
    EXPECT_EQ(ask(req::status(4)), Bytes{0x01});
    EXPECT_EQ(signalsUntil("StatusZr=4"), std::vector<std::string>{"StatusZr=4"});
    // (A change still waiting for the service's loop goes out once, with the newest value.)
    EXPECT_EQ(ask(req::status(4)), Bytes{0x01});
    EXPECT_EQ(ask(req::status(2)), Bytes{0x01});
    EXPECT_EQ(signalsUntil("StatusZr=2"), std::vector<std::string>{"StatusZr=2"});
    EXPECT_EQ(calls(), std::vector<std::string>{}) << "the gate is closed: nothing starts";
}

// ---- the hand-over -----------------------------------------------------------

TEST_F(Requests, TheRuntimeToolSendsTheConfigurationSequence)
{
    Process tool;
    ASSERT_TRUE(tool.start({tvx::test::buildDir() + "/platform/rtsim/rtsim", "-w", "20000", "-c", kAddress}));
    ASSERT_TRUE(waitFor([&] { return tool.out().find("rtsim: ready\n") != std::string::npos; }));
    ASSERT_TRUE(melvok.start({tvx::test::buildDir() + "/link/melvok"}));
    EXPECT_EQ(tool.wait(30s), 0) << tool.out() << tool.err() << diagnostics();
    const std::string out = tool.out();
    EXPECT_EQ(out.substr(0, out.find("configure time: ")),
              "rtsim: ready\nconfigure address: 01 02 31 39 32 2E 31 36 38 2E 31 30 30 2E 32 00 -> 01 ok\n"
              "configure status: 01 01 04 -> 01 ok\n")
        << out;
    EXPECT_NE(out.find(" -> 02 ok\nconfigure apply: 02 03 -> 02 ok\n"), std::string::npos) << out;
    // No boot-logo service: the configuration is applied at once.
    EXPECT_TRUE(called("LoadConfig")) << diagnostics();
}

TEST_F(Requests, TheRuntimeToolSendsSettingsWithTheSequence)
{
    // The visualisation's address as a configuration text of the sequence,
    // once with -c and -S, once as the tool's configure command: the
    // hand-over puts the runtime's address in place of localhost.
    for (bool command : {false, true}) {
        Process tool;
        std::vector<std::string> argv = {tvx::test::buildDir() + "/platform/rtsim/rtsim", "-w", "20000"};
        if (command) {
            argv.push_back("configure 192.168.100.3 VisuURL=http://localhost:8080/visu/ VisuMode=Web");
        } else {
            for (const char* a : {"-c", kAddress, "-S", "VisuURL=http://localhost/visu", "-S", "VisuMode=Web"})
                argv.push_back(a);
        }
        ASSERT_TRUE(tool.start(argv));
        ASSERT_TRUE(waitFor([&] { return tool.out().find("rtsim: ready\n") != std::string::npos; }));
        if (!melvok.running())
            ASSERT_TRUE(melvok.start({tvx::test::buildDir() + "/link/melvok"}));
        EXPECT_EQ(tool.wait(30s), 0) << tool.out() << tool.err() << diagnostics();
        const std::string out = tool.out();
        EXPECT_NE(out.find("\nconfigure set VisuURL: 02 01 56 69 73 75 55 52 4C 00 "), std::string::npos) << out;
        EXPECT_NE(out.find(" -> 02 ok\nconfigure set VisuMode: "), std::string::npos) << out;
        const std::string url = command ? "http://192.168.100.3:8080/visu/" : "http://192.168.100.2/visu";
        EXPECT_TRUE(waitFor([&] { return tavrix.param(90) == url; })) << tavrix.param(90) << "\n" << diagnostics();
        EXPECT_EQ(tavrix.param(0), "2");
    }
}

std::vector<std::string> applyCalls(const std::vector<std::string>& choice)
{
    std::vector<std::string> calls = {"GetParamInt 24", "SaveConfig", "GetCfgString \"VisuURL\""};
    calls.insert(calls.end(), choice.begin(), choice.end());
    calls.push_back("LoadConfig");
    return calls;
}

const std::vector<std::string> kWebChoice = {"GetCfgString \"VisuMode\"", "SetParamInt 0 2",
                                             "SetParamString 90 \"http://192.168.100.2:8080/visu/\""};

TEST_F(Requests, TheGateWaitsForAllFourThenTheLogosThenApplies)
{
    ASSERT_TRUE(tavrix.setCfg("VisuURL", "http://localhost:8080/visu/"));
    ASSERT_TRUE(peers.startBrisan());
    launch();
    // Address, status and time, but no apply request: nothing starts.
    configure(false);
    auto made = calls();
    ASSERT_EQ(made.size(), 2u) << diagnostics();
    EXPECT_EQ(made[0], "SetCfgString \"ZrIPAddress\" \"192.168.100.2\"");
    EXPECT_EQ(made[1].rfind("SetUnixTime ", 0), 0u) << made[1];
    tavrix.clearCalls();
    EXPECT_EQ(peers.brisanCalls(), std::vector<std::string>{});
    EXPECT_EQ(ask(req::regRead(1)), (Bytes{0x00, 0x00}));

    // The apply request starts the sequence: network, boot logos, update trigger.
    EXPECT_EQ(ask(req::applyConfig()), Bytes{0x02});
    ASSERT_TRUE(waitFor([&] { return peers.brisanCalls() == std::vector<std::string>{"Start"}; })) << diagnostics();
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"ConfigureNetwork", "GetCfgInt \"UpdateTrigger\""}));
    auto seen = signalsUntil("ShowZrStatus=true");
    if (count(seen, "ShowLogos=true") == 0)
        seen = signalsUntil("ShowLogos=true");
    EXPECT_EQ(count(seen, "ShowLogos=true"), 1u);
    // Another apply request while the logos run: nothing.
    tavrix.clearCalls();
    EXPECT_EQ(ask(req::applyConfig()), Bytes{0x02});
    EXPECT_EQ(calls(), std::vector<std::string>{});
    EXPECT_EQ(ask(req::regRead(1)), (Bytes{0x00, 0x00}));
    EXPECT_EQ(count(melvok.out(), "Melvok: ApplyConfig\n"), 2u);

    // The logos end: the first apply.
    ASSERT_TRUE(peers.brisanFinished(true));
    ASSERT_TRUE(called("LoadConfig")) << diagnostics();
    const auto loaded = std::chrono::steady_clock::now();
    EXPECT_EQ(calls(), applyCalls(kWebChoice));
    EXPECT_EQ(signalsUntil("LogosFinished"), std::vector<std::string>{"LogosFinished"});
    EXPECT_EQ(count(melvok.out(), "Melvok::startBrisan\n"), 1u) << diagnostics();
    EXPECT_EQ(count(melvok.out(), "Melvok::startBrisan: finished\n"), 1u) << diagnostics();
    EXPECT_EQ(ask(req::regRead(1)), (Bytes{0x00, 0x01}));
    EXPECT_EQ(tavrix.param(0), "2");
    EXPECT_EQ(tavrix.param(90), "http://192.168.100.2:8080/visu/");
    // The idle screen ends a few seconds after the reload, not with it. Where
    // this run took longer than that to get here, the exit may be due already.
    const size_t exitsSoon = peers.exitCalls();
    if (std::chrono::steady_clock::now() - loaded < 2s)
        EXPECT_EQ(exitsSoon, 0u) << "the idle screen ends a few seconds later";

    // Each later apply request applies again.
    tavrix.clearCalls();
    EXPECT_EQ(ask(req::applyConfig()), Bytes{0x02});
    EXPECT_EQ(calls(), applyCalls(kWebChoice));
    EXPECT_TRUE(waitFor([&] { return peers.exitCalls() >= 1; }, 20s)) << diagnostics();
}

TEST_F(Requests, AnAddressThatOpensTheGateIsInTheVisualisationAddress)
{
    ASSERT_TRUE(tavrix.setCfg("VisuURL", "http://localhost/visu"));
    launch();
    for (const Bytes& r : {req::status(4), req::setTime(1700000000), req::applyConfig()})
        EXPECT_EQ(ask(r), req::ok(r));
    EXPECT_EQ(count(calls(), "ConfigureNetwork"), 0u);
    // The address comes last: it is stored and announced, then the start
    // sequence runs, and the boot-logo thread's apply (at once: there is no
    // boot-logo service) finds it.
    EXPECT_EQ(ask(req::address(kAddress)), Bytes{0x01});
    ASSERT_TRUE(called("LoadConfig")) << diagnostics();
    EXPECT_EQ(tavrix.param(90), "http://192.168.100.2/visu");
    const auto made = calls();
    const auto stored = std::find(made.begin(), made.end(), "SetCfgString \"ZrIPAddress\" \"192.168.100.2\"");
    const auto started = std::find(made.begin(), made.end(), "ConfigureNetwork");
    EXPECT_LT(stored, started) << ::testing::PrintToString(made);
    auto seen = signalsUntil("ShowZrStatus=true");
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + std::min<size_t>(seen.size(), 2)),
              (std::vector<std::string>{"StatusZr=4", "IpAddrZr=192.168.100.2"}));
}

// What the apply chooses: without a boot-logo service on the bus it follows
// the apply request at once.
struct Outcome {
    const char* what;
    std::string url, mode;
    std::string startmode;
    uint32_t favourite; // 0: none
    std::string favouriteValue;
    bool exits;
};

void PrintTo(const Outcome& c, std::ostream* os) { *os << c.what; }

class ApplyOutcome : public Requests, public ::testing::WithParamInterface<Outcome> {};

TEST_P(ApplyOutcome, StartApplicationAndIdleScreen)
{
    const Outcome& c = GetParam();
    ASSERT_TRUE(tavrix.setCfg("VisuURL", c.url));
    ASSERT_TRUE(tavrix.setParam(86, "0"));
    ASSERT_TRUE(tavrix.setParam(92, "1"));
    launch();
    ASSERT_TRUE(tavrix.setCfg("VisuMode", c.mode)); // melvok sets "Web" at its start
    configure();
    ASSERT_TRUE(called("LoadConfig")) << diagnostics();
    EXPECT_NE(melvok.err().find("SDBusBrisan: Failed to start brisan"), std::string::npos) << diagnostics();
    EXPECT_EQ(tavrix.param(0), c.startmode);
    if (c.favourite != 0)
        EXPECT_EQ(tavrix.param(c.favourite), c.favouriteValue);
    if (c.startmode == "1")
        EXPECT_EQ(tavrix.param(86), "1") << "ShowBootlogoVNC copied from ShowBootlogoWeb";
    EXPECT_EQ(tavrix.param(90), c.favourite == 90 ? c.favouriteValue : "");
    if (c.exits) {
        EXPECT_TRUE(waitFor([&] { return peers.exitCalls() == 1; }, 20s)) << diagnostics();
        EXPECT_EQ(client.property("AnimationEnabled", "b"), "true");
        return;
    }
    auto seen = signalsUntil("StatusText=Please check your terminal configuration.");
    seen.erase(std::remove_if(seen.begin(), seen.end(),
                              [](const std::string& s) { return s.rfind("AnimationEnabled", 0) != 0 && s.rfind("StatusText", 0) != 0; }),
               seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"AnimationEnabled=false",
                                              "StatusText=Please check your terminal configuration."}));
    EXPECT_EQ(client.property("StatusText", "s"), "Please check your terminal configuration.");
    EXPECT_EQ(peers.exitCalls(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Visualisation, ApplyOutcome,
    ::testing::Values(
        Outcome{"web, blanks and localhost", "  http://localhost:8080/visu/index.html", "Web", "2", 90,
                "http://192.168.100.2:8080/visu/index.html", true},
        Outcome{"web, another host stays", "https://panel.example.org/visu", "Web", "2", 90,
                "https://panel.example.org/visu", true},
        Outcome{"any other mode is web", "http://127.0.0.1/", "Html", "2", 90, "http://192.168.100.2/", true},
        Outcome{"vnc", "127.0.0.1:5900", "VNC", "1", 80, "192.168.100.2:5900", true},
        Outcome{"empty address", "", "Web", "3", 0, "", false},
        Outcome{"blanks only", "   ", "VNC", "3", 0, "", false}),
    [](const ::testing::TestParamInfo<Outcome>& info) { return "case" + std::to_string(info.index); });

TEST_F(Requests, LogosFinishedWithFalseApplyAsWell)
{
    runLogos();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(peers.brisanFinished(false));
    ASSERT_TRUE(called("LoadConfig")) << diagnostics();
    EXPECT_EQ(tavrix.param(0), "3");
}

TEST_F(Requests, AStopDuringTheBootLogosHandsNothingOver)
{
    runLogos();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(melvok.signal(SIGTERM));
    // The loop looks at the stop between requests and at the end of each
    // wait: this request is answered, or the loop ended before it came.
    (void)rt->request(req::regRead(0));
    EXPECT_EQ(melvok.wait(30s), 0) << diagnostics();
    EXPECT_EQ(count(calls(), "LoadConfig"), 0u);
    EXPECT_EQ(melvok.out().find("Melvok::startBrisan: finished"), std::string::npos);
}

TEST_F(Requests, AnUpdateDropsTheApplyThatHasNotBegun)
{
    // The boot logos end while the update method is under way (the daemon
    // holds its answer to SysUpdate): the boot-logo thread's apply has not
    // begun and hands nothing over. Before, it saved the configuration, set
    // Startmode and called LoadConfig while the panel went down.
    runLogos();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(tavrix.holdSysUpdate(true));
    tavrix.clearCalls();
    EXPECT_EQ(ask(req::method(4)), Bytes{0x02});
    ASSERT_TRUE(called("SysUpdate")) << diagnostics();
    ASSERT_TRUE(peers.brisanFinished(true));
    const std::string dropped = "Melvok::applyCfg: stopping, configuration not applied\n";
    EXPECT_TRUE(waitFor([&] { return count(melvok.out(), dropped) == 1; })) << diagnostics();
    ASSERT_TRUE(tavrix.holdSysUpdate(false));
    EXPECT_EQ(melvok.wait(30s), 0) << diagnostics();
    EXPECT_EQ(calls(), std::vector<std::string>{"SysUpdate"});
    EXPECT_EQ(tavrix.param(0), "0") << "Startmode untouched";
}

TEST_F(Requests, TextsThatAreNotUtf8ReachTheBusAsLatin1)
{
    // Bytes that are not part of a valid UTF-8 sequence the bus takes (0xFF,
    // a sequence cut short, a noncharacter's sequence) are taken as their
    // Latin-1 characters in every text of the runtime, so that the bus
    // messages can be built. Before, the address got success but never
    // reached the daemon, IpAddrZr could not be read and the hand-over
    // opened the old favourite.
    ASSERT_TRUE(tavrix.setCfg("VisuURL", "http://localhost/visu"));
    launch();
    const std::pair<std::string, std::string> addresses[] = {
        {"1\xEF\xBF\xBF" "2", "1\xC3\xAF\xC2\xBF\xC2\xBF" "2"}, // U+FFFF, valid UTF-8 the bus refuses
        {"1\xFF" "2", "1\xC3\xBF" "2"},
    };
    for (const auto& [sent, taken] : addresses) {
        EXPECT_EQ(ask(req::address(sent)), Bytes{0x01}) << rtsim::hex(Bytes(sent.begin(), sent.end()));
        EXPECT_TRUE(called("SetCfgString \"ZrIPAddress\" \"" + taken + "\"")) << ::testing::PrintToString(calls());
        EXPECT_EQ(signalsUntil("IpAddrZr=" + taken), std::vector<std::string>{"IpAddrZr=" + taken});
        EXPECT_EQ(client.property("IpAddrZr", "s"), taken);
    }
    const std::string address = addresses[std::size(addresses) - 1].second;

    struct Text {
        Bytes request;
        std::string call; // made of the daemon ("": none)
    };
    const std::vector<Text> texts = {
        {req::regWrite(3, req::text("t\xE4xt")), ""},
        {req::regWrite(4, req::text("\xC3")), ""},
        {req::setCfgStr("K\xE9y", "v\xE0l"), "SetCfgString \"K\xC3\xA9y\" \"v\xC3\xA0l\""},
        {req::method(11, req::text("https://upd\xE4te/")), "SetParamString 66 \"https://upd\xC3\xA4te/\""},
    };
    for (const Text& t : texts) {
        EXPECT_EQ(ask(t.request), req::ok(t.request)) << rtsim::hex(t.request);
        if (!t.call.empty())
            EXPECT_TRUE(called(t.call)) << rtsim::hex(t.request) << "\n" << ::testing::PrintToString(calls());
    }

    // The hand-over puts the address into the visualisation's.
    for (const Bytes& r : {req::status(4), req::setTime(1700000000), req::applyConfig()})
        EXPECT_EQ(ask(r), req::ok(r));
    ASSERT_TRUE(called("LoadConfig")) << diagnostics();
    EXPECT_EQ(tavrix.param(90), "http://" + address + "/visu");
    // Network settings (taken after the apply request) with a host name that is not UTF-8.
    tavrix.clearCalls();
    const Bytes net = req::method(12, req::cat({req::text("eth1"), req::text("Static"), req::text("10.0.0.2"),
                                                req::text("255.0.0.0"), req::text("10.0.0.1"), req::text("h\xF6st"),
                                                req::text("lan"), {0}}));
    EXPECT_EQ(ask(net), Bytes{0x02});
    auto netCall = [&] {
        for (const std::string& l : calls())
            if (l.rfind("ConfigureNetIF ", 0) == 0)
                return l;
        return std::string();
    };
    ASSERT_TRUE(waitFor([&] { return !netCall().empty(); })) << ::testing::PrintToString(calls()) << diagnostics();
    EXPECT_NE(netCall().find("h\xC3\xB6st"), std::string::npos) << netCall();
    EXPECT_EQ(count(melvok.err(), "is not UTF-8"), 1u) << "logged once\n" << diagnostics();
}

struct RotationCase {
    std::string atApply;
    bool changed;
};

class Rotation : public Requests, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(Rotation, OrientationChangedOnlyAcrossAQuarterTurn)
{
    launch(); // ScreenRotation 0 at the start
    ASSERT_TRUE(tavrix.setParam(24, GetParam().atApply));
    configure();
    // The empty address's signals come after the orientation's.
    auto seen = signalsUntil("StatusText=Please check your terminal configuration.");
    EXPECT_EQ(count(seen, "OrientationChanged"), GetParam().changed ? 1u : 0u) << GetParam().atApply;
    // The last rotation is the applied one from now on.
    ASSERT_TRUE(tavrix.setParam(24, "0"));
    EXPECT_EQ(ask(req::applyConfig()), Bytes{0x02});
    seen = signalsUntil("StatusText=Please check your terminal configuration.");
    EXPECT_EQ(count(seen, "OrientationChanged"), GetParam().changed ? 1u : 0u) << "back to 0";
}

INSTANTIATE_TEST_SUITE_P(Apply, Rotation,
                         ::testing::Values(RotationCase{"90", true}, RotationCase{"180", false},
                                           RotationCase{"-90", true}, RotationCase{"0", false}));

TEST_F(Requests, HypervisorSystemNeedsNoTimeAndNoNetwork)
{
    ASSERT_TRUE(tavrix.setCfg("IsHypervisorSys", "1"));
    launch();
    // The clock is not the runtime's there: success without a call.
    EXPECT_EQ(ask(req::setTime(1700000000)), Bytes{0x02});
    EXPECT_EQ(calls(), std::vector<std::string>{});
    configure(true, false);
    ASSERT_TRUE(called("LoadConfig")) << diagnostics();
    EXPECT_EQ(count(calls(), "ConfigureNetwork"), 0u);
}

struct UpdateCase {
    std::string statusAtStart, trigger;
    size_t starts;
};

class UpdateUnit : public Requests, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(UpdateUnit, StartedOnceWhenAllowedAndAsked)
{
    ASSERT_TRUE(tavrix.setParam(201, GetParam().statusAtStart));
    ASSERT_TRUE(tavrix.setCfg("UpdateTrigger", GetParam().trigger));
    launch();
    configure();
    ASSERT_TRUE(called("LoadConfig")) << diagnostics();
    EXPECT_EQ(ask(req::applyConfig()), Bytes{0x02});
    ASSERT_TRUE(called("LoadConfig", 2)) << diagnostics();
    EXPECT_EQ(count(peers.userManagerCalls(), "StartUnit \"tolvane.service\" \"replace\""), GetParam().starts);
    EXPECT_EQ(count(melvok.out(), "Melvok::startAutoUpdate\n"), GetParam().starts);
}

INSTANTIATE_TEST_SUITE_P(Start, UpdateUnit,
                         ::testing::Values(UpdateCase{"0", "1", 1}, UpdateCase{"0", "2", 0},
                                           UpdateCase{"5", "1", 0}));

} // namespace
