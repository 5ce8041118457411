// Concurrency of the mailbox, the worker-thread base and the configuration
// map; also built and run under ThreadSanitizer.
#include "TestSupport.h"

#include "core/CfgObjMap.h"
#include "core/EventHandler.h"
#include "core/ThreadBase.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

TEST(EventHandler, KeepsEveryEventInOrderWithItsData)
{
    EventHandler eh;
    eh.postEvent(SysCtrlEventE::StartTouchCal, new EventData{"-t 5", false, {}});
    eh.postEvent(SysCtrlEventE::SetEnv);
    eh.postEvent(SysCtrlEventE::TouchCalResult, new EventData{"", true, {}});
    EXPECT_EQ(eh.pendingCount(), 3u);
    auto a = eh.waitEvent();
    EXPECT_EQ(a.id, 7);
    EXPECT_TRUE(a.hasData);
    EXPECT_EQ(a.data.text, "-t 5");
    auto b = eh.waitEvent();
    EXPECT_EQ(b.id, 2);
    EXPECT_FALSE(b.hasData);
    auto c = eh.waitEvent();
    EXPECT_EQ(c.id, 8);
    EXPECT_TRUE(c.data.flag);
    EventHandler::Event none;
    EXPECT_FALSE(eh.tryTakeEvent(none));
}

// What callers other than root ask of the main loop: an event without data
// waits once at a time, those with data at most scmMaxOthersPending; root's
// and the daemon's own are all kept, in order among the others'.
TEST(EventHandler, OthersEventsAreBounded)
{
    EventHandler eh;
    for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(eh.postOthersEvent(SysCtrlEventE::ConfigLoaded));
        EXPECT_TRUE(eh.postOthersEvent(SysCtrlEventE::TimeZoneChanged));
    }
    eh.postEvent(SysCtrlEventE::ConfigLoaded);
    eh.postEvent(SysCtrlEventE::ConfigLoaded);
    for (size_t i = 0; i < EventHandler::scmMaxOthersPending; ++i)
        EXPECT_TRUE(eh.postOthersEvent(SysCtrlEventE::StartTouchCal, new EventData{std::to_string(i), false, {}}));
    EXPECT_FALSE(eh.postOthersEvent(SysCtrlEventE::StartTouchCal, new EventData{"over", false, {}}));
    EXPECT_TRUE(eh.postEventFor(true, SysCtrlEventE::StartTouchCal, new EventData{"root", false, {}}));
    EXPECT_EQ(eh.pendingCount(), 4 + EventHandler::scmMaxOthersPending + 1);

    std::vector<int> ids;
    EventHandler::Event ev;
    while (eh.tryTakeEvent(ev))
        ids.push_back(ev.id);
    EXPECT_EQ(ids.front(), 3);
    EXPECT_EQ(ids[1], 10);
    EXPECT_EQ(ids.back(), 7);
    // Once taken, theirs wait again.
    EXPECT_TRUE(eh.postOthersEvent(SysCtrlEventE::ConfigLoaded));
    EXPECT_TRUE(eh.postOthersEvent(SysCtrlEventE::StartTouchCal, new EventData{"again", false, {}}));
    EXPECT_EQ(eh.pendingCount(), 2u);
}

TEST(EventHandler, FdReadableWhileEventsQueued)
{
    EventHandler eh;
    pollfd pfd{eh.fd(), POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 0), 0);
    eh.postEvent(1);
    eh.postEvent(2);
    EXPECT_EQ(poll(&pfd, 1, 0), 1);
    EventHandler::Event ev;
    ASSERT_TRUE(eh.tryTakeEvent(ev));
    EXPECT_EQ(poll(&pfd, 1, 0), 1);
    ASSERT_TRUE(eh.tryTakeEvent(ev));
    EXPECT_EQ(poll(&pfd, 1, 0), 0);
}

