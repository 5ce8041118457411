// The requests a bus interface served on the bus library's thread hands to
// the GUI thread (qtshared/bus/BusRequests): a small counter interface on a
// private user bus, its requests object on the bus library's thread, this
// test's thread as the GUI thread and callers on threads of their own. A
// call is answered after its request is applied and after the signals that
// caused; a read answers from the state the requests before it left; what
// waits is bounded per caller and in all; a refusal keeps its place.
#include "BusRequests.h"
#include "BusThread.h"
#include "GuiTestSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>

#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace tvx::test;

namespace {

constexpr const char* kService = "org.example.Counter";
constexpr const char* kPath = "/org/example/Counter";
constexpr const char* kInterface = "org.example.Counter";

PrivateBuses* gBuses = nullptr;

// The lines the toolkit logged (echoed to stderr as well).
std::mutex gLogLock;
std::vector<std::string> gLog;

void recordLog(QtMsgType, const QMessageLogContext&, const QString& text)
{
    const std::lock_guard<std::mutex> hold(gLogLock);
    gLog.push_back(text.toStdString());
    std::fprintf(stderr, "%s\n", qPrintable(text));
}

size_t logged(const std::string& text)
{
    const std::lock_guard<std::mutex> hold(gLogLock);
    size_t n = 0;
    for (const std::string& l : gLog)
        n += l.find(text) != std::string::npos;
    return n;
}

// Values added one by one; an added value replaces the last one waiting
// when that one may still change (`folding`), else waits as an entry of
// its own.
class CounterRequests : public tvx::BusRequests {
    Q_OBJECT

public:
    struct Entry {
        quint64 seq;
        int value;
    };
    CounterRequests(QObject* target, Limits limits) : BusRequests(target, "apply", "Counter", limits) {}

    void add(int value)
    {
        request("Add", 4, [&](bool mayAdd) {
            if (folding && !pending.empty() && mayChange(pending.back().seq)) {
                pending.back().value = value;
                return Stored::Folded;
            }
            if (!mayAdd)
                return Stored::Refused;
            pending.push_back({sequence(), value});
            return Stored::Added;
        });
    }
    // Stored as no change, its bytes counted.
    void text(const QString& text)
    {
        request("Text", qint64(text.size()) * 3, [](bool) { return Stored::Folded; });
    }
    void get()
    {
        read(0, [this](QDBusMessage& reply) { reply.setArguments({published}); });
    }
    void bad() { refuse(QDBusError::InvalidArgs, QStringLiteral("bad")); }

    // GUI thread.
    std::vector<Entry> takeAll(quint64* end)
    {
        std::vector<Entry> out;
        *end = take([&] { out.swap(pending); });
        return out;
    }
    void applied(quint64 seq, int value)
    {
        done(seq, [&] { published = value; });
    }

    bool folding = true;

private:
    std::vector<Entry> pending;
    int published = 0;
};

class CounterAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.example.Counter")

public:
    explicit CounterAdaptor(CounterRequests* parent) : QDBusAbstractAdaptor(parent), requests(parent) {}

public slots:
    void Add(int value) { requests->add(value); }
    void Text(const QString& text) { requests->text(text); }
    int Get()
    {
        requests->get();
        return 0;
    }
    void Bad() { requests->bad(); }

private:
    CounterRequests* const requests;
};

// The GUI thread's side: applies each value in turn, sending the signal
// Applied for it before reporting it done; `check` runs before each value is applied.
class Gui : public QObject {
    Q_OBJECT

public:
    CounterRequests* requests = nullptr;
    std::vector<int> values;
    std::function<void(int)> check;

public slots:
    void apply()
    {
        quint64 end = 0;
        for (const CounterRequests::Entry& e : requests->takeAll(&end)) {
            if (check)
                check(e.value);
            values.push_back(e.value);
            requests->announce(QStringLiteral("Applied"), {e.value});
            requests->applied(e.seq, e.value);
        }
        requests->applied(end, values.empty() ? 0 : values.back());
    }
};

