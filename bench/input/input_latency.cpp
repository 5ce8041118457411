// Key press to KeyActivity: a key event written to a umockdev evdev device
// until the signal arrives at a client of the system bus, through libinput,
// the input reader's thread, the client-hardware service and the daemon's
// bus server (all in this process, on a private bus). Beside it, in the same
// run, the floor: a minimal sd-bus sender on a thread of its own that sends
// a signal of the same form when a byte is written to its pipe. Both idle
// and with one spinning process per core.
//   input_latency [presses]
// Runs itself under umockdev-wrapper and in a mount namespace of its own
// (udev data of the testbed's devices in a private /run/udev); needs root.
#include "BenchStats.h"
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

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kTouchKeyCode = 201; // touch key 1 above the offset 200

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

// The floor: a signal of the same form as KeyActivity, sent by a thread
// with its own connection when a byte arrives on its pipe.
class MinimalSender {
public:
    MinimalSender()
    {
        if (::pipe(fds) != 0)
            std::exit(1);
        worker = std::thread([this] { run(); });
    }
    ~MinimalSender()
    {
        const char q = 'q';
        ssize_t n = ::write(fds[1], &q, 1);
        (void)n;
        worker.join();
        ::close(fds[0]);
        ::close(fds[1]);
    }
    void trigger()
    {
        const char k = 'k';
        ssize_t n = ::write(fds[1], &k, 1);
        (void)n;
    }

private:
    void run()
    {
        sd_bus* bus = nullptr;
        sd_bus_open_system(&bus);
        for (;;) {
            pollfd p{fds[0], POLLIN, 0};
            ::poll(&p, 1, -1);
            char c = 0;
            if (::read(fds[0], &c, 1) != 1 || c == 'q')
                break;
            sd_bus_message* m = nullptr;
            sd_bus_message_new_signal(bus, &m, "/com/kestrova/benchref", "com.kestrova.benchref", "FloorActivity");
            sd_bus_message_open_container(m, 'a', "(qy)");
            sd_bus_message_append(m, "(qy)", uint16_t{4}, uint8_t{1});
            sd_bus_message_close_container(m);
            sd_bus_send(bus, m, nullptr);
            sd_bus_flush(bus);
            sd_bus_message_unref(m);
        }
        sd_bus_flush_close_unref(bus);
    }
    int fds[2] = {-1, -1};
    std::thread worker;
};

template <typename Send>
bench::Figures rounds(int n, Receiver& rx, Send send)
{
    std::vector<double> us;
    us.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n + n / 10; ++i) {
        const auto t0 = bench::Clock::now();
        send(i);
        if (!rx.wait()) {
            std::fprintf(stderr, "no signal after %d rounds\n", i);
            std::exit(1);
        }
        if (i >= n / 10) // the first tenth warms up
            us.push_back(bench::microsSince(t0));
    }
    return bench::figures(us);
}

void set(const char* name, const char* value)
{
    SettingsDB::getInstance()->getCfgMap()->getAt(name)->setStr(value);
}

} // namespace

int main(int argc, char** argv)
{
    const int presses = argc > 1 ? std::atoi(argv[1]) : 500;
    if (presses < 10) {
        std::fprintf(stderr, "Usage: input_latency [presses, at least 10]\n");
        return 2;
    }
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
    const std::string keyboard = bed.addKeyboard("bench keys", {static_cast<int>(kTouchKeyCode)});
    if (keyboard.empty()) {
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
    Receiver floorRx("FloorActivity");
    // The reader has found the device once a key arrives.
    bool found = false;
    for (int i = 0; i < 20 && !found; ++i) {
        bed.key(keyboard, kTouchKeyCode, true);
        found = keyRx.wait();
        bed.key(keyboard, kTouchKeyCode, false);
        found = keyRx.wait() && found;
    }
    if (!found) {
        std::fprintf(stderr, "no KeyActivity from the input reader\n");
        return 1;
    }
    MinimalSender sender;

    auto key = [&](int i) { bed.key(keyboard, kTouchKeyCode, i % 2 == 0); };
    auto floor = [&](int) { sender.trigger(); };
    std::printf("key press to KeyActivity, %d events each\n", presses);
    std::printf("%-8s %-34s %10s %10s %10s\n", "load", "path", "p50 [us]", "p99 [us]", "max [us]");
    for (int loaded = 0; loaded < 2; ++loaded) {
        std::unique_ptr<bench::CpuLoad> load;
        if (loaded)
            load = std::make_unique<bench::CpuLoad>(bench::onlineCpus());
        const bench::Figures d = rounds(presses, keyRx, key);
        const bench::Figures f = rounds(presses, floorRx, floor);
        const char* name = loaded ? "all CPUs" : "idle";
        std::printf("%-8s %-34s %10.1f %10.1f %10.1f\n", name, "evdev -> input reader -> KeyActivity", d.p50, d.p99,
                    d.max);
        std::printf("%-8s %-34s %10.1f %10.1f %10.1f\n", name, "pipe -> minimal sd-bus sender", f.p50, f.p99, f.max);
        std::printf("%-8s ratio reader/floor: p50 %.2f, p99 %.2f (goal: p50 within 2x)\n", name, d.p50 / f.p50,
                    d.p99 / f.p99);
    }
    reader.stopThread();
    server->stop();
    SettingsDB::getInstance()->setLogger(nullptr);
    return 0;
}
