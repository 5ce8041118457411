// The daemon learns who calls without its bus thread waiting for the bus:
// calls of senders it does not know yet wait (within a bound per sender)
// until the bus has named the sender, in their order; a call of another
// sender that came after the first of them waits for that one.
#include "BusClient.h"
#include "TestSupport.h"

#include "core/CfgObjMap.h"
#include "core/SettingsDB.h"
#include "dbus/CallerGate.h"
#include "dbus/TavrixManager.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <csignal>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using tvx::test::BusClient;
using namespace std::chrono_literals;

namespace {

constexpr uid_t kNobody = 65534;
constexpr uint32_t kText = 9301;   // a user parameter: any caller may set it
constexpr uint32_t kDaemon = 9302; // a value of the daemon configuration: root only

// A value of the user configuration (type code 2).
class UserParam : public CfgObjVar {
public:
    explicit UserParam(const std::string& v) : CfgObjVar(v) {}
    int getType() const override { return eXmlCfgVarType; }
    bool isType(int t) const override { return t == eXmlCfgVarType; }
};

// One call of the main interface: its member, how its arguments are
// appended, and what its reply must hold (null: any success).
struct Call {
    const char* member;
    std::function<int(sd_bus_message*)> args;
    std::function<bool(sd_bus_message*)> check;
};

Call setText(const std::string& value)
{
    return {"SetParamString", [value](sd_bus_message* m) { return sd_bus_message_append(m, "us", kText, value.c_str()); },
            nullptr};
}

// GetParamString of the text, which must read value.
Call getText(const std::string& value)
{
    return {"GetParamString", [](sd_bus_message* m) { return sd_bus_message_append(m, "u", kText); },
            [value](sd_bus_message* reply) {
                const char* s = nullptr;
                return sd_bus_message_read(reply, "s", &s) >= 0 && s && value == s;
            }};
}

sd_bus_message* newCall(sd_bus* b, const Call& c)
{
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_method_call(b, &m, "com.kestrova.tavrix", "/com/kestrova/tavrix", "com.kestrova.tavrix",
                                       c.member) < 0)
        return nullptr;
    if (c.args(m) < 0)
        m = sd_bus_message_unref(m);
    return m;
}

// A letter for how a call ended: o (as expected), x (a reply that is not),
// L (LimitsExceeded), A (AccessDenied), I (InvalidArgs), F (any other error),
// - (no reply).
char letterOf(sd_bus_message* reply, const Call& c)
{
    if (const sd_bus_error* e = sd_bus_message_get_error(reply)) {
        if (sd_bus_error_has_name(e, SD_BUS_ERROR_LIMITS_EXCEEDED))
            return 'L';
        if (sd_bus_error_has_name(e, SD_BUS_ERROR_ACCESS_DENIED))
            return 'A';
        if (sd_bus_error_has_name(e, SD_BUS_ERROR_INVALID_ARGS))
            return 'I';
        return 'F';
    }
    return !c.check || c.check(reply) ? 'o' : 'x';
}

// A process of the user nobody, run from a thread of the test, with three
// pipes: it says when it is ready, waits for the word to end, and writes
// what it found.
class Nobody {
public:
    using Body = std::function<int(Nobody&)>;
    explicit Nobody(Body body)
    {
        for (int* p : {ready, end, out})
            EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
        ::fcntl(out[0], F_SETFL, O_NONBLOCK);
        runner = std::thread([this, body] {
            rc = tvx::test::runAs(kNobody, kNobody, [&] {
                // Ends with the test (the thread that forked it lives as
                // long as the child).
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                ::close(end[1]);
                return body(*this);
            });
        });
    }
    ~Nobody()
    {
        letEnd();
        if (runner.joinable())
            runner.join();
        for (int* p : {ready, end, out}) {
            ::close(p[0]);
            ::close(p[1]);
        }
    }
    // In the child.
    void sayReady() { (void)!::write(ready[1], "r", 1); }
    void waitForEnd()
    {
        char c;
        while (::read(end[0], &c, 1) < 0 && errno == EINTR) {
        }
    }
    void tell(const std::string& text) { (void)!::write(out[1], text.data(), text.size()); }
    // In the test.
    bool waitReady(std::chrono::milliseconds timeout = 60s)
    {
        pollfd p{ready[0], POLLIN, 0};
        const tvx::test::Deadline d(timeout);
        for (;;) {
            const int n = ::poll(&p, 1, static_cast<int>(d.left().count()));
            if (n > 0) {
                char c;
                return ::read(ready[0], &c, 1) == 1;
            }
            if (n == 0 || errno != EINTR)
                return false;
        }
    }
    void letEnd()
    {
        if (!ended)
            (void)!::write(end[1], "e", 1);
        ended = true;
    }
    // The child's exit code and what it wrote (after its end).
    int finish(std::string& told)
    {
        letEnd();
        if (runner.joinable())
            runner.join();
        char buf[4096];
        ssize_t n;
        while ((n = ::read(out[0], buf, sizeof buf)) > 0)
            told.append(buf, static_cast<size_t>(n));
        return rc;
    }

private:
    int ready[2] = {-1, -1};
    int end[2] = {-1, -1};
    int out[2] = {-1, -1};
    bool ended = false;
    int rc = -1;
    std::thread runner;
};

