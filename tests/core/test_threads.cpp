// Concurrency of the mailbox, the worker-thread base and the configuration
// map; also built and run under ThreadSanitizer.
#include "TestSupport.h"

#include "core/CfgObjMap.h"
#include "core/EventHandler.h"
#include "core/RootFirstQueue.h"
#include "core/ThreadBase.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// The middle event carries no data, so a mailbox that mixed up the data of neighbouring events
// would show here. The numeric ids are compared as well, which ties the test to the values of
// SysCtrlEventE.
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
// waits once at a time (one of the same id whose user file was read already
// apart from one that has the main loop read it), those with data at most
// scmMaxOthersPending; root's and the daemon's own are all kept, in order
// among the others'.
TEST(EventHandler, OthersEventsAreBounded)
{
    // The 400 posts of the first loop leave four events: ids 3 and 10 without the read mark, and 3
    // and 4 with it. The repeats are folded, yet postOthersEvent still returns true for them.
    EventHandler eh;
    for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(eh.postOthersEvent(SysCtrlEventE::ConfigLoaded));
        EXPECT_TRUE(eh.postOthersEvent(SysCtrlEventE::TimeZoneChanged));
        eh.postFileReadEvent(false, SysCtrlEventE::ConfigLoaded);
        eh.postFileReadEvent(false, SysCtrlEventE::Reconfigure);
    }
    // Events not posted for others are not folded: these four posts add four entries, which makes
    // 8 before those with data.
    eh.postEvent(SysCtrlEventE::ConfigLoaded);
    eh.postEvent(SysCtrlEventE::ConfigLoaded);
    eh.postFileReadEvent(true, SysCtrlEventE::ConfigLoaded);
    eh.postFileReadEvent(true, SysCtrlEventE::ConfigLoaded);
    for (size_t i = 0; i < EventHandler::scmMaxOthersPending; ++i)
        EXPECT_TRUE(eh.postOthersEvent(SysCtrlEventE::StartTouchCal, new EventData{std::to_string(i), false, {}}));
    EXPECT_FALSE(eh.postOthersEvent(SysCtrlEventE::StartTouchCal, new EventData{"over", false, {}}));
    EXPECT_TRUE(eh.postEventFor(true, SysCtrlEventE::StartTouchCal, new EventData{"root", false, {}}));
    // 8 events without data, the full share of others' events with data, and root's one on top.
    // The refused "over" is not among them.
    EXPECT_EQ(eh.pendingCount(), 8 + EventHandler::scmMaxOthersPending + 1);

    // Each event becomes its id plus its marks, so one comparison checks order, origin and the
    // read flag together.
    std::vector<std::string> events;
    EventHandler::Event ev;
    while (eh.tryTakeEvent(ev))
        events.push_back(std::to_string(ev.id) + (ev.fileRead ? " read" : "") + (ev.byOthers ? " others" : ""));
    const std::vector<std::string> first = {"3 others", "10 others", "3 read others", "4 read others",
                                            "3",        "3",         "3 read",        "3 read"};
    ASSERT_EQ(events.size(), first.size() + EventHandler::scmMaxOthersPending + 1);
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + first.size()), first);
    EXPECT_EQ(events.back(), "7");
    // Once taken, theirs wait again.
    EXPECT_TRUE(eh.postOthersEvent(SysCtrlEventE::ConfigLoaded));
    eh.postFileReadEvent(false, SysCtrlEventE::ConfigLoaded);
    EXPECT_TRUE(eh.postOthersEvent(SysCtrlEventE::StartTouchCal, new EventData{"again", false, {}}));
    EXPECT_EQ(eh.pendingCount(), 3u);
}

