// Round trips of GetParamInt from sd-bus clients: the daemon's bus server
// against a minimal sd-bus server answering the same call from a table,
// measured in turns (daemon, minimal, daemon, ...) so that both meet the
// same conditions:
//   1. one client;
//   2. eight clients at once while another caller keeps the daemon's file
//      service copying boot logos (UpdateLogoPath), which must not hold up
//      the bus thread.
//   bus_roundtrip [calls] [--summary FILE]
#include "BenchStats.h"
#include "BenchSummary.h"
#include "BusFloor.h"
#include "TestSupport.h"

#include "core/CfgObj.h"
#include "core/CfgObjMap.h"
#include "core/ParamNames.h"
#include "core/SettingsDB.h"
#include "services/SFileOps.h"
#include "services/ServiceCtrl.h"

#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kId = 117;
constexpr int32_t kValue = 800;
constexpr int kTurn = 250; // calls of one client in one turn

struct Server {
    const char* label;
    const char* name;
    const char* path;
    const char* iface;
};
const Server kServers[2] = {
    {"tavrix bus server", "com.kestrova.tavrix", "/com/kestrova/tavrix", "com.kestrova.tavrix"},
    {"minimal sd-bus server", bench::MinimalServer::kName, bench::MinimalServer::kPath,
     bench::MinimalServer::kInterface},
};

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "bus_roundtrip: %s\n", what);
    std::exit(1);
}

// Samples of both servers, and the time spent calling each.
struct Samples {
    std::vector<double> us[2];
    double seconds[2] = {0, 0};
};

// clients connections call in turns until each made calls calls per
// server; the clients of one turn run at once.
Samples measure(const std::vector<sd_bus*>& clients, int calls)
{
    Samples s;
    std::mutex mtx;
    const int turns = (calls + kTurn - 1) / kTurn;
    for (int t = 0; t < 2 * turns; ++t) {
        const int which = t % 2;
        const Server& srv = kServers[which];
        const int n = std::min(kTurn, calls - (t / 2) * kTurn);
        std::atomic<bool> ok{true};
        std::vector<std::thread> threads;
        const auto t0 = bench::Clock::now();
        for (sd_bus* c : clients) {
            threads.emplace_back([&, c] {
                std::vector<double> mine;
                mine.reserve(static_cast<size_t>(n));
                if (!bench::getParamIntRounds(c, srv.name, srv.path, srv.iface, kId, kValue, n, mine))
                    ok = false;
                std::lock_guard<std::mutex> lk(mtx);
                s.us[which].insert(s.us[which].end(), mine.begin(), mine.end());
            });
        }
        for (auto& th : threads)
            th.join();
        s.seconds[which] += bench::microsSince(t0) / 1e6;
        if (!ok)
            fail("a call failed or gave another value");
    }
    return s;
}

sd_bus* openClient()
{
    sd_bus* c = nullptr;
    if (sd_bus_open_system(&c) < 0)
        fail("cannot connect to the bus");
    return c;
}

void report(bench::Summary& summary, const char* phase, const Samples& s, double goalP99)
{
    const bench::Figures d = bench::figures(s.us[0]);
    const bench::Figures r = bench::figures(s.us[1]);
    const double rate[2] = {s.us[0].size() / s.seconds[0], s.us[1].size() / s.seconds[1]};
    std::printf("%s: %zu calls each, in turns of %d calls per client\n", phase, s.us[0].size(), kTurn);
    std::printf("  %-22s %10s %10s %12s\n", "server", "p50 [us]", "p99 [us]", "calls/s");
    std::printf("  %-22s %10.1f %10.1f %12.0f\n", kServers[0].label, d.p50, d.p99, rate[0]);
    std::printf("  %-22s %10.1f %10.1f %12.0f\n", kServers[1].label, r.p50, r.p99, rate[1]);
    std::printf("  ratio tavrix/minimal: p50 %.2f, p99 %.2f, throughput %.2f\n", d.p50 / r.p50, d.p99 / r.p99,
                rate[0] / rate[1]);
    const std::string name = std::string("GetParamInt round trip ") + phase;
    summary.figure(name + " p50", d.p50, "us", kServers[1].label, r.p50);
    summary.figure(name + " p99", d.p99, "us", kServers[1].label, r.p99, goalP99);
}

} // namespace