// The counter served on the bus library's thread of a connection of its own.
class CounterTest : public ::testing::Test {
protected:
    void serve(tvx::BusRequestLimits limits = tvx::BusRequestLimits(), bool folding = true)
    {
        bus = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromStdString(gBuses->userAddress()), QStringLiteral("counter")));
        ASSERT_TRUE(bus->isConnected());
        requests = new CounterRequests(&gui, limits);
        requests->folding = folding;
        gui.requests = requests;
        new CounterAdaptor(requests);
        QThread* thread = tvx::busThread(*bus);
        ASSERT_NE(thread, nullptr);
        tvx::moveToBusThread(requests, thread);
        ASSERT_TRUE(bus->registerObject(kPath, requests, QDBusConnection::ExportAdaptors));
        ASSERT_TRUE(bus->registerService(kService));
        requests->setSignalBus(*bus, kPath, kInterface);
        handOver(requests);
    }
    // What this thread made is handed to the object's thread through the
    // toolkit, whose own locks the thread sanitizer does not see: a lock of
    // this test's taken on both sides after it shows the order.
    void handOver(QObject* object)
    {
        std::atomic<bool> taken{false};
        { const std::lock_guard<std::mutex> hold(handOverLock); }
        QMetaObject::invokeMethod(object, [&] {
            const std::lock_guard<std::mutex> hold(handOverLock);
            taken = true;
        }, Qt::QueuedConnection);
        ASSERT_TRUE(waitFor([&] { return taken.load(); }));
    }
    void TearDown() override
    {
        for (std::thread& t : callers)
            if (t.joinable())
                t.join();
        if (bus) {
            bus->unregisterObject(kPath);
            bus->unregisterService(kService);
        }
        if (requests) {
            requests->detach();
            tvx::deleteBusObject(requests);
        }
        bus.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("counter"));
    }
    // Runs `work` with a connection of its own on a thread of its own.
    void caller(std::function<void(sd_bus*)> work)
    {
        callers.emplace_back([work, this] {
            sd_bus* b = nullptr;
            if (sd_bus_open_user(&b) >= 0)
                work(b);
            sd_bus_flush_close_unref(b);
            ++callersDone;
        });
    }
    bool callersFinish()
    {
        return spinUntil([&] { return callersDone == int(callers.size()); }, 60000);
    }

    Gui gui;
    CounterRequests* requests = nullptr;
    std::unique_ptr<QDBusConnection> bus;
    std::vector<std::thread> callers;
    std::atomic<int> callersDone{0};
    std::mutex handOverLock;
};

// What one connection saw, in the order it saw it: "signal N" for Applied,
// "answer N" (or "error NAME") for its calls, named by their tag.
class Seen {
public:
    void add(const std::string& s)
    {
        const std::lock_guard<std::mutex> hold(lock);
        events.push_back(s);
    }
    std::vector<std::string> all()
    {
        const std::lock_guard<std::mutex> hold(lock);
        return events;
    }

private:
    std::mutex lock;
    std::vector<std::string> events;
};

struct Pending {
    Seen* seen;
    std::string tag;
    bool done = false;
    int value = 0;
    std::string errorText = std::string();
};

int onAnswer(sd_bus_message* m, void* data, sd_bus_error*)
{
    auto* p = static_cast<Pending*>(data);
    p->done = true;
    if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
        p->errorText = e->message ? e->message : "";
        p->seen->add("error " + p->tag + " " + e->name);
        return 0;
    }
    int32_t v = 0;
    if (std::string(sd_bus_message_get_signature(m, 1)) == "i" && sd_bus_message_read(m, "i", &v) >= 0) {
        p->value = v;
        p->seen->add("answer " + p->tag + " " + std::to_string(v));
    } else {
        p->seen->add("answer " + p->tag);
    }
    return 0;
}

int onApplied(sd_bus_message* m, void* data, sd_bus_error*)
{
    int32_t v = 0;
    if (sd_bus_message_read(m, "i", &v) >= 0)
        static_cast<Seen*>(data)->add("signal " + std::to_string(v));
    return 0;
}

// One call sent without waiting for its answer; `answered` tells when the
// answer came (null: no answer asked for).
bool send(sd_bus* b, const char* member, Pending* answered, const char* sig = nullptr, int value = 0,
          const std::string& text = std::string())
{
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(b, &m, kService, kPath, kInterface, member);
    if (r >= 0 && sig && sig[0] == 'i')
        r = sd_bus_message_append(m, "i", value);
    if (r >= 0 && sig && sig[0] == 's')
        r = sd_bus_message_append(m, "s", text.c_str());
    if (r >= 0 && answered)
        r = sd_bus_call_async(b, nullptr, m, onAnswer, answered, 0);
    else if (r >= 0)
        r = sd_bus_message_set_expect_reply(m, 0) < 0 ? -1 : sd_bus_send(b, m, nullptr);
    sd_bus_message_unref(m);
    return r >= 0;
}

// Serves the connection until every call is answered.
bool serveUntil(sd_bus* b, const std::vector<Pending*>& calls)
{
    const Deadline deadline(std::chrono::seconds(60));
    for (;;) {
        bool all = true;
        for (const Pending* p : calls)
            all = all && p->done;
        if (all)
            return true;
        if (deadline.passed())
            return false;
        const int r = sd_bus_process(b, nullptr);
        if (r < 0)
            return false;
        if (r == 0)
            sd_bus_wait(b, 100 * 1000);
    }
}

} // namespace

