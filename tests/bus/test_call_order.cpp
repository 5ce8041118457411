// The tavrix program answers each connection's calls as if it took them one
// at a time, whichever thread does the work: a caller's calls take effect in
// the order sent, a reply comes once its work is done (a save on disk; a
// reload, reset or return from FTD mode once the user file has been read
// again, before the main loop has acted on it: the main loop applies what
// was read without reading the file again, so that no later call of the
// caller is undone), and a call the bus delivered runs once, also when its
// sender leaves right after sending it. Each row is
// a sequence of ordinary calls; what it leaves (the parameter in memory and
// in the user file, the logo) and what its calls answer come from a model
// that carries the calls out one after another. The rows run as root and as
// the user nobody, pipelined (sent without waiting), one by one, and as
// calls that expect no reply from a connection that leaves at once.
#include "BusClient.h"
#include "TavrixDaemon.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

TVX_TEST_SANDBOX("/mnt", "/dev/shm");

using tvx::test::BusClient;
using tvx::test::waitFor;

namespace {

constexpr uid_t kNobody = 65534;
constexpr uint32_t kParam = 22; // Screensaverwaittime: kept in the user file
constexpr int32_t kDefault = 15;
const char kName[] = "com.kestrova.tavrix";
const char kPath[] = "/com/kestrova/tavrix";
const char kFileOps[] = "/com/kestrova/tavrix/fileops";
const char kFileOpsIface[] = "com.kestrova.tavrix.fileops";
const char kUserFile[] = "/mnt/config/qxaconfig.xml";
const char kLogo[] = "/mnt/config/QXALogo.bmp.gz";
// An added variable whose value a row sets last, as a mark that the
// calls before it have run.
const char kMark[] = "OrderMark";

enum class Op { Set, Get, Save, Load, Reset, RemoveLogo, FtdOn, FtdOff, Mark };

struct Step {
    Op op;
    int32_t value = 0; // Set: the value; Get: the value it must read
};

// What one call at a time leaves.
struct State {
    int32_t memory = kDefault;
    int32_t file = kDefault;
    bool logo = true;
};

// The model: the calls carried out one after another from state; Get
// steps get the value they read.
State model(std::vector<Step>& steps, State s)
{
    for (Step& st : steps) {
        switch (st.op) {
        case Op::Set: s.memory = st.value; break;
        case Op::Get: st.value = s.memory; break;
        case Op::Save: s.file = s.memory; break;
        case Op::Load: s.memory = s.file; break;
        case Op::Reset: s.memory = s.file = kDefault; break;
        case Op::RemoveLogo: s.logo = false; break;
        case Op::FtdOn: break;
        // Back from FTD mode, the daemon re-reads the user file.
        case Op::FtdOff: s.memory = s.file; break;
        case Op::Mark: break;
        }
    }
    return s;
}

sd_bus_message* newCall(sd_bus* b, const Step& st)
{
    sd_bus_message* m = nullptr;
    int r = 0;
    switch (st.op) {
    case Op::Set:
        r = sd_bus_message_new_method_call(b, &m, kName, kPath, kName, "SetParamInt");
        if (r >= 0)
            r = sd_bus_message_append(m, "ui", kParam, st.value);
        break;
    case Op::Get:
        r = sd_bus_message_new_method_call(b, &m, kName, kPath, kName, "GetParamInt");
        if (r >= 0)
            r = sd_bus_message_append(m, "u", kParam);
        break;
    case Op::Save: r = sd_bus_message_new_method_call(b, &m, kName, kPath, kName, "SaveConfig"); break;
    case Op::Load: r = sd_bus_message_new_method_call(b, &m, kName, kPath, kName, "LoadConfig"); break;
    case Op::Reset: r = sd_bus_message_new_method_call(b, &m, kName, kPath, kName, "ResetConfig"); break;
    case Op::RemoveLogo:
        r = sd_bus_message_new_method_call(b, &m, kName, kFileOps, kFileOpsIface, "RemoveLogo");
        break;
    case Op::FtdOn: r = sd_bus_message_new_method_call(b, &m, kName, kPath, kName, "EnableFTDMode"); break;
    case Op::FtdOff: r = sd_bus_message_new_method_call(b, &m, kName, kPath, kName, "DisableFTDMode"); break;
    case Op::Mark:
        r = sd_bus_message_new_method_call(b, &m, kName, kPath, kName, "SetCfgString");
        if (r >= 0)
            r = sd_bus_message_append(m, "ss", kMark, std::to_string(st.value).c_str());
        break;
    }
    if (r < 0)
        m = sd_bus_message_unref(m);
    return m;
}

// A letter for a reply: o (as the model says), x (a reply that is not),
// L (LimitsExceeded), E (any other error).
char letterOf(sd_bus_message* reply, const Step& st)
{
    if (const sd_bus_error* e = sd_bus_message_get_error(reply))
        return sd_bus_error_has_name(e, SD_BUS_ERROR_LIMITS_EXCEEDED) ? 'L' : 'E';
    int32_t v = 0;
    int b = 0;
    switch (st.op) {
    case Op::Get: return sd_bus_message_read(reply, "i", &v) >= 0 && v == st.value ? 'o' : 'x';
    case Op::RemoveLogo: return sd_bus_message_read(reply, "b", &b) >= 0 && b ? 'o' : 'x';
    default: return 'o';
    }
}

enum class Mode {
    Pipelined, // sent back to back, the replies read afterwards
    OneByOne,  // each sent once the one before was answered
    Leaving,   // expecting no reply, the connection closed at once
};

// In a child process: the steps over one new connection. The letters of the
// replies in the order sent, then "<" when a reply came before one of a call
// sent ahead of it.
std::string runSteps(const std::vector<Step>& steps, Mode mode)
{
    sd_bus* b = nullptr;
    if (sd_bus_open_system(&b) < 0)
        return "no bus";
    std::string letters(steps.size(), '-');
    if (mode == Mode::OneByOne) {
        for (size_t i = 0; i < steps.size(); ++i) {
            sd_bus_message* m = newCall(b, steps[i]);
            sd_bus_message* reply = nullptr;
            sd_bus_error err = SD_BUS_ERROR_NULL;
            if (m && sd_bus_call(b, m, 0, &err, &reply) >= 0)
                letters[i] = letterOf(reply, steps[i]);
            else
                letters[i] = sd_bus_error_has_name(&err, SD_BUS_ERROR_LIMITS_EXCEEDED) ? 'L' : 'E';
            sd_bus_error_free(&err);
            sd_bus_message_unref(reply);
            sd_bus_message_unref(m);
        }
        sd_bus_flush_close_unref(b);
        return letters;
    }
    struct Pending {
        const Step* step = nullptr;
        char* letter = nullptr;
        std::vector<size_t>* order = nullptr;
        size_t index = 0;
    };
    std::vector<size_t> order;
    std::vector<Pending> pending(steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        pending[i] = {&steps[i], &letters[i], &order, i};
        sd_bus_message* m = newCall(b, steps[i]);
        int r = m ? 0 : -EINVAL;
        if (r >= 0 && mode == Mode::Leaving)
            r = sd_bus_message_set_expect_reply(m, 0) < 0 ? -EINVAL : sd_bus_send(b, m, nullptr);
        else if (r >= 0)
            r = sd_bus_call_async(
                b, nullptr, m,
                [](sd_bus_message* reply, void* user, sd_bus_error*) {
                    auto* p = static_cast<Pending*>(user);
                    *p->letter = letterOf(reply, *p->step);
                    p->order->push_back(p->index);
                    return 0;
                },
                &pending[i], 120 * 1000 * 1000);
        sd_bus_message_unref(m);
        if (r < 0)
            return "not sent";
    }
    if (sd_bus_flush(b) < 0)
        return "not flushed";
    if (mode == Mode::Leaving) {
        sd_bus_close_unref(b);
        return std::string(steps.size(), 'o');
    }
    // Calls not answered by then keep their "-".
    const tvx::test::Deadline deadline(std::chrono::minutes(3));
    while (order.size() < steps.size() && !deadline.passed()) {
        const int r = sd_bus_process(b, nullptr);
        if (r < 0)
            break;
        if (r == 0 && sd_bus_wait(b, 100000) < 0)
            break;
    }
    sd_bus_flush_close_unref(b);
    if (!std::is_sorted(order.begin(), order.end()))
        letters += "<";
    return letters;
}

// Runs fn in a child process of the user uid; what it returns.
std::string asUser(uid_t uid, const std::function<std::string()>& fn)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return "no pipe";
    const int rc = tvx::test::runAs(uid, uid, [&] {
        const std::string out = fn();
        return ::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 1;
    });
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    return rc == 0 ? out : "child failed: " + out;
}