// In the child: one connection sends the calls back to back (without
// waiting for a reply), says it is ready once all are written, reads the
// replies and tells one letter per call, in the order sent.
//
// The daemon's lookup of the sender is answered after every call the bus
// passed on before it: calls sent while the test stalls the daemon's
// dispatch all reach it before the bus names their sender.
int pipelined(Nobody& me, const std::vector<Call>& calls)
{
    sd_bus* b = nullptr;
    if (sd_bus_open_system(&b) < 0)
        return 1;
    struct Pending {
        const Call* call;
        char letter = '-';
    };
    std::vector<Pending> pending(calls.size());
    size_t answered = 0;
    auto onReply = [](sd_bus_message* reply, void* userdata, sd_bus_error*) -> int {
        auto* p = static_cast<std::pair<Pending*, size_t*>*>(userdata);
        p->first->letter = letterOf(reply, *p->first->call);
        ++*p->second;
        return 0;
    };
    std::vector<std::pair<Pending*, size_t*>> data(calls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        pending[i].call = &calls[i];
        data[i] = {&pending[i], &answered};
        sd_bus_message* m = newCall(b, calls[i]);
        if (!m || sd_bus_call_async(b, nullptr, m, onReply, &data[i], 120 * 1000 * 1000) < 0)
            return 2;
        sd_bus_message_unref(m);
    }
    if (sd_bus_flush(b) < 0)
        return 3;
    // The bus handles a connection's messages in order: once it answered
    // this, it has passed all the calls on to the daemon.
    if (sd_bus_call_method(b, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                           nullptr, nullptr, "") < 0)
        return 4;
    me.sayReady();
    while (answered < calls.size()) {
        const int r = sd_bus_process(b, nullptr);
        if (r < 0)
            break;
        if (r == 0 && sd_bus_wait(b, UINT64_MAX) < 0)
            break;
    }
    std::string letters;
    for (const Pending& p : pending)
        letters += p.letter;
    me.tell(letters);
    sd_bus_flush_close_unref(b);
    return 0;
}

class CallerGate : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(buses.ok());
        auto& map = *SettingsDB::getInstance()->getCfgMap();
        if (!map.exists(toParamE(kText))) {
            map.emplace("GateText", toParamE(kText), new UserParam("start"));
            map.emplace("GateDaemonVar", new TavrixCfgVar("keep"));
            map.addId("GateDaemonVar", toParamE(kDaemon));
        }
        map.at("GateText")->setStr("start");
        mgr = std::make_unique<TavrixManager>();
        mgr->start();
        ASSERT_TRUE(client.waitForName("com.kestrova.tavrix"));
        ASSERT_TRUE(tvx::test::waitFor([&] { return mgr->isConnected(); }));
    }
    void TearDown() override { mgr->stop(); }

    static std::string text() { return SettingsDB::getInstance()->getCfgMap()->at("GateText")->getStr(); }

    // The daemon's bus thread cannot dispatch while the test holds its
    // lock: what callers send meanwhile waits in the connection's socket,
    // and is read in one go when the lock is let go.
    std::unique_lock<std::mutex> stallDispatch() { return std::unique_lock<std::mutex>(*mgr->getDBusMtx()); }

    tvx::test::PrivateBuses buses;
    std::unique_ptr<TavrixManager> mgr;
    BusClient client;
};