TEST(EventHandler, ConcurrentPostersLoseNothing)
{
    EventHandler eh;
    constexpr int kThreads = 4, kPerThread = 500;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&eh, t] {
            for (int i = 0; i < kPerThread; ++i)
                eh.postEvent(t, new EventData{std::to_string(t) + ":" + std::to_string(i), (i % 2) == 0, {}});
        });
    std::vector<int> next(kThreads, 0);
    for (int n = 0; n < kThreads * kPerThread; ++n) {
        auto ev = eh.waitEvent();
        ASSERT_TRUE(ev.id >= 0 && ev.id < kThreads);
        ASSERT_TRUE(ev.hasData);
        int i = next[ev.id]++;
        // Each poster's events arrive in its order, each with its own data.
        EXPECT_EQ(ev.data.text, std::to_string(ev.id) + ":" + std::to_string(i));
        EXPECT_EQ(ev.data.flag, (i % 2) == 0);
    }
    for (auto& t : posters)
        t.join();
    EXPECT_EQ(eh.pendingCount(), 0u);
}

class Worker : public ThreadBase {
public:
    std::atomic<int> loops{0};
    std::atomic<bool> lastSleep{true};
    std::chrono::milliseconds period{10s};
    void Run() override
    {
        while (!isStopRequested()) {
            ++loops;
            lastSleep = sleepFor(period);
        }
    }
    bool sleepHere(std::chrono::milliseconds d) { return sleepFor(d); }
};

TEST(ThreadBase, StartStopAndTwiceStart)
{
    Worker w;
    EXPECT_EQ(w.stopThread(), 0); // never started
    EXPECT_EQ(w.startThread(), 0);
    EXPECT_TRUE(w.isRunning());
    EXPECT_NE(w.startThread(), 0); // already running: nothing happens
    ASSERT_TRUE(tvx::test::waitFor([&] { return w.loops.load() >= 1; }));
    // Stop wakes the 10 s wait at once.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(w.stopThread(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_FALSE(w.isRunning());
    EXPECT_EQ(w.loops.load(), 1);
    EXPECT_FALSE(w.lastSleep.load());
    // A restart clears the stop flag.
    EXPECT_EQ(w.startThread(), 0);
    ASSERT_TRUE(tvx::test::waitFor([&] { return w.loops.load() >= 2; }));
    EXPECT_EQ(w.stopThread(), 0);
}

TEST(ThreadBase, TimedWait)
{
    Worker w;
    EXPECT_TRUE(w.sleepHere(20ms));
    w.requestStop();
    EXPECT_FALSE(w.sleepHere(10s)); // stop already set: returns at once
}

TEST(ThreadBase, RequestStopEndsWaitWithoutJoin)
{
    Worker w;
    w.period = 10s;
    ASSERT_EQ(w.startThread(), 0);
    ASSERT_TRUE(tvx::test::waitFor([&] { return w.loops.load() >= 1; }));
    w.requestStop();
    EXPECT_TRUE(w.isStopRequested());
    EXPECT_TRUE(w.isRunning());
    EXPECT_EQ(w.stopThread(), 0);
    EXPECT_FALSE(w.lastSleep.load());
}

class SelfEnding : public ThreadBase {
public:
    std::atomic<int> runs{0};
    void Run() override
    {
        ++runs;
        clearRunning();
    }
};

TEST(ThreadBase, ThreadEndingOnItsOwnCanBeStartedAgain)
{
    SelfEnding s;
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(s.startThread(), 0);
        ASSERT_TRUE(tvx::test::waitFor([&] { return !s.isRunning() && s.runs.load() == i; }));
    }
    EXPECT_EQ(s.stopThread(), 0);
}

TEST(CfgObjMap, ConcurrentReadersAndWriters)
{
    CfgObjMap map;
    map.emplace("shared", new TavrixCfgVar("0"));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                map.getAt("name" + std::to_string(t) + "_" + std::to_string(i % 50))->setInt(i);
                map.emplace("diag" + std::to_string(t), toParamE(1000 + t), new SysDiagVar(i));
                map.getAt("shared")->setStr(std::to_string(i));
                (void)map.getAt("shared")->getStr();
                (void)map.exists(toParamE(1000 + (i % 4)));
            }
        });
    for (auto& t : threads)
        t.join();
    stop = true;
    EXPECT_TRUE(map.exists("name3_49"));
    EXPECT_TRUE(map.exists(toParamE(1003)));
}

} // namespace