// The parameter's value in the user file; -1 when it holds none.
int32_t savedValue()
{
    const std::string text = tvx::test::readFile(kUserFile);
    const std::string key = "ID=\"Screensaverwaittime\" Value=\"";
    const auto p = text.find(key);
    return p == std::string::npos ? -1 : std::atoi(text.c_str() + p + key.size());
}

// The service application (start mode 0, the default) that the daemon
// starts: it runs until it is stopped (one that ended would have the daemon
// re-read the user file on its own, between a caller's calls). Once set up
// it adds a line to the file starts, then writes its pid to the file running;
// on SIGTERM it takes the tenths of a second that the file stop-delay names
// to end (beyond the daemon's grace, it is killed). Beside it, a touch
// calibration tool that records its argument and fails.
class ServiceApp {
public:
    // Tenths of a second beyond the daemon's grace for an application's end.
    static constexpr int kBeyondGrace = 600;

    ServiceApp() : dir("callorder-apps")
    {
        ::chmod(dir.path().c_str(), 0755);
        for (const std::string name : {"running", "stop-delay", "starts"}) {
            tvx::test::writeFile(dir.file(name), name == "starts" ? "" : "0");
            ::chmod(dir.file(name).c_str(), 0666);
        }
        tvx::test::writeFile(path(), "#!/bin/sh\nd='" + dir.path() +
                                         "'\ntrap 'kill $! 2>/dev/null; n=$(cat \"$d/stop-delay\"); "
                                         "while [ \"$n\" -gt 0 ]; do sleep 0.1; n=$((n - 1)); done; exit 0' TERM\n"
                                         "sleep 100000 &\necho $$ >> \"$d/starts\"\necho $$ > \"$d/running\"\nwait\n");
        ::chmod(path().c_str(), 0755);
        tvx::test::writeFile(calibration(), "#!/bin/sh\necho \"$1\" >> '" + dir.file("calibrations") + "'\nexit 1\n");
        ::chmod(calibration().c_str(), 0755);
    }
    std::string path() const { return dir.file("service"); }
    std::string calibration() const { return dir.file("calibration"); }
    // The last argument the calibration tool was started with.
    std::string lastCalibration() const
    {
        std::string text = tvx::test::readFile(dir.file("calibrations"));
        if (text.empty() || text.back() != '\n')
            return std::string();
        text.pop_back();
        return text.substr(text.rfind('\n') + 1);
    }
    // The application that runs now, set up (its start counted); 0 while
    // none is.
    pid_t running() const
    {
        const pid_t pid = std::atoi(tvx::test::readFile(dir.file("running")).c_str());
        return pid > 0 && ::kill(pid, 0) == 0 ? pid : 0;
    }
    // The applications started so far.
    size_t starts() const { return tvx::test::countOf(tvx::test::readFile(dir.file("starts")), "\n"); }
    // How long the next SIGTERM takes to end the application, in tenths of a
    // second.
    void stopDelay(int tenths) { tvx::test::writeFile(dir.file("stop-delay"), std::to_string(tenths)); }

private:
    tvx::test::TempDir dir;
};