// Polls with a timeout of 0 to see the state at that moment. With two events queued, taking one
// must leave the descriptor readable; if it were reset on each take, a loop that polls would sleep
// on the second event.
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
    // Holds for each poster the number its next event must carry. Events of different posters may
    // interleave freely, but within one poster a lost, doubled or overtaken event breaks the
    // count.
    std::vector<int> next(kThreads, 0);
    for (int n = 0; n < kThreads * kPerThread; ++n) {
        auto ev = eh.waitEvent();
        // Has to be checked before the id is used as an index into next.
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

// loops is raised before the wait, so a test that sees it rise knows Run has been entered.
// lastSleep keeps what the wait returned: true if the time ran out, false if a stop ended it.
class Worker : public ThreadBase {
public:
    std::atomic<int> loops{0};
    std::atomic<bool> lastSleep{true};
    // Long enough that only a stop request can end the wait during a test. It is not atomic, so
    // set it before the thread starts.
    std::chrono::milliseconds period{10s};
    void Run() override
    {
        while (!isStopRequested()) {
            ++loops;
            lastSleep = sleepFor(period);
        }
    }
    // Runs the wait on the caller's own thread, so that it can be tested without starting a
    // worker.
    bool sleepHere(std::chrono::milliseconds d) { return sleepFor(d); }
};

TEST(ThreadBase, StartStopAndTwiceStart)
{
    Worker w;
    EXPECT_EQ(w.stopThread(), 0); // never started
    EXPECT_EQ(w.startThread(), 0);
    EXPECT_TRUE(w.isRunning());
    EXPECT_NE(w.startThread(), 0); // already running: nothing happens
    // Stopping earlier could end Run before its first pass, and the count of 1 expected below
    // would not hold.
    ASSERT_TRUE(tvx::test::waitFor([&] { return w.loops.load() >= 1; }));
    // Stop wakes the 10 s wait at once.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(w.stopThread(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_FALSE(w.isRunning());
    // Still 1: the ended wait leads straight back to the loop condition, which sees the stop
    // request.
    EXPECT_EQ(w.loops.load(), 1);
    EXPECT_FALSE(w.lastSleep.load());
    // A restart clears the stop flag.
    EXPECT_EQ(w.startThread(), 0);
    // The counter was not reset, so reaching 2 proves that Run was entered a second time.
    ASSERT_TRUE(tvx::test::waitFor([&] { return w.loops.load() >= 2; }));
    EXPECT_EQ(w.stopThread(), 0);
}

// No thread is started. The second wait comes after the stop request, which covers a worker that
// is asked to stop just before it begins to wait.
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
    // requestStop only asks. Worker does not call clearRunning, so it counts as running until
    // stopThread, even if Run has already returned.
    EXPECT_TRUE(w.isRunning());
    EXPECT_EQ(w.stopThread(), 0);
    EXPECT_FALSE(w.lastSleep.load());
}

// A worker whose Run ends by itself. clearRunning comes last, so whoever sees the thread as not
// running also sees the raised counter.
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
        // Both conditions are needed: the counter shows that this round's Run took place, the flag
        // that startThread will accept the next round.
        ASSERT_TRUE(tvx::test::waitFor([&] { return !s.isRunning() && s.runs.load() == i; }));
    }
    EXPECT_EQ(s.stopThread(), 0);
}

