// Key press to KeyActivity: a key event written to a umockdev evdev device
// until the signal arrives at a client of the system bus, through libinput,
// the input reader's thread, the client-hardware service and the daemon's
// bus server (all in this process, on a private bus). Beside it, in the same
// run and interleaved with it, three floors, each a minimal sender of a
// signal of the same form on a thread and connection of its own: woken by a
// pipe (the bus alone), by a key report read straight from an evdev node of
// the testbed (umockdev's device and the bus), and by a key event of a
// libinput context of its own on another seat (what the reader needs at the
// least). Idle and with one spinning process per core. Last, the cost of
// one read() of an emulated node, which libinput pays twice per report.
// Goal: the reader's p50 within 2x of the libinput floor, the one floor that
// pays what the reader must pay (libinput reading the testbed's node: each
// read() of an emulated node is a round trip to umockdev's thread, and
// libinput reads twice per report); the pipe and evdev floors are printed
// beside it without a goal.
//   input_latency [presses] [--summary FILE]
// Runs itself under umockdev-wrapper and in a mount namespace of its own
// (udev data of the testbed's devices in a private /run/udev); needs root.
#include "BenchStats.h"
#include "BenchSummary.h"
#include "InputTestbed.h"
#include "TestSupport.h"

#include "config/DevConfig.h"
#include "core/CfgObjMap.h"
#include "core/ParamNames.h"
#include "core/SettingsDB.h"
#include "input/EvDevParser.h"
#include "services/SClientHwOps.h"
#include "services/SDBusSrvOps.h"
#include "services/ServiceCtrl.h"

#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <libinput.h>
#include <libudev.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kTouchKeyCode = 201; // touch key 1 above the offset 200
constexpr double kGoal = 2.0;           // p50 against the libinput floor

// A client of the system bus that waits for the next signal of a member.
class Receiver {
public:
    explicit Receiver(const char* member) : member(member)
    {
        sd_bus_open_system(&bus);
        const std::string match = std::string("type='signal',member='") + member + "'";
        sd_bus_add_match(bus, nullptr, match.c_str(), &Receiver::onSignal, this);
        // A call, so that the match is in place before anything is sent.
        sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                           nullptr, nullptr, "");
    }
    ~Receiver() { sd_bus_flush_close_unref(bus); }

    // Waits up to 5 s for one signal; false on time-out.
    bool wait()
    {
        got = false;
        const auto end = bench::Clock::now() + std::chrono::seconds(5);
        while (!got) {
            int r = sd_bus_process(bus, nullptr);
            if (r < 0) {
                std::fprintf(stderr, "%s: bus: %s\n", member, std::strerror(-r));
                return false;
            }
            if (r > 0)
                continue;
            if (bench::Clock::now() > end)
                return false;
            sd_bus_wait(bus, 100000);
        }
        return true;
    }

private:
    static int onSignal(sd_bus_message*, void* self, sd_bus_error*)
    {
        static_cast<Receiver*>(self)->got = true;
        return 0;
    }
    const char* member;
    sd_bus* bus = nullptr;
    bool got = false;
};

// The floors: a signal of the same form as KeyActivity, sent by a thread
// with its own connection when its source reports a key:
// - ePipe: a byte on a pipe (the bus alone);
// - eEvdev: a key report read straight from an evdev node (umockdev's
//   device and the bus);
// - eLibinput: a key event of a libinput context of its own on another
//   seat (umockdev's device, libinput and the bus: what the input reader
//   needs at the least).
class FloorSender {
public:
    enum Kind { ePipe, eEvdev, eLibinput };

    // source: the evdev node (eEvdev) or the udev seat (eLibinput).
    FloorSender(Kind kind, std::string source, const char* member)
        : kind(kind), source(std::move(source)), member(member)
    {
        stopFd = ::eventfd(0, EFD_CLOEXEC);
        if (::pipe(fds) != 0 || stopFd < 0) {
            broken = true;
            return;
        }
        worker = std::thread([this] { run(); });
    }
    ~FloorSender()
    {
        const uint64_t one = 1;
        ssize_t n = ::write(stopFd, &one, sizeof one);
        (void)n;
        if (worker.joinable())
            worker.join();
        ::close(fds[0]);
        ::close(fds[1]);
        ::close(stopFd);
    }
    // The sender could not set its source up (it sends nothing).
    bool failed() const { return broken; }
    void trigger()
    {
        const char k = 'k';
        ssize_t n = ::write(fds[1], &k, 1);
        (void)n;
    }

private:
    static int openRestricted(const char* path, int flags, void*)
    {
        const int fd = ::open(path, flags);
        return fd >= 0 ? fd : -errno;
    }
    static void closeRestricted(int fd, void*) { ::close(fd); }

