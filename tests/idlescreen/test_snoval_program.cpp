// The snoval program as it runs on the panel, seen on screenshots of its X
// server: help, version and malformed command lines; the waiting screen
// with the runtime's state from a dbusmock link daemon, the diagnostics
// button clicked and Exit; the boot logos from the command line; the real
// link daemon (with the simulated runtime and a stand-in of the system
// daemon) giving the settings and ending the program after ShowWdx; and
// the real compositor turning its output, which rebuilds the screen at the
// turned size; floods of calls from several callers and of signals from
// the owner of the link daemon's name; the toolkit's style-sheet option.
#include "BlockingFileAt.h"
#include "CompositorTestSupport.h"
#include "HttpServer.h"
#include "IdleTest.h"
#include "ImageFiles.h"
#include "MelvokTest.h"
#include "TestSupport.h"

#include <rtsim/Runtime.h>

#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <QColor>
#include <QRect>
#include <QSize>

#include <xcb/xcb.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

using idletest::MelvokMock;
using idletest::Value;
using namespace tvx::test;
using namespace std::chrono_literals;

TVX_TEST_SANDBOX("/mnt/config");

namespace {

const char* const kLogo = "/mnt/config/QXALogo.bmp.gz";
const char* const kAnimation = "/mnt/config/QXALogoA.gif";
// The X screen of the test (with-xvfb).
constexpr int kW = 1280, kH = 800;

constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kLogoColour{0x20, 0x30, 0x40};
constexpr Rgb kAnimationColour{0xe0, 0x40, 0x20};
constexpr Rgb kRunGreen{0, 128, 0};
constexpr Rgb kEnabledGrey{0x60, 0x60, 0x60};
constexpr Rgb kDisabledGrey{0xbd, 0xc3, 0xc7};

std::string snovalPath() { return buildDir() + "/idlescreen/snoval"; }

// The program's environment: software rendering on Xvfb, a runtime folder.
std::map<std::string, std::string> snovalEnv(const TempDir& runtime)
{
    return {{"QT_XCB_GL_INTEGRATION", "none"}, {"QT_QUICK_BACKEND", "software"}, {"XDG_RUNTIME_DIR", runtime.path()}};
}

// The same, with memory freed given back at once under the address
// sanitizer as well (its quarantine would count as the program's), for the
// cases that measure the program's memory.
std::map<std::string, std::string> snovalEnvForMemory(const TempDir& runtime)
{
    auto env = snovalEnv(runtime);
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    return env;
}

// A call of the program's bus interface; true on a reply.
bool callSnoval(const char* member, const char* sig = nullptr, const char* text = nullptr)
{
    sd_bus* b = nullptr;
    if (sd_bus_open_user(&b) < 0)
        return false;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int r = sig ? sd_bus_call_method(b, "com.kestrova.Snoval", "/com/kestrova/Snoval", "com.kestrova.Snoval", member,
                                     &err, nullptr, sig, text)
                : sd_bus_call_method(b, "com.kestrova.Snoval", "/com/kestrova/Snoval", "com.kestrova.Snoval", member,
                                     &err, nullptr, "");
    sd_bus_error_free(&err);
    sd_bus_flush_close_unref(b);
    return r >= 0;
}

bool snovalOnBus() { return nameHasOwner(false, "com.kestrova.Snoval"); }

// One call of the burst: a member with no argument, a string or an int.
struct BurstCall {
    const char* member;
    const char* sig = nullptr;
    std::string text;
    int32_t number = 0;
};

// Sends the calls in turn on one connection without waiting for any reply
// (none is asked for), as fast as the bus takes them; then asks for the
// status and waits for that answer, which comes after all of them have been
// handled. False when a call cannot be sent or the answer is an error.
bool burst(const std::vector<BurstCall>& calls)
{
    sd_bus* b = nullptr;
    if (sd_bus_open_user(&b) < 0)
        return false;
    bool ok = true;
    for (const BurstCall& c : calls) {
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_method_call(b, &m, "com.kestrova.Snoval", "/com/kestrova/Snoval",
                                               "com.kestrova.Snoval", c.member);
        if (r >= 0 && c.sig && c.sig[0] == 's')
            r = sd_bus_message_append(m, "s", c.text.c_str());
        else if (r >= 0 && c.sig && c.sig[0] == 'i')
            r = sd_bus_message_append(m, "i", c.number);
        if (r >= 0)
            r = sd_bus_message_set_expect_reply(m, 0);
        if (r >= 0)
            r = sd_bus_send(b, m, nullptr);
        sd_bus_message_unref(m);
        if (r < 0) {
            ok = false;
            break;
        }
    }
    if (ok)
        ok = sd_bus_flush(b) >= 0;
    // The answer after the burst; however long the burst takes to handle.
    if (ok) {
        sd_bus_message* m = nullptr;
        sd_bus_message* reply = nullptr;
        sd_bus_error err = SD_BUS_ERROR_NULL;
        ok = sd_bus_message_new_method_call(b, &m, "com.kestrova.Snoval", "/com/kestrova/Snoval",
                                            "com.kestrova.Snoval", "SetZrStatus") >= 0 &&
             sd_bus_message_append(m, "i", 4) >= 0 &&
             sd_bus_call(b, m, std::numeric_limits<uint64_t>::max() / 2, &err, &reply) >= 0;
        sd_bus_error_free(&err);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(m);
    }
    sd_bus_flush_close_unref(b);
    return ok;
}

// Calls SetZrStatus on conn until it is answered or the deadline passes;
// a call the bus refuses while its queue to the program is full is sent
// again a little later. Whatever else comes to the connection meanwhile is
// served (the program answers once it has applied the call, and applying
// what came before may read the properties of a service on conn). The
// milliseconds it took, or -1 when no answer came.
long msUntilAnswered(sd_bus* conn, const Deadline& answered)
{
    struct Answer {
        bool done = false;
        bool ok = false;
        bool full = false;
    };
    const auto onAnswer = [](sd_bus_message* m, void* data, sd_bus_error*) {
        auto* a = static_cast<Answer*>(data);
        a->done = true;
        a->ok = !sd_bus_message_is_method_error(m, nullptr);
        a->full = sd_bus_message_is_method_error(m, SD_BUS_ERROR_LIMITS_EXCEEDED);
        if (const sd_bus_error* e = sd_bus_message_get_error(m); e && !a->full)
            std::fprintf(stderr, "closing call: %s: %s\n", e->name ? e->name : "?", e->message ? e->message : "");
        return 0;
    };
    const auto start = std::chrono::steady_clock::now();
    while (!answered.passed()) {
        Answer a;
        sd_bus_message* m = nullptr;
        sd_bus_slot* slot = nullptr;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(answered.left());
        int r = sd_bus_message_new_method_call(conn, &m, "com.kestrova.Snoval", "/com/kestrova/Snoval",
                                               "com.kestrova.Snoval", "SetZrStatus");
        if (r >= 0)
            r = sd_bus_message_append(m, "i", 4);
        if (r >= 0)
            r = sd_bus_call_async(conn, &slot, m, onAnswer, &a, uint64_t(std::max<long>(left.count(), 1)));
        sd_bus_message_unref(m);
        while (r >= 0 && !a.done && !answered.passed()) {
            r = sd_bus_process(conn, nullptr);
            if (r == 0) {
                const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(answered.left());
                r = sd_bus_wait(conn, uint64_t(std::clamp<long>(wait.count(), 1, 100 * 1000)));
            }
        }
        sd_bus_slot_unref(slot);
        if (r < 0)
            std::fprintf(stderr, "closing call: %s\n", std::strerror(-r));
        else if (!a.done)
            std::fprintf(stderr, "closing call: no answer by the deadline\n");
        if (a.ok)
            return long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                            .count());
        if (!a.full)
            return -1;
        ::usleep(50 * 1000); // the bus's queue to the program empties meanwhile
    }
    return -1;
}