// Calls a sender sends before the bus has named it are dispatched in the
// order sent, each after the one before: a Get pipelined behind a Set of
// the same connection reads what that Set stored.
TEST_F(CallerGate, ACallersPipelinedCallsKeepTheirOrder)
{
    std::vector<Call> calls;
    for (int i = 0; i < 30; ++i) {
        const std::string v = "v" + std::to_string(i);
        calls.push_back(setText(v));
        calls.push_back(getText(v));
    }
    for (bool stalled : {true, false}) {
        SCOPED_TRACE(stalled ? "sent while the daemon could not read" : "sent while it reads");
        Nobody caller([&](Nobody& me) { return pipelined(me, calls); });
        {
            std::unique_lock<std::mutex> lk;
            if (stalled)
                lk = stallDispatch();
            ASSERT_TRUE(caller.waitReady());
        }
        std::string letters;
        EXPECT_EQ(caller.finish(letters), 0);
        EXPECT_EQ(letters, std::string(calls.size(), 'o'));
        EXPECT_EQ(text(), "v29");
    }
}

// In the child: one connection sends the calls back to back and says it is
// ready once the bus has passed them on. leave: the calls expect no reply
// and the connection closes at once (as dbus-send sends a call without
// waiting for its reply); otherwise it stays until the test lets it end.
int sendThen(Nobody& me, const std::vector<Call>& calls, bool leave)
{
    sd_bus* b = nullptr;
    if (sd_bus_open_system(&b) < 0)
        return 1;
    for (const Call& c : calls) {
        sd_bus_message* m = newCall(b, c);
        if (!m || sd_bus_message_set_expect_reply(m, !leave) < 0 || sd_bus_send(b, m, nullptr) < 0)
            return 2;
        sd_bus_message_unref(m);
    }
    // The bus handles a connection's messages in order: once it answered
    // this, it has passed all the calls on to the daemon.
    if (sd_bus_call_method(b, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                           nullptr, nullptr, "") < 0)
        return 3;
    if (leave)
        b = sd_bus_flush_close_unref(b);
    me.sayReady();
    me.waitForEnd();
    sd_bus_flush_close_unref(b);
    return 0;
}

