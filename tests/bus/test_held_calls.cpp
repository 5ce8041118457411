// What a connection's calls cost while they wait behind a call of the same
// connection that is answered later (here a save held on the file service's
// worker): an ordinary burst is kept whole, whether its calls expect replies
// or not and whether its sender stays; what a caller other than root can
// make the daemon hold is bounded by room, per user and for all such users,
// never root's; a call that carries descriptors is refused by the bus and
// the daemon holds none; a held call waits for the lookups of the
// connections whose first calls came before it; and when the bus server
// stops, every held call is answered.
#include "CfgOpsFixture.h"
#include "SenderProcess.h"
#include "../files/WorkerGate.h"

#include "config/XmlCfgVar.h"
#include "dbus/CallerGate.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace cfgops;
using tvx::test::WorkerGate;
using tvx::test::waitFor;

namespace {

constexpr uid_t kNobody = 65534;
const char kName[] = "com.kestrova.tavrix";
const char kPath[] = "/com/kestrova/tavrix";
constexpr uint32_t kText = 9401; // a text of the user configuration any caller may set
constexpr uint32_t kInt = 22;    // Screensaverwaittime

Call setInt(int32_t v)
{
    return {"SetParamInt", [v](sd_bus_message* m) { return sd_bus_message_append(m, "ui", kInt, v); }};
}
Call setText(const std::string& v)
{
    return {"SetParamString", [v](sd_bus_message* m) { return sd_bus_message_append(m, "us", kText, v.c_str()); }};
}
Call addWeb(const std::string& url)
{
    return {"AddFavoriteWeb", [url](sd_bus_message* m) { return sd_bus_message_append(m, "s", url.c_str()); }};
}

class HeldCalls : public CfgOps {
protected:
    void SetUp() override
    {
        CfgOps::SetUp();
        if (!map->exists(static_cast<ParamE>(kText)))
            map->emplace("HeldText", static_cast<ParamE>(kText), new XmlCfgVar("start"));
        map->at(static_cast<ParamE>(kText))->setStr("start");
    }
    std::string text() { return map->at(static_cast<ParamE>(kText))->getStr(); }
    int32_t intValue() { return map->at(static_cast<ParamE>(kInt))->getInt(); }
    // The descriptors this process (which hosts the bus server) has open.
    static size_t openDescriptors()
    {
        size_t n = 0;
        if (DIR* d = ::opendir("/proc/self/fd")) {
            while (::readdir(d))
                ++n;
            ::closedir(d);
        }
        return n;
    }
};

std::vector<Call> many(size_t n, const std::function<Call(size_t)>& make)
{
    std::vector<Call> calls;
    for (size_t i = 0; i < n; ++i)
        calls.push_back(make(i));
    return calls;
}

std::string url(size_t i) { return "http://panel/" + std::to_string(i); }

// Users other than root that the user database knows (the bus lets in
// only those), nobody last.
std::vector<uid_t> otherUsers(size_t n)
{
    std::vector<uid_t> users;
    ::setpwent();
    while (const passwd* pw = ::getpwent())
        if (pw->pw_uid != 0 && pw->pw_uid != kNobody && users.size() + 1 < n)
            users.push_back(pw->pw_uid);
    ::endpwent();
    users.push_back(kNobody);
    return users;
}

// The end of an asynchronous call of the test's own connection.
struct Answered {
    bool done = false;
    std::string error;
};

int onAnswer(sd_bus_message* m, void* user, sd_bus_error*)
{
    auto* a = static_cast<Answered*>(user);
    a->done = true;
    if (const sd_bus_error* e = sd_bus_message_get_error(m))
        a->error = e->name ? e->name : "?";
    return 0;
}

// Serves the connection until done() holds; false when it failed.
bool serveUntil(sd_bus* bus, const std::function<bool()>& done)
{
    return waitFor([&] {
        while (sd_bus_process(bus, nullptr) > 0) {
        }
        return done();
    });
}

// Ordinary bursts behind a call that is answered later: every call is
// kept and carried out, in order, however many (the bus lets a connection
// have 128 replies outstanding; calls that expect none have no such
// bound) and whether the sender stays or leaves.
TEST_F(HeldCalls, AnOrdinaryBurstBehindASlowCallIsKeptWhole)
{
    const std::string nineKiB(9 * 1024, 'n');
    struct Row {
        const char* what;
        uid_t uid;
        Burst burst;
        // The calls' effect is all there.
        std::function<bool()> done;
    } rows[] = {
        {"300 AddFavoriteWeb without reply",
         kNobody,
         {many(300, [](size_t i) { return noReply(addWeb(url(i))); })},
         [this] { return favs("FavoritesWeb").size() == 300; }},
        {"300 SetParamInt without reply",
         kNobody,
         {many(300, [](size_t i) { return noReply(setInt(1000 + static_cast<int32_t>(i))); })},
         [this] { return intValue() == 1299; }},
        {"300 AddFavoriteWeb without reply, the sender leaves at once",
         kNobody,
         {many(300, [](size_t i) { return noReply(addWeb(url(i))); }), true},
         [this] { return favs("FavoritesWeb").size() == 300; }},
        {"250 SetParamInt without reply, the sender leaves at once",
         kNobody,
         {many(250, [](size_t i) { return noReply(setInt(2000 + static_cast<int32_t>(i))); }), true},
         [this] { return intValue() == 2249; }},
        {"120 SetParamString of 9 KiB with replies, then a Get",
         kNobody,
         {[&] {
              auto calls = many(120, [&](size_t i) { return setText(std::to_string(i) + nineKiB); });
              calls.push_back(
                  {"GetParamString", [](sd_bus_message* m) { return sd_bus_message_append(m, "u", kText); }});
              return calls;
          }()},
         [&] { return text() == "119" + nineKiB; }},
        {"root: 3000 SetParamInt without reply",
         0,
         {many(3000, [](size_t i) { return noReply(setInt(3000 + static_cast<int32_t>(i))); })},
         [this] { return intValue() == 5999; }},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.what);
        for (const std::string& f : favs("FavoritesWeb"))
            ok(client.call("RemoveFavoriteWeb", "s", f.c_str()));
        ok(client.call("SetParamInt", "ui", kInt, 15));
        WorkerGate gate;
        ASSERT_TRUE(gate.hold(*files, true));
        Sender sender(row.uid, row.burst);
        ASSERT_TRUE(sender.sent());
        // Root's call comes after the burst: once it is answered, every
        // call of the burst was read and waits behind the save.
        ok(client.call("GetParamInt", "u", kInt));
        EXPECT_EQ(server->heldCalls(), row.burst.calls.size());
        gate.open();
        EXPECT_TRUE(waitFor([&] { return row.done(); })) << "the burst's effect is not all there";
        // A sender that left has no reply to its slow call.
        const std::string letters = sender.letters();
        EXPECT_EQ(letters, (row.burst.leave ? "-" : "o") + std::string(row.burst.calls.size(), 'o'));
        EXPECT_TRUE(waitFor([&] { return server->heldCalls() == 0 && server->waitingSenders() == 0; }));
    }
}