int main(int argc, char** argv)
{
    bench::Summary summary(argc, argv);
    int calls = argc > 1 ? std::atoi(argv[1]) : 20000;
    if (calls < 10) {
        std::fprintf(stderr, "Usage: bus_roundtrip [calls, at least 10] [--summary FILE]\n");
        return 2;
    }
    tvx::test::PrivateBuses buses;
    if (!buses.ok())
        fail("cannot start a private bus");

    // The file service's folders: the boot logo is copied from src into cfg.
    tvx::test::TempDir dir("busbench");
    const std::string src = dir.file("src");
    const std::string cfg = dir.file("cfg");
    std::string logo(calls >= 20000 ? 32u << 20 : 4u << 20, 'L');
    if (::mkdir(src.c_str(), 0755) != 0 || ::mkdir(cfg.c_str(), 0755) != 0)
        fail("cannot make the folders");
    tvx::test::writeFile(src + "/QXALogo.bmp.gz", logo);
    auto map = SettingsDB::getInstance()->getCfgMap();
    map->emplace(ParamNames::CfgPath, new TavrixCfgVar(cfg));

    bench::TavrixServer tavrix({{"ScreenWidth", kId, std::to_string(kValue)}});
    sd_bus* first = openClient();
    bench::MinimalServer ref({{kId, kValue}});
    if (!tavrix.start() || !ref.start(first))
        fail("servers did not come up");

    // 1. One client.
    const Samples one = measure({first}, calls);
    report(summary, "one client", one, 0);

    // 2. Eight clients while boot logos are copied.
    std::vector<sd_bus*> clients{first};
    while (clients.size() < 8)
        clients.push_back(openClient());
    std::atomic<bool> copying{true};
    std::atomic<int> copies{0};
    std::atomic<int> failedCopies{0};
    std::thread copier([&] {
        sd_bus* c = openClient();
        while (copying) {
            sd_bus_message* reply = nullptr;
            sd_bus_error err = SD_BUS_ERROR_NULL;
            int ok = 0;
            const int r = sd_bus_call_method(c, "com.kestrova.tavrix", "/com/kestrova/tavrix/fileops",
                                             "com.kestrova.tavrix.fileops", "UpdateLogoPath", &err, &reply, "s",
                                             src.c_str());
            if (r >= 0 && sd_bus_message_read(reply, "b", &ok) >= 0 && ok) {
                ++copies;
            } else if (failedCopies++ == 0) {
                std::fprintf(stderr, "bus_roundtrip: a copy failed: %s\n",
                             r < 0 ? (err.message ? err.message : "no reply") : "false");
                copying = false;
            }
            sd_bus_error_free(&err);
            sd_bus_message_unref(reply);
        }
        sd_bus_flush_close_unref(c);
    });
    const auto t0 = bench::Clock::now();
    const Samples eight = measure(clients, calls / 8 > 10 ? calls / 8 : 10);
    const double seconds = bench::microsSince(t0) / 1e6;
    copying = false;
    copier.join();
    // As the daemon's shutdown does: the file service's worker ends before
    // the bus server goes.
    if (auto* files = SettingsDB::getInstance()->getServiceCtrl()->getFileOps())
        files->stopWorker();
    std::printf("\n");
    report(summary, "eight clients, logo copies running", eight, 1.5);
    std::printf("  %d copies of %zu MiB in %.1f s beside them (%d failed)\n", copies.load(), logo.size() >> 20,
                seconds, failedCopies.load());
    if (copies.load() == 0 || failedCopies.load() != 0)
        fail("the copies did not run");
    for (sd_bus* c : clients)
        sd_bus_flush_close_unref(c);
    return 0;
}
