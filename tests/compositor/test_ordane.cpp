// ordane as a program under its own X server: the bus interface on a
// private user bus, the start-up read from a dbusmock daemon on a private
// system bus, the screensaver, rotation and display power as screenshots
// and X input show them, the bus name and the runtime-folder wait.
#include "CompositorTestSupport.h"
#include "ScreenModel.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sstream>
#include <thread>

using namespace tvx::test;
using namespace std::chrono_literals;

namespace {

const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";

// A wait for a start or an end that stands for no pace: on a loaded machine
// (ASan, every core busy) it may take most of the test's time, and it ends
// at the test's own deadline at the latest.
constexpr std::chrono::milliseconds kLong = std::chrono::seconds(110);

// Private buses, ordane, and a client on it.
class OrdaneTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(buses.ok()); }

    void startOrdane(const std::map<std::string, std::string>& env = {})
    {
        ASSERT_TRUE(ordane.start(env));
        ASSERT_TRUE(waitFor([&] { return bus.ready() || !ordane.process().running(); }, 30s))
            << ordane.process().err();
        ASSERT_TRUE(ordane.process().running()) << ordane.process().err();
    }

    // A full-screen client in one colour, drawn on the screen.
    void startFullScreenClient(TestClient& client, const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = {"--fullscreen", "--color", "#00ff00"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(client.start(ordane, args)) << client.out();
        ASSERT_TRUE(client.waitLine("painted #00ff00 1280x800")) << client.out();
        ASSERT_TRUE(waitForScreen([](const Screenshot& s) { return near(s.at(640, 400), kGreen); }));
    }

    template <typename F>
    bool waitForScreen(F check, std::chrono::milliseconds timeout = 20s)
    {
        return waitFor(
            [&] {
                Screenshot s;
                return s.grab() && check(s);
            },
            timeout);
    }

    // The bus interface answers a call at once and the compositor applies
    // it after: a property shows it a little later.
    bool waitU(const char* prop, uint32_t expected)
    {
        uint32_t u = 0;
        return waitFor([&] { return bus.getU(prop, &u) && u == expected; });
    }

    void stopOrdane()
    {
        ordane.process().signal(SIGTERM);
        EXPECT_EQ(ordane.process().wait(30s), 0) << ordane.process().err();
    }

    // The user bus as a session bus is set up: its limits let a caller send
    // what the bus library of a program cannot hold.
    PrivateBuses buses{PrivateBuses::UserBusLimits::Session};
    OrdaneRunner ordane;
    OrdaneBus bus;
};

} // namespace

namespace {
constexpr const char* kOrdaneName = "com.kestrova.Ordane";
constexpr const char* kOrdanePath = "/com/kestrova/Ordane";
} // namespace

TEST_F(OrdaneTest, BusPropertiesAndMethods)
{
    startOrdane();
    uint32_t u = 99;
    bool b = true;
    EXPECT_TRUE(bus.getU("ScreenWidth", &u));
    EXPECT_EQ(u, 1280u);
    EXPECT_TRUE(bus.getU("ScreenHeight", &u));
    EXPECT_EQ(u, 800u);
    EXPECT_TRUE(bus.getU("Rotation", &u));
    EXPECT_EQ(u, 0u);
    EXPECT_TRUE(bus.getU("DpmsState", &u));
    EXPECT_EQ(u, 0u);
    EXPECT_TRUE(bus.getB("ScrSaverState", &b));
    EXPECT_FALSE(b);

    // Seconds on the method, milliseconds on the property.
    EXPECT_EQ(bus.call("SetIdleTimeSec", "u", 15), "");
    EXPECT_TRUE(waitU("IdleTime", 15000u));
    EXPECT_TRUE(bus.setU("IdleTime", 5000));
    EXPECT_TRUE(waitU("IdleTime", 5000u));

    // Values beyond the timer's range are clamped, not wrapped.
    EXPECT_EQ(bus.call("SetIdleTimeSec", "u", 4294967295u), "");
    EXPECT_TRUE(waitU("IdleTime", 2147483647u));
    EXPECT_TRUE(bus.setU("IdleTime", 5000));
    EXPECT_TRUE(waitU("IdleTime", 5000u));
    EXPECT_TRUE(bus.setU("IdleTime", 4000000000u));
    EXPECT_TRUE(waitU("IdleTime", 2147483647u));

    // Rotation and power state outside 0 to 3 are refused and change nothing.
    const size_t before = bus.signalCount();
    EXPECT_EQ(bus.call("SetRotation", "u", 5), kInvalidArgs);
    EXPECT_EQ(bus.call("SetDpmsState", "u", 4), kInvalidArgs);
    EXPECT_TRUE(bus.getU("Rotation", &u));
    EXPECT_EQ(u, 0u);

    // Enabling with idle time 0 leaves the screensaver off: disabling it
    // again then sends nothing.
    EXPECT_EQ(bus.call("SetIdleTimeSec", "u", 0), "");
    EXPECT_EQ(bus.call("EnableScrSaver"), "");
    EXPECT_TRUE(bus.getB("ScrSaverState", &b));
    EXPECT_FALSE(b);
    EXPECT_EQ(bus.call("DisableScrSaver"), "");
    EXPECT_TRUE(bus.getB("ScrSaverState", &b));
    EXPECT_EQ(bus.signalCount(), before);

    // The published description: every member, no change signals.
    sd_bus* b2 = nullptr;
    ASSERT_GE(sd_bus_open_user(&b2), 0);
    sd_bus_message* reply = nullptr;
    const char* xml = nullptr;
    ASSERT_GE(sd_bus_call_method(b2, "com.kestrova.Ordane", "/com/kestrova/Ordane", "org.freedesktop.DBus.Introspectable",
                                 "Introspect", nullptr, &reply, nullptr),
              0);
    ASSERT_GE(sd_bus_message_read(reply, "s", &xml), 0);
    const std::string text = xml;
    for (const char* member : {"EnableScrSaver", "DisableScrSaver", "SetIdleTimeSec", "SetRotation", "EmulateInputEvent",
                               "SetDpmsState", "IdleNotify", "ReadyNotify", "OrientationChanged", "ScrSaverState",
                               "IdleTime", "Ready", "Rotation", "ScreenHeight", "ScreenWidth", "DpmsState"})
        EXPECT_NE(text.find(std::string("name=\"") + member + "\""), std::string::npos) << member;
    EXPECT_EQ(text.find("EmitsChangedSignal\" value=\"true"), std::string::npos);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(b2);

    // Wrong argument types are refused by the bus layer.
    EXPECT_NE(bus.call("SetRotation", nullptr), "");

    // An unknown property's error names it, cut to what a name may be.
    sd_bus* b3 = nullptr;
    ASSERT_GE(sd_bus_open_user(&b3), 0);
    const std::string longName(100000, 'p');
    for (const char* method : {"Get", "Set"}) {
        sd_bus_error err = SD_BUS_ERROR_NULL;
        const int r = method[0] == 'G'
                          ? sd_bus_call_method(b3, kOrdaneName, kOrdanePath, "org.freedesktop.DBus.Properties", method,
                                               &err, nullptr, "ss", kOrdaneName, longName.c_str())
                          : sd_bus_call_method(b3, kOrdaneName, kOrdanePath, "org.freedesktop.DBus.Properties", method,
                                               &err, nullptr, "ssv", kOrdaneName, longName.c_str(), "u", 1u);
        EXPECT_LT(r, 0) << method;
        EXPECT_STREQ(err.name, "org.freedesktop.DBus.Error.UnknownProperty") << method;
        EXPECT_LT(std::strlen(err.message ? err.message : ""), 1000u) << method;
        EXPECT_NE(std::string(err.message ? err.message : "").find(std::string(255, 'p') + "..."), std::string::npos)
            << method;
        sd_bus_error_free(&err);
    }
    sd_bus_flush_close_unref(b3);
    stopOrdane();
    EXPECT_FALSE(nameHasOwner(false, "com.kestrova.Ordane"));
}

namespace {

// One call of the compositor's interface with a string of that many bytes,
// on a connection of its own; the answer's error name, "" on success.
std::string callWithText(const char* interface, const char* member, size_t bytes)
{
    sd_bus* b = nullptr;
    if (sd_bus_open_user(&b) < 0)
        return "no bus";
    const std::string text(bytes, 'x');
    sd_bus_message* m = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int r = sd_bus_message_new_method_call(b, &m, kOrdaneName, kOrdanePath, interface, member);
    if (r >= 0)
        r = sd_bus_message_append(m, "s", text.c_str());
    // Sent, read and answered at the pace of a loaded machine.
    if (r >= 0)
        r = sd_bus_call(b, m, uint64_t(std::chrono::microseconds(kLong).count()), &err, &reply);
    std::string out = r >= 0 ? "" : err.name ? err.name : "error " + std::to_string(r);
    sd_bus_error_free(&err);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(m);
    sd_bus_flush_close_unref(b);
    return out;
}

// A process's resident memory in KiB, -1 when it cannot be read.
long residentKiB(pid_t pid)
{
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f)
        return -1;
    long kib = -1;
    char line[256];
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1)
            break;
    std::fclose(f);
    return kib;
}

} // namespace