// The reloads, resets and returns from FTD mode (while it is on) in steps:
// each has the main loop start the application anew.
size_t reloadsIn(const std::vector<Step>& steps)
{
    size_t n = 0;
    bool ftd = false;
    for (const Step& s : steps) {
        n += s.op == Op::Load || s.op == Op::Reset || (s.op == Op::FtdOff && ftd);
        if (s.op == Op::FtdOn || s.op == Op::FtdOff)
            ftd = s.op == Op::FtdOn;
    }
    return n;
}

class CallOrder : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        app = new ServiceApp;
        daemon = new tvx::test::TavrixDaemon("plugins-callorder");
        ASSERT_TRUE(daemon->start("", {"platform"},
                                  {{"SharedMemName", "tvx-call-order"},
                                   {"CfgCmd", app->path()},
                                   {"TouchCalibCmd", app->calibration()}}));
        ASSERT_TRUE(daemon->started()) << daemon->log();
        BusClient root;
        sd_bus_message_unref(root.call("AddCfgVar", "s", kMark));
    }
    static void TearDownTestSuite()
    {
        delete daemon;
        daemon = nullptr;
        delete app;
        app = nullptr;
    }
    void SetUp() override
    {
        ASSERT_NE(daemon, nullptr);
        // The start of every row: the value saved, the logo there.
        ok(root.call("SetParamInt", "ui", kParam, kDefault));
        ok(root.call("SaveConfig", ""));
        tvx::test::writeFile(kLogo, "logo");
    }

    void ok(sd_bus_message* reply)
    {
        EXPECT_NE(reply, nullptr) << root.lastError << ": " << root.lastErrorMessage;
        sd_bus_message_unref(reply);
    }
    int32_t memory() { return root.paramInt(kParam); }
    std::string mark()
    {
        std::string v;
        sd_bus_message* reply = root.call("GetCfgString", "s", kMark);
        const char* s = nullptr;
        if (reply && sd_bus_message_read(reply, "s", &s) >= 0 && s)
            v = s;
        sd_bus_message_unref(reply);
        return v;
    }
    // The service application that runs now, set up; 0 while none is.
    static pid_t running() { return app->running(); }
    // Waits until the main loop has acted on every request made before: a
    // touch calibration of root's, whose argument its tool records, comes
    // after them in the main loop's mailbox.
    bool mainLoopCaughtUp()
    {
        const std::string arg = "-t" + std::to_string(++calibrations % 300 + 1);
        // Refused while root's calibrations that ran before are not reaped.
        const bool asked = waitFor([&] {
            sd_bus_message* reply = root.call("CalibrateTouch", "u", static_cast<uint32_t>(std::stoi(arg.substr(2))));
            sd_bus_message_unref(reply);
            return reply != nullptr;
        });
        return asked && waitFor([&] { return app->lastCalibration() == arg; });
    }
    // Once the main loop has acted on every request: the application was
    // started anew for the reloads since it had started `before` times, at
    // least once and at most once each (another caller's that waited
    // together in the mailbox count once, and an application stopped for
    // the next reload right after its start may have had no time to count
    // itself).
    ::testing::AssertionResult restarted(size_t before, size_t reloads)
    {
        if (!mainLoopCaughtUp())
            return ::testing::AssertionFailure() << "the main loop did not catch up";
        // The last application started is the one that runs (those before
        // it were stopped and reaped): once it runs, its start is counted.
        if (!waitFor([] { return running() != 0; }))
            return ::testing::AssertionFailure() << "no application runs";
        const size_t n = app->starts() - before;
        if (n >= std::min<size_t>(reloads, 1) && n <= reloads)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "started anew " << n << " times for " << reloads << " reloads";
    }
    static int32_t file() { return savedValue(); }
    // Runs the steps as uid in mode and checks what they answered and left
    // against the model.
    // slowStop: the application takes the daemon's whole grace to end, so
    // that the main loop acts on a reload long after the caller's later
    // calls (with a row that switches FTD mode on, it takes half a second
    // anyway).
    void check(const std::vector<Step>& given, uid_t uid, Mode mode, bool slowStop = false)
    {
        std::vector<Step> steps = given;
        const State want = model(steps, State{});
        const bool ftd = std::any_of(given.begin(), given.end(), [](const Step& s) { return s.op == Op::FtdOn; });
        app->stopDelay(slowStop ? ServiceApp::kBeyondGrace : ftd ? 5 : 0);
        EXPECT_TRUE(waitFor([&] { return running() != 0; })) << "no service application";
        const size_t starts = app->starts();
        if (mode == Mode::Leaving) {
            // Gets answer nobody; the mark set last shows the calls before
            // it have run.
            steps.erase(std::remove_if(steps.begin(), steps.end(), [](const Step& s) { return s.op == Op::Get; }),
                        steps.end());
            steps.push_back({Op::Mark, ++marks});
        }
        const std::string letters = asUser(uid, [&] { return runSteps(steps, mode); });
        EXPECT_EQ(letters, std::string(steps.size(), 'o'));
        // The application that the main loop stops first is in its grace:
        // those started afterwards end at once.
        if (slowStop)
            app->stopDelay(0);
        if (mode == Mode::Leaving) {
            EXPECT_TRUE(waitFor([&] { return mark() == std::to_string(marks); })) << "the calls did not all run";
        }
        // The state the caller's replies left.
        EXPECT_EQ(memory(), want.memory);
        EXPECT_EQ(file(), want.file);
        // What the main loop was asked has been done (each reload, reset and
        // return from FTD mode ends with the application started anew) and
        // has undone nothing.
        EXPECT_TRUE(restarted(starts, reloadsIn(given)));
        EXPECT_EQ(memory(), want.memory);
        EXPECT_EQ(file(), want.file);
        EXPECT_EQ(std::filesystem::exists(kLogo), want.logo);
    }

    static ServiceApp* app;
    static tvx::test::TavrixDaemon* daemon;
    static int marks;
    static int calibrations;
    BusClient root;
};

