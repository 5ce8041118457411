// Load, save and reset of the user file run on the file service's worker,
// never on the bus thread: a flood of another user's saves holds up neither
// the bus nor root's save, a save's reply means the file holds the state of
// its call, and identical saves that wait are done once for all of them.
#include "CfgOpsFixture.h"
#include "../files/WorkerGate.h"

#include "core/Log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace cfgops;
using tvx::test::LogCapture;
using tvx::test::WorkerGate;

namespace {

using Clock = std::chrono::steady_clock;
constexpr uid_t kNobody = 65534;
const char kName[] = "com.kestrova.tavrix";
const char kPath[] = "/com/kestrova/tavrix";

// A process of the user nobody beside the test: fn gets the ends of two
// pipes, one to note to the test that it got so far (note), one on which
// the test lets it go on (proceed).
class NobodyProcess {
public:
    explicit NobodyProcess(std::function<int(int note, int proceed)> fn)
    {
        if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0)
            return;
        runner = std::thread([this, fn] {
            result = tvx::test::runAs(kNobody, kNobody, [&] { return fn(up[1], down[0]); });
            ended = true;
        });
    }
    ~NobodyProcess()
    {
        finish();
        for (int fd : {up[0], up[1], down[0], down[1]})
            if (fd >= 0)
                ::close(fd);
    }
    // Waits for the process's note; false when it ended without one.
    bool awaitNote()
    {
        tvx::test::Deadline deadline(std::chrono::seconds(60));
        while (!deadline.passed() && !ended) {
            pollfd p{up[0], POLLIN, 0};
            if (::poll(&p, 1, 100) == 1) {
                char c = 0;
                return ::read(up[0], &c, 1) == 1;
            }
        }
        return false;
    }
    // Lets the process go on and waits for its end: its result, or -1.
    int finish()
    {
        if (runner.joinable()) {
            const char c = 'g';
            [[maybe_unused]] const ssize_t w = ::write(down[1], &c, 1);
            runner.join();
        }
        return result;
    }

private:
    int up[2] = {-1, -1};
    int down[2] = {-1, -1};
    std::thread runner;
    std::atomic<bool> ended{false};
    int result = -1;
};

// Serves the connection until done() holds; false when the time-out passed.
bool serveUntil(sd_bus* bus, const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(60))
{
    tvx::test::Deadline deadline(timeout);
    while (!done()) {
        if (deadline.passed())
            return false;
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0)
            return false;
        if (r == 0)
            sd_bus_wait(bus, 100000);
    }
    return true;
}

// The end of an asynchronous call: when, and its error name (empty for
// success).
struct Answered {
    bool done = false;
    Clock::time_point at;
    std::string error;
};

int onAnswer(sd_bus_message* m, void* user, sd_bus_error*)
{
    auto* a = static_cast<Answered*>(user);
    a->done = true;
    a->at = Clock::now();
    if (const sd_bus_error* e = sd_bus_message_get_error(m))
        a->error = e->name ? e->name : "?";
    return 0;
}

// Calls a member of the main interface without arguments, answered to a.
bool callAsync(sd_bus* bus, const char* member, Answered& a)
{
    return sd_bus_call_method_async(bus, nullptr, kName, kPath, kName, member, onAnswer, &a, "") >= 0;
}

class SavesOnTheWorker : public CfgOps {
protected:
    // The saves of the user file that ran (one debug line each).
    static size_t savesIn(const LogCapture& log)
    {
        return tvx::test::countOf(log.text(), "[debug]QXACfgParser: saveCfg\n");
    }
};

