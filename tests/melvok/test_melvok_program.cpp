// The program melvok: against the stand-in of the system daemon and the
// simulated runtime (its start-up order, its loop, its stop and its link
// restarts), the request-handling interface through melvok_scripted, and a
// run against the real tavrix with a configuration request and the hand-over.
#include "MelvokTest.h"

#include "../link/LinkTestSupport.h"

#include <rtsim/Requests.h>
#include <rtsim/Runtime.h>
#include <vyx.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

using melvoktest::MelvokClient;
using melvoktest::TavrixMock;
using melvoktest::UserPeers;
using tvx::test::DbusMock;
using tvx::test::Process;
using tvx::test::waitFor;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// The real daemon reads and writes its user configuration under /mnt/config.
TVX_TEST_SANDBOX("/mnt");

namespace {

std::string melvokPath() { return tvx::test::buildDir() + "/link/melvok"; }
std::string scriptedPath() { return tvx::test::buildDir() + "/tests/melvok/melvok_scripted"; }

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size()))
        ++n;
    return n;
}

const std::vector<std::string> kRegistration = {
    "AddCfgVar \"VisuURL\"",        "AddCfgVar \"UpdateMode\"",
    "AddCfgVar \"UpdatePath\"",     "AddCfgVar \"UpdateTrigger\"",
    "AddCfgVar \"BootLogoMD5Sum\"", "AddCfgVar \"AnimatedBootLogoMD5Sum\"",
    "AddCfgVar \"ZrIPAddress\"",    "AddCfgVar \"VisuMode\"",
    "SetCfgString \"VisuMode\" \"Web\"", "GetParamInt 24",
    "GetCfgBool \"IsHypervisorSys\"",
};

// Private buses, the stand-in of the daemon, the idle screen, and shared
// memory under names of this test.
class Program : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(buses.ok());
        ASSERT_TRUE(peers.startSnoval());
    }
    bool startMelvok(const std::vector<std::string>& args = {}, const std::string& program = melvokPath())
    {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        return melvok.start(argv);
    }
    std::string out() const { return melvok.out(); }
    std::string diagnostics() { return "stdout:\n" + melvok.out() + "stderr:\n" + melvok.err(); }
    // The calls of the daemon's members up to the first of the frame loop.
    std::vector<std::string> startCalls() const
    {
        auto calls = tavrix.callsButReady();
        if (calls.size() > 16)
            calls.resize(16);
        return calls;
    }

    linktest::VyxNames names;
    tvx::test::PrivateBuses buses;
    TavrixMock tavrix;
    UserPeers peers;
    MelvokClient client;
    Process melvok;
};

TEST_F(Program, WaitsForTheDaemonRegistersInOrderServesAndStops)
{
    ASSERT_TRUE(tavrix.start(false));
    rtsim::Runtime rt;
    ASSERT_TRUE(startMelvok());
    // Standard output reaches the file line by line while the program runs.
    ASSERT_TRUE(waitFor([&] { return count(out(), "Waiting for tavrix ready...retrying..\n") >= 3; }))
        << diagnostics();
    EXPECT_TRUE(melvok.running());
    EXPECT_EQ(out().rfind("kvr melvok daemon started\nWaiting for tavrix ready...retrying..\n", 0), 0u) << out();
    EXPECT_EQ(tavrix.callsButReady(), std::vector<std::string>{}) << "nothing before the daemon is ready";
    EXPECT_FALSE(client.hasService());

    ASSERT_TRUE(tavrix.setReady(true));
    ASSERT_TRUE(client.waitForService()) << diagnostics();
    ASSERT_TRUE(rt.waitForPeer(20s));
    EXPECT_EQ(rt.request({0x01, 0x01, 0x04}), Bytes{0x01}) << diagnostics();
    EXPECT_EQ(rt.request({0x00, 0x09}), (Bytes{0x00, 0x46}));

    std::vector<std::string> expected = kRegistration;
    for (const char* c : {"GetParamInt 201", "SetParamInt 201 0", "SaveConfig", "GetCfgString \"MelvokDev\"",
                          "GetCfgInt \"MelvokBaud\"", "GetParamInt 142"})
        expected.push_back(c);
    EXPECT_EQ(tavrix.callsButReady(), expected);
    EXPECT_EQ(tavrix.cfg("VisuMode"), "Web");
    EXPECT_EQ(client.property("StatusText", "s"), "Waiting for configuration...");

    // No request is coming: the stop is taken all the same.
    ASSERT_TRUE(melvok.signal(SIGTERM));
    EXPECT_EQ(melvok.wait(30s), 0) << diagnostics();
    const std::string text = out();
    EXPECT_NE(text.find("SerialShm::init: successful\n\n"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 26), "kvr melvok daemon stopped\n") << text;
    EXPECT_NE(melvok.err().find("SDBusManager: Stopping...\n"), std::string::npos) << diagnostics();
    EXPECT_FALSE(client.hasService());
}