// A call comes after the first call of each sender the bus had not named
// yet when it came: root's Get on a connection the daemon knows, sent
// after another connection's set (one that stays, or one that left at
// once, as dbus-send leaves), reads that set; after several sets of such a
// connection it reads one of them, never the value before.
TEST_F(CallerGate, ACallComesAfterTheFirstCallsOfSendersNotNamedYet)
{
    struct Case {
        const char* what;
        std::vector<Call> calls;
        bool leave;
        std::vector<std::string> read; // what root's Get may read
    } cases[] = {
        {"one set, the sender stays", {setText("one")}, false, {"one"}},
        {"one set without a reply, the sender left", {setText("gone")}, true, {"gone"}},
        {"three sets, the sender stays", {setText("a"), setText("b"), setText("c")}, false, {"a", "b", "c"}},
        {"three sets without a reply, the sender left", {setText("x"), setText("y"), setText("z")}, true,
         {"x", "y", "z"}},
    };
    sd_bus* root = nullptr;
    ASSERT_GE(sd_bus_open_system(&root), 0);
    const auto getText = [&](sd_bus_message_handler_t onReply, void* userdata) {
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_method_call(root, &m, "com.kestrova.tavrix", "/com/kestrova/tavrix",
                                               "com.kestrova.tavrix", "GetParamString");
        if (r >= 0)
            r = sd_bus_message_append(m, "u", kText);
        if (r >= 0)
            r = sd_bus_call_async(root, nullptr, m, onReply, userdata, 120 * 1000 * 1000);
        sd_bus_message_unref(m);
        return r;
    };
    // Each row a few times: whether a call passes a lookup under way
    // depends on when the bus answers it.
    for (int round = 0; round < 12; ++round) {
        const Case& c = cases[round % 4];
        SCOPED_TRACE(c.what);
        SettingsDB::getInstance()->getCfgMap()->at("GateText")->setStr("start");
        // The daemon knows root's connection: a call of it was answered.
        ASSERT_GE(sd_bus_call_method(root, "com.kestrova.tavrix", "/com/kestrova/tavrix", "com.kestrova.tavrix",
                                     "GetParamString", nullptr, nullptr, "u", kText),
                  0);
        Nobody caller([&](Nobody& me) { return sendThen(me, c.calls, c.leave); });
        struct Read {
            bool done = false;
            std::string value;
        } read;
        {
            auto lk = stallDispatch();
            ASSERT_TRUE(caller.waitReady());
            ASSERT_GE(getText(
                          [](sd_bus_message* reply, void* userdata, sd_bus_error*) -> int {
                              auto* out = static_cast<Read*>(userdata);
                              const char* v = nullptr;
                              out->value = sd_bus_message_read(reply, "s", &v) >= 0 && v ? v : "(no value)";
                              out->done = true;
                              return 0;
                          },
                          &read),
                      0);
            ASSERT_GE(sd_bus_call_method(root, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus", "GetId", nullptr, nullptr, ""),
                      0);
        }
        EXPECT_TRUE(tvx::test::waitFor([&] {
            while (sd_bus_process(root, nullptr) > 0) {
            }
            return read.done;
        }));
        EXPECT_NE(std::find(c.read.begin(), c.read.end(), read.value), c.read.end()) << read.value;
        std::string told;
        EXPECT_EQ(caller.finish(told), 0);
        EXPECT_TRUE(tvx::test::waitFor([&] { return mgr->heldCalls() == 0 && mgr->waitingSenders() == 0; }));
    }
    sd_bus_flush_close_unref(root);
}

// The calls one sender has waiting for the bus to name it are bounded by
// the room they take (its first call is taken whatever its size), not by
// their number: beyond it a call is refused with LimitsExceeded, not kept;
// the ones taken are the first ones. As many calls as the bus lets one
// connection have outstanding are all taken. Root's call made meanwhile is
// answered.
TEST_F(CallerGate, ACallersWaitingCallsAreBounded)
{
    const std::string big(128 * 1024, 'b');
    const std::string huge(6 * 1024 * 1024, 'h');
    // The room a set of the big text takes.
    const size_t each = ::CallerGate::scmCallOverhead + 16 + big.size();
    struct Case {
        const char* what;
        std::vector<Call> calls;
        // How many of the first calls are taken (between these), and what
        // the taken ones answer.
        size_t takenMin, takenMax;
        char taken;
    } cases[] = {
        {"128 small calls", std::vector<Call>(128, setText("small")), 128, 128, 'o'},
        {"20 calls of 128 KiB", std::vector<Call>(20, setText(big)), 20, 20, 'I'},
        {"40 calls of 128 KiB", std::vector<Call>(40, setText(big)), ::CallerGate::scmMaxUnnamedBytes / each,
         ::CallerGate::scmMaxUnnamedBytes / each, 'I'},
        {"one call of 6 MiB", std::vector<Call>(1, setText(huge)), 1, 1, 'I'},
    };
    // The lookups over the connection that takes the calls: the answer
    // comes after every call the bus passed on before it, so all of the
    // caller's calls wait for it.
    mgr->stop();
    mgr = std::make_unique<TavrixManager>(nullptr, TavrixManager::LookupsE::eServiceConnection);
    mgr->start();
    ASSERT_TRUE(tvx::test::waitFor([&] { return mgr->isConnected(); }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Nobody caller([&](Nobody& me) { return pipelined(me, c.calls); });
        std::future<bool> rootCall;
        {
            auto lk = stallDispatch();
            ASSERT_TRUE(caller.waitReady());
            rootCall = std::async(std::launch::async, [] {
                BusClient root;
                sd_bus_message* reply = root.call("SetCfgString", "ss", "GateDaemonVar", "root's");
                sd_bus_message_unref(reply);
                return reply != nullptr;
            });
        }
        std::string letters;
        EXPECT_EQ(caller.finish(letters), 0);
        ASSERT_EQ(letters.size(), c.calls.size()) << letters;
        const size_t taken = letters.find_first_not_of(c.taken);
        const size_t n = taken == std::string::npos ? letters.size() : taken;
        EXPECT_GE(n, c.takenMin) << letters;
        EXPECT_LE(n, c.takenMax) << letters;
        EXPECT_EQ(letters.substr(n), std::string(letters.size() - n, 'L')) << letters;
        EXPECT_TRUE(rootCall.get());
        EXPECT_EQ(SettingsDB::getInstance()->getCfgMap()->at("GateDaemonVar")->getStr(), "root's");
        SettingsDB::getInstance()->getCfgMap()->at("GateDaemonVar")->setStr("keep");
    }
    EXPECT_TRUE(tvx::test::waitFor([&] { return mgr->heldCalls() == 0 && mgr->waitingSenders() == 0; }));
}

// A sender that leaves the bus before the bus named it: its calls were
// delivered, and each is carried out once, in order, as a call of a caller
// that is not root (the bus can no longer say who it was): root's own calls
// that needed root's rights are refused, never run with them.
TEST_F(CallerGate, CallsOfASenderThatLeftBeforeItWasNamedRunWithoutItsRights)
{
    struct Case {
        const char* what;
        uid_t uid;
    } cases[] = {{"nobody", kNobody}, {"root", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name;
        {
            auto lk = stallDispatch();
            int told[2];
            ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
            const int rc = tvx::test::runAs(c.uid, c.uid, [&] {
                sd_bus* b = nullptr;
                const char* own = nullptr;
                if (sd_bus_open_system(&b) < 0 || sd_bus_get_unique_name(b, &own) < 0)
                    return 1;
                for (int i = 0; i < 50; ++i) {
                    sd_bus_message* m = newCall(b, setText("gone" + std::to_string(i)));
                    if (!m || sd_bus_message_set_expect_reply(m, 0) < 0 || sd_bus_send(b, m, nullptr) < 0)
                        return 2;
                    sd_bus_message_unref(m);
                }
                sd_bus_message* m = newCall(b, {"SetCfgString",
                                                [](sd_bus_message* msg) {
                                                    return sd_bus_message_append(msg, "ss", "GateDaemonVar", "gone");
                                                },
                                                nullptr});
                if (!m || sd_bus_message_set_expect_reply(m, 0) < 0 || sd_bus_send(b, m, nullptr) < 0)
                    return 3;
                sd_bus_message_unref(m);
                if (sd_bus_flush(b) < 0)
                    return 4;
                const std::string unique = own;
                sd_bus_close_unref(b);
                return ::write(told[1], unique.data(), unique.size()) == static_cast<ssize_t>(unique.size()) ? 0 : 5;
            });
            ::close(told[1]);
            ASSERT_EQ(rc, 0);
            char buf[256];
            const ssize_t n = ::read(told[0], buf, sizeof buf);
            ::close(told[0]);
            name.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
            ASSERT_FALSE(name.empty());
            // The bus has seen it go (and told the daemon so, after its calls).
            ASSERT_TRUE(tvx::test::waitFor([&] { return !client.hasOwner(name); }));
        }
        EXPECT_TRUE(tvx::test::waitFor([&] { return text() == "gone49"; })) << text();
        // Root's call comes after all of them.
        sd_bus_message* reply = client.call("GetParamString", "u", kText);
        ASSERT_NE(reply, nullptr) << client.lastError;
        sd_bus_message_unref(reply);
        EXPECT_EQ(SettingsDB::getInstance()->getCfgMap()->at("GateDaemonVar")->getStr(), "keep");
        EXPECT_TRUE(tvx::test::waitFor([&] { return mgr->heldCalls() == 0 && mgr->waitingSenders() == 0; }));
        SettingsDB::getInstance()->getCfgMap()->at("GateText")->setStr("start");
    }
}

// In the child: connections of nobody, each sending calls that the daemon
// decides by the caller back to back, never reading a reply; ready once all
// are written, they stay until the test lets them end.
int flood(Nobody& me, int connections, int callsEach, const Call& call, bool expectReply)
{
    std::vector<sd_bus*> conns;
    int rc = 0;
    for (int i = 0; i < connections && rc == 0; ++i) {
        sd_bus* b = nullptr;
        if (sd_bus_open_system(&b) < 0) {
            rc = 1;
            break;
        }
        conns.push_back(b);
        for (int j = 0; j < callsEach && rc == 0; ++j) {
            sd_bus_message* m = newCall(b, call);
            if (!m || sd_bus_message_set_expect_reply(m, expectReply) < 0 || sd_bus_send(b, m, nullptr) < 0)
                rc = 2;
            sd_bus_message_unref(m);
        }
    }
    for (sd_bus* b : conns)
        if (rc == 0 && sd_bus_flush(b) < 0)
            rc = 3;
    me.sayReady();
    me.waitForEnd();
    for (sd_bus* b : conns)
        sd_bus_close_unref(b);
    return rc;
}

// More connections of nobody than the daemon ever kept the ids of, each
// with calls that need the caller's identity on the way and none of their
// replies read, or calls that expect no reply: root's call decided by the
// caller and a plain Get are answered at once, and the daemon does not read
// the flood in ahead of its dispatch (the bus thread never waits for the
// bus, during which the library would read every message already sent).
TEST_F(CallerGate, RootIsAnsweredAtOnceBesideManyUnnamedCallers)
{
    const Call refusedSet{"SetCfgString",
                          [](sd_bus_message* m) { return sd_bus_message_append(m, "ss", "GateDaemonVar", "x"); },
                          nullptr};
    struct Case {
        const char* what;
        int connections;
        int callsEach;
        Call call;
        bool expectReply;
    } cases[] = {
        {"a daemon value's change, replies never read", 150, 20, refusedSet, true},
        {"a parameter's change, no reply expected", 150, 40, setText("70"), false},
    };
    // Far below what the flood takes when each of its calls waits for a
    // round trip to the bus (tens of seconds), far above the daemon's own
    // work through the calls ahead of root's on the slowest run.
    constexpr auto kAtOnce = 5s;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Whatever the daemon's connection has read and not yet dispatched
        // nor held, and what it holds, watched while the flood lasts.
        std::atomic<bool> watching{true};
        size_t maxQueued = 0;
        std::thread watcher([&] {
            while (watching.load()) {
                {
                    std::lock_guard<std::mutex> lk(*mgr->getDBusMtx());
                    uint64_t queued = 0;
                    if (sd_bus* b = mgr->getDBus(); b && sd_bus_get_n_queued_read(b, &queued) >= 0)
                        maxQueued = std::max<size_t>(maxQueued, queued);
                }
                std::this_thread::sleep_for(1ms); // the pace of the watch, not a wait for anything
            }
        });
        Nobody hostile([&](Nobody& me) { return flood(me, c.connections, c.callsEach, c.call, c.expectReply); });
        EXPECT_TRUE(hostile.waitReady(120s));
        struct RootCall {
            const char* member;
            std::function<sd_bus_message*()> call;
        } rootCalls[] = {
            {"SetCfgString of a daemon value",
             [&] { return client.call("SetCfgString", "ss", "GateDaemonVar", "root's"); }},
            {"GetParamInt", [&] { return client.call("GetParamInt", "u", kText); }},
        };
        for (const RootCall& r : rootCalls) {
            const auto start = std::chrono::steady_clock::now();
            sd_bus_message* reply = r.call();
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_NE(reply, nullptr) << r.member << ": " << client.lastError;
            sd_bus_message_unref(reply);
            EXPECT_LT(took, kAtOnce) << r.member << " took "
                                     << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        }
        std::string told;
        EXPECT_EQ(hostile.finish(told), 0);
        watching = false;
        watcher.join();
        // At most one call per sender handed back for dispatch, where the
        // blocking lookup read in every call already sent.
        EXPECT_LE(maxQueued, static_cast<size_t>(c.connections) + 16);
        EXPECT_EQ(SettingsDB::getInstance()->getCfgMap()->at("GateDaemonVar")->getStr(), "root's");
        SettingsDB::getInstance()->getCfgMap()->at("GateDaemonVar")->setStr("keep");
        EXPECT_TRUE(tvx::test::waitFor([&] { return mgr->heldCalls() == 0 && mgr->waitingSenders() == 0; }));
    }
}

} // namespace