// A hostile caller's held calls are bounded by room: those of one user
// other than root together, and those of all such users together. Beyond
// it a call is dropped (no reply expected) or gets LimitsExceeded; the
// ones taken are the first ones. Root's calls meanwhile are taken and
// answered, also while they wait behind a slow call of root's.
TEST_F(HeldCalls, WhatOtherCallersMakeTheDaemonHoldIsBoundedByRoom)
{
    const std::string big(60000, 'b');
    // The room one such call takes in the gate's count: the set's two
    // values beside the text ("<uid>/<n>" and the 60000 bytes).
    const auto each = [&](uid_t uid, size_t i) {
        return CallerGate::scmCallOverhead + 8 + 8 + std::to_string(uid).size() + 1 + std::to_string(i).size() +
               big.size();
    };
    struct Row {
        const char* what;
        std::vector<uid_t> users;
        size_t callsEach;
    } rows[] = {
        {"one user sends more than a user's room", {kNobody}, CallerGate::scmMaxUserBytes / each(kNobody, 0) + 40},
        {"five users, each within a user's room, more than all may hold",
         otherUsers(5),
         CallerGate::scmMaxUserBytes / each(kNobody, 999) - 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        WorkerGate gate;
        ASSERT_TRUE(gate.hold(*files, true));
        // The room the gate gives them, sender after sender, call after
        // call (the last of each expects a reply), and how the last ones
        // end.
        size_t all = 0, expected = 0;
        std::vector<std::unique_ptr<Sender>> senders;
        std::vector<char> lastLetters;
        for (uid_t uid : row.users) {
            size_t user = 0;
            bool taken = false;
            std::vector<Call> calls;
            for (size_t i = 0; i < row.callsEach; ++i) {
                const std::string value = std::to_string(uid) + "/" + std::to_string(i) + big;
                calls.push_back(i + 1 < row.callsEach ? noReply(setText(value)) : setText(value));
                const size_t n = each(uid, i);
                taken = user + n <= CallerGate::scmMaxUserBytes && all + n <= CallerGate::scmMaxOthersBytes;
                if (taken) {
                    user += n;
                    all += n;
                    ++expected;
                }
            }
            lastLetters.push_back(taken ? 'o' : 'L');
            senders.push_back(std::make_unique<Sender>(uid, Burst{calls}));
            ASSERT_TRUE(senders.back()->sent()) << senders.back()->letters();
        }
        // Beyond the room of one user, or of all.
        EXPECT_EQ(lastLetters.back(), 'L');
        ok(client.call("GetParamInt", "u", kInt));
        EXPECT_EQ(server->heldCalls(), expected);
        EXPECT_GT(expected, 0u);
        // Root's calls are taken beside them, behind a slow call of root's
        // too.
        Answered save, set;
        ASSERT_GE(sd_bus_call_method_async(client.bus(), nullptr, kName, kPath, kName, "SaveConfig", onAnswer, &save,
                                           ""),
                  0);
        ASSERT_GE(sd_bus_call_method_async(client.bus(), nullptr, kName, kPath, kName, "SetParamString", onAnswer,
                                           &set, "us", kText, "root's"),
                  0);
        ASSERT_GE(sd_bus_flush(client.bus()), 0);
        ASSERT_TRUE(waitFor([&] { return server->heldCalls() == expected + 1; }));
        gate.open();
        ASSERT_TRUE(serveUntil(client.bus(), [&] { return save.done && set.done; }));
        EXPECT_EQ(save.error, "");
        EXPECT_EQ(set.error, "");
        for (size_t k = 0; k < senders.size(); ++k) {
            const std::string letters = senders[k]->letters();
            ASSERT_EQ(letters.size(), row.callsEach + 1) << letters;
            EXPECT_EQ(letters.front(), 'o') << "the slow call";
            EXPECT_EQ(letters.back(), lastLetters[k]) << "the last call";
        }
        EXPECT_TRUE(waitFor([&] { return server->heldCalls() == 0 && server->waitingSenders() == 0; }));
    }
}

// Calls that carry descriptors, sent behind a slow call: the bus refuses
// each (the daemon's connection takes none), so that the daemon holds none
// of them; the slow call and the connection's other calls are answered.
TEST_F(HeldCalls, CallsWithDescriptorsAreRefusedAndNoneIsHeld)
{
    const size_t before = openDescriptors();
    WorkerGate gate;
    ASSERT_TRUE(gate.hold(*files, true));
    constexpr int kCalls = 250;
    const Call withFds{"SetParamInt", [](sd_bus_message* m) {
                           int r = sd_bus_message_append(m, "ui", kInt, 7);
                           for (int i = 0; i < 16 && r >= 0; ++i)
                               r = sd_bus_message_append(m, "h", 0);
                           return r;
                       }};
    std::vector<Call> calls(kCalls, noReply(withFds));
    calls.push_back(setInt(8));
    Sender sender(kNobody, Burst{calls});
    ASSERT_TRUE(sender.sent());
    ok(client.call("GetParamInt", "u", kInt));
    // The daemon has read all the bus passed on: only the plain call is
    // held, and no descriptor with it.
    EXPECT_EQ(server->heldCalls(), 1u);
    EXPECT_LT(openDescriptors(), before + 20) << "descriptors held for the callers";
    gate.open();
    EXPECT_EQ(sender.letters(), std::string(kCalls + 2, 'o'));
    EXPECT_EQ(intValue(), 8);
}

// A call held behind a slow call of its connection comes after the first
// call of a connection the daemon did not know yet when it came: it waits
// for that connection's lookup (here held up by the bus, stopped), so that
// the other connection's set, sent before it, takes effect first.
TEST_F(HeldCalls, AHeldCallWaitsForTheLookupsOfEarlierConnections)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ok(client.call("SetParamInt", "ui", kInt, 15));
        WorkerGate gate;
        ASSERT_TRUE(gate.hold(*files, true));
        Answered save, set;
        ASSERT_GE(sd_bus_call_method_async(client.bus(), nullptr, kName, kPath, kName, "SaveConfig", onAnswer, &save,
                                           ""),
                  0);
        ASSERT_GE(sd_bus_flush(client.bus()), 0);
        ASSERT_TRUE(waitFor([&] { return server->waitingSenders() == 1; }));
        struct Resume {
            tvx::test::PrivateBuses& b;
            ~Resume() { b.pauseSystemBus(false); }
        } resume{buses};
        {
            // The daemon reads nothing until both calls wait for it, the
            // other connection's first.
            std::unique_lock<std::mutex> stall(*server->getDBusMtx());
            Sender other(kNobody, Burst{{noReply(setInt(77))}, true, true});
            ASSERT_TRUE(other.sent());
            EXPECT_EQ(other.letters(), "o");
            ASSERT_GE(sd_bus_call_method_async(client.bus(), nullptr, kName, kPath, kName, "SetParamInt", onAnswer,
                                               &set, "ui", kInt, 88),
                      0);
            ASSERT_GE(sd_bus_flush(client.bus()), 0);
            ASSERT_GE(sd_bus_call_method(client.bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus", "GetId", nullptr, nullptr, ""),
                      0);
            // No lookup is answered from now on.
            buses.pauseSystemBus(true);
        }
        // Both read: the other's first call waits for its lookup, root's set
        // behind root's save.
        ASSERT_TRUE(waitFor([&] { return server->heldCalls() == 2; }));
        gate.open();
        // The save has run and been let go: a job queued after it runs.
        std::promise<void> after;
        ASSERT_TRUE(files->startCall(
            nullptr,
            [&after](Service::SFileOps&, Service::SFileOps::Outcome*) {
                after.set_value();
                return true;
            },
            true));
        after.get_future().wait();
        buses.pauseSystemBus(false);
        ASSERT_TRUE(serveUntil(client.bus(), [&] { return save.done && set.done; }));
        EXPECT_TRUE(waitFor([&] { return server->heldCalls() == 0 && server->waitingSenders() == 0; }));
        EXPECT_EQ(intValue(), 88) << "root's set ran before the other connection's, sent before it";
    }
}