ServiceApp* CallOrder::app = nullptr;
tvx::test::TavrixDaemon* CallOrder::daemon = nullptr;
int CallOrder::marks = 0;
int CallOrder::calibrations = 0;

std::vector<Step> repeat(const std::vector<Step>& steps, size_t times)
{
    std::vector<Step> out;
    for (size_t i = 0; i < times; ++i)
        out.insert(out.end(), steps.begin(), steps.end());
    return out;
}

struct Row {
    const char* what;
    std::vector<Step> steps;
};

const Row kRows[] = {
    {"a later set waits for the save before it, the load after it",
     {{Op::Set, 111}, {Op::Save}, {Op::Set, 222}, {Op::Load}, {Op::Get}}},
    {"a set after a reset is what the save writes", repeat({{Op::Reset}, {Op::Set, 7}, {Op::Save}, {Op::Get}}, 3)},
    {"a set after a load reads the reloaded state, a get after a set reads it",
     {{Op::Set, 31}, {Op::Get}, {Op::Save}, {Op::RemoveLogo}, {Op::Set, 32}, {Op::Load}, {Op::Get}, {Op::Set, 33},
      {Op::Get}}},
    {"a set after the return from FTD mode is not undone by its re-read",
     {{Op::Set, 81}, {Op::Save}, {Op::FtdOn}, {Op::Set, 82}, {Op::FtdOff}, {Op::Get}, {Op::Set, 83}, {Op::Get},
      {Op::Set, 84}, {Op::Save}, {Op::Get}, {Op::Set, 85}}},
    {"saves, removals and loads in turn",
     repeat({{Op::Set, 41}, {Op::Save}, {Op::RemoveLogo}, {Op::Set, 42}, {Op::Load}, {Op::Get}}, 4)},
};