TEST_F(Program, HypervisorSystemAndUpdateStatus)
{
    ASSERT_TRUE(tavrix.start());
    ASSERT_TRUE(tavrix.setCfg("IsHypervisorSys", "1"));
    ASSERT_TRUE(tavrix.setParam(201, "5"));
    rtsim::Runtime rt;
    // A baud rate on the command line: nothing is asked of the daemon for the link.
    ASSERT_TRUE(startMelvok({"-b", "9600", "-s", "/dev/ttyS2"}));
    ASSERT_TRUE(client.waitForService()) << diagnostics();
    ASSERT_TRUE(rt.waitForPeer(20s));
    EXPECT_TRUE(rt.request({0x02, 0x09}).has_value());
    std::vector<std::string> expected = kRegistration;
    for (const char* c : {"AddCfgVar \"ETHInternal\"", "GetParamInt 201", "SetParamInt 201 0", "SaveConfig", "Beep"})
        expected.push_back(c);
    EXPECT_EQ(tavrix.callsButReady(), expected);
    EXPECT_EQ(tavrix.param(201), "0") << "the daemon holds 0 from now on";
    ASSERT_TRUE(melvok.signal(SIGUSR1));
    EXPECT_EQ(melvok.wait(30s), 0) << diagnostics();
}

TEST_F(Program, StopDuringTheReadyWait)
{
    ASSERT_TRUE(tavrix.start(false));
    ASSERT_TRUE(startMelvok());
    ASSERT_TRUE(waitFor([&] { return count(out(), "Waiting for tavrix ready") >= 1; })) << diagnostics();
    ASSERT_TRUE(melvok.signal(SIGTERM));
    EXPECT_EQ(melvok.wait(30s), 0) << diagnostics();
    EXPECT_EQ(out().substr(out().size() - 26), "kvr melvok daemon stopped\n");
    EXPECT_EQ(tavrix.callsButReady(), std::vector<std::string>{});
}

TEST_F(Program, NoLinkAtStartUpIsAFailure)
{
    // No shared memory: the runtime's side is not there.
    ASSERT_TRUE(tavrix.start());
    ASSERT_TRUE(startMelvok());
    EXPECT_EQ(melvok.wait(30s), 1) << diagnostics();
    EXPECT_NE(melvok.err().find("SManager: initBacked: SerialShm::open: shared memory ShmMelvokTerminal size to "
                                "small: 0\n"),
              std::string::npos)
        << diagnostics();
    EXPECT_NE(melvok.err().find("SDBusManager: Stopping...\n"), std::string::npos) << diagnostics();
    EXPECT_EQ(out().substr(out().size() - 26), "kvr melvok daemon stopped\n");
}