// A flood of calls: on each of `senders` connections at once, `calls` calls
// of the member with a string of `bytes` characters (or none), sent as fast
// as the bus takes them without asking for answers; then on each a
// SetZrStatus that waits for its answer, which comes once the connection's
// calls have been read. The bus refuses a call while its queue to the
// program is full: the flood's calls are then lost, the closing call is
// sent again a little later; a connection the bus ended is replaced for it. The longest wait for a closing answer in ms,
// or -1 when a call could not be sent or a closing call failed or got no
// answer by the deadline.
struct Flood {
    const char* member;
    const char* sig; // "s" or nullptr
    size_t bytes;
    int senders;
    int calls;
};

long flood(const Flood& f, const Deadline& answered)
{
    std::atomic<long> longest{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> senders;
    for (int c = 0; c < f.senders; ++c)
        senders.emplace_back([&, c] {
            sd_bus* b = nullptr;
            const char* unique = nullptr;
            // Connected and named by the bus before the flood (the bus
            // library otherwise holds the flood behind its greeting, whose
            // time limit a slow run may pass).
            if (sd_bus_open_user(&b) < 0 || sd_bus_get_unique_name(b, &unique) < 0) {
                failed = true;
                sd_bus_flush_close_unref(b);
                return;
            }
            int ended = 0;
            for (int i = 0; i < f.calls && !failed; ++i) {
                std::string text = std::to_string(c) + "/" + std::to_string(i) + " ";
                text.resize(f.bytes, 'm');
                sd_bus_message* m = nullptr;
                int r = sd_bus_message_new_method_call(b, &m, "com.kestrova.Snoval", "/com/kestrova/Snoval",
                                                       "com.kestrova.Snoval", f.member);
                if (r >= 0 && f.sig)
                    r = sd_bus_message_append(m, "s", text.c_str());
                if (r >= 0)
                    r = sd_bus_message_set_expect_reply(m, 0);
                if (r >= 0)
                    r = sd_bus_send(b, m, nullptr);
                sd_bus_message_unref(m);
                if (r == -ENOTCONN || r == -ECONNRESET || r == -EPIPE) {
                    ended = r;
                    break;
                }
                if (r < 0) {
                    std::fprintf(stderr, "flood call %d of sender %d: %s\n", i, c, std::strerror(-r));
                    failed = true;
                }
            }
            if (const int r = failed ? 0 : ended < 0 ? ended : sd_bus_flush(b); r < 0) {
                // The bus may end a connection that floods the program while
                // the program is slow to read: its calls are lost, and the
                // closing call goes over a new connection.
                std::fprintf(stderr, "flood of sender %d: the connection ended (%s)\n", c, std::strerror(-r));
                sd_bus_flush_close_unref(b);
                b = nullptr;
                if (sd_bus_open_user(&b) < 0)
                    failed = true;
            }
            const long ms = failed ? -1 : msUntilAnswered(b, answered);
            if (ms < 0)
                failed = true;
            long seen = longest;
            while (ms > seen && !longest.compare_exchange_weak(seen, ms)) {
            }
            sd_bus_flush_close_unref(b);
        });
    for (std::thread& t : senders)
        t.join();
    return failed ? -1 : longest.load();
}

// The X server's top-level windows (the root window's children), counted
// again and again on a thread of its own while it runs; the most seen.
class TopLevelWindows {
public:
    TopLevelWindows()
    {
        conn = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(conn))
            return;
        root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
    }
    ~TopLevelWindows()
    {
        stop();
        xcb_disconnect(conn);
    }
    int count()
    {
        if (!root)
            return -1;
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(conn, xcb_query_tree(conn, root), nullptr);
        if (!tree)
            return -1;
        const int n = xcb_query_tree_children_length(tree);
        std::free(tree);
        return n;
    }
    void start()
    {
        most = count();
        watcher = std::thread([this] {
            while (!done) {
                most = std::max(most.load(), count());
                ::usleep(2 * 1000); // a new window lives for many of these
            }
        });
    }
    int stop()
    {
        done = true;
        if (watcher.joinable())
            watcher.join();
        return most;
    }

private:
    xcb_connection_t* conn = nullptr;
    xcb_window_t root = 0;
    std::thread watcher;
    std::atomic<bool> done{false};
    std::atomic<int> most{-1};
};

// Peak resident size of a process in kB (VmHWM); -1 when unknown.
long peakResidentKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

long countIn(const Screenshot& s, const QRect& r, const Rgb& c, int tolerance = 24)
{
    long n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            n += near(s.at(x, y), c, tolerance);
    return n;
}

// The rectangle holding every pixel of the colour inside `within` (the
// whole screen when empty); empty when there is none.
QRect boxOf(const Screenshot& s, const Rgb& c, int tolerance, QRect within = QRect())
{
    if (within.isEmpty())
        within = QRect(0, 0, s.width(), s.height());
    QRect box;
    for (int y = within.top(); y <= within.bottom(); ++y)
        for (int x = within.left(); x <= within.right(); ++x)
            if (near(s.at(x, y), c, tolerance))
                box |= QRect(x, y, 1, 1);
    return box;
}

// The one corner (0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right)
// with something drawn in it while the others are white; -1 otherwise.
long inkIn(const Screenshot& s, const QRect& r);
int cornerWithInk(const Screenshot& s)
{
    const int size = 120;
    const QRect corners[] = {QRect(0, 0, size, size), QRect(s.width() - size, 0, size, size),
                             QRect(0, s.height() - size, size, size),
                             QRect(s.width() - size, s.height() - size, size, size)};
    int found = -1;
    for (int i = 0; i < 4; ++i) {
        const long ink = inkIn(s, corners[i]);
        if (ink > 500 && found < 0)
            found = i;
        else if (ink > 0)
            return -1;
    }
    return found;
}

// Pixels that are not white inside the rectangle (text, pictures).
long inkIn(const Screenshot& s, const QRect& r) { return r.width() * r.height() - countIn(s, r, kWhite, 40); }