const std::pair<uid_t, const char*> kCallers[] = {{0, "root"}, {kNobody, "nobody"}};

TEST_F(CallOrder, SequencesGiveWhatOneCallAtATimeGives)
{
    const std::pair<Mode, const char*> modes[] = {
        {Mode::Pipelined, "pipelined"}, {Mode::OneByOne, "one by one"}, {Mode::Leaving, "no reply, sender leaves"}};
    for (const Row& row : kRows)
        for (const auto& [uid, who] : kCallers)
            for (const auto& [mode, how] : modes) {
                SCOPED_TRACE(std::string(row.what) + ", " + who + ", " + how);
                SetUp();
                check(row.steps, uid, mode);
            }
}

// Root's pipelined saves, logo removals and loads are all carried out, in
// their order, however many wait for the file service's worker; so are
// another user's.
TEST_F(CallOrder, ManyPipelinedFileCallsAreAllCarriedOut)
{
    const std::vector<Step> steps =
        repeat({{Op::Set, 51}, {Op::Save}, {Op::RemoveLogo}, {Op::Set, 52}, {Op::Load}}, 12);
    for (const auto& [uid, who] : kCallers) {
        SCOPED_TRACE(who);
        SetUp();
        check(steps, uid, Mode::Pipelined);
    }
}

// A single call that expects no reply, from a connection that leaves right
// after sending it (as a script's dbus-send without --print-reply): it runs
// every time.
TEST_F(CallOrder, ACallOfASenderThatLeavesAtOnceRuns)
{
    for (const auto& [uid, who] : kCallers)
        for (int i = 0; i < 20; ++i) {
            SCOPED_TRACE(std::string(who) + " #" + std::to_string(i));
            const int32_t value = 1000 + i;
            EXPECT_EQ(asUser(uid, [&] { return runSteps({{Op::Set, value}}, Mode::Leaving); }), "o");
            EXPECT_TRUE(waitFor([&] { return memory() == value; })) << memory();
            ok(root.call("SetParamInt", "ui", kParam, value + 100));
            EXPECT_EQ(asUser(uid, [&] { return runSteps({{Op::Save}}, Mode::Leaving); }), "o");
            EXPECT_TRUE(waitFor([&] { return file() == value + 100; })) << file();
        }
}