// Calls that the bus library holds above its limit of messages alive
// (63 MiB), whatever they name: once each is answered and its message
// freed, the compositor reads its bus as before, and at the end it stops
// on SIGTERM at once.
TEST_F(OrdaneTest, HugeCallsLeaveTheBusRead)
{
    struct HugeCall {
        const char* what;
        const char* interface; // null: none named
        const char* member;
        const char* error;
    };
    const HugeCall calls[] = {
        {"an unknown member", kOrdaneName, "NoSuchMember", "org.freedesktop.DBus.Error.UnknownMethod"},
        {"a wrong signature, no interface named", nullptr, "SetRotation", "org.freedesktop.DBus.Error.UnknownMethod"},
    };
    constexpr size_t kHugeBytes = 68u * 1000 * 1000;
    startOrdane();
    uint32_t rotation = 0;
    for (const HugeCall& c : calls) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(callWithText(c.interface, c.member, kHugeBytes), c.error);
        // Answered at once: within the bus client's default time-out
        // (25 s), where without the bus being read no answer ever comes.
        rotation = (rotation + 1) % 4;
        ASSERT_EQ(bus.call("SetRotation", "u", rotation), "") << ordane.process().err();
        EXPECT_TRUE(waitU("Rotation", rotation));
        uint32_t u = 0;
        EXPECT_TRUE(bus.getU("ScreenHeight", &u));
        EXPECT_EQ(u, 800u);
        EXPECT_TRUE(bus.ready());
    }
    // At once (about a second under the address sanitizer): a compositor
    // whose bus is no longer read takes 25 s.
    ordane.process().signal(SIGTERM);
    EXPECT_EQ(ordane.process().wait(10s), 0) << "no prompt end on SIGTERM\n" << ordane.process().err();
    EXPECT_EQ(ordane.process().err().find("Socket notifiers cannot be enabled"), std::string::npos)
        << ordane.process().err();
}