bool waitForShot(const std::function<bool(const Screenshot&)>& check, Screenshot* last = nullptr,
                 std::chrono::milliseconds timeout = 30s)
{
    Screenshot shot;
    const bool ok = waitFor(
        [&] {
            if (shot.grab() && check(shot))
                return true;
            ::usleep(200 * 1000); // let the program paint between grabs
            return false;
        },
        timeout);
    if (last)
        *last = shot;
    return ok;
}

// The logo (480 x 140) and animation (48 x 48, two frames) files.
void writeLogoFiles()
{
    ASSERT_TRUE(writeBytes(kLogo, compress(imageBytes(solidImage(QSize(480, 140), QColor(0x20, 0x30, 0x40)), "BMP"))));
    ASSERT_TRUE(writeBytes(kAnimation, makeSolidGif(QSize(48, 48), {QColor(0xe0, 0x40, 0x20), QColor(0xe0, 0x40, 0x20)}, 10)));
}

// The waiting screen's properties on a screenshot: white, a message around
// a quarter of the height, centred, and the loading animation on the
// bottom edge.
bool looksWaiting(const Screenshot& s, int w, int h)
{
    const bool white = near(s.at(2, 2), kWhite, 4) && near(s.at(w - 3, 2), kWhite, 4) && near(s.at(w / 2, h / 8), kWhite, 4);
    const long message = inkIn(s, QRect(w / 4, h / 4, w / 2, 40));
    const long leftOfIt = inkIn(s, QRect(0, h / 4, w / 8, 40));
    const long animation = inkIn(s, QRect(w / 2 - 100, h - 210, 200, 210));
    return white && message > 100 && leftOfIt == 0 && animation > 2000;
}

} // namespace

TEST(SnovalProgram, HelpVersionAndMalformedCommandLines)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0, "Shows as start screen the bootlogo", ""},
        {{"-h"}, 0, "-a, --animationconf <animationconf>", ""},
        {{"--version"}, 0, "Snoval 0.0.1", ""},
        {{"-b=true", "-a"}, 1, "", "Missing value after '-a'."},
    };
    PrivateBuses buses;
    ASSERT_TRUE(buses.ok());
    TempDir runtime("snorun");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        std::vector<std::string> argv = {snovalPath()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process p;
        ASSERT_TRUE(p.start(argv, snovalEnv(runtime)));
        EXPECT_EQ(p.wait(), c.status) << p.err();
        EXPECT_NE(p.out().find(c.out), std::string::npos) << p.out();
        EXPECT_NE(p.err().find(c.err), std::string::npos) << p.err();
    }
}

TEST(SnovalProgram, WaitingScreenDiagnosticsClickAndExit)
{
    PrivateBuses buses;
    ASSERT_TRUE(buses.ok());
    HttpServer server;
    ASSERT_TRUE(server.start());
    server.setPage("/wdx/index.html", "<html>diagnostics</html>");
    MelvokMock melvok;
    ASSERT_TRUE(melvok.start());
    ASSERT_TRUE(melvok.set({{"StatusText", Value::s("Waiting for the runtime")},
                            {"StatusZr", Value::y(4)},
                            {"IpAddrZr", Value::s("127.0.0.1:" + std::to_string(server.port()))}}));
    TempDir runtime("snorun");
    Process snoval;
    ASSERT_TRUE(snoval.start({snovalPath()}, snovalEnv(runtime)));
    ASSERT_TRUE(waitFor([&] { return snovalOnBus() || !snoval.running(); }, 30s)) << snoval.err();

    // White, the message, the loading animation; "RUN" in green and the
    // enabled button in the bottom-right corner once the page has answered.
    Screenshot shot;
    const QRect corner(kW - 300, kH - 80, 300, 80);
    EXPECT_TRUE(waitForShot(
        [&](const Screenshot& s) {
            return looksWaiting(s, kW, kH) && countIn(s, corner, kRunGreen, 40) > 30 &&
                   countIn(s, corner, kEnabledGrey, 20) > 200;
        },
        &shot))
        << snoval.err();
    const QRect button = boxOf(shot, kEnabledGrey, 20, QRect(kW - 70, kH - 70, 70, 70));
    ASSERT_FALSE(button.isEmpty());
    EXPECT_EQ(kW - (button.right() + 1), 5) << "5 pixels from the right edge";
    EXPECT_EQ(kH - (button.bottom() + 1), 5) << "5 pixels from the bottom edge";
    // Only the status word is green, left of the button.
    const QRect word = boxOf(shot, kRunGreen, 40);
    EXPECT_TRUE(corner.contains(word));
    EXPECT_LT(word.right(), button.left() - 20);

    // The click: the button goes, the link daemon is asked a second later.
    ASSERT_TRUE(xdo("mousemove " + std::to_string(button.center().x()) + " " + std::to_string(button.center().y()) +
                    " click 1"));
    EXPECT_TRUE(waitFor([&] { return melvok.showWdxCalls() == 1; }, 20s)) << snoval.err();
    EXPECT_TRUE(waitForShot([&](const Screenshot& s) { return inkIn(s, button) == 0; }));

    // Exit ends the program, cleanly, and the name leaves the bus.
    ASSERT_TRUE(callSnoval("Exit"));
    EXPECT_EQ(snoval.wait(30s), 0) << snoval.err();
    EXPECT_FALSE(snovalOnBus());
    EXPECT_EQ(melvok.showWdxCalls(), 1u);
}

TEST(SnovalProgram, BootLogosFromTheCommandLine)
{
    PrivateBuses buses; // no link daemon
    ASSERT_TRUE(buses.ok());
    writeLogoFiles();
    TempDir runtime("snorun");
    Process snoval;
    ASSERT_TRUE(snoval.start({snovalPath(), "--ShowBootLogo=true", "--AnimationConf=400,300,0"}, snovalEnv(runtime)));
    Screenshot shot;
    const QRect corner(kW - 300, kH - 80, 300, 80);
    EXPECT_TRUE(waitForShot(
        [](const Screenshot& s) {
            return near(s.at(2, 2), kLogoColour, 8) && near(s.at(478, 138), kLogoColour, 8) &&
                   near(s.at(424, 324), kAnimationColour, 24) && near(s.at(kW / 2, kH / 2 + 100), kBlack, 4) &&
                   near(s.at(481, 2), kBlack, 4);
        },
        &shot))
        << snoval.err();
    // The state is shown on the logos: the disabled button (no address).
    EXPECT_GT(countIn(shot, corner, kDisabledGrey, 8), 200);
    // Messages are not shown on the logos.
    ASSERT_TRUE(callSnoval("SetTextMsg", "s", "Not on the logos"));
    Screenshot after;
    ASSERT_TRUE(after.grab());
    EXPECT_EQ(countIn(after, QRect(0, kH / 4, kW, 60), kBlack, 4), kW * 60L);
    ASSERT_TRUE(callSnoval("Exit"));
    EXPECT_EQ(snoval.wait(30s), 0) << snoval.err();
}