// Each call, awaited in turn: its value is applied before the caller has
// its answer, and the answer comes after the signal the value caused.
TEST_F(CounterTest, AnAnswerFollowsItsRequestAndTheSignalsItCaused)
{
    serve();
    constexpr int kCalls = 20;
    std::atomic<int> answers{0};
    gui.check = [&](int value) { EXPECT_EQ(answers.load(), value - 1) << "answered before applied"; };
    Seen seen;
    caller([&](sd_bus* b) {
        if (sd_bus_match_signal(b, nullptr, kService, kPath, kInterface, "Applied", onApplied, &seen) < 0)
            return;
        for (int i = 1; i <= kCalls; ++i) {
            Pending p{&seen, std::to_string(i)};
            if (!send(b, "Add", &p, "i", i) || !serveUntil(b, {&p}))
                return;
            ++answers;
        }
    });
    ASSERT_TRUE(callersFinish());
    std::vector<std::string> expected;
    for (int i = 1; i <= kCalls; ++i) {
        expected.push_back("signal " + std::to_string(i));
        expected.push_back("answer " + std::to_string(i));
    }
    EXPECT_EQ(seen.all(), expected);
    EXPECT_EQ(gui.values.size(), size_t(kCalls));
}

// Reads between values sent without waiting, all taken before the GUI
// thread runs: each read answers the value sent just before it, though
// later ones would otherwise be folded into it.
TEST_F(CounterTest, AReadAnswersFromTheStateTheRequestsBeforeItLeft)
{
    serve();
    Seen seen;
    caller([&](sd_bus* b) {
        Pending add1{&seen, "add 1"}, get1{&seen, "get"}, add2{&seen, "add 2"}, get2{&seen, "get"},
            add3{&seen, "add 3"};
        if (send(b, "Add", &add1, "i", 1) && send(b, "Get", &get1) && send(b, "Add", &add2, "i", 2) &&
            send(b, "Get", &get2) && send(b, "Add", &add3, "i", 3))
            serveUntil(b, {&add1, &get1, &add2, &get2, &add3});
    });
    // Taken by the bus thread while this thread (the GUI thread) waits.
    ASSERT_TRUE(waitFor([&] { return requests->received() == 3; }));
    ASSERT_TRUE(callersFinish());
    EXPECT_EQ(seen.all(),
              (std::vector<std::string>{"answer add 1", "answer get 1", "answer add 2", "answer get 2", "answer add 3"}));
    EXPECT_EQ(gui.values, (std::vector<int>{1, 2, 3}));
}

// A refusal for the call's arguments comes after the answers of the calls
// sent before it.
TEST_F(CounterTest, ARefusalKeepsItsPlaceAmongTheAnswers)
{
    serve();
    Seen seen;
    caller([&](sd_bus* b) {
        Pending add{&seen, "add"}, bad{&seen, "bad"};
        if (send(b, "Add", &add, "i", 1) && send(b, "Bad", &bad))
            serveUntil(b, {&add, &bad});
    });
    ASSERT_TRUE(waitFor([&] { return requests->received() == 1; }));
    ASSERT_TRUE(callersFinish());
    EXPECT_EQ(seen.all(),
              (std::vector<std::string>{"answer add", "error bad org.freedesktop.DBus.Error.InvalidArgs"}));
}

// While the GUI thread does not run: a caller that floods gets its
// requests taken up to the bound of all callers together; beyond it, a
// request without answer is dropped (one line of the log says so at once)
// and a call gets LimitsExceeded at once. Another caller with few requests
// waiting still gets in. Once the GUI thread runs, every request taken is
// applied and answered.
TEST_F(CounterTest, WhatWaitsIsBoundedAndAFloodingCallerLocksNobodyOut)
{
    tvx::BusRequestLimits limits;
    limits.waiting = 8;
    limits.perCaller = 2;
    serve(limits, false);
    Seen flooder, other;
    std::atomic<bool> refused{false};
    caller([&](sd_bus* b) {
        for (int i = 1; i <= 12; ++i)
            if (!send(b, "Add", nullptr, "i", i))
                return;
        Pending beyond{&flooder, "beyond"};
        if (send(b, "Add", &beyond, "i", 13) && serveUntil(b, {&beyond}))
            refused = true;
    });
    // Refused while this thread does not run; the dropped ones told of at
    // once in one line (the others in the next, a minute later).
    ASSERT_TRUE(waitFor([&] { return refused.load(); }));
    EXPECT_EQ(logged("Counter: 1 request without an answer dropped, too many were waiting to be applied (the last: "
                     "Add)"),
              1u);
    EXPECT_EQ(logged("dropped"), 1u);
    EXPECT_EQ(flooder.all(), (std::vector<std::string>{"error beyond org.freedesktop.DBus.Error.LimitsExceeded"}));
    EXPECT_EQ(requests->received(), 8u);
    caller([&](sd_bus* b) {
        Pending add{&other, "other"};
        if (send(b, "Add", &add, "i", 100))
            serveUntil(b, {&add});
    });
    ASSERT_TRUE(waitFor([&] { return requests->received() == 9; }));
    ASSERT_TRUE(callersFinish());
    EXPECT_EQ(other.all(), (std::vector<std::string>{"answer other"}));
    EXPECT_EQ(gui.values, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 100}));
}