// Another user sends thousands of saves at once without waiting for their
// replies, while root's state makes each save write some 200 KiB. Root's
// save and a property read that root sends next are answered at once: the
// bus thread only queues the saves (a further one joins the one that waits,
// beyond that they are refused), and root's part of the worker's queue goes
// before the others'.
TEST_F(SavesOnTheWorker, RootIsAnsweredAtOnceBesideAFloodOfOthersSaves)
{
    constexpr int kFlood = 5000;
    // Root's state: the file holds some 200 KiB.
    constexpr int kFavourites = 50;
    // A wait that stands for "at once": the bus thread's queueing (or
    // refusing) of the flood and a save or two of the worker, on the
    // slowest run (ASan, every core busy) some 2 s. With the saves on the
    // bus thread, root waits for all of them: a save of 200 KiB takes some
    // 10 ms under ASan, so the flood holds it for most of a minute (its
    // calls' time-out of 25 s passes first).
    constexpr auto kAtOnce = std::chrono::seconds(5);
    for (int i = 0; i < kFavourites; ++i) {
        std::string url = "http://root/" + std::to_string(i) + "/";
        url.resize(4096, 'r');
        ok(client.call("AddFavoriteWeb", "s", url.c_str()));
    }
    NobodyProcess flood([](int note, int proceed) -> int {
        BusClient c;
        if (!c.bus())
            return 1;
        for (int i = 0; i < kFlood; ++i) {
            sd_bus_message* m = nullptr;
            if (sd_bus_message_new_method_call(c.bus(), &m, kName, kPath, kName, "SaveConfig") < 0)
                return 2;
            sd_bus_message_set_expect_reply(m, 0);
            const int r = sd_bus_send(c.bus(), m, nullptr);
            sd_bus_message_unref(m);
            if (r < 0)
                return 3;
        }
        if (sd_bus_flush(c.bus()) < 0)
            return 4;
        // The bus has read the flood (the socket holds nothing unread),
        // and so passed it on: root's calls come after it.
        const int fd = sd_bus_get_fd(c.bus());
        if (!tvx::test::waitFor([fd] {
                int unread = -1;
                return ::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0;
            }))
            return 7;
        char ch = 'q';
        if (::write(note, &ch, 1) != 1)
            return 5;
        // On the bus until the test has its answers.
        return ::read(proceed, &ch, 1) == 1 ? 0 : 6;
    });
    ASSERT_TRUE(flood.awaitNote()) << "the flood was not sent";

    Answered read, save;
    sd_bus* bus = client.bus();
    const Clock::time_point sent = Clock::now();
    ASSERT_GE(sd_bus_call_method_async(bus, nullptr, kName, kPath, "org.freedesktop.DBus.Properties", "Get", onAnswer,
                                       &read, "ss", kName, "Ready"),
              0);
    ASSERT_TRUE(callAsync(bus, "SaveConfig", save));
    ASSERT_TRUE(serveUntil(bus, [&] { return read.done && save.done; }));
    EXPECT_EQ(read.error, "");
    EXPECT_EQ(save.error, "");
    using std::chrono::milliseconds;
    const auto readMs = std::chrono::duration_cast<milliseconds>(read.at - sent).count();
    const auto saveMs = std::chrono::duration_cast<milliseconds>(save.at - sent).count();
    EXPECT_LT(readMs, std::chrono::duration_cast<milliseconds>(kAtOnce).count()) << "the property read, in ms";
    EXPECT_LT(saveMs, std::chrono::duration_cast<milliseconds>(kAtOnce).count()) << "root's save, in ms";
    std::printf("answered after %lld ms (read) and %lld ms (save)\n", static_cast<long long>(readMs),
                static_cast<long long>(saveMs));
    EXPECT_EQ(flood.finish(), 0);

    // Root's save holds root's state.
    ASSERT_TRUE(cfg->readConfig());
    EXPECT_EQ(favs("FavoritesWeb").size(), static_cast<size_t>(kFavourites));
    EXPECT_TRUE(client.hasOwner(kName));
}