// Any client of the session bus may send the idle screen's calls as fast
// as it likes, without waiting for answers: bursts of a thousand leave one
// loading animation (or none), the same few windows and bounded memory, and
// the program answers and ends on Exit only.
TEST(SnovalProgram, BurstsOfCallsWithoutWaitingForAnswers)
{
    PrivateBuses buses; // no link daemon: the waiting screen with its animation
    ASSERT_TRUE(buses.ok());
    TempDir runtime("snorun");
    Process snoval;
    ASSERT_TRUE(snoval.start({snovalPath()}, snovalEnvForMemory(runtime)));
    ASSERT_TRUE(waitFor([&] { return snovalOnBus() || !snoval.running(); }, 30s)) << snoval.err();
    EXPECT_TRUE(waitForShot([](const Screenshot& s) { return looksWaiting(s, kW, kH); })) << snoval.err();
    ASSERT_TRUE(callSnoval("EnableAnimation"));

    std::vector<BurstCall> animation;
    for (int i = 0; i < 1000; ++i)
        animation.push_back({i % 2 ? "EnableAnimation" : "DisableAnimation", nullptr, "", 0});
    std::vector<BurstCall> mixed;
    for (int i = 0; i < 1000; ++i) {
        switch (i % 5) {
        case 0: mixed.push_back({"DisableAnimation", nullptr, "", 0}); break;
        case 1: mixed.push_back({"SetTextMsg", "s", std::string(size_t(i) * 3, 'm'), 0}); break;
        case 2: mixed.push_back({"EnableAnimation", nullptr, "", 0}); break;
        case 3: mixed.push_back({"SetZrStatus", "i", "", i % 7 - 1}); break;
        default: mixed.push_back({"SetTextMsg", "s", "Waiting " + std::to_string(i), 0}); break;
        }
    }
    struct Round {
        const char* name;
        const std::vector<BurstCall>& calls;
    };
    for (const Round& round : {Round{"animation", animation}, Round{"animation again", animation}, Round{"mixed", mixed}}) {
        SCOPED_TRACE(round.name);
        TopLevelWindows windows;
        const int before = windows.count();
        ASSERT_GT(before, 0);
        const long peakBefore = peakResidentKb(snoval.pid());
        ASSERT_GT(peakBefore, 0);
        windows.start();
        EXPECT_TRUE(burst(round.calls)) << snoval.err();
        const int most = windows.stop();
        const long grown = peakResidentKb(snoval.pid()) - peakBefore;
        std::printf("%s: %d top-level windows before, %d at most; peak resident size +%ld kB\n", round.name, before,
                    most, grown);
        EXPECT_TRUE(snoval.running()) << snoval.err();
        // The windows of the screen, no more (a viewer that is a window of
        // its own for a moment counts).
        EXPECT_LE(most, before) << snoval.err();
        EXPECT_LE(grown, 64L * 1024) << "kB more at the peak";
    }
    // The last call of each burst placed the loading animation: it plays,
    // once, at the bottom edge.
    EXPECT_TRUE(waitForShot([](const Screenshot& s) { return looksWaiting(s, kW, kH); })) << snoval.err();
    ASSERT_TRUE(callSnoval("Exit"));
    EXPECT_EQ(snoval.wait(30s), 0) << snoval.err();
}