// The calls whose answers wait keep their messages: their bytes are
// bounded in all, and per caller beyond its small share.
TEST_F(CounterTest, TheBytesOfCallsWaitingForAnswersAreBounded)
{
    tvx::BusRequestLimits limits;
    limits.waitingBytes = 64 * 1024;
    limits.perCallerBytes = 4 * 1024;
    serve(limits);
    Seen big, small;
    std::atomic<int> answered{0};
    caller([&](sd_bus* b) {
        Pending first{&big, "first"}, second{&big, "second"};
        if (!send(b, "Text", &first, "s", 0, std::string(15000, 'x')) ||
            !send(b, "Text", &second, "s", 0, std::string(15000, 'y')))
            return;
        // The second is refused while the first waits.
        const Deadline deadline(std::chrono::seconds(60));
        while (!second.done && !deadline.passed())
            if (sd_bus_process(b, nullptr) == 0)
                sd_bus_wait(b, 100 * 1000);
        ++answered;
        serveUntil(b, {&first});
    });
    ASSERT_TRUE(waitFor([&] { return answered == 1; }));
    EXPECT_EQ(big.all(), (std::vector<std::string>{"error second org.freedesktop.DBus.Error.LimitsExceeded"}));
    caller([&](sd_bus* b) {
        Pending p{&small, "small"};
        if (send(b, "Text", &p, "s", 0, "z"))
            serveUntil(b, {&p});
    });
    // A call larger than all that may wait is refused whatever waits, and
    // its error says that it can never be kept rather than to try again.
    Seen huge;
    std::string hugeText;
    caller([&](sd_bus* b) {
        Pending p{&huge, "huge"};
        if (send(b, "Text", &p, "s", 0, std::string(70 * 1024, 'h')))
            serveUntil(b, {&p});
        hugeText = p.errorText;
    });
    ASSERT_TRUE(callersFinish());
    EXPECT_EQ(big.all().back(), "answer first");
    EXPECT_EQ(small.all(), (std::vector<std::string>{"answer small"}));
    EXPECT_EQ(huge.all(), (std::vector<std::string>{"error huge org.freedesktop.DBus.Error.LimitsExceeded"}));
    EXPECT_NE(hugeText.find("too large"), std::string::npos) << hugeText;
    EXPECT_EQ(hugeText.find("try again"), std::string::npos) << hugeText;
}

// A call larger than a caller's allowance waits in a room of its own: one
// that takes nearly all of it leaves the room of the ordinary calls to them,
// so that the calls its caller sends behind it without waiting are taken,
// and answered once applied.
TEST_F(CounterTest, ALargeCallLeavesTheOrdinaryCallsBehindItRoom)
{
    tvx::BusRequestLimits limits;
    limits.waitingBytes = 64 * 1024;
    limits.perCallerBytes = 4 * 1024;
    serve(limits, false);
    Seen seen;
    caller([&](sd_bus* b) {
        // 3 bytes counted a character: 256 bytes below the room.
        Pending text{&seen, "text"}, add1{&seen, "add 1"}, add2{&seen, "add 2"};
        if (send(b, "Text", &text, "s", 0, std::string((64 * 1024 - 2 * 256) / 3, 't')) &&
            send(b, "Add", &add1, "i", 1) && send(b, "Add", &add2, "i", 2))
            serveUntil(b, {&text, &add1, &add2});
    });
    // Taken while this thread (the GUI thread) does not run; a call
    // refused would be answered at once.
    ASSERT_TRUE(waitFor([&] { return requests->received() + seen.all().size() >= 3; }));
    EXPECT_EQ(requests->received(), 3u);
    const tvx::BusRequests::Held held = requests->held();
    EXPECT_EQ(held.waiting, 3 + 2) << "three answers, two entries";
    EXPECT_EQ(held.bytes, 2 * (tvx::BusRequests::kMessageBytes + 4));
    EXPECT_GT(held.largeBytes, limits.waitingBytes - 512);
    ASSERT_TRUE(callersFinish());
    EXPECT_EQ(seen.all(), (std::vector<std::string>{"answer text", "answer add 1", "answer add 2"}));
    EXPECT_EQ(gui.values, (std::vector<int>{1, 2}));
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(recordLog);
    PrivateBuses buses;
    if (!buses.ok()) {
        std::fprintf(stderr, "no private buses\n");
        return 1;
    }
    gBuses = &buses;
    return RUN_ALL_TESTS();
}

#include "test_bus_requests.moc"