// Four threads write the same "shared" entry, while the other names and the ids 1000 to 1003
// belong to one writer each but are queried by all four. Afterwards only existence is checked, as
// the last value of "shared" depends on timing.
TEST(CfgObjMap, ConcurrentReadersAndWriters)
{
    CfgObjMap map;
    map.emplace("shared", new TavrixCfgVar("0"));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // No one adds these names beforehand, so getAt has to supply an entry for an
                // unknown name. The remainder limits them to 50 per thread, and later passes meet
                // existing entries.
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

// The worker of RootFirstQueue: the job "hold" waits until the test opens
// its gate, so that the others queue behind it.
struct QueueJob {
    std::string name;
};

// mtx guards open, holding and ran, which the worker and the test both use. These members stand
// before q on purpose: members are destroyed in reverse order, so the queue goes first, while
// everything its callback touches still exists.
class QueueTest : public ::testing::Test {
protected:
    using Q = RootFirstQueue<QueueJob>;
    std::mutex mtx;
    std::condition_variable cv;
    bool open = false;
    bool holding = false;
    std::vector<std::string> ran;
    Q q{"test", [this](QueueJob& j) {
            std::unique_lock<std::mutex> lk(mtx);
            if (j.name == "hold") {
                holding = true;
                // Waiting gives mtx back, so the test can read holding and later open the gate
                // while this job is stuck here.
                cv.wait(lk, [this] { return open; });
            }
            ran.push_back(j.name);
        }};

    // A failed test leaves no job waiting at the gate.
    void TearDown() override { release(); }

    // Gives a function that makes the job, not the job itself, since push only needs one when the
    // job is really queued.
    static auto job(const std::string& name)
    {
        return [name] { return QueueJob{name}; };
    }
    // Queues "hold" and waits until it runs.
    void hold()
    {
        // "hold" is pushed as a job of others, so it counts in that part for as long as it runs.
        ASSERT_TRUE(q.push(false, job("hold")));
        ASSERT_TRUE(tvx::test::waitFor([&] {
            std::lock_guard<std::mutex> lk(mtx);
            return holding;
        }));
    }
    void release()
    {
        std::lock_guard<std::mutex> lk(mtx);
        open = true;
        cv.notify_all();
    }
    // Returns a copy taken under the lock. More than n jobs may have run by then, so comparing the
    // whole list also finds jobs that should not have run.
    std::vector<std::string> waitRan(size_t n)
    {
        EXPECT_TRUE(tvx::test::waitFor([&] {
            std::lock_guard<std::mutex> lk(mtx);
            return ran.size() >= n;
        }));
        std::lock_guard<std::mutex> lk(mtx);
        return ran;
    }
    // The jobs of the part waiting or running, as admit sees them; SIZE_MAX
    // once the queue stopped.
    size_t taken(bool root)
    {
        // Keeps its start value if push never calls admit, which is how a stopped queue is
        // recognised. Refusing the job leaves the queue as it was, so this can be asked
        // repeatedly.
        size_t n = SIZE_MAX;
        EXPECT_FALSE(q.push(root, [&](QueueJob*, size_t t) { n = t; return Q::Admit::Refused; }, job("never")));
        return n;
    }
};

TEST_F(QueueTest, RootsPartFirstEachInOrder)
{
    hold();
    for (const char* n : {"o1", "o2"})
        ASSERT_TRUE(q.push(false, job(n)));
    for (const char* n : {"r1", "r2"})
        ASSERT_TRUE(q.push(true, job(n)));
    // Three for the others: the running "hold" plus o1 and o2. Root's two were pushed later, yet
    // they run before o1.
    EXPECT_EQ(taken(false), 3u);
    EXPECT_EQ(taken(true), 2u);
    release();
    EXPECT_EQ(waitRan(5), (std::vector<std::string>{"hold", "r1", "r2", "o1", "o2"}));
    // A part's count goes once its job is gone.
    EXPECT_TRUE(tvx::test::waitFor([&] { return taken(false) == 0 && taken(true) == 0; }));
}

TEST_F(QueueTest, AdmitSeesTheLastWaitingJobOfItsPart)
{
    hold();
    std::vector<std::string> seen;
    auto look = [&](Q::Admit how) {
        return [&seen, how](QueueJob* last, size_t) {
            seen.push_back(last ? last->name : "-");
            // Joined is only used where a job is waiting; with none, last would be null.
            if (how == Q::Admit::Joined)
                last->name += "+";
            return how;
        };
    };
    bool made = false;
    // Records whether it was called: neither a joined nor a refused push may make a job.
    auto never = [&] { made = true; return QueueJob{"never"}; };
    ASSERT_TRUE(q.push(true, look(Q::Admit::Queue), job("r1")));  // root's part: nothing waits
    ASSERT_TRUE(q.push(false, look(Q::Admit::Queue), job("o1"))); // "hold" runs, does not wait
    EXPECT_TRUE(q.push(false, look(Q::Admit::Joined), never));
    EXPECT_FALSE(q.push(true, look(Q::Admit::Refused), never));
    EXPECT_FALSE(made);
    // One entry per push that used look: nothing waiting twice, then o1, which becomes "o1+", then
    // r1. Each part sees only its own jobs.
    EXPECT_EQ(seen, (std::vector<std::string>{"-", "-", "o1", "r1"}));
    EXPECT_EQ(taken(false), 2u);
    release();
    EXPECT_EQ(waitRan(3), (std::vector<std::string>{"hold", "r1", "o1+"}));
}

TEST_F(QueueTest, HaltHandsBackTheWaitingJobsAndRefusesLaterOnes)
{
    hold();
    ASSERT_TRUE(q.push(false, job("o1")));
    ASSERT_TRUE(q.push(true, job("r1")));
    // On another thread, because halt does not return while "hold" is at the gate and the test
    // still has to open it.
    auto halted = std::async(std::launch::async, [&] { return q.halt(); });
    // Stopped: admit is not asked any more.
    EXPECT_TRUE(tvx::test::waitFor([&] { return taken(true) == SIZE_MAX; }));
    release(); // halt waits for the running job
    std::deque<QueueJob> waiting = halted.get();
    ASSERT_EQ(waiting.size(), 2u);
    // The waiting jobs come back in the order they would have run, root's first, although o1 was
    // pushed before r1.
    EXPECT_EQ(waiting.front().name, "r1");
    EXPECT_EQ(waiting.back().name, "o1");
    EXPECT_EQ(waitRan(1), std::vector<std::string>{"hold"});
    EXPECT_FALSE(q.push(true, job("late")));
}

// Here the worker has nothing left to do, so halt itself must wake it. The second call shows that
// halting twice is allowed and again returns no jobs.
TEST_F(QueueTest, HaltWakesAnIdleWorker)
{
    ASSERT_TRUE(q.push(true, job("one")));
    EXPECT_EQ(waitRan(1), std::vector<std::string>{"one"});
    EXPECT_TRUE(q.halt().empty()); // returns: the wait ended at once
    EXPECT_TRUE(q.halt().empty());
}

} // namespace