// Thousands of large messages from several callers at once, none waiting
// for its answer, pile up faster than the screen can show them: the
// program still answers (each caller's call after its flood), shows the
// message sent last, holds bounded memory and ends on Exit.
TEST(SnovalProgram, FloodsOfLargeMessagesFromSeveralCallers)
{
    PrivateBuses buses; // no link daemon: the waiting screen
    ASSERT_TRUE(buses.ok());
    TempDir runtime("snorun");
    Process snoval;
    ASSERT_TRUE(snoval.start({snovalPath()}, snovalEnvForMemory(runtime)));
    ASSERT_TRUE(waitFor([&] { return snovalOnBus() || !snoval.running(); }, 30s)) << snoval.err();
    EXPECT_TRUE(waitForShot([](const Screenshot& s) { return looksWaiting(s, kW, kH); })) << snoval.err();

    // A long text fills the width before each flood.
    const std::string longText(10240, 'm');
    const auto longShown = [](const Screenshot& s) { return inkIn(s, QRect(0, kH / 4, kW / 8, 40)) > 0; };
    ASSERT_TRUE(callSnoval("SetTextMsg", "s", longText.c_str()));
    EXPECT_TRUE(waitForShot(longShown)) << snoval.err();

    struct Case {
        const char* name;
        Flood flood;
    };
    // Texts of 10 KiB: more than the bus library lets a connection hold in
    // messages not yet freed (63 MiB); the same as calls of a member the
    // interface lacks and as arguments of the wrong type.
    const Case cases[] = {
        {"texts", {"SetTextMsg", "s", 10240, 8, 2000}},
        {"unknown member", {"SetText", "s", 10240, 2, 1000}},
        {"wrong signature", {"EnableAnimation", "s", 10240, 2, 1000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const long peakBefore = peakResidentKb(snoval.pid());
        ASSERT_GT(peakBefore, 0);
        // Generous: the program that no longer reads its bus never answers.
        const long answerMs = flood(c.flood, Deadline(240s));
        const long grown = peakResidentKb(snoval.pid()) - peakBefore;
        std::printf("%s: %d x %d calls of %zu bytes; longest wait for the answer after a flood %ld ms; peak "
                    "resident size +%ld kB\n",
                    c.name, c.flood.senders, c.flood.calls, c.flood.bytes, answerMs, grown);
        EXPECT_GE(answerMs, 0) << snoval.err();
        ASSERT_TRUE(snoval.running()) << snoval.err();
        EXPECT_LE(grown, 64L * 1024) << "kB more at the peak";
        // The message sent last is shown: a short one, centred, where the
        // flood's texts filled the width.
        ASSERT_TRUE(callSnoval("SetTextMsg", "s", "Flood over"));
        EXPECT_TRUE(waitForShot([](const Screenshot& s) { return looksWaiting(s, kW, kH); })) << snoval.err();
        ASSERT_TRUE(callSnoval("SetTextMsg", "s", longText.c_str()));
        EXPECT_TRUE(waitForShot(longShown)) << snoval.err();
    }
    // A few lines tell of the texts cut, not one per text.
    EXPECT_LT(countOf(snoval.err(), "cut to"), 10u) << snoval.err();
    ASSERT_TRUE(callSnoval("Exit"));
    EXPECT_EQ(snoval.wait(30s), 0) << snoval.err();
}

// The link daemon's name (and the compositor's) owned by a program that
// signals as fast as the bus takes it: its properties answer reads, and
// from its own thread it sends the signals asked for, then calls the idle
// screen and waits for the answer on the same connection (answering reads
// meanwhile), which comes once the idle screen has applied every signal
// before it.
class FastLinkDaemon {
public:
    FastLinkDaemon() = default;
    ~FastLinkDaemon()
    {
        done = true;
        if (worker.joinable())
            worker.join();
        sd_bus_flush_close_unref(conn);
    }
    bool start()
    {
        if (sd_bus_open_user(&conn) < 0 || sd_bus_request_name(conn, "com.kestrova.melvok", 0) < 0 ||
            sd_bus_request_name(conn, "com.kestrova.Ordane", 0) < 0 ||
            sd_bus_add_object_vtable(conn, nullptr, kPath, kInterface, kVtable, this) < 0)
            return false;
        worker = std::thread([this] { run(); });
        return true;
    }
    // A signal to send: PropertiesChanged of one key (a string or a
    // boolean), or LogosFinished when key is null, or the compositor's
    // OrientationChanged when `turned`.
    struct Signal {
        const char* key;
        std::string text;
        bool on = false;
        bool turned = false;
    };
    // Sends the signals, then calls SetZrStatus and waits for its answer;
    // the wait for it in ms, or -1 when a signal could not be sent or the
    // call got no answer by the deadline.
    long send(const std::vector<Signal>& sent, const Deadline& answered)
    {
        std::promise<long> result;
        {
            std::lock_guard<std::mutex> hold(lock);
            job = [&] { result.set_value(sendAll(sent, answered)); };
        }
        return result.get_future().get();
    }
    void setShowLogos(bool on) { showLogos = on; }

private:
    static constexpr const char* kPath = "/com/kestrova/melvok";
    static constexpr const char* kInterface = "com.kestrova.melvok";

    static int get(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* data,
                   sd_bus_error*)
    {
        auto* self = static_cast<FastLinkDaemon*>(data);
        const std::string p = property;
        if (p == "ShowLogos") {
            const int v = self->showLogos;
            return sd_bus_message_append(reply, "b", v);
        }
        if (p == "ShowZrStatus")
            return sd_bus_message_append(reply, "b", 0);
        if (p == "AnimationEnabled")
            return sd_bus_message_append(reply, "b", 1);
        if (p == "StatusText")
            return sd_bus_message_append(reply, "s", "Waiting");
        if (p == "IpAddrZr")
            return sd_bus_message_append(reply, "s", "");
        if (p == "StatusZr")
            return sd_bus_message_append(reply, "y", uint8_t(0));
        if (p == "GifOffsetX")
            return sd_bus_message_append(reply, "i", 400);
        if (p == "GifOffsetY")
            return sd_bus_message_append(reply, "i", 300);
        return sd_bus_message_append(reply, "i", 0);
    }
    static inline const sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("ShowLogos", "b", &FastLinkDaemon::get, 0, 0),
        SD_BUS_PROPERTY("ShowZrStatus", "b", &FastLinkDaemon::get, 0, 0),
        SD_BUS_PROPERTY("AnimationEnabled", "b", &FastLinkDaemon::get, 0, 0),
        SD_BUS_PROPERTY("StatusText", "s", &FastLinkDaemon::get, 0, 0),
        SD_BUS_PROPERTY("IpAddrZr", "s", &FastLinkDaemon::get, 0, 0),
        SD_BUS_PROPERTY("StatusZr", "y", &FastLinkDaemon::get, 0, 0),
        SD_BUS_PROPERTY("GifOffsetX", "i", &FastLinkDaemon::get, 0, 0),
        SD_BUS_PROPERTY("GifOffsetY", "i", &FastLinkDaemon::get, 0, 0),
        SD_BUS_PROPERTY("GifDelayMS", "i", &FastLinkDaemon::get, 0, 0),
        SD_BUS_VTABLE_END};

    void run()
    {
        while (!done) {
            std::function<void()> next;
            {
                std::lock_guard<std::mutex> hold(lock);
                next.swap(job);
            }
            if (next)
                next();
            if (sd_bus_process(conn, nullptr) > 0)
                continue;
            sd_bus_wait(conn, 20 * 1000); // a job is looked for at this pace
        }
    }
    int sendOne(const Signal& s)
    {
        sd_bus_message* m = nullptr;
        int r;
        if (s.turned) {
            r = sd_bus_message_new_signal(conn, &m, "/com/kestrova/Ordane", "com.kestrova.Ordane",
                                          "OrientationChanged");
        } else if (!s.key) {
            r = sd_bus_message_new_signal(conn, &m, kPath, kInterface, "LogosFinished");
        } else {
            const bool text = s.text.size() || std::string(s.key) == "StatusText";
            r = sd_bus_message_new_signal(conn, &m, kPath, "org.freedesktop.DBus.Properties", "PropertiesChanged");
            if (r >= 0)
                r = sd_bus_message_append(m, "s", kInterface);
            if (r >= 0)
                r = text ? sd_bus_message_append(m, "a{sv}", 1, s.key, "s", s.text.c_str())
                         : sd_bus_message_append(m, "a{sv}", 1, s.key, "b", int(s.on));
            if (r >= 0)
                r = sd_bus_message_append(m, "as", 0);
        }
        if (r >= 0)
            r = sd_bus_send(conn, m, nullptr);
        sd_bus_message_unref(m);
        return r;
    }
    long sendAll(const std::vector<Signal>& sent, const Deadline& answered)
    {
        for (size_t i = 0; i < sent.size(); ++i) {
            if (sendOne(sent[i]) < 0)
                return -1;
            // The idle screen's reads are answered meanwhile.
            if (i % 200 == 199 && (sd_bus_flush(conn) < 0 || sd_bus_process(conn, nullptr) < 0))
                return -1;
        }
        if (sd_bus_flush(conn) < 0)
            return -1;
        return msUntilAnswered(conn, answered);
    }

    sd_bus* conn = nullptr;
    std::thread worker;
    std::atomic<bool> done{false};
    std::atomic<bool> showLogos{false};
    std::mutex lock;
    std::function<void()> job;
};

// Whoever owns the link daemon's name (and the compositor's) may send its
// signals as fast as the bus takes them: floods of large status texts, of
// ends of the logo sequence, of the logos switched on and off, and of logos
// on, a turn and off with a long runtime's address leave the program
// answering at once, showing the state signalled last, with bounded memory
// and a screen rebuilt far less often than signalled; it ends on Exit.
TEST(SnovalProgram, FloodsOfSignalsFromTheLinkDaemonsName)
{
    PrivateBuses buses;
    ASSERT_TRUE(buses.ok());
    writeLogoFiles();
    FastLinkDaemon melvok;
    ASSERT_TRUE(melvok.start());
    TempDir runtime("snorun");
    Process snoval;
    ASSERT_TRUE(snoval.start({snovalPath()}, snovalEnvForMemory(runtime)));
    ASSERT_TRUE(waitFor([&] { return snovalOnBus() || !snoval.running(); }, 30s)) << snoval.err();
    EXPECT_TRUE(waitForShot([](const Screenshot& s) { return looksWaiting(s, kW, kH); })) << snoval.err();

    using Signal = FastLinkDaemon::Signal;
    const auto screens = [&] { return countOf(snoval.err(), "Snoval: screen "); };
    const auto logosShown = [](const Screenshot& s) {
        return near(s.at(2, 2), kLogoColour, 8) && near(s.at(424, 324), kAnimationColour, 24);
    };
    const auto waiting = [](const Screenshot& s) { return looksWaiting(s, kW, kH); };
    std::vector<Signal> texts;
    for (int i = 0; i < 10000; ++i) {
        std::string t = std::to_string(i) + " ";
        t.resize(10240, 'm');
        texts.push_back({"StatusText", t});
    }
    texts.push_back({"StatusText", "Flood over"});
    // The logos on, and shown once the program follows the end of the
    // sequence (it does from the first change of the logo state on).
    const auto logosOn = [&] {
        ASSERT_GE(melvok.send({{"ShowLogos", "", true}}, Deadline(60s)), 0) << snoval.err();
        EXPECT_TRUE(waitFor(
            [&] {
                Screenshot s;
                if (melvok.send({{nullptr, ""}}, Deadline(60s)) >= 0 && s.grab() && logosShown(s))
                    return true;
                ::usleep(200 * 1000); // let the program paint
                return false;
            },
            60s))
            << snoval.err();
    };
    const std::vector<Signal> ends(2000, Signal{nullptr, ""});
    std::vector<Signal> toggles;
    for (int i = 0; i < 4000; ++i)
        toggles.push_back({"ShowLogos", "", i % 2 == 1});
    toggles.push_back({"ShowLogos", "", false});
    // Logos on, a turn, logos off, each time with a long runtime's address.
    std::vector<Signal> turns;
    for (int i = 0; i < 1000; ++i) {
        std::string address = std::to_string(i) + ".";
        address.resize(64 * 1024, '1');
        turns.push_back({"ShowLogos", "", true});
        turns.push_back({nullptr, "", false, true});
        turns.push_back({"ShowLogos", "", false});
        turns.push_back({"IpAddrZr", address});
    }
    struct Case {
        const char* name;
        std::function<void()> before;
        const std::vector<Signal>& sent;
        bool logosAfter;
        std::function<bool(const Screenshot&)> shown;
    };
    const Case cases[] = {
        {"status texts", nullptr, texts, false, waiting},
        {"ends of the logo sequence", logosOn, ends, true, logosShown},
        {"logos on and off", nullptr, toggles, false, waiting},
        {"logos on, a turn, off", nullptr, turns, false, waiting},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        melvok.setShowLogos(c.logosAfter);
        if (c.before)
            c.before();
        const long peakBefore = peakResidentKb(snoval.pid());
        ASSERT_GT(peakBefore, 0);
        const size_t screensBefore = screens();
        // Generous: the program that no longer reads its conn never answers.
        const long answerMs = melvok.send(c.sent, Deadline(240s));
        const long grown = peakResidentKb(snoval.pid()) - peakBefore;
        EXPECT_GE(answerMs, 0) << snoval.err();
        ASSERT_TRUE(snoval.running()) << snoval.err();
        // The state signalled last shows, however many sent came before.
        EXPECT_TRUE(waitForShot(c.shown)) << snoval.err();
        const size_t built = screens() - screensBefore;
        std::printf("%s: %zu signals; the answer after them in %ld ms; %zu screens built; peak resident size "
                    "+%ld kB\n",
                    c.name, c.sent.size(), answerMs, built, grown);
        EXPECT_LE(grown, 64L * 1024) << "kB more at the peak";
        // Each rebuild takes far longer than the bus thread takes a signal.
        EXPECT_LE(built, c.sent.size() / 10) << snoval.err();
    }
    // A few lines tell of the texts cut, not one per text.
    EXPECT_LT(countOf(snoval.err(), "cut to"), 10u) << snoval.err();
    ASSERT_TRUE(callSnoval("Exit"));
    EXPECT_EQ(snoval.wait(30s), 0) << snoval.err();
}

// A FIFO at either logo path (or a link to one), or a file that fstat calls
// regular but whose read would wait, is refused, not waited on: the other
// logo shows, and the program answers and ends on Exit.
TEST(SnovalProgram, FifoAtALogoPath)
{
    PrivateBuses buses;
    ASSERT_TRUE(buses.ok());
    TempDir runtime("snorun");
    TempDir dir("snofifo");
    struct Case {
        const char* name;
        const char* at;
        bool link;
        bool readWaits = false;
    };
    const Case cases[] = {{"animation", kAnimation, false},
                          {"logo", kLogo, false},
                          {"link to one", kAnimation, true},
                          {"animation whose read would wait", kAnimation, false, true},
                          {"logo whose read would wait", kLogo, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeLogoFiles();
        ::unlink(c.at);
        const std::string fifo = c.link ? dir.file("fifo") : std::string(c.at);
        ::unlink(fifo.c_str());
        std::unique_ptr<BlockingFileAt> blocking;
        if (c.readWaits) {
            blocking = std::make_unique<BlockingFileAt>(c.at);
            ASSERT_TRUE(blocking->ok()) << "neither tracefs nor /proc/kmsg";
        } else {
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
        }
        if (c.link) {
            ASSERT_EQ(::symlink(fifo.c_str(), c.at), 0);
        }
        Process snoval;
        ASSERT_TRUE(snoval.start({snovalPath(), "--showbootlogo=true", "--animationconf=400,300,0"}, snovalEnv(runtime)));
        ASSERT_TRUE(waitFor([&] { return snoval.err().find("Snoval: screen") != std::string::npos || !snoval.running(); }, 30s))
            << snoval.err();
        EXPECT_NE(snoval.err().find(c.readWaits ? "its read would wait" : "not a regular file"), std::string::npos)
            << snoval.err();
        const bool logo = std::string(c.at) != kLogo;
        EXPECT_TRUE(waitForShot([&](const Screenshot& s) {
            return near(s.at(2, 2), logo ? kLogoColour : kBlack, 8) &&
                   near(s.at(424, 324), logo ? kBlack : kAnimationColour, 24);
        })) << snoval.err();
        EXPECT_TRUE(callSnoval("Exit"));
        EXPECT_EQ(snoval.wait(30s), 0) << snoval.err();
        blocking.reset();
        ::unlink(c.at);
        ::unlink(fifo.c_str());
    }
}

// The animation's path renamed to a file whose read would wait while it
// plays: the animation goes on looping from what was read at the start, and
// the program answers.
TEST(SnovalProgram, AnimationSwappedWhilePlayingLoopsOnAndAnswers)
{
    PrivateBuses buses;
    ASSERT_TRUE(buses.ok());
    TempDir runtime("snorun");
    writeLogoFiles();
    constexpr Rgb first{0xe0, 0x40, 0x20}, second{0x20, 0x40, 0xe0};
    // Two frames of a second each.
    ASSERT_TRUE(writeBytes(kAnimation, makeSolidGif(QSize(48, 48), {QColor(0xe0, 0x40, 0x20), QColor(0x20, 0x40, 0xe0)},
                                                    100)));
    Process snoval;
    ASSERT_TRUE(snoval.start({snovalPath(), "--showbootlogo=true", "--animationconf=400,300,0"}, snovalEnv(runtime)));
    ASSERT_TRUE(waitFor([&] { return snoval.err().find("Snoval: screen") != std::string::npos || !snoval.running(); }, 30s))
        << snoval.err();
    auto shows = [](Rgb colour) { return [colour](const Screenshot& s) { return near(s.at(424, 324), colour, 24); }; };
    ASSERT_TRUE(waitForShot(shows(first))) << snoval.err();
    const std::string next = std::string(kAnimation) + ".next";
    BlockingFileAt blocking(next);
    ASSERT_TRUE(blocking.ok()) << "neither tracefs nor /proc/kmsg";
    ASSERT_EQ(::rename(next.c_str(), kAnimation), 0);
    // The second frame, then the first again: a loop has begun since.
    EXPECT_TRUE(waitForShot(shows(second))) << snoval.err();
    EXPECT_TRUE(waitForShot(shows(first))) << snoval.err();
    EXPECT_TRUE(callSnoval("SetTextMsg", "s", "Answered"));
    EXPECT_TRUE(callSnoval("Exit"));
    EXPECT_EQ(snoval.wait(30s), 0) << snoval.err();
    ::unlink(kAnimation);
}

TEST(SnovalProgram, FifoAsTheToolkitsStyleSheetIsNotRead)
{
    // The toolkit's own option would have the application object open the
    // file as it is built: a FIFO with no writer held it for good.
    PrivateBuses buses;
    ASSERT_TRUE(buses.ok());
    TempDir runtime("snorun");
    TempDir dir("snoqss");
    const std::string fifo = dir.file("sheet.qss");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::vector<std::vector<std::string>> forms = {
        {"--stylesheet=" + fifo}, {"-stylesheet=" + fifo}, {"-stylesheet", fifo}};
    for (const auto& form : forms) {
        SCOPED_TRACE(form.front());
        std::vector<std::string> argv = {snovalPath()};
        argv.insert(argv.end(), form.begin(), form.end());
        Process snoval;
        ASSERT_TRUE(snoval.start(argv, snovalEnv(runtime)));
        ASSERT_TRUE(waitFor([&] { return snoval.err().find("Snoval: screen") != std::string::npos || !snoval.running(); }, 30s))
            << snoval.err();
        EXPECT_TRUE(callSnoval("Exit"));
        EXPECT_EQ(snoval.wait(30s), 0) << snoval.err();
    }
}

TEST(SnovalProgram, TheToolkitsStyleSheetOptionAndArgumentsThatHoldItsName)
{
    // The toolkit's own option with a regular file paints the state's
    // button with a red frame. The option is the toolkit's, so the program
    // starts as if plain and takes its settings from the link daemon; an
    // option of another name that holds the same text is the program's own
    // argument: started with it, the program reads neither setting.
    PrivateBuses buses;
    ASSERT_TRUE(buses.ok());
    MelvokMock melvok;
    ASSERT_TRUE(melvok.start());
    ASSERT_TRUE(melvok.set({{"ShowZrStatus", Value::b(true)}}));
    TempDir runtime("snorun");
    TempDir dir("snoqss");
    const std::string sheet = dir.file("idle.qss");
    writeFile(sheet, "QPushButton { border: 6px solid #ff0000; }\n");
    constexpr Rgb kRed{255, 0, 0};
    const QRect corner(kW - 300, kH - 80, 300, 80);
    struct Case {
        std::vector<std::string> args;
        bool plain; // started as without arguments
        bool framed;
    };
    const std::vector<Case> cases = {
        {{"-stylesheet=" + sheet}, true, true},
        {{"--stylesheet", sheet}, true, true},
        {{"--theme-stylesheet=dark"}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        melvok.clearCalls();
        std::vector<std::string> argv = {snovalPath()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process snoval;
        ASSERT_TRUE(snoval.start(argv, snovalEnv(runtime)));
        ASSERT_TRUE(waitFor([&] { return snovalOnBus() || !snoval.running(); }, 30s)) << snoval.err();
        const std::vector<std::string> reads = melvok.reads();
        EXPECT_EQ(std::find(reads.begin(), reads.end(), "ShowZrStatus") != reads.end(), c.plain);
        // The disabled button (no runtime address), framed or not.
        Screenshot shot;
        EXPECT_TRUE(waitForShot(
            [&](const Screenshot& s) {
                return countIn(s, corner, kDisabledGrey, 8) > 200 && (countIn(s, corner, kRed, 24) > 100) == c.framed;
            },
            &shot))
            << snoval.err();
        EXPECT_TRUE(callSnoval("Exit"));
        EXPECT_EQ(snoval.wait(30s), 0) << snoval.err();
    }
}

// The real link daemon beside a stand-in of the system daemon and the
// simulated runtime: the idle screen takes its settings from it, and
// ShowWdx on the link daemon ends the idle screen.
TEST(SnovalProgram, WithTheRealLinkDaemon)
{
    ::setenv("VYX_NAME_PREFIX", ("snv" + std::to_string(::getpid()) + "_").c_str(), 1);
    PrivateBuses buses;
    ASSERT_TRUE(buses.ok());
    melvoktest::TavrixMock tavrix;
    ASSERT_TRUE(tavrix.start());
    ASSERT_TRUE(tavrix.setParam(92, "0")); // ShowBootlogoWeb
    ASSERT_TRUE(tavrix.setParam(200, "1")); // ShowZrStatus
    rtsim::Runtime rt;
    Process melvok;
    ASSERT_TRUE(melvok.start({buildDir() + "/link/melvok"}));
    melvoktest::MelvokClient client;
    ASSERT_TRUE(client.waitForService(30s)) << melvok.err();
    ASSERT_TRUE(rt.waitForPeer(20s));
    TempDir runtime("snorun");

    // Waiting: the link daemon's text and state ("N/A" in black, the
    // disabled button).
    {
        Process snoval;
        ASSERT_TRUE(snoval.start({snovalPath()}, snovalEnv(runtime)));
        Screenshot shot;
        const QRect corner(kW - 300, kH - 80, 300, 80);
        EXPECT_TRUE(waitForShot(
            [&](const Screenshot& s) {
                return looksWaiting(s, kW, kH) && countIn(s, corner, kDisabledGrey, 8) > 200 &&
                       countIn(s, corner, kBlack, 60) > 30;
            },
            &shot))
            << snoval.err();
        ASSERT_TRUE(callSnoval("Exit"));
        EXPECT_EQ(snoval.wait(30s), 0) << snoval.err();
    }

    // Logos, placed where the daemon's parameters say; without the state.
    writeLogoFiles();
    ASSERT_TRUE(tavrix.setParam(92, "1"));
    ASSERT_TRUE(tavrix.setParam(200, "0"));
    ASSERT_TRUE(tavrix.setParam(25, "600")); // GifOffsetX
    ASSERT_TRUE(tavrix.setParam(26, "300")); // GifOffsetY
    Process snoval;
    ASSERT_TRUE(snoval.start({snovalPath()}, snovalEnv(runtime)));
    Screenshot shot;
    EXPECT_TRUE(waitForShot(
        [](const Screenshot& s) {
            return near(s.at(2, 2), kLogoColour, 8) && near(s.at(624, 324), kAnimationColour, 24) &&
                   near(s.at(424, 224), kBlack, 4);
        },
        &shot))
        << snoval.err();
    EXPECT_EQ(countIn(shot, QRect(kW - 300, kH - 80, 300, 80), kDisabledGrey, 8), 0) << "no state shown";

    // ShowWdx: the browser on the diagnostics page becomes the start
    // application, and the link daemon ends the idle screen.
    tavrix.clearCalls();
    ASSERT_TRUE(client.showWdx()) << client.lastError << melvok.err();
    const auto calls = tavrix.callsButReady();
    EXPECT_EQ(calls, (std::vector<std::string>{"SetCfgInt \"Startmode\" 2",
                                                "SetCfgString \"SelectedFavoriteWeb\" \"http:///wdx/index.html\"",
                                                "LoadConfig"}));
    EXPECT_EQ(snoval.wait(30s), 0) << snoval.err();
    EXPECT_FALSE(snovalOnBus());

    melvok.signal(SIGTERM);
    EXPECT_EQ(melvok.wait(30s), 0) << melvok.err();
    ::unsetenv("VYX_NAME_PREFIX");
}

// The real compositor with the idle screen as its Wayland client.
class WithCompositor : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(buses.ok()); }

    void startBoth()
    {
        ASSERT_TRUE(ordane.start());
        ASSERT_TRUE(waitFor([&] { return bus.ready() || !ordane.process().running(); }, 30s))
            << ordane.process().err();
        auto env = snovalEnv(runtime);
        for (const auto& [k, v] : ordane.clientEnv())
            env[k] = v;
        // The Wayland platform starts EGL: its software driver stays loaded
        // until the leak check, which can then name it.
        for (const auto& [k, v] : glLeakEnv())
            env[k] = v;
        ASSERT_TRUE(snoval.start({snovalPath()}, env));
        ASSERT_TRUE(waitFor([&] { return built(1280, 800) || !snoval.running(); }, 30s)) << snoval.err();
    }
    bool built(int w, int h)
    {
        return snoval.err().find("Snoval: screen " + std::to_string(w) + " x " + std::to_string(h)) !=
               std::string::npos;
    }
    size_t builds()
    {
        const std::string err = snoval.err();
        size_t n = 0;
        for (size_t at = err.find("Snoval: screen "); at != std::string::npos; at = err.find("Snoval: screen ", at + 1))
            ++n;
        return n;
    }
    size_t orientationSignals()
    {
        size_t n = 0;
        for (const auto& s : bus.received())
            n += s.member == "OrientationChanged";
        return n;
    }
    void TearDown() override
    {
        if (snoval.running()) {
            EXPECT_TRUE(callSnoval("Exit"));
            EXPECT_EQ(snoval.wait(30s), 0) << snoval.err();
        }
        if (ordane.process().running()) {
            ordane.process().signal(SIGTERM);
            EXPECT_EQ(ordane.process().wait(30s), 0) << ordane.process().err();
        }
    }

    PrivateBuses buses;
    OrdaneRunner ordane;
    OrdaneBus bus;
    TempDir runtime{"snorun"};
    Process snoval;
};

// Turned a quarter over the bus: the screen is rebuilt at the turned size.
TEST_F(WithCompositor, TurnedAQuarter)
{
    startBoth();
    // Upright: the waiting screen, the state and button in the bottom-right
    // corner.
    EXPECT_TRUE(waitForShot([](const Screenshot& s) { return looksWaiting(s, kW, kH) && cornerWithInk(s) == 3; }))
        << snoval.err();

    const size_t before = orientationSignals();
    ASSERT_EQ(bus.call("SetRotation", "u", 1), "");
    EXPECT_TRUE(waitFor([&] { return orientationSignals() > before; }));
    EXPECT_TRUE(waitFor([&] { return built(800, 1280); }, 30s)) << snoval.err();
    // The whole output shows the turned screen: the corner with the state
    // and button has moved, and the screen is white but for its items.
    EXPECT_TRUE(waitForShot([](const Screenshot& s) {
        const int corner = cornerWithInk(s);
        return corner >= 0 && corner != 3 && s.count(kWhite, 8) > long(kW) * kH * 8 / 10;
    })) << snoval.err();
    // Built once at the start and once for the turn (signal and new size).
    // A call answered shows the orientation signal, sent before, taken (the
    // screen applies it in the update it asked for then).
    ASSERT_TRUE(callSnoval("EnableAnimation"));
    EXPECT_EQ(builds(), 2u) << snoval.err();
}

// The output window already turned by the daemon's rotation at the start:
// turning the output then changes its size without the orientation
// signal, and the screen follows the size.
TEST_F(WithCompositor, OutputSizeChangedWithoutTheOrientationSignal)
{
    DbusMock daemon;
    const std::string path = "/com/kestrova/tavrix", iface = "com.kestrova.tavrix";
    ASSERT_TRUE(daemon.startPlain("com.kestrova.tavrix", path, iface, DbusMock::Bus::System));
    ASSERT_TRUE(daemon.addMethod(path, iface, "GetParamInt", "u", "i", "ret = 1 if args[0] == 141 else 0"));
    ASSERT_TRUE(daemon.addMethod(path, iface, "GetParamBool", "u", "b", "ret = False"));
    startBoth();
    // The landscape screen shown turned in the landscape window: much of
    // the window is not the idle screen.
    EXPECT_TRUE(waitForShot([](const Screenshot& s) { return s.count(kWhite, 8) < long(kW) * kH * 7 / 10; }))
        << snoval.err();

    const size_t before = orientationSignals();
    ASSERT_EQ(bus.call("SetRotation", "u", 1), "");
    EXPECT_TRUE(waitFor([&] { return built(800, 1280); }, 30s)) << snoval.err();
    EXPECT_EQ(orientationSignals(), before) << "the window was turned already: no signal";
    EXPECT_TRUE(waitForShot([](const Screenshot& s) { return s.count(kWhite, 8) > long(kW) * kH * 8 / 10; }))
        << snoval.err();
}