// A new connection's first burst of calls, as many as the bus lets one
// connection have outstanding, is answered whole, in order.
TEST_F(CallOrder, ANewConnectionsFirstBurstIsAnsweredWhole)
{
    const std::vector<Step> steps(127, Step{Op::Get});
    for (const auto& [uid, who] : kCallers)
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(std::string(who) + " #" + std::to_string(i));
            check(steps, uid, Mode::Pipelined);
        }
}

// Two connections, root's and nobody's, send at the same time: each one's
// calls keep their order and see their own results.
TEST_F(CallOrder, TwoConnectionsInterleaved)
{
    const std::vector<Step> sets = repeat({{Op::Set, 61}, {Op::Save}, {Op::Set, 62}, {Op::Load}, {Op::Get}}, 6);
    // The other connection marks and reads its mark back, over and over.
    std::vector<Step> marksOnly;
    for (int i = 0; i < 40; ++i)
        marksOnly.push_back({Op::Mark, 500 + i});
    std::vector<Step> expected = sets;
    const State want = model(expected, State{});
    app->stopDelay(0);
    for (const auto& [uid, who] : kCallers) {
        SCOPED_TRACE(std::string("the file calls as ") + who);
        SetUp();
        ASSERT_TRUE(waitFor([] { return running() != 0; }));
        const size_t starts = app->starts();
        auto other = std::async(std::launch::async, [&, uid = uid] {
            return asUser(uid == 0 ? kNobody : 0, [&] { return runSteps(marksOnly, Mode::Pipelined); });
        });
        EXPECT_EQ(asUser(uid, [&] { return runSteps(expected, Mode::Pipelined); }), std::string(sets.size(), 'o'));
        EXPECT_EQ(other.get(), std::string(marksOnly.size(), 'o'));
        EXPECT_EQ(mark(), "539");
        EXPECT_EQ(memory(), want.memory);
        EXPECT_EQ(file(), want.file);
        EXPECT_TRUE(restarted(starts, reloadsIn(sets)));
        EXPECT_EQ(memory(), want.memory);
    }
}

// The sequences again, with an application that takes the daemon's whole
// grace to end: the main loop acts on each reload (stops the application and
// reconfigures) long after the caller's later calls, and leaves what they
// set.
TEST_F(CallOrder, SequencesHoldWhenTheMainLoopActsLate)
{
    const Row rows[] = {
        {"a set after a reset is what the save writes, a set after a load is kept",
         {{Op::Reset}, {Op::Set, 7}, {Op::Save}, {Op::Get}, {Op::Load}, {Op::Set, 8}, {Op::Get}}},
        {"a set after the return from FTD mode is kept",
         {{Op::Set, 81}, {Op::Save}, {Op::FtdOn}, {Op::Set, 82}, {Op::FtdOff}, {Op::Get}, {Op::Set, 83}, {Op::Get}}},
    };
    const std::pair<Mode, const char*> modes[] = {{Mode::Pipelined, "pipelined"}, {Mode::OneByOne, "one by one"}};
    for (const Row& row : rows)
        for (const auto& [uid, who] : kCallers)
            for (const auto& [mode, how] : modes) {
                SCOPED_TRACE(std::string(row.what) + ", " + who + ", " + how);
                SetUp();
                check(row.steps, uid, mode, true);
            }
    app->stopDelay(0);
}

