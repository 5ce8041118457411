// Round trips of GetParamInt from an sd-bus client: the daemon's bus server
// against a minimal sd-bus server answering the same call from a table.
//   bus_roundtrip [calls] [--summary FILE]
#include "BenchStats.h"
#include "BenchSummary.h"
#include "BusFloor.h"
#include "TestSupport.h"

#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr uint32_t kId = 117;
constexpr int32_t kValue = 800;

struct Result {
    bench::Figures f;
    double callsPerSec = 0;
};

Result measure(sd_bus* client, const char* name, const char* path, const char* iface, int calls)
{
    std::vector<double> warmUp, us;
    us.reserve(static_cast<size_t>(calls));
    Result r;
    if (!bench::getParamIntRounds(client, name, path, iface, kId, kValue, calls / 10, warmUp)) {
        std::fprintf(stderr, "bad reply from %s\n", name);
        std::exit(1);
    }
    auto t0 = bench::Clock::now();
    if (!bench::getParamIntRounds(client, name, path, iface, kId, kValue, calls, us)) {
        std::fprintf(stderr, "bad reply from %s\n", name);
        std::exit(1);
    }
    double total = bench::microsSince(t0) / 1e6;
    r.f = bench::figures(us);
    r.callsPerSec = calls / total;
    return r;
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
    if (!buses.ok()) {
        std::fprintf(stderr, "cannot start a private bus\n");
        return 1;
    }
    bench::TavrixServer tavrix({{"ScreenWidth", kId, std::to_string(kValue)}});
    sd_bus* client = nullptr;
    sd_bus_open_system(&client);
    bench::MinimalServer ref({{kId, kValue}});
    if (!tavrix.start() || !ref.start(client)) {
        std::fprintf(stderr, "servers did not come up\n");
        return 1;
    }

    Result d = measure(client, "com.kestrova.tavrix", "/com/kestrova/tavrix", "com.kestrova.tavrix", calls);
    Result r = measure(client, bench::MinimalServer::kName, bench::MinimalServer::kPath,
                       bench::MinimalServer::kInterface, calls);
    std::printf("GetParamInt round trip, %d calls each\n", calls);
    std::printf("%-22s %10s %10s %12s\n", "server", "p50 [us]", "p99 [us]", "calls/s");
    std::printf("%-22s %10.1f %10.1f %12.0f\n", "tavrix bus server", d.f.p50, d.f.p99, d.callsPerSec);
    std::printf("%-22s %10.1f %10.1f %12.0f\n", "minimal sd-bus server", r.f.p50, r.f.p99, r.callsPerSec);
    std::printf("ratio tavrix/minimal: p50 %.2f, p99 %.2f, throughput %.2f\n", d.f.p50 / r.f.p50, d.f.p99 / r.f.p99,
                d.callsPerSec / r.callsPerSec);
    const char* floor = "minimal sd-bus server";
    summary.figure("GetParamInt round trip p50", d.f.p50, "us", floor, r.f.p50);
    summary.figure("GetParamInt round trip p99", d.f.p99, "us", floor, r.f.p99);
    sd_bus_flush_close_unref(client);
    return 0;
}