TEST_F(OrdaneTest, AFloodOfCallsLeavesTheLastOfEachApplied)
{
    // The address sanitizer keeps freed memory back for a while: the
    // program's memory then grows with what it handled, not with what it
    // holds.
    const char* asan = std::getenv("ASAN_OPTIONS");
    startOrdane({{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=0"}});
    TestClient client;
    startFullScreenClient(client);
    const long before = residentKiB(ordane.process().pid());
    ASSERT_GT(before, 0);

    // Thousands of rotations and power states, sent without waiting and
    // with no answer asked for; the last of each is what stays: rotation 3
    // and the display on (every power state before it is off).
    sd_bus* b = nullptr;
    ASSERT_GE(sd_bus_open_user(&b), 0);
    // Named by the bus before the flood (the bus library otherwise holds the
    // flood behind its greeting, whose time limit a slow run may pass).
    const char* unique = nullptr;
    ASSERT_GE(sd_bus_get_unique_name(b, &unique), 0);
    constexpr int kCalls = 20000;
    for (int i = 0; i < kCalls; ++i) {
        const bool last = i == kCalls - 1;
        for (const char* member : {"SetRotation", "SetDpmsState"}) {
            const bool rotation = member[3] == 'R';
            const uint32_t value = rotation ? (last ? 3u : uint32_t(i % 3)) : (last ? 0u : 3u);
            sd_bus_message* m = nullptr;
            ASSERT_GE(sd_bus_message_new_method_call(b, &m, kOrdaneName, kOrdanePath, kOrdaneName, member), 0);
            ASSERT_GE(sd_bus_message_append(m, "u", value), 0);
            ASSERT_GE(sd_bus_message_set_expect_reply(m, 0), 0);
            ASSERT_GE(sd_bus_send(b, m, nullptr), 0);
            sd_bus_message_unref(m);
        }
    }
    ASSERT_GE(sd_bus_flush(b), 0);
    sd_bus_flush_close_unref(b);

    // The calls are taken in order: a call sent after them is answered
    // after they were all read.
    EXPECT_EQ(bus.call("EmulateInputEvent"), "");
    EXPECT_TRUE(waitU("Rotation", 3u));
    ASSERT_TRUE(client.waitLine("painted #00ff00 800x1280")) << client.out();
    ASSERT_TRUE(client.send("color #0000ff"));
    ASSERT_TRUE(client.waitLine("painted #0000ff")) << client.out();
    EXPECT_TRUE(waitForScreen([](const Screenshot& s) { return near(s.at(640, 400), kBlue); }))
        << "the display stayed off";
    // What the calls leave behind is one pending state, not their messages.
    const long after = residentKiB(ordane.process().pid());
    EXPECT_LT(after - before, 64 * 1024) << before << " KiB before, " << after << " KiB after";
    client.send("quit");
    stopOrdane();
}

namespace {

using ordanetest::Call;
using ordanetest::Screen;
using Request = OrdaneBus::Request;

// Sequences of calls run against the program and against the compositor
// one call at a time (ScreenModel.h): each call awaited with the
// properties read after its answer; all sent together; and all sent
// together with the properties read between them. Each run checks the
// signals (before the answer of the call that caused them), the properties
// read and, at the end, whether the screensaver is switched on.
// The screensaver a sequence starts from: off (idle time 0), counting or
// active (idle time 600 s).
enum class SaverStart { Off, Counting, Active };

class OrdaneSequences : public OrdaneTest {
protected:
    using Start = SaverStart;
    enum class Mode { Awaited, Together, TogetherWithReads };
    static const char* name(Start s) { return s == Start::Off ? "off" : s == Start::Counting ? "counting" : "active"; }
    static const char* name(Mode m)
    {
        return m == Mode::Awaited ? "each awaited" : m == Mode::Together ? "together" : "together with reads";
    }

    static Request request(const Call& c)
    {
        switch (c.op) {
        case 'I': return Request::method("SetIdleTimeSec", uint32_t(c.value / 1000));
        case 'T': return Request::set("IdleTime", uint32_t(c.value));
        case 'E': return Request::method("EnableScrSaver");
        case 'D': return Request::method("DisableScrSaver");
        case 'W': return Request::method("EmulateInputEvent");
        case 'R': return Request::method("SetRotation", uint32_t(c.value));
        default: return Request::method("SetDpmsState", uint32_t(c.value));
        }
    }
    static std::vector<Request> reads()
    {
        return {Request::get("ScrSaverState"), Request::get("IdleTime"), Request::get("Rotation")};
    }
    static std::vector<uint32_t> readsOf(const Screen& s)
    {
        return {uint32_t(s.active), uint32_t(s.idleMs), s.rotation};
    }
    // A screensaver left counting a short time may come on before the last
    // answers: its IdleNotify, the last signal, is the timer's, not a
    // call's, and is taken out of the log (the model then has it active).
    static void takeTimersSignal(std::vector<std::string>& log, Screen& model)
    {
        const auto last = std::find_if(log.rbegin(), log.rend(),
                                       [](const std::string& l) { return l.rfind("answer ", 0) != 0; });
        if (!comesOn(model) || last == log.rend() || *last != "IdleNotify true")
            return;
        log.erase(std::next(last).base());
        model.active = true;
        model.sent.push_back("IdleNotify true");
    }
    bool sendTogether(const std::vector<Request>& requests, std::vector<OrdaneBus::Answer>* answers)
    {
        return bus.sendTogether(requests, answers, Deadline(kLong));
    }
    // The same in parts of at most 100 (the bus refuses more calls of one
    // connection waiting for answers); the log of all, with the answers
    // numbered in the whole.
    bool sendInParts(const std::vector<Request>& requests, std::vector<OrdaneBus::Answer>* answers,
                     std::vector<std::string>* log)
    {
        constexpr size_t kPart = 100;
        answers->clear();
        log->clear();
        for (size_t first = 0; first < requests.size(); first += kPart) {
            std::vector<OrdaneBus::Answer> part;
            const std::vector<Request> some(requests.begin() + long(first),
                                            requests.begin() + long(std::min(requests.size(), first + kPart)));
            if (!sendTogether(some, &part))
                return false;
            answers->insert(answers->end(), part.begin(), part.end());
            for (const std::string& l : bus.takeLog())
                log->push_back(l.rfind("answer ", 0) == 0 ? "answer " + std::to_string(first + std::stoul(l.substr(7)))
                                                          : l);
        }
        return true;
    }

    // Brings the program to a start: rotation 0, the display on, and the
    // screensaver off (idle time 0), counting or active (600 s).
    Screen reset(Start start)
    {
        std::vector<OrdaneBus::Answer> a;
        EXPECT_TRUE(sendTogether({Request::method("DisableScrSaver"), Request::method("SetRotation", 0),
                                  Request::method("SetDpmsState", 0),
                                  Request::set("IdleTime", start == Start::Active ? 50 : start == Start::Counting ? 600000 : 0)},
                                 &a));
        if (start != Start::Off)
            EXPECT_TRUE(sendTogether({Request::method("EnableScrSaver")}, &a));
        if (start == Start::Active) {
            EXPECT_TRUE(cameOn()) << "the screensaver did not come on";
            EXPECT_TRUE(sendTogether({Request::set("IdleTime", 600000)}, &a));
        }
        bus.takeLog();
        Screen s;
        s.enabled = start != Start::Off;
        s.active = start == Start::Active;
        s.idleMs = start == Start::Off ? 0 : 600000;
        return s;
    }

    // Waits for the screensaver to come on.
    bool cameOn()
    {
        return waitFor(
            [&] {
                const std::vector<std::string> log = bus.takeLog();
                return std::find(log.begin(), log.end(), "IdleNotify true") != log.end();
            },
            kLong);
    }
    // A screensaver left counting a short time comes on.
    static bool comesOn(const Screen& s) { return s.enabled && !s.active && s.idleMs > 0 && s.idleMs <= 5000; }

    void run(const char* what, const std::vector<Call>& calls, Start start, Mode mode)
    {
        run(what, calls, start, mode, true);
    }
    // readEach: the properties read after each awaited call (else at the
    // end only).
    void run(const char* what, const std::vector<Call>& calls, Start start, Mode mode, bool readEach)
    {
        SCOPED_TRACE(std::string(what) + ": " + ordanetest::describe(calls) + "from " + name(start) + ", " +
                     name(mode));
        Screen model = reset(start);
        std::vector<OrdaneBus::Answer> a;
        if (mode == Mode::Awaited) {
            for (const Call& c : calls) {
                // Its signals come before its answer.
                const std::vector<std::string> expected = ordanetest::sentFor(model, c, 0);
                ASSERT_TRUE(sendTogether({request(c)}, &a));
                EXPECT_EQ(a[0].error, "");
                std::vector<std::string> log = bus.takeLog();
                takeTimersSignal(log, model);
                EXPECT_EQ(log, expected) << "after " << c.op;
                if (!readEach && &c != &calls.back())
                    continue;
                // Read right after the answer: its state.
                ASSERT_TRUE(sendTogether(reads(), &a));
                EXPECT_EQ((std::vector<uint32_t>{a[0].value, a[1].value, a[2].value}), readsOf(model))
                    << "after " << c.op;
                bus.takeLog();
            }
        } else {
            std::vector<Request> requests;
            std::vector<size_t> callAt;
            std::vector<std::vector<uint32_t>> readsAfter;
            // One call at a time: each call's signals, then its answer.
            std::vector<std::string> expected;
            for (const Call& c : calls) {
                callAt.push_back(requests.size());
                requests.push_back(request(c));
                const std::vector<std::string> sent = ordanetest::sentFor(model, c, callAt.back());
                expected.insert(expected.end(), sent.begin(), sent.end());
                if (mode == Mode::TogetherWithReads) {
                    for (const Request& r : reads()) {
                        expected.push_back(ordanetest::answer(requests.size()));
                        requests.push_back(r);
                    }
                    readsAfter.push_back(readsOf(model));
                }
            }
            std::vector<std::string> log;
            ASSERT_TRUE(sendInParts(requests, &a, &log));
            for (size_t i = 0; i < calls.size(); ++i) {
                EXPECT_EQ(a[callAt[i]].error, "") << "call " << i;
                if (mode == Mode::TogetherWithReads) {
                    const size_t r = callAt[i] + 1;
                    EXPECT_EQ((std::vector<uint32_t>{a[r].value, a[r + 1].value, a[r + 2].value}), readsAfter[i])
                        << "read after call " << i;
                }
            }
            takeTimersSignal(log, model);
            EXPECT_EQ(log, expected) << "the signals and answers in the order one call at a time sends them";
            ASSERT_TRUE(sendTogether(reads(), &a));
            EXPECT_EQ((std::vector<uint32_t>{a[0].value, a[1].value, a[2].value}), readsOf(model)) << "at the end";
            bus.takeLog();
        }
        // A screensaver left counting a short time comes on; switching it
        // off then tells whether it was on.
        if (comesOn(model)) {
            EXPECT_TRUE(cameOn()) << "the screensaver did not come on";
            model.active = true;
        }
        ASSERT_TRUE(sendTogether({Request::method("DisableScrSaver")}, &a));
        const std::vector<std::string> off =
            model.enabled ? std::vector<std::string>{"IdleNotify false", "answer 0"} : std::vector<std::string>{"answer 0"};
        EXPECT_EQ(bus.takeLog(), off) << "switched on at the end: " << model.enabled;
    }
    void runAll(const char* what, const std::vector<Call>& calls, std::initializer_list<Start> starts,
                std::initializer_list<Mode> modes = {Mode::Awaited, Mode::Together, Mode::TogetherWithReads})
    {
        for (const Start start : starts)
            for (const Mode mode : modes)
                run(what, calls, start, mode);
    }
};

} // namespace

// The cases: a setter's value read right after its answer; off and
// on again with the screensaver active; idle times between switches sent
// without waiting; the orientation signal of every turn.
TEST_F(OrdaneSequences, SettersReadRightAfter)
{
    startOrdane();
    std::vector<Call> setters;
    for (uint32_t i = 0; i < 12; ++i) {
        setters.push_back({'R', (i + 1) % 4});
        setters.push_back({'I', qint64(i + 1) * 1000});
        setters.push_back({'T', qint64(i + 1) * 700});
    }
    runAll("setters", setters, {Start::Off});
    stopOrdane();
}

TEST_F(OrdaneSequences, SwitchedOffAndOnAgain)
{
    startOrdane();
    runAll("switched off and on again", {{'D'}, {'E'}}, {Start::Active, Start::Counting});
    stopOrdane();
}

TEST_F(OrdaneSequences, IdleTimesBetweenSwitches)
{
    startOrdane();
    runAll("idle times between switches", {{'I', 5000}, {'E'}, {'I', 0}, {'E'}, {'I', 1000}}, {Start::Off});
    stopOrdane();
}

class TwoHundredTurns : public OrdaneSequences {
protected:
    static std::vector<Call> turns()
    {
        std::vector<Call> out;
        for (uint32_t i = 0; i < 200; ++i)
            out.push_back({'R', i % 2 ? 0 : 1});
        return out;
    }
};

// Read at the end only: the signal of each turn comes before its answer.
TEST_F(TwoHundredTurns, EachAwaited)
{
    startOrdane();
    run("200 turns", turns(), Start::Off, Mode::Awaited, false);
    stopOrdane();
}
TEST_F(TwoHundredTurns, Together)
{
    startOrdane();
    runAll("200 turns", turns(), {Start::Off}, {Mode::Together, Mode::TogetherWithReads});
    stopOrdane();
}

// Switching on and off, an idle time and input, in every order, from each
// state of the screensaver.
// Each part: a state, an idle time, each call awaited or all together.
struct EveryOrderPart {
    SaverStart start;
    qint64 idleMs;
    bool awaited;
};

class SwitchesIdleTimeAndInputInEveryOrder : public OrdaneSequences,
                                             public ::testing::WithParamInterface<EveryOrderPart> {
};

TEST_P(SwitchesIdleTimeAndInputInEveryOrder, From)
{
    startOrdane();
    const EveryOrderPart& part = GetParam();
    std::vector<Call> four = {{'D'}, {'E'}, {'I', part.idleMs}, {'W'}};
    const auto byOp = [](const Call& x, const Call& y) { return x.op < y.op; };
    std::sort(four.begin(), four.end(), byOp);
    do
        runAll("every order", four, {part.start},
               part.awaited ? std::initializer_list<Mode>{Mode::Awaited}
                            : std::initializer_list<Mode>{Mode::Together, Mode::TogetherWithReads});
    while (std::next_permutation(four.begin(), four.end(), byOp));
    stopOrdane();
}

std::vector<EveryOrderPart> everyOrderParts()
{
    std::vector<EveryOrderPart> parts;
    for (const SaverStart start : {SaverStart::Off, SaverStart::Counting, SaverStart::Active})
        for (const qint64 idle : {qint64(0), qint64(600000)})
            for (const bool awaited : {true, false})
                parts.push_back({start, idle, awaited});
    return parts;
}

std::string everyOrderPartName(const ::testing::TestParamInfo<EveryOrderPart>& info)
{
    const char* const start[] = {"Off", "Counting", "Active"};
    return std::string(start[int(info.param.start)]) + "IdleTime" + std::to_string(info.param.idleMs / 1000) + "s" +
        (info.param.awaited ? "EachAwaited" : "Together");
}

INSTANTIATE_TEST_SUITE_P(States, SwitchesIdleTimeAndInputInEveryOrder, ::testing::ValuesIn(everyOrderParts()),
                         everyOrderPartName);

// Runs of rotations and power states, and rotations among screensaver
// calls: every change of orientation signalled, in order with the idle
// signals.
TEST_F(OrdaneSequences, RotationAndPowerStateRuns)
{
    startOrdane();
    runAll("rotations and power states", {{'R', 1}, {'P', 3}, {'R', 0}, {'P', 0}, {'R', 3}, {'P', 3}, {'R', 2}, {'P', 0}},
           {Start::Off});
    runAll("rotations of one orientation", {{'R', 1}, {'R', 3}, {'R', 1}, {'R', 2}, {'R', 0}, {'R', 2}}, {Start::Off});
    stopOrdane();
}

TEST_F(OrdaneSequences, RotationsAmongScreensaverCalls)
{
    startOrdane();
    runAll("rotations among screensaver calls", {{'R', 1}, {'W'}, {'R', 0}, {'D'}, {'R', 3}, {'E'}, {'R', 2}},
           {Start::Active, Start::Counting});
    runAll("power states among rotations and switches", {{'P', 3}, {'R', 1}, {'D'}, {'P', 0}, {'R', 2}, {'E'}},
           {Start::Active});
    stopOrdane();
}

TEST_F(OrdaneTest, ScreensaverBlanksSwallowsWakeInputAndWakes)
{
    startOrdane();
    TestClient client;
    startFullScreenClient(client);
    ASSERT_TRUE(xdo("mousemove 640 400"));

    size_t mark = bus.signalCount();
    ASSERT_TRUE(bus.setU("IdleTime", 300));
    ASSERT_EQ(bus.call("EnableScrSaver"), "");
    ASSERT_TRUE(bus.waitSignal("IdleNotify", true, mark));
    bool active = false;
    EXPECT_TRUE(bus.getB("ScrSaverState", &active));
    EXPECT_TRUE(active);
    EXPECT_TRUE(waitForScreen([](const Screenshot& s) { return s.allBlack(); }));

    // The idle time changed while blank counts from the wake-up on.
    ASSERT_TRUE(bus.setU("IdleTime", 600000));
    mark = bus.signalCount();
    ASSERT_TRUE(xdo("key a"));
    ASSERT_TRUE(bus.waitSignal("IdleNotify", false, mark));
    EXPECT_TRUE(waitForScreen([](const Screenshot& s) { return near(s.at(640, 400), kGreen); }));
    ASSERT_TRUE(xdo("key b"));
    ASSERT_TRUE(client.waitLine("main key 66")) << client.out(); // Qt::Key_B
    EXPECT_FALSE(client.hasLine("main key 65")) << "the key that woke the screen reached the client";

    // EmulateInputEvent wakes like input does.
    mark = bus.signalCount();
    ASSERT_TRUE(bus.setU("IdleTime", 300));
    ASSERT_TRUE(bus.waitSignal("IdleNotify", true, mark));
    mark = bus.signalCount();
    EXPECT_EQ(bus.call("EmulateInputEvent"), "");
    EXPECT_TRUE(bus.waitSignal("IdleNotify", false, mark));
    EXPECT_TRUE(bus.getB("ScrSaverState", &active));
    EXPECT_FALSE(active);

    // Idle time 0 while counting stops the count: the screen never blanks
    // at once.
    ASSERT_TRUE(bus.setU("IdleTime", 600000));
    // The 300 ms kept counting after the wake: on a slow run the screen went
    // idle again before the long time was set. Woken once more, it stays so.
    if (bus.getB("ScrSaverState", &active) && active) {
        mark = bus.signalCount();
        EXPECT_EQ(bus.call("EmulateInputEvent"), "");
        EXPECT_TRUE(bus.waitSignal("IdleNotify", false, mark));
    }
    mark = bus.signalCount();
    ASSERT_TRUE(bus.setU("IdleTime", 0));
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(bus.getB("ScrSaverState", &active));
        EXPECT_FALSE(active);
    }
    EXPECT_EQ(bus.signalCount(), mark);

    // Switching it off reports the end of idle.
    EXPECT_EQ(bus.call("DisableScrSaver"), "");
    EXPECT_TRUE(bus.waitSignal("IdleNotify", false, mark));
    client.send("quit");
    stopOrdane();
}

TEST_F(OrdaneTest, RotationTurnsPictureAndInput)
{
    startOrdane();
    TestClient client;
    startFullScreenClient(client, {"--marker"});
    Screenshot s;
    ASSERT_TRUE(s.grab());
    EXPECT_TRUE(near(s.at(50, 50), kRed));

    size_t mark = bus.signalCount();
    ASSERT_EQ(bus.call("SetRotation", "u", 1), "");
    EXPECT_TRUE(bus.waitSignal("OrientationChanged", false, mark));
    uint32_t u = 0;
    EXPECT_TRUE(bus.getU("Rotation", &u));
    EXPECT_EQ(u, 1u);
    EXPECT_TRUE(bus.getU("ScreenWidth", &u));
    EXPECT_EQ(u, 1280u);
    // The client is told the portrait size; its top-left corner shows at
    // the screen's top-right.
    ASSERT_TRUE(client.waitLine("painted #00ff00 800x1280")) << client.out();
    EXPECT_TRUE(waitForScreen([](const Screenshot& sh) {
        return near(sh.at(1230, 50), kRed) && near(sh.at(50, 50), kGreen) && near(sh.at(1230, 750), kGreen);
    }));
    // A click at the marker reaches the client at its own top-left; the
    // screen's top-left is the client's bottom-left.
    ASSERT_TRUE(xdo("mousemove 1230 50 click 1"));
    EXPECT_TRUE(client.waitLine("main press 50 50")) << client.out();
    ASSERT_TRUE(xdo("mousemove 100 50 click 1"));
    EXPECT_TRUE(client.waitLine("main press 50 1180")) << client.out();

    // Half a turn: back to landscape, the marker at the bottom-right.
    mark = bus.signalCount();
    ASSERT_EQ(bus.call("SetRotation", "u", 2), "");
    EXPECT_TRUE(bus.waitSignal("OrientationChanged", false, mark));
    ASSERT_TRUE(client.waitLine("painted #00ff00 1280x800")) << client.out();
    EXPECT_TRUE(waitForScreen([](const Screenshot& sh) {
        return near(sh.at(1230, 750), kRed) && near(sh.at(50, 50), kGreen);
    }));
    ASSERT_TRUE(xdo("mousemove 1230 750 click 1"));
    EXPECT_TRUE(client.waitLine("main press 50 50")) << client.out();

    // Between two landscape rotations the orientation stays.
    mark = bus.signalCount();
    ASSERT_EQ(bus.call("SetRotation", "u", 0), "");
    EXPECT_TRUE(waitU("Rotation", 0u));
    EXPECT_EQ(bus.signalCount(), mark);
    EXPECT_TRUE(waitForScreen([](const Screenshot& sh) { return near(sh.at(50, 50), kRed); }));
    client.send("quit");
    stopOrdane();
}

TEST_F(OrdaneTest, FramesStopWhileTheDisplayIsOff)
{
    startOrdane();
    TestClient client;
    startFullScreenClient(client);

    ASSERT_EQ(bus.call("SetDpmsState", "u", 3), "");
    // The request takes effect after the frame it asks for, which may still
    // show the client's next picture; from then on the client's frames are
    // taken but not shown.
    uint32_t state = 9;
    EXPECT_TRUE(bus.getU("DpmsState", &state));
    EXPECT_EQ(state, 0u); // what the X platform reports, whatever was asked
    ASSERT_TRUE(client.send("color #0000ff"));
    ASSERT_TRUE(client.waitLine("painted #0000ff")) << client.out();
    ASSERT_TRUE(client.send("color #ff0000"));
    ASSERT_TRUE(client.waitLine("painted #ff0000")) << client.out();
    // Over more than one refresh tick (1 s) the red picture never shows.
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) {
        Screenshot s;
        ASSERT_TRUE(s.grab());
        ASSERT_FALSE(near(s.at(640, 400), kRed)) << "a frame was drawn while the display was off";
    }
    // On again: drawn at once.
    ASSERT_EQ(bus.call("SetDpmsState", "u", 0), "");
    EXPECT_TRUE(waitForScreen([](const Screenshot& s) { return near(s.at(640, 400), kRed); }));
    client.send("quit");
    stopOrdane();
}

namespace {

// The bare shared-memory client (XRGB8888, full screen, green) with options.
bool startShmClient(Process& client, const OrdaneRunner& ordane, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {buildDir() + "/tests/compositor/ordane_shmclient"};
    argv.insert(argv.end(), args.begin(), args.end());
    return client.start(argv, ordane.clientEnv());
}

} // namespace

// XRGB leaves the fourth byte undefined: a client that fills it with 0 is
// still shown, not blended away.
TEST_F(OrdaneTest, OpaqueBuffersShowWhateverTheirFourthByte)
{
    startOrdane();
    Process client;
    ASSERT_TRUE(startShmClient(client, ordane, {"--xbyte", "00"}));
    EXPECT_TRUE(waitForScreen([](const Screenshot& s) { return near(s.at(640, 400), kGreen) && near(s.at(5, 5), kGreen); }))
        << client.err();
    client.stop();
    stopOrdane();
}

// Frames wait a little for the first buffer of a new window, not for a
// window that never gets one.
TEST_F(OrdaneTest, AWindowWithoutBufferDoesNotStopTheFrames)
{
    startOrdane();
    TestClient shown;
    startFullScreenClient(shown);
    Process empty;
    ASSERT_TRUE(startShmClient(empty, ordane, {"--no-buffer"}));
    ASSERT_TRUE(waitFor([&] { return empty.out().find("configured") != std::string::npos || !empty.running(); }))
        << empty.err();
    ASSERT_TRUE(empty.running()) << empty.err();
    ASSERT_TRUE(shown.send("color #0000ff"));
    ASSERT_TRUE(shown.waitLine("painted #0000ff")) << shown.out();
    EXPECT_TRUE(waitForScreen([](const Screenshot& s) { return near(s.at(640, 400), kBlue); }));
    empty.stop();
    shown.send("quit");
    stopOrdane();
}

namespace {

// The daemon's parameters as dbusmock serves them: rotation, waiting time
// (minutes) and the screensaver switch.
const char* kDaemonParams =
    "vals = {141: %1, 22: %2}\n"
    "if args[0] not in vals: raise dbus.exceptions.DBusException('unknown id', name='com.kestrova.tavrix.Error')\n"
    "ret = vals[args[0]]";

bool startDaemonMock(DbusMock& mock, const std::string& intCode, const std::string& boolCode)
{
    const std::string path = "/com/kestrova/tavrix", iface = "com.kestrova.tavrix";
    return mock.startPlain("com.kestrova.tavrix", path, iface, DbusMock::Bus::System) &&
           mock.addMethod(path, iface, "GetParamInt", "u", "i", intCode) &&
           mock.addMethod(path, iface, "GetParamBool", "u", "b", boolCode);
}

std::string replace2(std::string s, const std::string& a, const std::string& b)
{
    s.replace(s.find("%1"), 2, a);
    s.replace(s.find("%2"), 2, b);
    return s;
}

std::vector<std::string> daemonCalls(const DbusMock& mock)
{
    std::vector<std::string> out;
    for (const auto& c : mock.calls())
        if (c.rfind("GetParam", 0) == 0 && c.find(" raised:") == std::string::npos)
            out.push_back(c);
    return out;
}

} // namespace

TEST_F(OrdaneTest, StartupReadsTheDaemonInOrder)
{
    DbusMock tavrix;
    ASSERT_TRUE(startDaemonMock(tavrix, replace2(kDaemonParams, "1", "2"), "ret = args[0] == 21"));
    startOrdane();
    // Waiting time in minutes; the screensaver counts; the window turns
    // (portrait) while the compositor's rotation stays 0.
    uint32_t idle = 0;
    EXPECT_TRUE(waitFor([&] { return bus.getU("IdleTime", &idle) && idle == 120000u; }));
    EXPECT_TRUE(bus.waitSignal("OrientationChanged"));
    uint32_t rotation = 9;
    EXPECT_TRUE(bus.getU("Rotation", &rotation));
    EXPECT_EQ(rotation, 0u);
    bool active = true;
    EXPECT_TRUE(bus.getB("ScrSaverState", &active));
    EXPECT_FALSE(active);
    EXPECT_EQ(daemonCalls(tavrix),
              (std::vector<std::string>{"GetParamInt 141", "GetParamInt 22", "GetParamBool 21"}));
    // Enabled: switching it off reports the end of idle.
    const size_t mark = bus.signalCount();
    EXPECT_EQ(bus.call("DisableScrSaver"), "");
    EXPECT_TRUE(bus.waitSignal("IdleNotify", false, mark));
    stopOrdane();
}

TEST_F(OrdaneTest, StartupKeepsDefaultsOnErrorsAndBadValues)
{
    DbusMock tavrix;
    // Rotation 7 is no rotation; the waiting time and the switch fail.
    ASSERT_TRUE(startDaemonMock(
        tavrix, "if args[0] == 141:\n    ret = 7\nelse:\n    raise dbus.exceptions.DBusException('no', name='com.kestrova.tavrix.Error')",
        "raise dbus.exceptions.DBusException('no', name='com.kestrova.tavrix.Error')"));
    startOrdane();
    ASSERT_TRUE(waitFor([&] { return daemonCalls(tavrix).size() == 3; })) << ::testing::PrintToString(tavrix.calls());
    uint32_t idle = 1;
    EXPECT_TRUE(bus.getU("IdleTime", &idle));
    EXPECT_EQ(idle, 0u);
    // Not enabled: switching it off sends nothing.
    const size_t mark = bus.signalCount();
    EXPECT_EQ(bus.call("DisableScrSaver"), "");
    EXPECT_EQ(bus.signalCount(), mark);
    for (const auto& s : bus.received())
        EXPECT_NE(s.member, "OrientationChanged");
    stopOrdane();
}

// Reads sent the moment the interface's name appears answer the started
// program (the name is taken before the compositor is made), start after
// start, also after a start that waited for its runtime folder.
TEST_F(OrdaneTest, ReadsAsTheNameAppearsAnswerTheStartedProgram)
{
    const std::vector<Request> reads = {Request::getAll(), Request::get("ScreenWidth"), Request::get("Ready"),
                                        Request::get("ScreenHeight")};
    TempDir base("tvxlate");
    const std::string parent = base.file("user");
    const auto startWaitingForTheFolder = [&] {
        if (!ordane.start({{"XDG_RUNTIME_DIR", parent + "/runtime"}}))
            return false;
        const bool waits = waitFor(
            [&] {
                return ordane.process().err().find("waiting until the Wayland socket can be made") !=
                    std::string::npos || !ordane.process().running();
            },
            kLong);
        return waits && ordane.process().running() && ::mkdir(parent.c_str(), 0755) == 0;
    };
    constexpr int kStarts = 6;
    for (int start = 0; start < kStarts; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        std::vector<OrdaneBus::Answer> a;
        const bool waited = start == kStarts - 1;
        ASSERT_TRUE(bus.sendAsNameAppears([&] { return waited ? startWaitingForTheFolder() : ordane.start(); },
                                          reads, &a, Deadline(kLong)))
            << ordane.process().err();
        for (const OrdaneBus::Answer& answer : a)
            EXPECT_EQ(answer.error, "");
        EXPECT_EQ(a[0].all["Ready"], 1u);
        EXPECT_EQ(a[0].all["ScreenWidth"], 1280u);
        EXPECT_EQ(a[0].all["ScreenHeight"], 800u);
        EXPECT_EQ(a[1].value, 1280u);
        EXPECT_EQ(a[2].value, 1u);
        EXPECT_EQ(a[3].value, 800u);
        stopOrdane();
    }
}

namespace {

// Where the marker of the full-screen test client (its red top-left
// corner) shows with the picture turned by r, and the corner across from
// it (green).
struct Corners {
    int markerX, markerY, acrossX, acrossY;
};
Corners cornersAt(uint r)
{
    switch (r) {
    case 1: return {1230, 50, 50, 750};
    case 2: return {1230, 750, 50, 50};
    case 3: return {50, 750, 1230, 50};
    default: return {50, 50, 1230, 750};
    }
}

// How the calls are sent: each awaited, all together, all together over
// two connections in turn (the first call over the test's own).
enum class Sent { Awaited, Together, OverTwo };

struct StartUpRotationPart {
    uint start;
    Sent sent;
};

// The log's lines that a connection gets: the signals, and the answers of
// the calls it sent (of every other call, from `first`).
std::vector<std::string> seenBy(const std::vector<std::string>& log, size_t first)
{
    std::vector<std::string> out;
    for (const std::string& l : log)
        if (l.rfind("answer ", 0) != 0 || std::stoul(l.substr(7)) % 2 == first)
            out.push_back(l);
    return out;
}

std::string rgbText(const Rgb& c)
{
    return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
}

// A sequence after the start, and whether the daemon reports the
// screensaver switched on (with a waiting time of 10 minutes).
struct StartUpRotationRow {
    std::vector<Call> calls;
    bool saverOn;
};

} // namespace

// The daemon reports a start-up rotation, which turns only the window;
// then rotations that come back to the compositor's own, alone and among
// other calls, each awaited or all sent together, over one connection or
// two in turn, while two clients keep the compositor drawing: the signals
// and answers in the order one call at a time sends them (each answer
// after the signals its call caused, before those of the calls after it;
// each connection sees the signals and its own answers in that order), the
// Rotation property and the picture are those of one call at a time.
class OrdaneStartUpRotation : public OrdaneSequences,
                              public ::testing::WithParamInterface<StartUpRotationPart> {
};

TEST_P(OrdaneStartUpRotation, TurnThePictureAsOneAtATime)
{
    const StartUpRotationPart& part = GetParam();
    const std::vector<StartUpRotationRow> rows = {
        {{{'R', 2}, {'R', 0}}, false},
        {{{'R', 0}, {'R', 2}, {'R', 0}}, false},
        {{{'R', 2}, {'R', 0}, {'R', 1}}, false},
        // The window turned by a call after the first.
        {{{'R', 0}, {'R', 2}}, false},
        {{{'R', 0}, {'I', 5000}, {'R', 2}}, false},
        {{{'R', 0}, {'P', 1}, {'R', 2}}, false},
        {{{'D'}, {'R', 0}, {'E'}, {'R', 2}, {'D'}}, true},
        {{{'R', 0}, {'R', 0}, {'R', 2}, {'R', 0}, {'R', 2}}, false},
        {{{'R', 0}, {'T', 5000}, {'R', 2}, {'R', 1}}, false},
    };
    for (const StartUpRotationRow& row : rows) {
        const std::vector<Call>& calls = row.calls;
        SCOPED_TRACE(ordanetest::describe(calls) + "after a start-up rotation of " + std::to_string(part.start) +
                     (row.saverOn ? ", the screensaver on" : "") +
                     (part.sent == Sent::Awaited    ? ", each awaited"
                          : part.sent == Sent::Together ? ", together"
                                                        : ", together over two connections"));
        DbusMock tavrix;
        ASSERT_TRUE(startDaemonMock(tavrix, replace2(kDaemonParams, std::to_string(part.start), "10"),
                                    row.saverOn ? "ret = True" : "ret = False"));
        startOrdane();
        // Drawn all the time beneath the client that shows where the
        // picture's top-left corner goes (which comes on top, taking the
        // focus, once they are shown).
        // Both shown before the client starts, so that neither comes on
        // top of it.
        Process spinning[2];
        for (Process& p : spinning)
            ASSERT_TRUE(startShmClient(p, ordane, {"--spin"}));
        for (Process& p : spinning)
            ASSERT_TRUE(waitFor([&] { return p.out().find("shown\n") != std::string::npos; })) << p.err();
        TestClient client;
        ASSERT_TRUE(client.start(ordane, {"--fullscreen", "--color", "#00ff00", "--marker"})) << client.out();
        // The window turned, the compositor not: the client keeps the
        // screen's size (turned by an odd rotation it fills a portrait
        // strip on the left, with the marker at its top by 1 and beyond the
        // screen by 3).
        std::string seen;
        ASSERT_TRUE(waitForScreen([&](const Screenshot& sh) {
            seen = "(750,50) " + rgbText(sh.at(750, 50)) + " (50,750) " + rgbText(sh.at(50, 750)) + " (1230,50) " +
                rgbText(sh.at(1230, 50)) + " (1230,750) " + rgbText(sh.at(1230, 750)) + " (50,50) " +
                rgbText(sh.at(50, 50));
            if (part.start == 2)
                return near(sh.at(1230, 750), kRed) && near(sh.at(50, 50), kGreen);
            return near(sh.at(750, 50), part.start == 1 ? kRed : kGreen) && near(sh.at(50, 750), kGreen) &&
                near(sh.at(1230, 50), kBlack);
        })) << "the start-up rotation is not shown; last seen " << seen << "\nthe client:\n"
            << client.out() << "\nordane:\n" << ordane.process().err();
        bus.takeLog();
        Screen model = Screen::started(part.start);
        model.enabled = row.saverOn;
        model.idleMs = 600000;
        std::vector<OrdaneBus::Answer> a;
        if (part.sent == Sent::Awaited) {
            for (const Call& c : calls) {
                const std::vector<std::string> expected = ordanetest::sentFor(model, c, 0);
                ASSERT_TRUE(sendTogether({request(c)}, &a));
                EXPECT_EQ(a[0].error, "");
                EXPECT_EQ(bus.takeLog(), expected) << "after " << ordanetest::describe({c});
            }
        } else {
            std::vector<Request> requests;
            for (const Call& c : calls)
                requests.push_back(request(c));
            model = ordanetest::answeredOneByOne(model, calls);
            if (part.sent == Sent::Together) {
                ASSERT_TRUE(sendTogether(requests, &a));
                EXPECT_EQ(bus.takeLog(), model.sent)
                    << "the signals and answers in the order one call at a time sends them";
            } else {
                OrdaneBus other;
                std::vector<OrdaneBus*> over;
                for (size_t i = 0; i < calls.size(); ++i)
                    over.push_back(i % 2 == 0 ? &bus : &other);
                ASSERT_TRUE(OrdaneBus::sendOver(over, requests, &a, Deadline(kLong)));
                EXPECT_EQ(bus.takeLog(), seenBy(model.sent, 0))
                    << "on the first connection, the signals and its answers in the order one call at a time sends them";
                EXPECT_EQ(other.takeLog(), seenBy(model.sent, 1))
                    << "on the second connection, the signals and its answers in the order one call at a time sends them";
            }
            for (const OrdaneBus::Answer& answer : a)
                EXPECT_EQ(answer.error, "");
        }
        EXPECT_TRUE(waitU("Rotation", model.rotation));
        // The display on again, to show the picture.
        if (model.power != 0)
            ASSERT_TRUE(sendTogether({Request::method("SetDpmsState", 0)}, &a));
        const Corners end = cornersAt(model.window);
        EXPECT_TRUE(waitForScreen([&](const Screenshot& sh) {
            return near(sh.at(end.markerX, end.markerY), kRed) && near(sh.at(end.acrossX, end.acrossY), kGreen);
        })) << "the picture is not turned by " << model.window;
        client.send("quit");
        for (Process& p : spinning)
            p.stop();
        stopOrdane();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Starts, OrdaneStartUpRotation,
    ::testing::Values(StartUpRotationPart{1, Sent::Awaited}, StartUpRotationPart{1, Sent::Together},
                      StartUpRotationPart{1, Sent::OverTwo}, StartUpRotationPart{2, Sent::Awaited},
                      StartUpRotationPart{2, Sent::Together}, StartUpRotationPart{3, Sent::Awaited},
                      StartUpRotationPart{3, Sent::Together}, StartUpRotationPart{3, Sent::OverTwo}),
    [](const ::testing::TestParamInfo<StartUpRotationPart>& info) {
        const Sent sent = info.param.sent;
        return "From" + std::to_string(info.param.start) +
            (sent == Sent::Awaited ? "EachAwaited" : sent == Sent::Together ? "Together" : "TogetherOverTwo");
    });

namespace {

std::string nameOwner(const std::string& name)
{
    sd_bus* b = nullptr;
    if (sd_bus_open_user(&b) < 0)
        return std::string();
    sd_bus_message* reply = nullptr;
    const char* owner = nullptr;
    std::string out;
    if (sd_bus_call_method(b, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetNameOwner", nullptr, &reply, "s", name.c_str()) >= 0 &&
        sd_bus_message_read(reply, "s", &owner) >= 0)
        out = owner;
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(b);
    return out;
}

} // namespace

TEST_F(OrdaneTest, BusNameTakenThenReleased)
{
    sd_bus* holder = nullptr;
    ASSERT_GE(sd_bus_open_user(&holder), 0);
    ASSERT_GE(sd_bus_request_name(holder, "com.kestrova.Ordane", 0), 0);
    ASSERT_TRUE(ordane.start());
    // The display comes up meanwhile (its socket appears); the name stays
    // with its holder.
    const std::string socket = ordane.runtimeDir() + "/" + ordane.socketName();
    ASSERT_TRUE(waitFor([&] { return fileExists(socket); }, 30s)) << ordane.process().err();
    const char* unique = nullptr;
    ASSERT_GE(sd_bus_get_unique_name(holder, &unique), 0);
    EXPECT_EQ(nameOwner("com.kestrova.Ordane"), unique);
    sd_bus_release_name(holder, "com.kestrova.Ordane");
    sd_bus_flush_close_unref(holder);
    EXPECT_TRUE(waitFor([&] { return bus.ready(); }, 20s));
    stopOrdane();
    EXPECT_FALSE(nameHasOwner(false, "com.kestrova.Ordane"));
}

// A client started when the socket appears finds the compositor's: the
// name is made once, by the compositor, and is not removed again on the way
// to its bus name.
TEST_F(OrdaneTest, TheSocketAppearsOnceAndStays)
{
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, ordane.runtimeDir().c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO), 0);
    startOrdane();
    std::vector<std::string> seen;
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    while ((n = ::read(watch, buf, sizeof buf)) > 0)
        for (char* p = buf; p < buf + n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(p);
            if (ev->len && ordane.socketName() == ev->name)
                seen.push_back(ev->mask & IN_DELETE ? "removed" : "made");
            p += sizeof(inotify_event) + ev->len;
        }
    ::close(watch);
    EXPECT_EQ(seen, std::vector<std::string>{"made"});
    TestClient client;
    EXPECT_TRUE(client.start(ordane, {"--color", "#00ff00"})) << client.out();
    client.send("quit");
    EXPECT_EQ(client.process().wait(20s), 0) << client.out();
    stopOrdane();
}

// The start's work does not grow with the descriptor limit, which the
// program raises to the hard one (a million on many systems): the
// descriptors open before the compositor is made are not found by asking
// about every possible one. Counted with strace: the descriptor queries
// (fcntl) of a start with a limit of 256 and of one with the largest limit
// the test may set, each up to the compositor on the bus.
TEST_F(OrdaneTest, TheStartDoesNotGrowWithTheDescriptorLimit)
{
    if (std::system("command -v strace > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not installed";
    struct rlimit files = {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    const rlim_t large = std::min<rlim_t>(files.rlim_max, 65536);
    if (large < 4096)
        GTEST_SKIP() << "the hard descriptor limit is only " << files.rlim_max;
    TempDir dir("tvxfds");
    std::map<std::string, std::string> env = glLeakEnv();
    env["XDG_RUNTIME_DIR"] = ordane.runtimeDir();
    // The leak check cannot run under strace.
    env["ASAN_OPTIONS"] = std::string(std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "") +
                          ":detect_leaks=0";
    auto queries = [&](rlim_t limit) -> long {
        const std::string counts = dir.file("fcntl-" + std::to_string(limit));
        const std::string nofile = std::to_string(limit);
        Process proc;
        EXPECT_TRUE(proc.start({"prlimit", "--nofile=" + nofile + ":" + nofile, "--", "strace", "-f", "--seccomp-bpf",
                                "-c", "-e", "trace=fcntl", "-o", counts, buildDir() + "/compositor/ordane",
                                "--wayland-socket-name", ordane.socketName()},
                               env));
        EXPECT_TRUE(waitFor([&] { return bus.ready() || !proc.running(); }, kLong)) << proc.err();
        EXPECT_TRUE(proc.running()) << proc.err();
        // The compositor is strace's child (prlimit became strace); strace
        // writes its counts once the compositor has ended.
        const std::string pid = std::to_string(proc.pid());
        const long compositor = std::atol(readFile("/proc/" + pid + "/task/" + pid + "/children").c_str());
        EXPECT_GT(compositor, 0);
        if (compositor > 0)
            ::kill(pid_t(compositor), SIGTERM);
        EXPECT_EQ(proc.wait(kLong), 0) << proc.err();
        EXPECT_TRUE(waitFor([] { return !nameHasOwner(false, "com.kestrova.Ordane"); }));
        // "% time  seconds  usecs/call  calls  [errors]  syscall"
        std::istringstream summary(readFile(counts));
        for (std::string line; std::getline(summary, line);) {
            std::istringstream fields(line);
            std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
            if (f.size() >= 5 && f.back() == "fcntl")
                return std::atol(f[3].c_str());
        }
        ADD_FAILURE() << "no fcntl count in:\n" << readFile(counts);
        return -1;
    };
    const long few = queries(256);
    const long many = queries(large);
    EXPECT_GE(few, 0);
    EXPECT_LT(many, few + 1000) << "with a limit of " << large << " descriptors against 256";
}

// An absolute socket name is the socket's path, as the Wayland library
// takes it, with its lock file beside it; clients find it by that path, and
// both go with the compositor.
TEST_F(OrdaneTest, AnAbsoluteSocketNameIsTheSocketsPath)
{
    TempDir base("tvxabs");
    const std::string socket = base.file("sock");
    std::map<std::string, std::string> env = glLeakEnv();
    env["XDG_RUNTIME_DIR"] = ordane.runtimeDir();
    Process proc;
    ASSERT_TRUE(proc.start({buildDir() + "/compositor/ordane", "--wayland-socket-name", socket}, env));
    ASSERT_TRUE(waitFor([&] { return bus.ready() || !proc.running(); }, kLong)) << proc.err();
    ASSERT_TRUE(proc.running()) << proc.err();
    struct stat st = {};
    ASSERT_EQ(::lstat(socket.c_str(), &st), 0) << proc.err();
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_TRUE(fileExists(socket + ".lock"));
    Process client;
    ASSERT_TRUE(client.start({buildDir() + "/tests/compositor/ordane_shmclient"}, {{"WAYLAND_DISPLAY", socket}}));
    EXPECT_TRUE(waitForScreen([](const Screenshot& s) { return near(s.at(640, 400), kGreen); }, kLong)) << client.err();
    client.stop();
    proc.signal(SIGTERM);
    EXPECT_EQ(proc.wait(kLong), 0) << proc.err();
    EXPECT_NE(::lstat(socket.c_str(), &st), 0);
    EXPECT_NE(::lstat((socket + ".lock").c_str(), &st), 0);
}

// The bus library's and the GL loader's threads run while the compositor
// is made: a SIGBUS of theirs then is no failure of the keyboard's keymap
// (whose write the start guard watches) and ends the program as it would
// without the guard, by the signal.
TEST_F(OrdaneTest, AnotherThreadsBusFaultWhileTheCompositorIsMadeIsNotTheKeymaps)
{
    std::map<std::string, std::string> env = glLeakEnv();
    const std::string shim = buildDir() + "/tests/compositor/libordane_keymapfault.so";
    env["LD_PRELOAD"] = env.count("LD_PRELOAD") ? env["LD_PRELOAD"] + " " + shim : shim;
    env["XDG_RUNTIME_DIR"] = ordane.runtimeDir();
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":handle_sigbus=0";
    Process proc;
    ASSERT_TRUE(proc.start({"prlimit", "--core=0", "--", buildDir() + "/compositor/ordane", "--wayland-socket-name",
                            ordane.socketName()},
                           env));
    EXPECT_EQ(proc.wait(kLong), 128 + SIGBUS) << proc.err();
    EXPECT_EQ(proc.err().find("memory-mapped file failed"), std::string::npos) << proc.err();
}

TEST_F(OrdaneTest, WaitsForTheRuntimeFolder)
{
    // The runtime folder cannot be made while its parent is missing.
    TempDir base("tvxlate");
    const std::string parent = base.file("user");
    const std::string later = parent + "/runtime";
    ASSERT_TRUE(ordane.start({{"XDG_RUNTIME_DIR", later}}));
    // The parent appears once ordane has looked for the folder and waits.
    const char* waiting = "waiting until the Wayland socket can be made";
    ASSERT_TRUE(waitFor([&] {
        return ordane.process().err().find(waiting) != std::string::npos || !ordane.process().running();
    }, kLong)) << "never said it waits:\n" << ordane.process().err();
    if (!ordane.process().running())
        FAIL() << "ended (status " << ordane.process().wait(0ms)
               << ") instead of waiting for the folder:\n" << ordane.process().err();
    EXPECT_FALSE(nameHasOwner(false, "com.kestrova.Ordane"));
    ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
    ASSERT_TRUE(waitFor([&] { return bus.ready() || !ordane.process().running(); }, kLong))
        << "neither on the bus nor ended after the folder appeared:\n" << ordane.process().err();
    if (!ordane.process().running())
        FAIL() << "ended (status " << ordane.process().wait(0ms)
               << ") instead of waiting for the folder and starting once it appeared:\n" << ordane.process().err();
    EXPECT_TRUE(fileExists(later + "/" + ordane.socketName()));
    stopOrdane();
}

TEST_F(OrdaneTest, GivesUpWithoutRuntimeFolder)
{
    TempDir base("tvxnever");
    ASSERT_TRUE(ordane.start({{"XDG_RUNTIME_DIR", base.file("missing/runtime")}}));
    // Checked at start and five times a second apart, then the end.
    EXPECT_EQ(ordane.process().wait(kLong), 255) << ordane.process().err();
    EXPECT_FALSE(nameHasOwner(false, "com.kestrova.Ordane"));
}

// Every way the program cannot start ends it with a message and an exit
// code, never a crash or a signal, and leaves nothing under the socket's
// name (neither socket nor lock file) that was not there before: no OpenGL
// context (the GL integration switched off, or the offscreen platform
// without a display), every way its socket cannot be made (waited for 6 s,
// then 255): the runtime folder, a lock held or not to be made, something in
// the socket's place, a name that is a folder's; and at once, with 255: a
// name whose bytes the toolkit would change, too few descriptors, a process
// limit that leaves no room for the toolkit's threads, a runtime
// folder too full for the keyboard's keymap, whose write into a mapped file
// faults (also with SIGBUS blocked by the parent, also in Qt's fall-back
// folder, which the message names, and without touching an inherited socket
// of another program's), a keymap that cannot be made at all (no inode, the
// file size limit below its size). The cases run side by side.
TEST_F(OrdaneTest, CannotStartSaysWhyAndExits)
{
    enum class Wrap { None, FullTmpfs, NoInodeForKeymap, FullFallbackFolder };
    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        std::vector<std::string> unset;
        int status;
        std::string says;
        const char* socket = nullptr; // the socket's name when not the runner's; "" for none
        std::vector<std::string> gone = {}; // paths that must not exist afterwards
        std::vector<std::string> kept = {}; // paths that must still exist afterwards
        Wrap wrap = Wrap::None;
        std::vector<std::string> pre = {}; // run before the program, which it then runs
        std::string program = {}; // the program when not the build's
    };
    TempDir base("tvxnostart");
    ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
    const std::string file = base.file("plain-file");
    writeFile(file, "x");
    const std::string readOnly = base.file("read-only");
    ASSERT_EQ(::mkdir(readOnly.c_str(), 0555), 0);
    ASSERT_EQ(::mkdir(base.file("relxdg").c_str(), 0700), 0);
    const std::string held = base.file("held");
    ASSERT_EQ(::mkdir(held.c_str(), 0700), 0);
    // Another compositor holds the socket's name: its lock file is locked.
    const int lock = ::open((held + "/" + ordane.socketName() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    // Something else in the socket's place or in its lock file's, each in a
    // runtime folder of its own.
    auto runtimeFolder = [&](const std::string& name) {
        const std::string dir = base.file(name);
        EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
        return dir;
    };
    const std::string folderInPlace = runtimeFolder("folder-in-place");
    ASSERT_EQ(::mkdir((folderInPlace + "/" + ordane.socketName()).c_str(), 0700), 0);
    const std::string lockFolder = runtimeFolder("lock-folder");
    ASSERT_EQ(::mkdir((lockFolder + "/" + ordane.socketName() + ".lock").c_str(), 0700), 0);
    const std::string staleFile = runtimeFolder("stale-file");
    writeFile(staleFile + "/" + ordane.socketName(), "");
    ASSERT_EQ(::chmod((staleFile + "/" + ordane.socketName()).c_str(), 0444), 0);
    const std::string noSubFolder = runtimeFolder("no-sub-folder");
    const std::string autoName = runtimeFolder("auto-name");
    ASSERT_EQ(::mkdir((autoName + "/wayland-0").c_str(), 0700), 0);
    // A symbolic link to a read-only file counts as the file.
    const std::string linkToReadOnly = runtimeFolder("link-to-read-only");
    writeFile(linkToReadOnly + "/target", "");
    ASSERT_EQ(::chmod((linkToReadOnly + "/target").c_str(), 0444), 0);
    ASSERT_EQ(::symlink("target", (linkToReadOnly + "/" + ordane.socketName()).c_str()), 0);
    const std::string readOnlyFifo = runtimeFolder("read-only-fifo");
    ASSERT_EQ(::mkfifo((readOnlyFifo + "/" + ordane.socketName()).c_str(), 0444), 0);
    // "wl/" with a folder "wl": the lock file would go into that folder.
    const std::string slashName = runtimeFolder("slash-name");
    ASSERT_EQ(::mkdir((slashName + "/wl").c_str(), 0700), 0);
    // An absolute name is the socket's path, its lock file beside it.
    const std::string absMissing = base.file("abs-missing");
    const std::string absName = absMissing + "/sock";
    // Filled up in a mount namespace of the program's (root only).
    const std::string full = runtimeFolder("full");
    const std::string fullBlocked = runtimeFolder("full-bus-blocked");
    const std::string fullInherited = runtimeFolder("full-inherited");
    const std::string noInode = runtimeFolder("no-inode");
    // Qt takes no runtime folder of mode 0755: the keymap goes into its
    // fall-back folder under TMPDIR, filled up here.
    const std::string openMode = runtimeFolder("open-mode");
    ASSERT_EQ(::chmod(openMode.c_str(), 0755), 0);
    const std::string fallbackTmp = runtimeFolder("fallback-tmp");
    const std::string fallbackFolder = fallbackTmp + "/runtime-root";
    ASSERT_EQ(::mkdir(fallbackFolder.c_str(), 0700), 0);
    // A listening socket of another program's, and its lock file, which the
    // program inherits.
    const std::string other = runtimeFolder("other");
    const std::string otherSocket = other + "/svc.sock";
    writeFile(otherSocket + ".lock", "");
    const std::string inheritSocket =
        "import os, socket, sys\n"
        "s = socket.socket(socket.AF_UNIX)\n"
        "s.bind(sys.argv[1]); s.listen(); s.set_inheritable(True)\n"
        "os.execvp(sys.argv[2], sys.argv[2:])";
    const std::string blockBusFault =
        "import os, signal, sys\n"
        "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGBUS})\n"
        "os.execvp(sys.argv[1], sys.argv[1:])";
    // Bytes that are no text in UTF-8.
    const std::string badName = "x\377y";
    // The offscreen platform leaks its screen at exit (inside the toolkit).
    const std::string noLeakCheck = std::string(std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "") +
                                    ":detect_leaks=0";
    // Root may write into any folder it may not write by its mode: for root
    // the folder is made read-only by a read-only mount of its own (in a
    // mount namespace of the program's), which needs no other user that
    // could reach the build tree.
    const bool root = ::geteuid() == 0;
    const std::string runnerSocket = ordane.runtimeDir() + "/" + ordane.socketName();
    const std::string inPlace = "/" + ordane.socketName();
    std::vector<Case> cases = {
        {"no GL integration", {{"QT_XCB_GL_INTEGRATION", "none"}}, {}, 1, "no OpenGL context can be made", nullptr,
         {runnerSocket, runnerSocket + ".lock"}},
        {"offscreen platform without a display",
         {{"QT_QPA_PLATFORM", "offscreen"}, {"ASAN_OPTIONS", noLeakCheck}},
         {"DISPLAY"},
         1,
         "no OpenGL context can be made",
         nullptr,
         {runnerSocket, runnerSocket + ".lock"}},
        {"XDG_RUNTIME_DIR unset", {}, {"XDG_RUNTIME_DIR"}, 255, "XDG_RUNTIME_DIR is not set"},
        {"XDG_RUNTIME_DIR empty", {{"XDG_RUNTIME_DIR", ""}}, {}, 255, "XDG_RUNTIME_DIR is not set"},
        {"XDG_RUNTIME_DIR a file", {{"XDG_RUNTIME_DIR", file}}, {}, 255, "is not a folder"},
        // A writable folder of that name in the working folder: only the path is wrong.
        {"XDG_RUNTIME_DIR relative", {{"XDG_RUNTIME_DIR", "relxdg"}}, {}, 255, "relxdg is not an absolute path"},
        {"folder not writable", {{"XDG_RUNTIME_DIR", readOnly}}, {}, 255,
         root ? "Read-only file system" : "Permission denied"},
        {"socket name taken", {{"XDG_RUNTIME_DIR", held}}, {}, 255, "is in use"},
        {"a folder in the socket's place", {{"XDG_RUNTIME_DIR", folderInPlace}}, {}, 255,
         "is in the socket's place: a folder", nullptr, {folderInPlace + inPlace + ".lock"}},
        {"the lock file a folder", {{"XDG_RUNTIME_DIR", lockFolder}}, {}, 255,
         ".lock: Is a directory"},
        {"a stale read-only file in the socket's place", {{"XDG_RUNTIME_DIR", staleFile}}, {}, 255,
         "is in the socket's place: a file that is read-only", nullptr, {staleFile + inPlace + ".lock"},
         {staleFile + inPlace}},
        {"a symbolic link to a read-only file in the socket's place", {{"XDG_RUNTIME_DIR", linkToReadOnly}}, {}, 255,
         "is in the socket's place: a symbolic link to a file that is read-only", nullptr,
         {linkToReadOnly + inPlace + ".lock"}, {linkToReadOnly + inPlace}},
        {"a read-only FIFO in the socket's place", {{"XDG_RUNTIME_DIR", readOnlyFifo}}, {}, 255,
         "is in the socket's place: a FIFO that is read-only", nullptr, {readOnlyFifo + inPlace + ".lock"},
         {readOnlyFifo + inPlace}},
        {"the socket's sub-folder missing", {{"XDG_RUNTIME_DIR", noSubFolder}}, {}, 255,
         "/sub/s.lock: No such file or directory", "sub/s"},
        {"a name ending in \"/\", its folder there", {{"XDG_RUNTIME_DIR", slashName}}, {}, 255,
         "the socket name wl/ ends in \"/\"", "wl/", {slashName + "/wl/.lock"}},
        {"an absolute name, its folder missing", {}, {}, 255,
         "cannot make the socket's lock file " + absName + ".lock: No such file or directory", absName.c_str()},
        {"no name, a folder in the first one's place", {{"XDG_RUNTIME_DIR", autoName}}, {}, 255,
         "wayland-0 is in the socket's place: a folder", "", {autoName + "/wayland-0.lock"}},
    };
    // A keymap file larger than the file size limit: its size is refused,
    // and a start without the keymap is a failed one.
    cases.push_back({"the file size limit below the keymap's size", {}, {}, 255,
                     "the keyboard's keymap could not be made", "fsize",
                     {ordane.runtimeDir() + "/fsize", ordane.runtimeDir() + "/fsize.lock"}, {}, Wrap::None,
                     {"prlimit", "--fsize=1024", "--"}});
    // Too few descriptors even after the soft limit is raised.
    cases.push_back({"too few descriptors", {}, {}, 255, "the descriptor limit (RLIMIT_NOFILE) is 13", "nofile",
                     {ordane.runtimeDir() + "/nofile", ordane.runtimeDir() + "/nofile.lock"}, {}, Wrap::None,
                     {"prlimit", "--nofile=13:13", "--"}});
    // A process limit of 1 leaves no room for the toolkit's threads. It
    // holds root only once given up: then as another user, with a copy of
    // the program that user reaches.
    {
        std::vector<std::string> pre = {"prlimit", "--nproc=1", "--"};
        std::string program;
        if (root) {
            pre.insert(pre.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
            program = base.file("ordane");
            ASSERT_EQ(std::system(("cp " + buildDir() + "/compositor/ordane " + program).c_str()), 0);
        }
        // The leak check needs a thread of its own at the end.
        cases.push_back({"a process limit of 1", {{"ASAN_OPTIONS", noLeakCheck}}, {}, 255,
                         "no thread can be started beside the program's own (the process limit RLIMIT_NPROC is 1",
                         "nproc", {ordane.runtimeDir() + "/nproc", ordane.runtimeDir() + "/nproc.lock"}, {},
                         Wrap::None, pre, program});
    }
    cases.push_back({"a name not valid in the locale's encoding", {}, {}, 255, "x%FFy is not valid",
                     badName.c_str(), {ordane.runtimeDir() + "/x\xEF\xBF\xBDy", ordane.runtimeDir() + "/" + badName,
                     ordane.runtimeDir() + "/" + badName + ".lock"}});
    if (root) {
        cases.push_back({"the runtime folder full", {{"XDG_RUNTIME_DIR", full}}, {}, 255,
                         "runtime folder " + full + ", which is full", nullptr, {}, {}, Wrap::FullTmpfs});
        cases.push_back({"the runtime folder full, SIGBUS blocked", {{"XDG_RUNTIME_DIR", fullBlocked}}, {}, 255,
                         "runtime folder " + fullBlocked + ", which is full", nullptr, {}, {}, Wrap::FullTmpfs,
                         {"/usr/bin/python3", "-c", blockBusFault}});
        cases.push_back({"the runtime folder full, another program's socket inherited",
                         {{"XDG_RUNTIME_DIR", fullInherited}}, {}, 255, "which is full", nullptr, {},
                         {otherSocket, otherSocket + ".lock"}, Wrap::FullTmpfs,
                         {"/usr/bin/python3", "-c", inheritSocket, otherSocket}});
        cases.push_back({"no inode left for the keymap file", {{"XDG_RUNTIME_DIR", noInode}}, {}, 255,
                         "the keyboard's keymap could not be made (Failed to create anonymous file", nullptr, {}, {},
                         Wrap::NoInodeForKeymap});
        cases.push_back({"Qt's fall-back runtime folder full", {{"XDG_RUNTIME_DIR", openMode}, {"TMPDIR", fallbackTmp}},
                         {}, 255, "runtime folder " + fallbackFolder + ", which is full", nullptr,
                         {openMode + inPlace, openMode + inPlace + ".lock"}, {}, Wrap::FullFallbackFolder});
    }
    // Side by side, but no more at once than the machine has cores: each
    // start then takes about as long as one alone, however many cases.
    const size_t batch = std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<Process>> procs;
    for (size_t first = 0; first < cases.size(); first += batch) {
        const size_t end = std::min(cases.size(), first + batch);
        for (size_t ci = first; ci < end; ++ci) {
            const Case& c = cases[ci];
            std::map<std::string, std::string> env = glLeakEnv();
            env["XDG_RUNTIME_DIR"] = ordane.runtimeDir();
            for (const auto& [k, v] : c.env)
                env[k] = v;
            std::vector<std::string> argv;
            const std::string socket = c.socket ? c.socket : ordane.socketName();
            if (c.env.count("XDG_RUNTIME_DIR") && c.env.at("XDG_RUNTIME_DIR") == readOnly && root)
                argv = {"unshare", "-m", "sh", "-c",
                        "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" \"$0\" && exec \"$@\"", readOnly};
            // Runs the program, then names what it left under the socket's
            // name in a namespace of its own, where only the shell sees it.
            const std::string runAndNameLeftBehind =
                "\"$@\"; status=$?\n"
                "for f in \"$0/" + socket + "\" \"$0/" + socket + ".lock\"; do\n"
                "  if [ -e \"$f\" ] || [ -L \"$f\" ]; then echo \"left behind: $f\" >&2; fi\n"
                "done\n"
                "exit $status";
            // A small tmpfs filled up.
            if (c.wrap == Wrap::FullTmpfs)
                argv = {"unshare", "-m", "sh", "-c",
                        "mount -t tmpfs -o size=64k,mode=0700 tmpfs \"$0\" || exit 99\n"
                        "dd if=/dev/zero of=\"$0/fill\" bs=4k 2>/dev/null\n" +
                            runAndNameLeftBehind,
                        c.env.at("XDG_RUNTIME_DIR")};
            // Room for the socket and its lock file, no inode for the keymap.
            if (c.wrap == Wrap::NoInodeForKeymap)
                argv = {"unshare", "-m", "sh", "-c",
                        "mount -t tmpfs -o size=4m,nr_inodes=4,mode=0700 tmpfs \"$0\" || exit 99\n"
                        "for i in 1 2 3 4 5 6; do touch \"$0/f$i\" 2>/dev/null; done\n"
                        "rm -f \"$0/f1\" \"$0/f2\"\n" +
                            runAndNameLeftBehind,
                        c.env.at("XDG_RUNTIME_DIR")};
            if (c.wrap == Wrap::FullFallbackFolder)
                argv = {"unshare", "-m", "sh", "-c",
                        "mount -t tmpfs -o size=64k,mode=0700 tmpfs \"$0\" || exit 99\n"
                        "dd if=/dev/zero of=\"$0/fill\" bs=4k 2>/dev/null\n"
                        "exec \"$@\"",
                        fallbackFolder};
            argv.insert(argv.end(), c.pre.begin(), c.pre.end());
            argv.push_back("env");
            if (c.env.count("XDG_RUNTIME_DIR") && c.env.at("XDG_RUNTIME_DIR") == "relxdg")
                argv.insert(argv.end(), {"-C", base.path()});
            for (const std::string& u : c.unset)
                argv.insert(argv.end(), {"-u", u});
            argv.push_back(c.program.empty() ? buildDir() + "/compositor/ordane" : c.program);
            if (!socket.empty())
                argv.insert(argv.end(), {"--wayland-socket-name", socket});
            procs.push_back(std::make_unique<Process>());
            ASSERT_TRUE(procs.back()->start(argv, env)) << c.what;
        }
        for (size_t i = first; i < end; ++i) {
            EXPECT_EQ(procs[i]->wait(kLong), cases[i].status) << cases[i].what << "\n" << procs[i]->err();
            EXPECT_NE(procs[i]->err().find(cases[i].says), std::string::npos) << cases[i].what << "\n" << procs[i]->err();
            EXPECT_EQ(procs[i]->err().find("left behind"), std::string::npos) << cases[i].what << "\n" << procs[i]->err();
        }
    }
    // Checked once every case has ended: the GL cases share a name.
    for (const Case& c : cases) {
        struct stat st = {};
        for (const std::string& path : c.gone)
            EXPECT_NE(::lstat(path.c_str(), &st), 0) << c.what << ": " << path << " left behind";
        for (const std::string& path : c.kept)
            EXPECT_EQ(::lstat(path.c_str(), &st), 0) << c.what << ": " << path << " removed";
    }
    ::close(lock);
    EXPECT_FALSE(bus.ready());
}