TEST_F(Program, ALostLinkIsRestartedOnceASecondUntilTheRuntimeIsBack)
{
    ASSERT_TRUE(tavrix.start());
    auto rt = std::make_unique<rtsim::Runtime>();
    ASSERT_TRUE(startMelvok());
    ASSERT_TRUE(rt->waitForPeer(20s)) << diagnostics();
    ASSERT_TRUE(rt->request({0x02, 0x09}).has_value()) << diagnostics();

    // The runtime's memories go away, then its ring breaks: the link fails
    // and cannot be set up again.
    shmRemove("ShmMelvokZr");
    shmRemove("ShmMelvokTerminal");
    __atomic_store_n(&rt->toLinuxHeader()[1], 0xFFFFFFFFu, __ATOMIC_RELEASE);
    uint32_t key = 0;
    ASSERT_EQ(vyxEventOpen("ShmMelvokZr", &key), 0);
    vyxEventSet(key);
    vyxEventClose(key);
    // The tries are counted against the times melvok wrote their lines: the
    // output file's time of change at a look that finds it ending with a
    // try's line (melvok writes each line at once).
    const std::string line = "Melvok: Run: failed, restarting...";
    struct Stamp {
        size_t tries;
        timespec written;
    };
    std::vector<Stamp> stamps;
    auto look = [&] {
        struct stat before {}, after {};
        if (::stat(melvok.outPath().c_str(), &before) != 0)
            return;
        const std::string text = out();
        if (::stat(melvok.outPath().c_str(), &after) != 0 || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
            after.st_mtim.tv_nsec != before.st_mtim.tv_nsec || static_cast<off_t>(text.size()) != after.st_size ||
            text.empty() || text.back() != '\n' || text.rfind(line) != text.rfind('\n', text.size() - 2) + 1)
            return;
        const size_t tries = count(text, line);
        if (stamps.empty() || tries > stamps.back().tries)
            stamps.push_back({tries, after.st_mtim});
    };
    ASSERT_TRUE(waitFor([&] {
        look();
        return stamps.size() >= 2 && stamps.back().tries >= stamps.front().tries + 2;
    })) << diagnostics();
    // A pause of a second before each try after the first (less the steps
    // of the file's clock).
    const double seconds = static_cast<double>(stamps.back().written.tv_sec - stamps.front().written.tv_sec) +
                           static_cast<double>(stamps.back().written.tv_nsec - stamps.front().written.tv_nsec) / 1e9;
    const size_t tries = stamps.back().tries - stamps.front().tries;
    EXPECT_GE(seconds, static_cast<double>(tries) - 0.05) << tries << " more tries in " << seconds << " s";
    EXPECT_NE(out().find("Melvok: Run: failed, restarting... (SerialShm: ring index out of range: ShmMelvokZr)\n"),
              std::string::npos)
        << out();
    EXPECT_NE(melvok.err().find("SManager: initBacked: SerialShm::open: shared memory ShmMelvokTerminal"),
              std::string::npos);
    EXPECT_TRUE(client.hasService()) << "the status service stays";

    // The runtime is back: the next try sets the link up again.
    rt.reset();
    rt = std::make_unique<rtsim::Runtime>();
    ASSERT_TRUE(rt->waitForPeer(20s)) << diagnostics();
    EXPECT_TRUE(rt->request({0x02, 0x09}, 2000ms).has_value()) << diagnostics();
    ASSERT_TRUE(melvok.signal(SIGTERM));
    EXPECT_EQ(melvok.wait(30s), 0) << diagnostics();
}