// The bus server stops while calls wait behind a slow call: each of them
// is answered ("the daemon stops") before the connection closes, none is
// left to the bus's NoReply.
TEST_F(HeldCalls, WhenTheServerStopsEveryHeldCallIsAnswered)
{
    WorkerGate gate;
    ASSERT_TRUE(gate.hold(*files, true));
    const std::vector<Call> calls = {setInt(5), noArgs("SaveConfig"), setInt(6), noArgs("LoadConfig")};
    Sender sender(kNobody, Burst{calls});
    ASSERT_TRUE(sender.sent());
    ok(client.call("GetParamInt", "u", kInt));
    ASSERT_EQ(server->heldCalls(), calls.size());
    server->stop();
    // The slow call itself is the worker's to answer (the daemon stops the
    // worker first); those held are the bus server's.
    const std::string letters = sender.letters();
    EXPECT_EQ(letters.substr(1), std::string(calls.size(), 'S')) << letters;
    gate.open();
}

// The daemon stops its workers first: the slow call's job that waits is
// answered, the connection's next calls run, and one that would need the
// worker is told that the daemon stops (not that the worker is full).
TEST_F(HeldCalls, WhenTheWorkersStopTheirCallersAreToldTheDaemonStops)
{
    WorkerGate gate;
    ASSERT_TRUE(gate.hold(*files, true));
    const std::vector<Call> calls = {setInt(5), noArgs("SaveConfig"), setInt(6)};
    Sender sender(kNobody, Burst{calls});
    ASSERT_TRUE(sender.sent());
    ok(client.call("GetParamInt", "u", kInt));
    ASSERT_EQ(server->heldCalls(), calls.size());
    auto stopping = std::async(std::launch::async, [&] { files->stopWorker(); });
    // The worker takes nothing more once it is stopping (it waits for the
    // job that runs).
    EXPECT_TRUE(waitFor([&] {
        return !files->startCall(nullptr, [](Service::SFileOps&, Service::SFileOps::Outcome*) { return true; },
                                 true);
    }));
    gate.open();
    stopping.get();
    EXPECT_EQ(sender.letters(), "SoSo");
    EXPECT_EQ(intValue(), 6);
}

} // namespace