    void send(sd_bus* bus, uint8_t state)
    {
        sd_bus_message* m = nullptr;
        sd_bus_message_new_signal(bus, &m, "/com/kestrova/benchref", "com.kestrova.benchref", member);
        sd_bus_message_open_container(m, 'a', "(qy)");
        sd_bus_message_append(m, "(qy)", uint16_t{4}, state);
        sd_bus_message_close_container(m);
        sd_bus_send(bus, m, nullptr);
        sd_bus_flush(bus);
        sd_bus_message_unref(m);
    }

    void run()
    {
        sd_bus* bus = nullptr;
        sd_bus_open_system(&bus);
        static const libinput_interface iface = {openRestricted, closeRestricted};
        udev* ud = nullptr;
        libinput* li = nullptr;
        int fd = fds[0];
        if (kind == eEvdev) {
            fd = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        } else if (kind == eLibinput) {
            ud = udev_new();
            li = libinput_udev_create_context(&iface, nullptr, ud);
            fd = li && libinput_udev_assign_seat(li, source.c_str()) == 0 ? libinput_get_fd(li) : -1;
        }
        if (fd < 0) {
            std::fprintf(stderr, "%s: no events from %s\n", member, source.c_str());
            broken = true;
        }
        uint8_t state = 0;
        while (!broken) {
            pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
            ::poll(p, 2, -1);
            if (p[1].revents & POLLIN)
                break;
            if (kind == ePipe) {
                char c = 0;
                if (::read(fd, &c, 1) == 1)
                    send(bus, 1);
            } else if (kind == eEvdev) {
                input_event ev[16];
                const ssize_t n = ::read(fd, ev, sizeof ev);
                for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof(input_event)); ++i) {
                    if (ev[i].type == EV_KEY)
                        state = static_cast<uint8_t>(ev[i].value != 0);
                    else if (ev[i].type == EV_SYN && ev[i].code == SYN_REPORT)
                        send(bus, state);
                }
            } else {
                libinput_dispatch(li);
                while (libinput_event* e = libinput_get_event(li)) {
                    if (libinput_event_get_type(e) == LIBINPUT_EVENT_KEYBOARD_KEY) {
                        auto* k = libinput_event_get_keyboard_event(e);
                        send(bus, libinput_event_keyboard_get_key_state(k) == LIBINPUT_KEY_STATE_PRESSED);
                    }
                    libinput_event_destroy(e);
                }
            }
        }
        if (li)
            libinput_unref(li);
        if (ud)
            udev_unref(ud);
        if (kind == eEvdev && fd >= 0)
            ::close(fd);
        sd_bus_flush_close_unref(bus);
    }

    Kind kind;
    std::string source;
    const char* member;
    int fds[2] = {-1, -1};
    int stopFd = -1;
    std::atomic<bool> broken{false};
    std::thread worker;
};

// One measured path: how an event is made, and where its signal arrives.
struct Path {
    const char* name;
    Receiver* rx;
    std::function<void()> send;
    std::vector<double> us;
};

// Rounds of every path, interleaved (one event of each path per round, so
// that a change of the machine's load hits all alike); the first tenth warms
// up. False when a signal did not come.
bool rounds(int n, std::vector<Path>& paths)
{
    for (auto& p : paths) {
        p.us.clear();
        p.us.reserve(static_cast<size_t>(n));
    }
    for (int i = 0; i < n + n / 10; ++i) {
        for (auto& p : paths) {
            const auto t0 = bench::Clock::now();
            p.send();
            if (!p.rx->wait()) {
                std::fprintf(stderr, "%s: no signal after %d rounds\n", p.name, i);
                return false;
            }
            if (i >= n / 10)
                p.us.push_back(bench::microsSince(t0));
        }
    }
    return true;
}

// Reads with nothing to read (EAGAIN) of the node, or of a pipe when none
// is named.
bench::Figures readCost(const std::string& node)
{
    int fds[2] = {-1, -1};
    int fd = -1;
    if (node.empty()) {
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
            return {};
        fd = fds[0];
    } else {
        fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0)
        return {};
    std::vector<double> us;
    char buf[sizeof(input_event) * 16];
    for (int i = 0; i < 1000; ++i) {
        const auto t0 = bench::Clock::now();
        ssize_t n = ::read(fd, buf, sizeof buf);
        (void)n;
        us.push_back(bench::microsSince(t0));
    }
    ::close(fd);
    if (fds[1] >= 0)
        ::close(fds[1]);
    return bench::figures(us);
}