// Calls of another user while the worker is held. One connection's calls
// take effect one after another, each save writing the state set before
// it; the save that waits at the end of the others' part answers the
// identical saves other connections send meanwhile, and each reply comes
// only after a save that began after its call, which wrote the state set
// before it.
TEST_F(SavesOnTheWorker, ASaveAnswersWithTheStateOfItsCall)
{
    struct Step {
        const char* member; // SetParamInt 22 with value, or a member without arguments
        int32_t value;
    };
    using Connection = std::vector<Step>;
    struct Case {
        const char* what;
        std::string runningKind; // of the job that holds the worker
        std::vector<Connection> connections;
        int32_t saved; // the file's value afterwards
        size_t saves;  // saves run
    } cases[] = {
        {"a connection's saves each save what was set before them",
         "",
         {{{"SetParamInt", 31}, {"SaveConfig", 0}, {"SetParamInt", 32}, {"SaveConfig", 0}, {"SaveConfig", 0}}},
         32,
         3},
        {"identical saves of several connections that wait are done once for all",
         "",
         {{{"SetParamInt", 61}, {"SaveConfig", 0}}, {{"SaveConfig", 0}}, {{"SaveConfig", 0}}},
         61,
         1},
        {"a save that runs already answers no later call",
         Service::SCfgOps::scmSaveJob,
         {{{"SetParamInt", 41}, {"SaveConfig", 0}}},
         41,
         1},
        {"a save after a load waits for its own turn",
         "",
         {{{"SetParamInt", 51}, {"SaveConfig", 0}, {"LoadConfig", 0}, {"SetParamInt", 52}, {"SaveConfig", 0}}},
         52,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ok(client.call("SetParamInt", "ui", 22u, 15));
        ok(client.call("SaveConfig", ""));
        drainEvents();
        LogCapture log(Log::eDebug);
        WorkerGate gate;
        ASSERT_TRUE(gate.hold(*files, false, c.runningKind));
        const std::vector<Connection> conns = c.connections;
        size_t calls = 0;
        for (const Connection& steps : conns)
            calls += steps.size();
        NobodyProcess caller([&conns](int note, int) -> int {
            std::vector<std::unique_ptr<BusClient>> buses;
            std::vector<std::vector<Answered>> answers;
            for (const Connection& steps : conns) {
                buses.push_back(std::make_unique<BusClient>());
                sd_bus* b = buses.back()->bus();
                if (!b)
                    return 101;
                answers.emplace_back(steps.size());
                for (size_t i = 0; i < steps.size(); ++i) {
                    Answered& a = answers.back()[i];
                    const bool set = std::string(steps[i].member) == "SetParamInt";
                    const int r = set ? sd_bus_call_method_async(b, nullptr, kName, kPath, kName, "SetParamInt",
                                                                 onAnswer, &a, "ui", 22u, steps[i].value)
                                      : sd_bus_call_method_async(b, nullptr, kName, kPath, kName, steps[i].member,
                                                                 onAnswer, &a, "");
                    if (r < 0)
                        return 102;
                }
                // The bus handles a connection's messages in order: once it
                // answered this, it has passed all the calls on.
                if (sd_bus_call_method(b, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "GetId", nullptr, nullptr, "") < 0)
                    return 103;
            }
            char ch = 'q';
            if (::write(note, &ch, 1) != 1)
                return 104;
            int succeeded = 0;
            for (size_t k = 0; k < buses.size(); ++k) {
                if (!serveUntil(buses[k]->bus(), [&] {
                        for (const Answered& a : answers[k])
                            if (!a.done)
                                return false;
                        return true;
                    }))
                    return 105;
                for (const Answered& a : answers[k])
                    succeeded += a.error.empty();
            }
            return succeeded;
        });
        ASSERT_TRUE(caller.awaitNote());
        // Nothing was saved while the worker was held.
        EXPECT_EQ(fileValue("Screensaverwaittime"), "15");
        // Each connection's first call for the worker waits there (its
        // later ones wait for it): the saves of several connections wait
        // together.
        ASSERT_TRUE(tvx::test::waitFor([&] { return files->waitingCalls() == conns.size(); }));
        gate.open();
        EXPECT_EQ(caller.finish(), static_cast<int>(calls));
        EXPECT_EQ(fileValue("Screensaverwaittime"), std::to_string(c.saved));
        EXPECT_EQ(savesIn(log), c.saves) << log.text();
    }
}

// The others' part of the worker's queue is full (a job runs, seven wait):
// another save of theirs is refused, never answered with success, while
// root's save is taken and runs before every job of theirs that waits.
TEST_F(SavesOnTheWorker, RootsSaveGoesBeforeTheOthersQueue)
{
    WorkerGate gate;
    ASSERT_TRUE(gate.hold(*files, false));
    std::mutex orderMtx;
    std::vector<std::string> order;
    auto record = [&](const char* who) {
        return [&orderMtx, &order, who](Service::SFileOps&, Service::SFileOps::Outcome*) {
            std::lock_guard<std::mutex> lk(orderMtx);
            order.push_back(who);
            return true;
        };
    };
    for (size_t i = 1; i < Service::SFileOps::scmMaxJobs; ++i)
        ASSERT_TRUE(files->startCall(nullptr, record("others"), false));
    const int refused = tvx::test::runAs(kNobody, kNobody, [] {
        BusClient b;
        if (!b.bus())
            return 2;
        sd_bus_message* reply = b.call("SaveConfig", "");
        sd_bus_message_unref(reply);
        return !reply && b.lastError == "org.freedesktop.DBus.Error.LimitsExceeded" ? 0 : 1;
    });
    EXPECT_EQ(refused, 0) << "another save of the others was not refused";

    ok(client.call("SetParamInt", "ui", 22u, 71));
    Answered save;
    ASSERT_TRUE(callAsync(client.bus(), "SaveConfig", save));
    // The save was taken: it waits on the worker.
    ASSERT_TRUE(tvx::test::waitFor([&] { return files->waitingCalls() == 1; }));
    ASSERT_TRUE(files->startCall(nullptr, record("root"), true));
    gate.open();
    ASSERT_TRUE(serveUntil(client.bus(), [&] { return save.done; }));
    EXPECT_EQ(save.error, "");
    EXPECT_EQ(fileValue("Screensaverwaittime"), "71");
    ASSERT_TRUE(tvx::test::waitFor([&] {
        std::lock_guard<std::mutex> lk(orderMtx);
        return order.size() == Service::SFileOps::scmMaxJobs;
    }));
    std::lock_guard<std::mutex> lk(orderMtx);
    EXPECT_EQ(order.front(), "root");
}

} // namespace