// A reload is answered once the user file has been read again, before the
// main loop has acted on it: here the application takes the daemon's whole
// grace to end, and still runs when the reply comes (the main loop stops it
// afterwards and starts it anew). The return from FTD mode is answered while
// the main loop still stops the application for FTD mode.
TEST_F(CallOrder, AReloadIsAnsweredBeforeTheApplicationHasStopped)
{
    const struct {
        const char* what;
        uid_t uid;
        std::vector<Step> steps;
    } rows[] = {
        {"LoadConfig as root", 0, {{Op::Load}}},
        {"LoadConfig as nobody", kNobody, {{Op::Load}}},
        {"ResetConfig as root", 0, {{Op::Reset}}},
        {"DisableFTDMode after EnableFTDMode as root", 0, {{Op::FtdOn}, {Op::FtdOff}}},
        {"DisableFTDMode after EnableFTDMode as nobody", kNobody, {{Op::FtdOn}, {Op::FtdOff}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        SetUp();
        pid_t before = 0;
        ASSERT_TRUE(waitFor([&] { return (before = running()) != 0; }));
        const size_t starts = app->starts();
        app->stopDelay(ServiceApp::kBeyondGrace);
        EXPECT_EQ(asUser(row.uid, [&] { return runSteps(row.steps, Mode::OneByOne); }),
                  std::string(row.steps.size(), 'o'));
        // Answered: the application that the main loop is to stop runs on.
        EXPECT_EQ(running(), before) << "the reply came once the application had ended";
        app->stopDelay(0);
        EXPECT_TRUE(restarted(starts, 1));
        EXPECT_NE(running(), before);
    }
}

} // namespace

namespace {

// The compositor's readiness, which the daemon's start-up waits for.
bool setCompositorReady()
{
    sd_bus* b = nullptr;
    if (sd_bus_open_user(&b) < 0)
        return false;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    const int r = sd_bus_set_property(b, "com.kestrova.Ordane", "/com/kestrova/Ordane", "com.kestrova.Ordane", "Ready",
                                      &err, "b", 1);
    sd_bus_error_free(&err);
    sd_bus_flush_close_unref(b);
    return r >= 0;
}

// The daemon of a test of its own with the service application. ready
// false: the compositor is not ready, so that the daemon stays in its
// start-up (its main loop not yet running) until the test makes it ready.
struct OwnDaemon {
    explicit OwnDaemon(const char* name) : shm(std::string("tvx-") + name), daemon(std::string("plugins-") + name, false) {}
    // A user file of the defaults.
    bool start(bool ready)
    {
        std::filesystem::remove(kUserFile);
        return daemon.compositor.startCompositor(true, ready ? "" : R"({"ready": false})") &&
               daemon.start("", {"platform"}, {{"SharedMemName", shm}, {"CfgCmd", app.path()}});
    }

    ServiceApp app;
    std::string shm;
    tvx::test::TavrixDaemon daemon;
};

// A caller's reload during the daemon's start-up (held here: the compositor
// is not ready, and the main loop runs only after the start-up) is answered
// once the user file has been read again, and so are the calls it sends
// after it, in order. Once the compositor is ready, the main loop acts on
// the reload (it starts the application anew) without undoing the set that
// came after it.
TEST(CallOrderReload, AReloadDuringTheStartUpIsAnswered)
{
    const std::vector<Step> given = {{Op::Set, 31}, {Op::Load}, {Op::Get},     {Op::Set, 7},
                                     {Op::Get},     {Op::Save}, {Op::Set, 8}, {Op::Get}};
    for (const auto& [uid, who] : kCallers) {
        SCOPED_TRACE(who);
        OwnDaemon own("call-order-startup");
        ASSERT_TRUE(own.start(false));
        ASSERT_TRUE(own.daemon.waitLog("[warning]Waiting for dbus compositor...retrying..\n")) << own.daemon.log();
        BusClient root;
        ASSERT_TRUE(root.waitForName(kName));
        std::vector<Step> steps = given;
        const State want = model(steps, State{});
        EXPECT_EQ(asUser(uid, [&] { return runSteps(steps, Mode::Pipelined); }), std::string(steps.size(), 'o'));
        EXPECT_FALSE(own.daemon.logHas("Startup finished")) << "the start-up went on";
        EXPECT_EQ(root.paramInt(kParam), want.memory);
        EXPECT_EQ(savedValue(), want.file);

        ASSERT_TRUE(setCompositorReady());
        ASSERT_TRUE(own.daemon.started()) << own.daemon.log();
        // The first application, then the one the reload starts anew.
        EXPECT_TRUE(waitFor([&] { return own.app.starts() == 2 && own.app.running() != 0; }))
            << own.app.starts() << " starts";
        EXPECT_EQ(root.paramInt(kParam), want.memory);
        EXPECT_EQ(savedValue(), want.file);
    }
}

// Six of root's connections ask for a reload at the same moment: each is
// answered once the user file has been read again, all while the
// application, which takes the daemon's whole grace to end, still runs (the
// main loop stops it for the first of them).
TEST(CallOrderReload, SixReloadsAtOnceAreAnsweredBeforeTheApplicationHasStopped)
{
    OwnDaemon own("call-order-six");
    ASSERT_TRUE(own.start(true));
    ASSERT_TRUE(own.daemon.started()) << own.daemon.log();
    pid_t before = 0;
    ASSERT_TRUE(waitFor([&] { return (before = own.app.running()) != 0; }));
    own.app.stopDelay(ServiceApp::kBeyondGrace);
    constexpr size_t kConnections = 6;
    std::vector<std::unique_ptr<BusClient>> conns;
    std::vector<int> answered(kConnections, -1);
    for (size_t i = 0; i < kConnections; ++i) {
        conns.push_back(std::make_unique<BusClient>());
        ASSERT_GE(sd_bus_call_method_async(
                      conns.back()->bus(), nullptr, kName, kPath, kName, "LoadConfig",
                      [](sd_bus_message* m, void* user, sd_bus_error*) {
                          *static_cast<int*>(user) = sd_bus_message_is_method_error(m, nullptr) ? 1 : 0;
                          return 0;
                      },
                      &answered[i], ""),
                  0);
    }
    for (auto& c : conns)
        ASSERT_GE(sd_bus_flush(c->bus()), 0);
    for (size_t i = 0; i < kConnections; ++i)
        ASSERT_TRUE(waitFor([&] {
            if (sd_bus_process(conns[i]->bus(), nullptr) == 0)
                sd_bus_wait(conns[i]->bus(), 100000);
            return answered[i] >= 0;
        })) << "connection " << i;
    // All answered: the application that the main loop is to stop runs on.
    EXPECT_EQ(own.app.running(), before) << "a reply came once the application had ended";
    EXPECT_EQ(answered, std::vector<int>(kConnections, 0));
    own.app.stopDelay(0);
    EXPECT_TRUE(waitFor([&] { return own.app.starts() >= 2 && own.app.running() != 0; }));
}

// The link daemon's hand-over sets the start mode and asks for a reload over
// its one connection, whose later calls wait for the reload's reply. That
// reply comes once the user file has been read again, whatever the main loop
// does: here the system manager, which the main loop asks to switch the OPC
// UA server's unit and to start the start application's unit (the link
// daemon's), does not answer (stopped), so that each of the main loop's
// unit calls takes the daemon's time-out for a unit call. Two connections
// reload one after the other (the second while the main loop is in the unit
// calls of the first): each is answered while the system manager still
// answers nothing, that is before the main loop has acted on it.
TEST(CallOrderReload, TheReplyDoesNotWaitForTheUnitsAskedAfterTheReRead)
{
    tvx::test::TavrixDaemon daemon("plugins-callorder-units");
    ASSERT_TRUE(daemon.start("", {"platform"},
                             {{"SharedMemName", "tvx-call-order-units"},
                              {"MelvokApp", "melvok.service"},
                              {"OpcUaService", "opcua.service"}},
                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<QxaConfiguration>\n"
                             "    <Parameter ID=\"Startmode\" Value=\"3\"/>\n</QxaConfiguration>\n"));
    ASSERT_TRUE(daemon.started()) << daemon.log();
    auto unitStarts = [&] {
        const auto calls = daemon.systemManager.calls();
        return std::count(calls.begin(), calls.end(), "StartUnit \"melvok.service\" \"replace\"");
    };
    ASSERT_TRUE(waitFor([&] { return unitStarts() == 1; })) << daemon.log();
    BusClient root, other;
    ASSERT_EQ(root.paramInt(0), 3) << root.lastError;

    ASSERT_TRUE(daemon.systemManager.signal(SIGSTOP));
    struct Resume {
        tvx::test::DbusMock& m;
        ~Resume() { m.signal(SIGCONT); }
    } resume{daemon.systemManager};
    for (BusClient* c : {&root, &other}) {
        sd_bus_message* reply = c->call("LoadConfig", "");
        EXPECT_NE(reply, nullptr) << c->lastError << ": " << c->lastErrorMessage;
        sd_bus_message_unref(reply);
        // The start mode as the reload read it.
        EXPECT_EQ(c->paramInt(0), 3) << c->lastError;
    }

    // Once the manager answers again, the main loop has started the link
    // daemon's unit for each reload (the calls it made meanwhile reach the
    // manager now).
    ASSERT_TRUE(daemon.systemManager.signal(SIGCONT));
    EXPECT_TRUE(waitFor([&] { return unitStarts() == 3; })) << daemon.log();
}

} // namespace