TEST_F(Program, ARuntimeThatMakesItsMemoriesAnewIsServedAgain)
{
    // A runtime is killed right after a reply; the next one starts from
    // scratch: it removes both memories, makes them anew and takes over the
    // event the killed one left. Its first request is answered once, within
    // its time-out: never sent again, never carried out twice. Before, melvok
    // stayed on the removed memories and never answered again; later it found
    // the new memories only when the runtime sent its request again, and
    // carried out both copies.
    ASSERT_TRUE(tavrix.start());
    Process first;
    ASSERT_TRUE(first.start({tvx::test::buildDir() + "/platform/rtsim/rtsim", "-w", "20000", "-k", "0009"}));
    ASSERT_TRUE(waitFor([&] { return first.out().find("rtsim: ready\n") != std::string::npos; })) << first.err();
    ASSERT_TRUE(startMelvok());
    ASSERT_TRUE(waitFor([&] { return first.out().find("reply: 00 46\n") != std::string::npos; }, 20s))
        << first.out() << diagnostics();
    ASSERT_TRUE(first.signal(SIGKILL));
    first.wait();

    shmRemove("ShmMelvokZr");
    shmRemove("ShmMelvokTerminal");
    // Whoever opened melvok's event keeps it across the new set-up.
    uint32_t observer = 0;
    ASSERT_EQ(vyxEventOpen("ShmMelvokTerminal", &observer), 0);
    rtsim::Runtime rt;
    ASSERT_TRUE(rt.waitForPeer(20s));
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(rt.request({0x02, 0x09}, 1000ms, 20), Bytes{0x02}) << diagnostics();
    const auto replied = std::chrono::steady_clock::now();
    // A second request: its answer comes after every frame before it was handled.
    EXPECT_EQ(rt.request({0x00, 0x09}, 1000ms, 20), (Bytes{0x00, 0x46})) << diagnostics();
    std::cout << "first reply of the new runtime after "
              << std::chrono::duration<double, std::milli>(replied - sent).count() << " ms\n";
    const auto calls = tavrix.callsButReady();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Beep"), 1) << "carried out once";
    EXPECT_EQ(rt.stats().retransmits, 0u) << "answered before the runtime sent it again";
    EXPECT_EQ(rt.stats().resets, 0u);
    EXPECT_EQ(count(out(), "Melvok: Run: failed, restarting... (SerialShm: shared memory ShmMelvokZr was made anew, "
                           "setting the link up again from the names)\n"),
              1u)
        << diagnostics();
    EXPECT_NE(vyxEventWait(observer, 0), VYX_E_INVALID) << "melvok's event was closed";
    vyxEventClose(observer);
    ASSERT_TRUE(melvok.signal(SIGTERM));
    (void)rt.request({0x00, 0x00}, 300ms, 0);
    EXPECT_EQ(melvok.wait(30s), 0) << diagnostics();
}

TEST_F(Program, AClosedOutputPipeDoesNotEndTheDaemon)
{
    // Standard output is a pipe whose reader has gone: each waiting line
    // fails with EPIPE and the daemon goes on. Before, the first such write
    // ended it with SIGPIPE.
    ASSERT_TRUE(tavrix.start(false));
    rtsim::Runtime rt;
    Process shell;
    ASSERT_TRUE(shell.start(
        {"/bin/bash", "-c", "set -o pipefail; \"$0\" | { exec 0<&-; echo closed >&2; }", melvokPath()}));
    ASSERT_TRUE(waitFor([&] { return shell.err().find("closed\n") != std::string::npos; })) << shell.err();
    auto readyReads = [&] {
        auto calls = tavrix.calls();
        return std::count(calls.begin(), calls.end(), "Get Ready");
    };
    // Each read of Ready that finds it false is followed by a waiting line:
    // the one after the next read is written with no reader left.
    const auto before = readyReads();
    ASSERT_TRUE(waitFor([&] { return readyReads() >= before + 2; })) << shell.err();
    ASSERT_TRUE(tavrix.setReady(true));
    ASSERT_TRUE(client.waitForService()) << shell.err();
    ASSERT_TRUE(rt.waitForPeer(20s)) << shell.err();
    // The update method ends the loop after its reply.
    EXPECT_EQ(rt.request({0x02, 0x04}), Bytes{0x02}) << shell.err();
    EXPECT_EQ(shell.wait(30s), 0) << shell.err();
}