void set(const char* name, const char* value)
{
    SettingsDB::getInstance()->getCfgMap()->getAt(name)->setStr(value);
}

} // namespace

int main(int argc, char** argv)
{
    const char* preload = std::getenv("LD_PRELOAD");
    if (!preload || !std::strstr(preload, "libumockdev-preload")) {
        std::vector<char*> args = {const_cast<char*>("umockdev-wrapper")};
        for (int i = 0; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execvp("umockdev-wrapper", args.data());
        std::perror("umockdev-wrapper");
        return 1;
    }
    // After the wrapper's start, which passes the whole command line on.
    bench::Summary summary(argc, argv);
    const int presses = argc > 1 ? std::atoi(argv[1]) : 500;
    if (presses < 10) {
        std::fprintf(stderr, "Usage: input_latency [presses, at least 10] [--summary FILE]\n");
        return 2;
    }
    std::string why;
    if (!tvx::test::enterMountSandbox({"/run/udev"}, &why)) {
        std::fprintf(stderr, "no private /run/udev (root needed): %s\n", why.c_str());
        return 1;
    }
    tvx::test::PrivateBuses buses;
    if (!buses.ok()) {
        std::fprintf(stderr, "cannot start a private bus\n");
        return 1;
    }
    inputtest::InputTestbed bed;
    // The reader's keyboard on seat0; the floors' on seats of their own.
    const std::string keyboard = bed.addKeyboard("bench keys", {static_cast<int>(kTouchKeyCode)});
    const std::string evdevKeys = bed.addKeyboard("floor evdev keys", {static_cast<int>(kTouchKeyCode)}, "seat2");
    const std::string libinputKeys =
        bed.addKeyboard("floor libinput keys", {static_cast<int>(kTouchKeyCode)}, "seat1");
    // Never written to: the cost of a read() on an emulated node.
    const std::string idleKeys = bed.addKeyboard("idle keys", {static_cast<int>(kTouchKeyCode)}, "seat3");
    if (keyboard.empty() || evdevKeys.empty() || libinputKeys.empty() || idleKeys.empty()) {
        std::fprintf(stderr, "testbed: %s\n", bed.lastError.c_str());
        return 1;
    }

    // TVX_BENCH_LOG=<file>: the daemon's debug log there.
    std::unique_ptr<Log::Logger> logger;
    if (const char* path = std::getenv("TVX_BENCH_LOG")) {
        logger = std::make_unique<Log::Logger>(path);
        logger->setLogLevel(Log::eDebug);
        SettingsDB::getInstance()->setLogger(logger.get());
    }
    set(ParamNames::KvrTouchKeySupport, "1");
    set(ParamNames::KvrTouchKeyOffset, "200");
    set(ParamNames::BeeperPath, "/dev/null");
    set(ParamNames::SharedMemName, ParamNames::Unused);
    auto keys = SettingsDB::getInstance()->getDevConf()->getTouchKeys();
    for (uint64_t pos : {0, 4}) {
        auto k = std::make_unique<TouchKey>();
        k->keyPos = pos;
        keys->addDefault(std::move(k));
    }
    auto services = SettingsDB::getInstance()->getServiceCtrl();
    auto* server = services->getDBusSrvOps();
    server->init();
    if (!server->start()) {
        std::fprintf(stderr, "the bus server did not start\n");
        return 1;
    }
    // The server answers once it is on the bus.
    {
        sd_bus* probe = nullptr;
        sd_bus_open_system(&probe);
        bool up = false;
        for (int i = 0; i < 100 && !up; ++i) {
            sd_bus_message* reply = nullptr;
            up = sd_bus_call_method(probe, "com.kestrova.tavrix", "/com/kestrova/tavrix", "com.kestrova.tavrix",
                                    "GetParamInt", nullptr, &reply, "u", 0u) >= 0;
            sd_bus_message_unref(reply);
            if (!up)
                ::usleep(50000);
        }
        sd_bus_flush_close_unref(probe);
        if (!up) {
            std::fprintf(stderr, "the bus server does not answer\n");
            return 1;
        }
    }
    EvDevParser reader;
    if (!reader.Init() || reader.startThread() != 0) {
        std::fprintf(stderr, "the input reader did not start\n");
        return 1;
    }

    Receiver keyRx("KeyActivity");
    Receiver pipeRx("FloorPipe");
    Receiver evdevRx("FloorEvdev");
    Receiver libinputRx("FloorLibinput");
    FloorSender pipeFloor(FloorSender::ePipe, "", "FloorPipe");
    FloorSender evdevFloor(FloorSender::eEvdev, evdevKeys, "FloorEvdev");
    FloorSender libinputFloor(FloorSender::eLibinput, "seat1", "FloorLibinput");
    // A reader has found its device once a key arrives.
    auto found = [&](const std::string& node, Receiver& rx, const FloorSender* floor) {
        for (int i = 0; i < 20 && !(floor && floor->failed()); ++i) {
            bed.key(node, kTouchKeyCode, true);
            const bool pressed = rx.wait();
            bed.key(node, kTouchKeyCode, false);
            if (rx.wait() && pressed)
                return true;
        }
        return false;
    };
    if (!found(keyboard, keyRx, nullptr) || !found(evdevKeys, evdevRx, &evdevFloor) ||
        !found(libinputKeys, libinputRx, &libinputFloor) || pipeFloor.failed()) {
        std::fprintf(stderr, "a reader sends no signal for its keys\n");
        return 1;
    }

    // Each key is pressed and released in turn (libinput drops a press of
    // a key that is down).
    auto toggle = [&](const std::string& node) {
        return [&bed, node, down = false]() mutable {
            down = !down;
            bed.key(node, kTouchKeyCode, down);
        };
    };
    std::vector<Path> paths = {
        {"evdev -> input reader -> KeyActivity", &keyRx, toggle(keyboard), {}},
        {"floor: pipe -> sd-bus sender", &pipeRx, [&] { pipeFloor.trigger(); }, {}},
        {"floor: evdev read -> sd-bus sender", &evdevRx, toggle(evdevKeys), {}},
        {"floor: libinput -> sd-bus sender", &libinputRx, toggle(libinputKeys), {}},
    };
    std::printf("key press to its signal on the bus, %d events per path, paths interleaved\n", presses);
    std::printf("%-8s %-38s %10s %10s %10s\n", "load", "path", "p50 [us]", "p99 [us]", "max [us]");
    int status = 0;
    for (int loaded = 0; loaded < 2; ++loaded) {
        std::unique_ptr<bench::CpuLoad> load;
        if (loaded)
            load = std::make_unique<bench::CpuLoad>(bench::onlineCpus());
        if (!rounds(presses, paths)) {
            status = 1;
            break;
        }
        const char* name = loaded ? "all CPUs" : "idle";
        std::vector<bench::Figures> f;
        for (auto& p : paths) {
            f.push_back(bench::figures(p.us));
            std::printf("%-8s %-38s %10.1f %10.1f %10.1f\n", name, p.name, f.back().p50, f.back().p99, f.back().max);
        }
        for (size_t i = 1; i < f.size(); ++i)
            std::printf("%-8s ratio reader / %-24s p50 %5.2f, p99 %5.2f\n", name, paths[i].name + 7,
                        f[0].p50 / f[i].p50, f[0].p99 / f[i].p99);
        // The reader's p50 beside each floor (the goal against libinput's),
        // its p99 beside the pipe's.
        const std::string phase = loaded ? "every core busy" : "idle";
        const char* floors[] = {nullptr, "pipe -> bus signal", "evdev -> bus signal", "libinput -> bus signal"};
        for (size_t i = 1; i < f.size(); ++i)
            summary.figure("key -> KeyActivity p50, " + phase, f[0].p50, "us", floors[i], f[i].p50,
                           i == 3 ? kGoal : 0);
        summary.figure("key -> KeyActivity p99, " + phase, f[0].p99, "us", floors[1], f[1].p99);
    }
    if (status == 0) {
        std::printf("goal: p50 within 2x of the libinput floor (libinput on the same kind of node); "
                    "the other floors without a goal\n");

        // Where umockdev's device costs: every read() of an emulated node is a
        // round trip to the testbed's thread; libevdev (under libinput) reads
        // until EAGAIN, so twice per key report, a plain reader once.
        const bench::Figures emulated = readCost(idleKeys);
        const bench::Figures plain = readCost("");
        std::printf("idle     read() with nothing to read: emulated evdev node p50 %.1f us, p99 %.1f us; "
                    "pipe p50 %.1f us\n",
                    emulated.p50, emulated.p99, plain.p50);
        summary.figure("read() of an emulated evdev node p50", emulated.p50, "us", "read() of a pipe", plain.p50);
    }
    reader.stopThread();
    server->stop();
    SettingsDB::getInstance()->setLogger(nullptr);
    return status;
}