TEST_F(Program, RequestHandlingInterface)
{
    // melvok_scripted echoes requests; class 14 throws MelvokException with
    // byte 1 as its code.
    ASSERT_TRUE(tavrix.start());
    rtsim::Runtime rt;
    ASSERT_TRUE(startMelvok({}, scriptedPath()));
    ASSERT_TRUE(rt.waitForPeer(20s)) << diagnostics();
    EXPECT_EQ(rt.request({0x02, 0x05, 0x00, 0x07}), (Bytes{0x02, 0x05, 0x00, 0x07})) << diagnostics();
    EXPECT_EQ(rt.request({0x13, 0x01}), (Bytes{0x03, 0x01})) << "the reply carries the class only";
    // Another code drops the request (no reply) and the loop goes on.
    EXPECT_EQ(rt.request({0x0E, 0x05}, 300ms, 0), std::nullopt);
    EXPECT_TRUE(melvok.running());
    EXPECT_EQ(rt.request({0x01, 0xAA}), (Bytes{0x01, 0xAA})) << diagnostics();
    // Code 0 ends the loop after the request.
    EXPECT_EQ(rt.request({0x0E, 0x00}, 300ms, 0), std::nullopt);
    EXPECT_EQ(melvok.wait(30s), 0) << diagnostics();
    EXPECT_EQ(out().substr(out().size() - 26), "kvr melvok daemon stopped\n");
}

TEST(ProgramOptions, UsageEndsWithOne)
{
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"-h"}, {"-b", "x"}, {"-z"}}) {
        Process p;
        std::vector<std::string> argv = {melvokPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_TRUE(p.start(argv));
        EXPECT_EQ(p.wait(), 1) << args[0];
        EXPECT_EQ(p.out(), "kvr melvok daemon started\nUsage: melvok daemon [-opts]\n\nOptions:\n"
                           "-s, --serialdev=path\tpath to serial device\n"
                           "-b, --baudrate=<num>\tbaudrate to serial device\n")
            << args[0];
    }
}

// The real daemon, started as the panel starts it (start mode 3 starts the
// link daemon's unit), the link daemon started as that unit would, and the
// simulated runtime.
TEST(ProgramWithTavrix, ConfigurationRequestAndHandOver)
{
    linktest::VyxNames names;
    tvx::test::PrivateBuses buses;
    DbusMock systemManager, userManager;
    ASSERT_TRUE(systemManager.startSystemdManager(DbusMock::Bus::System));
    ASSERT_TRUE(userManager.startSystemdManager(DbusMock::Bus::User));
    DbusMock compositor;
    ASSERT_TRUE(compositor.startCompositor());
    tvx::test::TempDir dir;
    const std::string config = dir.file("config.xml");
    ASSERT_TRUE(tvx::test::writeDaemonConfig(config, tvx::test::dataDir() + "/core/config.xml",
                                             {{"DBusUserSession", buses.userAddress()},
                                              {"User", "nobody"},
                                              {"MelvokApp", "melvok.service"}}));
    // A user configuration that makes the link daemon's unit the start application.
    std::filesystem::create_directories("/mnt/config");
    tvx::test::writeFile("/mnt/config/qxaconfig.xml",
                         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<QxaConfiguration>\n"
                         "    <Parameter ID=\"Startmode\" Value=\"3\"/>\n"
                         "    <Parameter ID=\"UpdateSysStatus\" Value=\"0\"/>\n</QxaConfiguration>\n");
    const std::string log = dir.file("tavrix.log");
    Process daemon;
    ASSERT_TRUE(daemon.start({tvx::test::buildDir() + "/daemon/tavrix", "-l", "debug", "-p", log, "-c", config}));
    auto unitStarts = [&] {
        size_t n = 0;
        for (const auto& c : systemManager.calls())
            if (c == "StartUnit \"melvok.service\" \"replace\"")
                ++n;
        return n;
    };
    ASSERT_TRUE(waitFor([&] { return unitStarts() == 1; }, 30s)) << tvx::test::readFile(log);

    rtsim::Runtime rt;
    Process melvok;
    ASSERT_TRUE(melvok.start({melvokPath()}));
    MelvokClient client;
    ASSERT_TRUE(client.waitForService()) << melvok.out() << melvok.err();
    ASSERT_TRUE(rt.waitForPeer(20s));
    EXPECT_EQ(rt.request({0x00, 0x00}), (Bytes{0x00, 0x00})) << melvok.out() << melvok.err();

    // The link daemon's variables live in the daemon now.
    sd_bus* sys = nullptr;
    ASSERT_GE(sd_bus_open_system(&sys), 0);
    auto text = [&](const char* member, const char* sig, auto arg) {
        sd_bus_message* reply = nullptr;
        std::string v = "?";
        if (sd_bus_call_method(sys, "com.kestrova.tavrix", "/com/kestrova/tavrix", "com.kestrova.tavrix", member,
                               nullptr, &reply, sig, arg) >= 0) {
            const char* s = nullptr;
            if (sd_bus_message_read(reply, "s", &s) >= 0 && s)
                v = s;
        }
        sd_bus_message_unref(reply);
        return v;
    };
    EXPECT_EQ(text("GetCfgString", "s", "VisuMode"), "Web");
    EXPECT_EQ(text("GetCfgString", "s", "VisuURL"), "");
    EXPECT_EQ(text("GetParamString", "u", 0u), "3");
    // Properties backed by the daemon's user parameters read its values.
    EXPECT_EQ(client.property("StatusText", "s"), "Waiting for configuration...");
    EXPECT_EQ(client.property("StatusZr", "y"), "0");
    EXPECT_NE(client.property("ShowZrStatus", "b"), "");
    EXPECT_NE(client.property("GifDelayMS", "i"), "");
    EXPECT_EQ(client.lastError, "");

    // A configuration request of the runtime changes a parameter of the daemon.
    EXPECT_EQ(rt.request(rtsim::req::setCfgLong("GifDelayMs", 250)), Bytes{0x02});
    EXPECT_EQ(text("GetParamString", "u", 27u), "250");
    EXPECT_EQ(client.property("GifDelayMS", "i"), "250");

    // The hand-over: no boot-logo service and no visualisation address, so
    // the daemon's start application stays the link daemon's unit, which it
    // starts again after the reload.
    rtsim::ConfigSequence sequence;
    sequence.address = "192.168.100.2";
    for (const auto& step : rtsim::configure(rt, sequence))
        EXPECT_TRUE(step.ok()) << step.name << "\n" << melvok.out() << melvok.err();
    EXPECT_TRUE(waitFor([&] { return rt.request({0x00, 0x01}) == Bytes{0x00, 0x01}; })) << melvok.out();
    EXPECT_TRUE(waitFor([&] { return unitStarts() == 2; }, 30s)) << tvx::test::readFile(log);
    EXPECT_EQ(text("GetCfgString", "s", "ZrIPAddress"), "192.168.100.2");
    EXPECT_EQ(text("GetParamString", "u", 0u), "3");
    EXPECT_EQ(client.property("StatusZr", "y"), "4");
    EXPECT_EQ(client.property("StatusText", "s"), "Please check your terminal configuration.");
    sd_bus_flush_close_unref(sys);

    ASSERT_TRUE(melvok.signal(SIGTERM));
    EXPECT_EQ(melvok.wait(30s), 0) << melvok.out() << melvok.err();
    EXPECT_EQ(melvok.err().find("SDBusTavrix: Failed"), std::string::npos) << melvok.err();
    ASSERT_TRUE(daemon.signal(SIGTERM));
    EXPECT_EQ(daemon.wait(30s), 0);
}

} // namespace
